// An engine driven by another event loop: the backend descriptor, the time-out
// until the next timer and the turn that never waits. The test thread plays
// the other loop; the clock is the manual one, so readability is checked
// right after what causes it, with no wall-clock margin.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <vazerir/mc_engine.h>
#include <vazerir/mc_net_platform.h>
#include <vazerir/mc_object.h>
#include <vazerir/mc_tick.h>

#include "udp_peer.h"

namespace {

// What the engine called, in order: "m<id>" for a message, "t<id>" for a tick.
struct Calls : MC_Object {
    void on_post_message(u32 id, void*) override {
        seen.push_back("m" + std::to_string(id));
        if (on_message) on_message(id);
    }
    void on_schedule(u32 id, void*, u32) override { seen.push_back("t" + std::to_string(id)); }
    std::vector<std::string> seen;
    std::function<void(u32)> on_message;
};

// A readable descriptor reports at once; one that should stay quiet is
// looked at without waiting.
bool turns_readable(mc_fd_t fd) { return mc_wait_readable(fd, 10000) == 1; }
bool readable_now(mc_fd_t fd) { return mc_wait_readable(fd, 0) == 1; }

// From a thread other than the one that pumps, as a UI client's network
// callbacks or another engine would.
void on_other_thread(const std::function<void()>& f) { std::thread(f).join(); }

const char* const NO_FD = "no backend descriptor on this platform: the caller pumps on a timer";

class External_Engine_Test : public ::testing::Test {
protected:
    void SetUp() override {
        mc_tick_set_manual(1000);
        ASSERT_EQ(engine.open_external(64), 0);
        fd = engine.backend_fd();
    }
    void TearDown() override { mc_tick_set_real(); }
    // The descriptor's checks where the platform has one; the rest of a
    // test holds everywhere.
    bool has_fd() const { return fd != MC_INVALID_FD; }
    MC_Server_Engine engine{"external_test"};
    mc_fd_t fd = MC_INVALID_FD;
    MC_Ref<Calls> calls = MC_Ref<Calls>::adopt(new Calls());
};

TEST_F(External_Engine_Test, PostsFromAnotherThreadMakeTheDescriptorReadableUntilATurnTakesThem) {
    if (!has_fd()) GTEST_SKIP() << NO_FD;
    EXPECT_FALSE(readable_now(fd));
    EXPECT_EQ(engine.next_timeout_ms(), -1);
    for (int round = 0; round < 2; ++round) {
        const u32 first = round * 10 + 1;
        on_other_thread([&] {
            for (u32 id = first; id < first + 3; ++id) ASSERT_EQ(engine.post_message(calls.get(), id, nullptr), 0);
        });
        ASSERT_TRUE(turns_readable(fd)) << "round " << round;
        EXPECT_EQ(engine.next_timeout_ms(), 0);
        EXPECT_EQ(engine.run_once_nowait(), 3);
        EXPECT_FALSE(readable_now(fd)) << "round " << round;
        EXPECT_EQ(engine.next_timeout_ms(), -1);
    }
    EXPECT_EQ(calls->seen, (std::vector<std::string>{"m1", "m2", "m3", "m11", "m12", "m13"}));
    // Posted during a turn: no wake-up needed, the time-out says pump again.
    calls->on_message = [&](u32 id) {
        if (id == 21) engine.post_message(calls.get(), 22, nullptr);
    };
    on_other_thread([&] { engine.post_message(calls.get(), 21, nullptr); });
    ASSERT_TRUE(turns_readable(fd));
    EXPECT_EQ(engine.run_once_nowait(), 1);
    EXPECT_EQ(engine.next_timeout_ms(), 0);
    EXPECT_EQ(engine.run_once_nowait(), 1);
    EXPECT_FALSE(readable_now(fd));
    EXPECT_EQ(calls->seen.back(), "m22");
}

TEST_F(External_Engine_Test, TheTimeOutCountsDownToTheNextTimerAndAClockChangeWakesTheLoop) {
    const u32 id = engine.schedule(calls.get(), 50, nullptr, 1);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(engine.next_timeout_ms(), 50);
    EXPECT_EQ(engine.run_once_nowait(), 0);
    if (has_fd()) {
        EXPECT_FALSE(readable_now(fd));
    }
    mc_tick_advance(30);
    if (has_fd()) {
        // Every clock change wakes the engines; not due yet, the turn finds nothing.
        EXPECT_TRUE(turns_readable(fd));
    }
    EXPECT_EQ(engine.next_timeout_ms(), 20);
    EXPECT_EQ(engine.run_once_nowait(), 0);
    if (has_fd()) {
        EXPECT_FALSE(readable_now(fd));
    }
    mc_tick_advance(20);
    EXPECT_EQ(engine.next_timeout_ms(), 0);
    EXPECT_EQ(engine.run_once_nowait(), 1);
    EXPECT_EQ(calls->seen, (std::vector<std::string>{"t" + std::to_string(id)}));
    EXPECT_EQ(engine.next_timeout_ms(), -1) << "a timer of one tick has ended";
    if (has_fd()) {
        EXPECT_FALSE(readable_now(fd));
    }
}

TEST_F(External_Engine_Test, ALongQueueGoesOutInTurnsOf256InOrder) {
    constexpr u32 N = 600;
    on_other_thread([&] {
        for (u32 i = 1; i <= N; ++i) ASSERT_EQ(engine.post_message(calls.get(), i, nullptr), 0);
    });
    if (has_fd()) {
        ASSERT_TRUE(turns_readable(fd));
    }
    std::vector<int> turns;
    for (int i = 0; i < 10 && engine.next_timeout_ms() == 0; ++i) {
        turns.push_back(engine.run_once_nowait());
        // The wake-up was read in the first turn: what is left is announced
        // by the time-out alone.
        if (has_fd()) {
            EXPECT_FALSE(readable_now(fd));
        }
    }
    EXPECT_EQ(turns, (std::vector<int>{256, 256, 88}));
    ASSERT_EQ(calls->seen.size(), N);
    for (u32 i = 0; i < N; ++i) ASSERT_EQ(calls->seen[i], "m" + std::to_string(i + 1));
    EXPECT_EQ(calls->get_ref_cnt(), 1u);
}

// Counts the events of a watched socket and reads what is waiting.
struct Reader : MC_Poller_Handler {
    explicit Reader(test_support::Udp_Peer& s) : socket(s) {}
    void on_poller_event(mc_fd_t, u32) override {
        ++events;
        u8 buf[16];
        while (socket.receive(buf, sizeof buf, nullptr, 0) > 0) {
        }
    }
    test_support::Udp_Peer& socket;
    int events = 0;
};

// The descriptor covers every watched socket, however it was attached: from
// another thread while the loop is idle, or from a handler inside a turn
// (which the turn hands to the system before it returns).
TEST_F(External_Engine_Test, WatchedSocketsMakeTheDescriptorReadableUntilTheirHandlerReads) {
    if (!has_fd()) GTEST_SKIP() << NO_FD;
    test_support::Udp_Peer a("127.0.0.1"), b("127.0.0.1"), poker("127.0.0.1");
    ASSERT_TRUE(a.ok() && b.ok() && poker.ok());
    Reader ra(a), rb(b);
    const u8 one = 1;
    on_other_thread([&] { ASSERT_EQ(engine.attach_poller(a.fd(), MC_POLL_IN, &ra), 0); });
    ASSERT_TRUE(turns_readable(fd)) << "attaching from another thread wakes the loop";
    engine.run_once_nowait();
    EXPECT_FALSE(readable_now(fd));

    ASSERT_TRUE(poker.send_to(&one, 1, a.address()));
    ASSERT_TRUE(turns_readable(fd));
    EXPECT_EQ(engine.run_once_nowait(), 1);
    EXPECT_EQ(ra.events, 1);
    EXPECT_FALSE(readable_now(fd));

    calls->on_message = [&](u32) { engine.attach_poller(b.fd(), MC_POLL_IN, &rb); };
    on_other_thread([&] { engine.post_message(calls.get(), 1, nullptr); });
    ASSERT_TRUE(turns_readable(fd));
    EXPECT_EQ(engine.run_once_nowait(), 1);
    EXPECT_FALSE(readable_now(fd));
    ASSERT_TRUE(poker.send_to(&one, 1, b.address()));
    ASSERT_TRUE(turns_readable(fd)) << "a socket attached inside a turn is watched once the turn returns";
    engine.run_once_nowait();
    EXPECT_EQ(rb.events, 1);
    EXPECT_FALSE(readable_now(fd));
    EXPECT_EQ(engine.detach_poller(a.fd()), 0);
    EXPECT_EQ(engine.detach_poller(b.fd()), 0);
}

TEST_F(External_Engine_Test, StopFromAnotherThreadWakesTheLoopWhichFinishesWhatCameBefore) {
    on_other_thread([&] {
        engine.post_message(calls.get(), 1, nullptr);
        engine.stop(0xFFFFFFFF);
        EXPECT_NE(engine.post_message(calls.get(), 2, nullptr), 0);
    });
    if (has_fd()) {
        ASSERT_TRUE(turns_readable(fd));
    }
    EXPECT_EQ(engine.next_timeout_ms(), 0);
    // The turn that ends the engine says so: nothing would wake the loop for another.
    EXPECT_EQ(engine.run_once_nowait(), -1);
    EXPECT_EQ(engine.next_timeout_ms(), -1);
    EXPECT_EQ(engine.run_once_nowait(), -1);
    EXPECT_EQ(engine.wait_stopped(0), 0);
    if (has_fd()) {
        EXPECT_FALSE(readable_now(fd));
    }
    EXPECT_EQ(calls->seen, (std::vector<std::string>{"m1"}));
}

TEST(External_Engine, OnlyAnEngineOpenedForItHasADescriptorAndATurnAndItGetsNoThread) {
    MC_Server_Engine engine("external_not");
    EXPECT_EQ(engine.backend_fd(), MC_INVALID_FD);
    ASSERT_EQ(engine.init(64), 0);
    EXPECT_EQ(engine.backend_fd(), MC_INVALID_FD);
    EXPECT_EQ(engine.run_once_nowait(), -1);

    MC_Detached_Server_EngineEx detached("external_detached");
    ASSERT_EQ(detached.open_external(64), 0);
    EXPECT_NE(detached.start(), 0) << "driven from outside, a thread of its own would only spin";
}

}  // namespace
