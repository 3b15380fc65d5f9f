// The socket object against the system's descriptor table (POSIX only).
//
// Windows has no descriptor table to walk: a socket there is a kernel handle
// like those of threads, events and the engines' completion ports, and the
// process's handle count moves with all of them. What this file checks on
// POSIX through the descriptors, the fault seam's count of created and
// released sockets checks on every platform (test_socket_object.cpp).
#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstddef>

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
