// POSIX systems. Thread names are not POSIX: glibc and the BSDs each have
// their own call, and a system without one keeps its threads unnamed.
#include <pthread.h>
#include <unistd.h>
#if defined(__FreeBSD__) || defined(__OpenBSD__)
#include <pthread_np.h>
#endif

#include <atomic>

#include "mc_platform.h"

namespace mc_platform {

void set_thread_name(const char* name) {
    // Linux keeps 15 characters and refuses longer names outright.
    char cut[16];
    size_t i = 0;
    for (; i + 1 < sizeof cut && name[i] != '\0'; ++i) cut[i] = name[i];
    cut[i] = '\0';
#if defined(__APPLE__)
    pthread_setname_np(cut);
#elif defined(__FreeBSD__) || defined(__OpenBSD__)
    pthread_set_name_np(pthread_self(), cut);
#elif defined(__linux__) || defined(__NetBSD__) || defined(__GLIBC__)
#if defined(__NetBSD__)
    pthread_setname_np(pthread_self(), "%s", cut);
#else
    pthread_setname_np(pthread_self(), cut);
#endif
#else
    (void)cut;
#endif
}

bool utc_time(time_t secs, tm* out) { return gmtime_r(&secs, out) != nullptr; }

u64 process_id() { return static_cast<u64>(getpid()); }

// POSIX has no integer thread id (pthread_t may be anything), so each thread
// draws a number of its own, once, from a counter that never gives 0.
u64 thread_id() {
    static std::atomic<u64> next{1};
    thread_local u64 id = 0;
    if (id == 0) id = next.fetch_add(1, std::memory_order_relaxed);
    return id;
}

}  // namespace mc_platform
