// The socket object against the system's descriptor table (POSIX only).
//
// Windows has no descriptor table to walk: a socket there is a kernel handle
// like those of threads, events and the engines' completion ports, and the
// process's handle count moves with all of them. What this file checks on
// POSIX through the descriptors, the fault seam's count of created and
// released sockets checks on every platform (test_socket_object.cpp).
#include <fcntl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include <vazerir/mc_engine.h>

#include "msp_harness.h"

namespace {

// Descriptors this process holds now.
size_t open_descriptors() {
    size_t n = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}

// The descriptor limit that leaves exactly `free` more descriptors to open.
rlim_t limit_leaving(int free) {
    int fd = 0;
    for (int seen = 0;; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        if (seen++ == free) break;
    }
    return static_cast<rlim_t>(fd);
}

// Lowers the soft descriptor limit for its life.
class Descriptor_Limit {
public:
    Descriptor_Limit() { ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0; }
    ~Descriptor_Limit() { restore(); }
    bool set(rlim_t limit) {
        rlimit l = saved_;
        l.rlim_cur = limit;
        return ok_ && ::setrlimit(RLIMIT_NOFILE, &l) == 0;
    }
    void restore() {
        if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    bool ok_ = false;
};

// Creating an engine takes several descriptors (libuv's epoll set, its
// signal pipe, its wake-up eventfd). With only 0, 1, 2, ... of them left,
// every creation that fails, at whichever step, leaves the process's
// descriptors as they were; the sweep ends at the first that succeeds.
TEST(MspSocketLife, CreationsThatRunOutOfDescriptorsLeaveNoneBehind) {
    MC_Server_Engine business("fdlimit_business");
    ASSERT_EQ(business.init(64), 0);
    ASSERT_EQ(business.start(), 0);
    struct Case {
        const char* name;
        std::function<bool()> create;  // true: created, and ended again
    };
    const Case cases[] = {
        {"engine init",
         [] {
             MC_Server_Engine e("fdlimit_engine");
             return e.init(64) == 0;
         }},
        {"mcmsp_create_socket",
         [&] {
             IMSPUDPSocket* s = mcmsp_create_socket("fdlimit", &business, "127.0.0.1", 0);
             if (s == nullptr) return false;
             s->destroy();
             return true;
         }},
    };
    // Descriptors in use settle once a made socket has ended on its own threads.
    const auto settled_at = [](size_t count) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (open_descriptors() != count && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return open_descriptors() == count;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Once without a limit: what a process makes once (libuv's global
        // signal lock; the sanitizers' caches, which need a pipe to fill)
        // is made before descriptors run out.
        const size_t before = open_descriptors();
        ASSERT_TRUE(c.create());
        ASSERT_TRUE(settled_at(before));
        // Nothing is reported under the limit: the sanitizers need
        // descriptors of their own to print.
        struct Failure {
            int left;
            size_t descriptors;
        };
        std::vector<Failure> failures;
        failures.reserve(64);
        Descriptor_Limit limit;
        bool limited = true;
        bool created = false;
        for (int left = 0; left <= 16 && !created && limited; ++left) {
            limited = limit.set(limit_leaving(left));
            for (int attempt = 0; attempt < 3 && !created && limited; ++attempt) {
                created = c.create();
                if (!created) failures.push_back({left, open_descriptors()});
            }
        }
        limit.restore();
        ASSERT_TRUE(limited);
        EXPECT_TRUE(created);
        int with_some_left = 0;
        for (const Failure& f : failures) {
            EXPECT_EQ(f.descriptors, before) << "a creation failed with " << f.left << " descriptors left";
            with_some_left += f.left > 0;
        }
        EXPECT_GT(with_some_left, 0) << "no creation failed after its first descriptor";
        EXPECT_TRUE(settled_at(before));
    }
    business.stop(0xFFFFFFFF);
    business.run();
}

// The race of reset_local_ip against destroy leaves no descriptor behind: no
// port that a late reset opened, and nothing of the sockets' own engines.
TEST(MspSocketLife, ResetRacingDestroyLeavesNoDescriptorOpen) {
    Net_Fault_Script net;
    MC_Detached_Server_EngineEx business("race_business");
    ASSERT_EQ(business.init(64), 0);
    ASSERT_EQ(business.start(), 0);
    const size_t fds_before = open_descriptors();
    race_reset_against_destroy(business, net, 200);
    business.stop(0xFFFFFFFF);
    ASSERT_EQ(business.wait_stopped(20000), 0);
    EXPECT_EQ(open_descriptors(), fds_before);
}

}  // namespace
