// The UDP socket on Winsock: the option numbers of the interface are the
// system's own and go straight through.
#include <gtest/gtest.h>

#include "udp_test_util.h"

using namespace udp_test;

namespace {

class Udp_Win32 : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (GetParam() == AF_INET6 && !ipv6_loopback_available()) GTEST_SKIP() << "::1 cannot be bound here";
        u8 mode = 0;
        s_.reset(mcnet_create_socket(2, 0, engine_.get(), GetParam(), 1, &mode));
        ASSERT_TRUE(s_);
    }
    Pumped_Engine engine_;
    Socket_Ptr s_;
};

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

std::string family_name(const ::testing::TestParamInfo<int>& p) { return p.param == AF_INET6 ? "IPv6" : "IPv4"; }

INSTANTIATE_TEST_SUITE_P(Families, Udp_Win32, ::testing::Values(AF_INET, AF_INET6), family_name);

}  // namespace
