// A recursive lock, and the holder that releases it on every way out.
#pragma once

#include <mutex>

#include "mc_base.h"
#include "mc_thread_annotations.h"

// Recursive on purpose: user callbacks run while the socket holds its user
// lock, and they may call the socket's operations, which take it again.
// (The thread-safety analysis does not model re-entry: within one function a
// lock is taken once.)
//
// Every member is out of line, so that only this library's runtime ever
// touches the mutex: on Windows each DLL and program links its own copy of
// winpthreads, and a lock taken by one copy must not be released, or the
// mutex destroyed, by another.
class MC_API MC_CAPABILITY("mutex") MC_Critical_Section {
public:
    MC_Critical_Section();
    // Trivial where the standard library destroys nothing, out of line all the same.
    ~MC_Critical_Section();  // NOLINT(performance-trivially-destructible)
    MC_Critical_Section(const MC_Critical_Section&) = delete;
    MC_Critical_Section& operator=(const MC_Critical_Section&) = delete;

    void lock() MC_ACQUIRE();
    void unlock() MC_RELEASE();
    bool try_lock() MC_TRY_ACQUIRE(true);

private:
    std::recursive_mutex mutex_;
};

class MC_SCOPED_CAPABILITY MC_Auto_Lock {
public:
    explicit MC_Auto_Lock(MC_Critical_Section& cs) MC_ACQUIRE(cs) : cs_(cs) { cs_.lock(); }
    ~MC_Auto_Lock() MC_RELEASE() { cs_.unlock(); }
    MC_Auto_Lock(const MC_Auto_Lock&) = delete;
    MC_Auto_Lock& operator=(const MC_Auto_Lock&) = delete;

private:
    MC_Critical_Section& cs_;
};
