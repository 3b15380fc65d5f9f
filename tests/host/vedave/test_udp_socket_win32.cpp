// The UDP socket on Winsock: the option numbers of the interface are the
// system's own and go straight through.
#include <gtest/gtest.h>

#include "udp_test_util.h"

using namespace udp_test;

namespace {

class Udp_Win32 : public Family_Socket_Test {};

TEST_P(Udp_Win32, MaxMessageSizeIsWhatWinsockReports) {
    int size = 0;
    u32 length = sizeof(size);
    ASSERT_EQ(s_->get_option(MC_SOL_SOCKET, MC_SO_MAX_MSG_SIZE, &size, &length), 0);
    EXPECT_EQ(length, sizeof(size));
    // 65507 for IPv4; for IPv6 Windows and wine report that or the larger
    // IPv6 payload.
    if (GetParam() == AF_INET) {
        EXPECT_EQ(size, 65507);
    } else {
        EXPECT_TRUE(size == 65507 || size == 65527) << size;
    }
    // A query only: Winsock refuses to set it.
    EXPECT_EQ(s_->set_option(MC_SOL_SOCKET, MC_SO_MAX_MSG_SIZE, &size, sizeof(size)), -1);
}

TEST_P(Udp_Win32, EveryOptionOfTheSocketLevelGoesStraightThrough) {
    // SO_BROADCAST is no buffer option, yet the system knows it at this level.
    int on = 1;
    ASSERT_EQ(s_->set_option(MC_SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)), 0);
    int value = 0;
    u32 length = sizeof(value);
    ASSERT_EQ(s_->get_option(MC_SOL_SOCKET, SO_BROADCAST, &value, &length), 0);
    EXPECT_NE(value, 0);
}

TEST_P(Udp_Win32, ABoundPortCannotBeTakenOverWithReuseAddr) {
    // Winsock lets a socket with SO_REUSEADDR bind over a port in use, and
    // take its datagrams, unless the first one holds it exclusively.
    Recording_Handler h;
    u16 port = 0;
    Socket_Ptr bound = open_socket(engine_.get(), GetParam(), &h, loopback(GetParam()), &port);
    ASSERT_TRUE(bound);
    ASSERT_EQ(mc_net_startup(), 0);  // for the raw socket below
    mc_fd_t other = mc_open_udp_socket(GetParam(), true);
    ASSERT_NE(other, MC_INVALID_FD);
    BOOL on = TRUE;
    EXPECT_EQ(setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof(on)), 0);
    sockaddr_storage same = make_address(loopback(GetParam()), port);
    EXPECT_NE(bind(other, reinterpret_cast<const sockaddr*>(&same), test_support::address_length(same)), 0);
    mc_close_fd(other);
    mc_net_cleanup();
    // The library's own sockets are exclusive: Winsock refuses SO_REUSEADDR on them.
    int reuse = 1;
    EXPECT_EQ(s_->set_option(MC_SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)), -1);
}

INSTANTIATE_TEST_SUITE_P(Families, Udp_Win32, ::testing::Values(AF_INET, AF_INET6), family_name);

}  // namespace
