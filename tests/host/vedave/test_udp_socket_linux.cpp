// Linux's own behaviour of the UDP socket: ICMP reports on the error queue
// (IP_RECVERR, an option no other system has in this form).
#include <gtest/gtest.h>

#include "udp_test_util.h"

using namespace udp_test;

namespace {

class Udp_Linux : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        family_ = GetParam();
        if (family_ == AF_INET6 && !ipv6_loopback_available()) GTEST_SKIP() << "::1 cannot be bound here";
        ASSERT_TRUE(engine_.ok());
        a_ = open_socket(engine_.get(), family_, &ha_, loopback(family_));
        b_ = open_socket(engine_.get(), family_, &hb_, loopback(family_));
        ASSERT_TRUE(a_ && b_);
    }
    int family_ = AF_INET;
    Pumped_Engine engine_;
    Recording_Handler ha_, hb_;
    Socket_Ptr a_, b_;
};

TEST_P(Udp_Linux, PortUnreachableWithRecvErrIsDrainedAndDoesNotFailTheSocket) {
    // Set through the option pass-through: the report reaches recv_from and
    // the error queue raises MC_POLL_ERR until it is read.
    int on = 1;
    int level = family_ == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
    int name = family_ == AF_INET6 ? IPV6_RECVERR : IP_RECVERR;
    ASSERT_EQ(a_->set_option(level, name, &on, sizeof(on)), 0);
    expect_survives_port_unreachable(engine_, family_, a_.get(), ha_, b_.get(), hb_);
}

INSTANTIATE_TEST_SUITE_P(Families, Udp_Linux, ::testing::Values(AF_INET, AF_INET6), family_name);

}  // namespace
