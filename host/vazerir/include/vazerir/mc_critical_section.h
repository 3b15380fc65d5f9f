// A recursive lock, and the holder that releases it on every way out.
#pragma once

#include <mutex>

#include "mc_base.h"

// Recursive on purpose: user callbacks run while the socket holds its user
// lock, and they may call the socket's operations, which take it again.
class MC_API MC_Critical_Section {
public:
    MC_Critical_Section() = default;
    MC_Critical_Section(const MC_Critical_Section&) = delete;
    MC_Critical_Section& operator=(const MC_Critical_Section&) = delete;

    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    bool try_lock() { return mutex_.try_lock(); }

private:
    std::recursive_mutex mutex_;
};

class MC_Auto_Lock {
public:
    explicit MC_Auto_Lock(MC_Critical_Section& cs) : cs_(cs) { cs_.lock(); }
    ~MC_Auto_Lock() { cs_.unlock(); }
    MC_Auto_Lock(const MC_Auto_Lock&) = delete;
    MC_Auto_Lock& operator=(const MC_Auto_Lock&) = delete;

private:
    MC_Critical_Section& cs_;
};
