// Clang's thread-safety analysis (-Wthread-safety): which lock guards which
// state and which functions need it held, checked at compile time. The macros
// are empty for every other compiler.
#pragma once

#if defined(__clang__)
#define MC_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MC_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks (capabilities), named x in the warnings.
#define MC_CAPABILITY(x) MC_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock for their lifetime (MC_Auto_Lock).
#define MC_SCOPED_CAPABILITY MC_THREAD_ANNOTATION(scoped_lockable)
// A field read or written only while the lock is held.
#define MC_GUARDED_BY(x) MC_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target is used only while the lock is held.
#define MC_PT_GUARDED_BY(x) MC_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock ordering between two locks.
#define MC_ACQUIRED_BEFORE(...) MC_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define MC_ACQUIRED_AFTER(...) MC_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// A function called with the locks held (the caller took them).
#define MC_REQUIRES(...) MC_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes and releases the locks itself.
#define MC_EXCLUDES(...) MC_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes a lock and returns holding it, or releases one.
#define MC_ACQUIRE(...) MC_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define MC_RELEASE(...) MC_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that takes the lock when it returns the value given.
#define MC_TRY_ACQUIRE(...) MC_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that returns the lock it is given, or aborts unless it is held.
#define MC_RETURN_CAPABILITY(x) MC_THREAD_ANNOTATION(lock_returned(x))
#define MC_ASSERT_CAPABILITY(x) MC_THREAD_ANNOTATION(assert_capability(x))
// Turns the analysis off for one function; say why beside it.
#define MC_NO_THREAD_SAFETY_ANALYSIS MC_THREAD_ANNOTATION(no_thread_safety_analysis)
