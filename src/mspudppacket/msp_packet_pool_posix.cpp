// The packet pool's per-thread caches on POSIX systems: a thread_local
// object, whose destructor gives the blocks back as its thread ends.
#include "mspudppacket/msp_packet_pool_thread.h"

namespace {

// Stays readable after the cache's destructor, so that a packet released
// later in the thread's exit goes straight to the shared list.
thread_local bool t_cache_gone = false;

struct Cache_Holder {
    msp_pool::Thread_Cache cache;
    ~Cache_Holder() {
        t_cache_gone = true;
        msp_pool::give_back(cache);
    }
};

thread_local Cache_Holder t_cache;

}  // namespace

msp_pool::Thread_Cache* msp_pool::thread_cache() noexcept { return t_cache_gone ? nullptr : &t_cache.cache; }
