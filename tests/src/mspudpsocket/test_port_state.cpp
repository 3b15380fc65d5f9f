// The port state machine: every way the local port goes down leaves the
// socket with an open raw socket or an armed rebind_timer, and the port comes
// back after the teardown's own period.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "msp_harness.h"

namespace {

struct Port {
    MSPUDPPortState state;
    bool invariant;
    bool raw;
    u32 rebind;
    u16 local_port;
};

Port port(Msp_Harness& h) {
    Port p{};
    h.on_net([&] {
        MSPUDPSocket* s = h.socket();
        p.state = Access::port_state(s);
        p.invariant = Access::port_invariant_holds(s);
        p.raw = Access::raw_socket(s) != nullptr;
        p.rebind = Access::rebind_timer(s);
        p.local_port = Access::local_port(s);
    });
    return p;
}

// A user bound to the made-up server; settles.
u16 attach_bound(Msp_Harness& h, Recording_Sink* sink) {
    const u16 tag = h.api()->attach_user(sink, 7, 9, 3, 44, SERVER_IP, SERVER_PORT, nullptr);
    h.settle();
    EXPECT_TRUE(h.deliver(Msp_Harness::binding_rsp(tag, 258), server()));
    return tag;
}

struct Teardown {
    const char* name;
    std::function<void(Msp_Harness&, u16 tag)> drive;  // a bound user under tag
    u32 reopen_ms;                                     // until rebind_timer opens the port again
    bool new_port;                                     // local_port cleared, so the reopen takes a fresh port
    const char* error;                                 // the sink's call, or empty
};

TEST(MspPortState, EveryTeardownLeavesARebindArmedAndReopens) {
    const Teardown cases[] = {
        {"read error", [](Msp_Harness& h, u16) { h.read_error(); }, MSP_REBIND_AFTER_ERROR_MS, false,
         "error tag=0 site=0 reason=0"},
        {"write error",
         [](Msp_Harness& h, u16 tag) {
             h.net.fail_next_sends(1, -1);
             const u8 d[2] = {1, 2};
             h.api()->send_data(tag, 0, 1, d, 2, 0, nullptr, nullptr);
             h.settle();
         },
         MSP_REBIND_AFTER_ERROR_MS, false, "error tag=0 site=0 reason=0"},
        {"receive time-out",
         [](Msp_Harness& h, u16 tag) {
             const u32 last = h.binding_or_zero(tag).last_recv_tick;
             h.on_net([&] { h.socket()->udp_binding_check(last + MSP_RECEIVE_TIMEOUT_MS + 1); });
             h.settle();
         },
         MSP_REBIND_AFTER_ERROR_MS, true, "error tag=1 site=3 reason=1"},
        {"reset whose reopen fails",
         [](Msp_Harness& h, u16) {
             h.net.fail_next_binds(1);
             h.api()->reset_local_ip("127.0.0.1");
             h.settle();
         },
         MSP_REBIND_AFTER_OPEN_FAILURE_MS, true, "error tag=0 site=0 reason=0"},
    };
    for (const Teardown& c : cases) {
        SCOPED_TRACE(c.name);
        Recording_Sink sink;
        Msp_Harness h;
        const Port before = port(h);
        ASSERT_EQ(before.state, MSPUDPPortState::OPEN);
        ASSERT_TRUE(before.invariant);

        const u16 tag = attach_bound(h, &sink);
        sink.calls.clear();
        c.drive(h, tag);
        Port down = port(h);
        EXPECT_EQ(down.state, MSPUDPPortState::CLOSED) << msp_port_state_name(down.state);
        EXPECT_TRUE(down.invariant);
        EXPECT_FALSE(down.raw);
        EXPECT_NE(down.rebind, 0u);
        EXPECT_EQ(down.local_port == 0, c.new_port);
        EXPECT_EQ(sink.calls, std::vector<std::string>{c.error});

        h.advance(c.reopen_ms - 1, c.reopen_ms - 1);
        EXPECT_EQ(port(h).state, MSPUDPPortState::CLOSED) << "reopens after " << c.reopen_ms << " ms, not before";
        h.advance(1, 1);
        const Port up = port(h);
        EXPECT_EQ(up.state, MSPUDPPortState::OPEN) << msp_port_state_name(up.state);
        EXPECT_TRUE(up.invariant);
        EXPECT_EQ(up.rebind, 0u) << "the timer ends with the open port";
        EXPECT_NE(up.local_port, 0);
    }
}

TEST(MspPortState, AResetThatReopensLeavesNoRebindBehind) {
    // A reset opens the new address at once and takes over a rebind still
    // pending from an earlier read error.
    Recording_Sink sink;
    Msp_Harness h;
    h.read_error();
    ASSERT_NE(port(h).rebind, 0u);
    h.api()->reset_local_ip("127.0.0.1");
    h.settle();
    const Port p = port(h);
    EXPECT_EQ(p.state, MSPUDPPortState::OPEN) << msp_port_state_name(p.state);
    EXPECT_TRUE(p.invariant);
    EXPECT_EQ(p.rebind, 0u);
}

TEST(MspPortState, ShutdownEndsAPendingRebindAndStaysDown) {
    Msp_Harness h;
    h.read_error();
    Port p{};
    h.on_net([&] {
        MSPUDPSocket* s = h.socket();
        s->on_post_message(MSP_MSG_SHUTDOWN, nullptr);
        s->on_post_message(MSP_MSG_OPEN_SOCKET, nullptr);  // dropped unrun
        p.state = Access::port_state(s);
        p.invariant = Access::port_invariant_holds(s);
        p.raw = Access::raw_socket(s) != nullptr;
        p.rebind = Access::rebind_timer(s);
    });
    EXPECT_EQ(p.state, MSPUDPPortState::SHUT_DOWN) << msp_port_state_name(p.state);
    EXPECT_TRUE(p.invariant);
    EXPECT_FALSE(p.raw);
    EXPECT_EQ(p.rebind, 0u);
}

// destroy() stops the engine before its queued shutdown runs, so a time-out
// checked in between can arm no rebind_timer: the port is closed for good,
// and that is no lost port.
TEST(MspPortState, ATimeoutWhileTheSocketStopsArmsNothingAndHoldsTheInvariant) {
    Recording_Sink sink;
    Msp_Harness h;
    const u16 tag = attach_bound(h, &sink);
    Port p{};
    h.on_net([&] {
        MSPUDPSocket* s = h.socket();
        h.api()->destroy();  // queues the shutdown behind this task and stops the engine
        Access::close_port(s, MSPUDPPortCloseReason::RECEIVE_TIMEOUT, tag);
        p.state = Access::port_state(s);
        p.invariant = Access::port_invariant_holds(s);
        p.rebind = Access::rebind_timer(s);
    });
    EXPECT_EQ(p.state, MSPUDPPortState::CLOSED) << msp_port_state_name(p.state);
    EXPECT_EQ(p.rebind, 0u);
    EXPECT_TRUE(p.invariant);
}

}  // namespace
