// Marks state that one thread owns, and checks it in builds with checks on.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "mc_base.h"

// Ownership checks run in debug builds, and in any build that defines
// MC_DCHECK_ALWAYS_ON (the sanitizer and fuzz builds, which are optimised and
// define NDEBUG, yet are where a thread that strays is worth catching most).
#if !defined(NDEBUG) || defined(MC_DCHECK_ALWAYS_ON)
#define MC_DCHECK_IS_ON 1
#else
#define MC_DCHECK_IS_ON 0
#endif

namespace mc {
[[noreturn]] inline void dcheck_failed(const char* file, int line, const char* condition, const char* message) {
    (void)std::fprintf(stderr, "%s:%d: check failed: %s (%s)\n", file, line, condition, message);
    (void)std::fflush(stderr);
    std::abort();
}
}  // namespace mc

// Aborts with file, line and message unless condition holds; vanishes (the
// condition unevaluated) when checks are off.
#if MC_DCHECK_IS_ON
#define MC_DCHECK(condition, message) \
    ((condition) ? (void)0 : ::mc::dcheck_failed(__FILE__, __LINE__, #condition, message))
#else
#define MC_DCHECK(condition, message) ((void)0)
#endif

// The calling thread's identity, never 0: the system's thread id on Windows.
// One function of this library for every module, since a module's own
// std::this_thread::get_id() is only its own runtime's name for the thread:
// on Windows each of the DLLs and the program links its own copy of
// winpthreads, and two copies give one thread two different ids.
MC_API u64 mc_current_thread_id();

// Binds to the first thread that asks, or to the thread named by bind_to()
// (an mc_current_thread_id() value); detach() lets the next asker take it
// over (an engine whose loop moves).
class MC_Thread_Checker {
public:
    bool is_current() const {
        u64 self = mc_current_thread_id();
        u64 none = 0;
        if (owner_.compare_exchange_strong(none, self, std::memory_order_acq_rel)) return true;
        return none == self;
    }
    void bind_to(u64 thread_id) { owner_.store(thread_id, std::memory_order_release); }
    void detach() { owner_.store(0, std::memory_order_release); }

private:
    mutable std::atomic<u64> owner_{0};
};

// Start of an entry point that must run on the checker's thread.
#define MC_DCHECK_RUN_ON(checker) MC_DCHECK((checker)->is_current(), "called off its owning thread")
