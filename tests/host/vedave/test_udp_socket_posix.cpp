// The UDP socket on BSD sockets: the Winsock option numbers are mapped, and
// the maximum message size, which these systems have no query for, is the
// largest payload UDP carries.
#include <gtest/gtest.h>

#include "udp_test_util.h"

using namespace udp_test;

namespace {

class Udp_Posix : public Family_Socket_Test {};

TEST_P(Udp_Posix, MaxMessageSizeIsTheLargestUdpPayloadOfTheFamily) {
    int size = 0;
    u32 length = sizeof(size);
    ASSERT_EQ(s_->get_option(MC_SOL_SOCKET, MC_SO_MAX_MSG_SIZE, &size, &length), 0);
    EXPECT_EQ(length, sizeof(size));
    EXPECT_EQ(size, GetParam() == AF_INET6 ? 65527 : 65507);
    // A query only: there is nothing to set.
    EXPECT_EQ(s_->set_option(MC_SOL_SOCKET, MC_SO_MAX_MSG_SIZE, &size, sizeof(size)), -1);
}

TEST_P(Udp_Posix, OnlyTheMappedNamesAreKnownAtTheWinsockLevel) {
    // SO_BROADCAST in Winsock's numbering: no meaning here.
    int on = 1;
    EXPECT_EQ(s_->set_option(MC_SOL_SOCKET, 0x0020, &on, sizeof(on)), -1);
}

INSTANTIATE_TEST_SUITE_P(Families, Udp_Posix, ::testing::Values(AF_INET, AF_INET6), family_name);

}  // namespace
