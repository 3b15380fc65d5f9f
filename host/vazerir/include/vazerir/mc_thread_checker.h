// Marks state that one thread owns, and checks it in debug builds.
#pragma once

#include <atomic>
#include <cassert>
#include <thread>

#include "mc_base.h"

// Binds to the first thread that asks, or to the thread named by bind_to();
// detach() lets the next asker take it over (an engine whose loop moves).
class MC_Thread_Checker {
public:
    bool is_current() const {
        std::thread::id self = std::this_thread::get_id();
        std::thread::id none;
        if (owner_.compare_exchange_strong(none, self, std::memory_order_acq_rel)) return true;
        return none == self;
    }
    void bind_to(std::thread::id id) { owner_.store(id, std::memory_order_release); }
    void detach() { owner_.store(std::thread::id(), std::memory_order_release); }

private:
    mutable std::atomic<std::thread::id> owner_{};
};

// Start of an entry point that must run on the checker's thread; vanishes in release builds.
#ifdef NDEBUG
#define MC_DCHECK_RUN_ON(checker) ((void)0)
#else
#define MC_DCHECK_RUN_ON(checker) assert((checker)->is_current() && "called off its owning thread")
#endif
