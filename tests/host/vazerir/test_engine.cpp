#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vazerir/mc_critical_section.h>
#include <vazerir/mc_engine.h>
#include <vazerir/mc_object.h>
#include <vazerir/mc_tick.h>

#include "udp_peer.h"

namespace {

// What a target saw, in order: "m<id>" for a message, "t<id>" for a timer
// tick, "d<id>" for a message reported as dropped.
struct Recorder : MC_Object {
    explicit Recorder(std::atomic<bool>* gone = nullptr) : gone_(gone) {}
    ~Recorder() override {
        if (gone_) gone_->store(true);
    }
    void on_post_message(u32 id, void* param) override {
        std::lock_guard<std::mutex> lock(mu);
        events.push_back("m" + std::to_string(id));
        params.push_back(param);
        threads.push_back(std::this_thread::get_id());
        if (on_message) on_message(id);
        cv.notify_all();
    }
    void on_schedule(u32 id, void* param, u32 left) override {
        std::lock_guard<std::mutex> lock(mu);
        events.push_back("t" + std::to_string(id));
        lefts.push_back(left);
        threads.push_back(std::this_thread::get_id());
        if (on_tick) on_tick(id);
        cv.notify_all();
    }
    void on_message_dropped(u32 id, void* param) override {
        std::lock_guard<std::mutex> lock(mu);
        events.push_back("d" + std::to_string(id));
        params.push_back(param);
        threads.push_back(std::this_thread::get_id());
        drop_refs.push_back(get_ref_cnt());
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mu);
        return events;
    }
    // Waits (bounded) until n events were recorded; for engines with their own thread.
    bool wait_events(size_t n) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= n; });
    }

    std::atomic<bool>* gone_;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> events;
    std::vector<void*> params;
    std::vector<u32> lefts;
    std::vector<u32> drop_refs;  // the reference count when each drop was reported
    std::vector<std::thread::id> threads;
    std::function<void(u32)> on_message;
    std::function<void(u32)> on_tick;
};

// Pumped on the test thread under a clock that only the test moves.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        mc_tick_set_manual(1000);
        ASSERT_EQ(engine.init(64), 0);
        ASSERT_EQ(engine.start(), 0);
    }
    void TearDown() override { mc_tick_set_real(); }
    // Runs turns until nothing is left to do right now.
    void pump() {
        for (int i = 0; i < 100 && engine.poller_wait_event(0) > 0; ++i) {
        }
    }
    MC_Server_Engine engine{"engine_test"};
    MC_Ref<Recorder> rec = MC_Ref<Recorder>::adopt(new Recorder());
};

TEST_F(EngineTest, MessagesRunInPostingOrderAndHoldTheirTargetUntilDispatched) {
    int params[3];
    for (u32 i = 0; i < 3; ++i) ASSERT_EQ(engine.post_message(rec.get(), i + 1, &params[i]), 0);
    EXPECT_EQ(rec->get_ref_cnt(), 4u);
    pump();
    EXPECT_EQ(rec->seen(), (std::vector<std::string>{"m1", "m2", "m3"}));
    EXPECT_EQ(rec->params, (std::vector<void*>{&params[0], &params[1], &params[2]}));
    EXPECT_EQ(rec->get_ref_cnt(), 1u);
}

TEST_F(EngineTest, QueuedMessageKeepsItsTargetAliveAfterTheCreatorLetsGo) {
    std::atomic<bool> gone{false};
    auto* target = new Recorder(&gone);
    ASSERT_EQ(engine.post_message(target, 7, nullptr), 0);
    target->release_reference();
    EXPECT_FALSE(gone);
    pump();
    EXPECT_TRUE(gone);
}

TEST_F(EngineTest, TimersFollowTheDrivenClockAndEqualDeadlinesFireInOrder) {
    u32 a = engine.schedule(rec.get(), 100, nullptr, 0xFFFFFFFF);
    u32 b = engine.schedule(rec.get(), 100, nullptr, 0xFFFFFFFF);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    ASSERT_NE(a, b);
    mc_tick_advance(99);
    pump();
    EXPECT_TRUE(rec->seen().empty());
    mc_tick_advance(1);
    pump();
    std::string ta = "t" + std::to_string(a), tb = "t" + std::to_string(b);
    EXPECT_EQ(rec->seen(), (std::vector<std::string>{ta, tb}));
    mc_tick_advance(100);
    pump();
    EXPECT_EQ(rec->seen(), (std::vector<std::string>{ta, tb, ta, tb}));
    EXPECT_EQ(rec->get_ref_cnt(), 3u);  // one per running timer
    EXPECT_EQ(engine.schedule_cancel(a), 0);
    EXPECT_EQ(engine.schedule_cancel(b), 0);
    EXPECT_NE(engine.schedule_cancel(b), 0);
    EXPECT_EQ(rec->get_ref_cnt(), 1u);
}

TEST_F(EngineTest, CountedTimerEndsAfterItsTicksAndReleasesItsTarget) {
    u32 id = engine.schedule(rec.get(), 10, nullptr, 3);
    for (int i = 0; i < 5; ++i) {
        mc_tick_advance(10);
        pump();
    }
    EXPECT_EQ(rec->seen().size(), 3u);
    EXPECT_EQ(rec->lefts, (std::vector<u32>{2, 1, 0}));
    EXPECT_EQ(rec->get_ref_cnt(), 1u);
    EXPECT_NE(engine.schedule_cancel(id), 0);
}

TEST_F(EngineTest, CancelFromTheLoopThreadStopsEveryFurtherTick) {
    u32 first = engine.schedule(rec.get(), 50, nullptr, 0xFFFFFFFF);
    u32 second = engine.schedule(rec.get(), 50, nullptr, 0xFFFFFFFF);
    // The first tick cancels both timers, the second one although it is due in the same turn.
    rec->on_tick = [&](u32) {
        engine.schedule_cancel(first);
        engine.schedule_cancel(second);
    };
    mc_tick_advance(50);
    pump();
    mc_tick_advance(500);
    pump();
    EXPECT_EQ(rec->seen(), (std::vector<std::string>{"t" + std::to_string(first)}));
    EXPECT_EQ(rec->get_ref_cnt(), 1u);
}

TEST_F(EngineTest, TimersDueWhenAMessageWasPostedFireBeforeThatMessage) {
    u32 id = engine.schedule(rec.get(), 1000, nullptr, 0xFFFFFFFF);
    mc_tick_advance(1000);
    ASSERT_EQ(engine.post_message(rec.get(), 5, nullptr), 0);
    pump();
    EXPECT_EQ(rec->seen(), (std::vector<std::string>{"t" + std::to_string(id), "m5"}));
    engine.schedule_cancel(id);
}

TEST_F(EngineTest, StopDispatchesWhatCameBeforeRefusesTheRestAndReleasesTimers) {
    ASSERT_EQ(engine.post_message(rec.get(), 1, nullptr), 0);
    ASSERT_NE(engine.schedule(rec.get(), 10, nullptr, 0xFFFFFFFF), 0u);
    rec->on_message = [&](u32 id) {
        // Posted by a handler after stop: refused.
        if (id == 1) {
            EXPECT_NE(engine.post_message(rec.get(), 99, nullptr), 0);
        }
    };
    ASSERT_EQ(engine.post_message(rec.get(), 2, nullptr), 0);
    EXPECT_EQ(engine.stop(0xFFFFFFFF), 0);
    int param = 0;
    EXPECT_NE(engine.post_message(rec.get(), 3, &param), 0);
    EXPECT_EQ(engine.schedule(rec.get(), 10, nullptr, 0xFFFFFFFF), 0u);
    mc_tick_advance(10);
    EXPECT_EQ(engine.run(), 0);  // returns once the queue is drained
    EXPECT_EQ(rec->seen(), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(rec->get_ref_cnt(), 1u);
    EXPECT_EQ(engine.wait_stopped(0), 0);
    EXPECT_EQ(engine.poller_wait_event(0), -1);
}

TEST_F(EngineTest, StopFromInsideAHandlerStillRunsTheMessagesQueuedBehindIt) {
    rec->on_message = [&](u32 id) {
        if (id == 1) engine.stop(0xFFFFFFFF);
    };
    for (u32 i = 1; i <= 3; ++i) engine.post_message(rec.get(), i, nullptr);
    engine.run();
    EXPECT_EQ(rec->seen(), (std::vector<std::string>{"m1", "m2", "m3"}));
}

// Each message an engine never ran is reported to its target once, with its
// id and parameter, in posting order, on the destroying thread, while the
// message still holds its reference; it is never dispatched. Stop alone
// drops nothing: only the destruction does.
// What the ownership checks of an object on someone else's engine rely on:
// the innermost loop that is dispatching, and none outside every loop.
TEST_F(EngineTest, RunningLoopIdNamesTheInnermostLoopThatIsDispatching) {
    MC_Server_Engine other("engine_other");
    ASSERT_EQ(other.init(64), 0);
    MC_Ref<Recorder> inner = MC_Ref<Recorder>::adopt(new Recorder());
    std::vector<const void*> seen;
    inner->on_message = [&](u32) { seen.push_back(MC_Server_Engine::running_loop_id()); };
    rec->on_message = [&](u32) {
        seen.push_back(MC_Server_Engine::running_loop_id());
        // A callback that pumps another engine, then carries on.
        EXPECT_EQ(other.post_message(inner.get(), 2, nullptr), 0);
        other.poller_wait_event(0);
        seen.push_back(MC_Server_Engine::running_loop_id());
    };
    EXPECT_EQ(MC_Server_Engine::running_loop_id(), nullptr);
    ASSERT_EQ(engine.post_message(rec.get(), 1, nullptr), 0);
    pump();
    EXPECT_NE(engine.loop_id(), other.loop_id());
    EXPECT_EQ(seen, (std::vector<const void*>{engine.loop_id(), other.loop_id(), engine.loop_id()}));
    EXPECT_EQ(MC_Server_Engine::running_loop_id(), nullptr);
}

// A batch of messages is the same as posting each: in order, after what was
// queued before, each holding the target; a stopped engine takes none.
TEST_F(EngineTest, PostedAsABatchMessagesRunInOrderLikeSinglePosts) {
    int params[3];
    void* batch[3] = {&params[0], &params[1], &params[2]};
    ASSERT_EQ(engine.post_message(rec.get(), 1, nullptr), 0);
    EXPECT_EQ(engine.post_messages(rec.get(), 2, batch, 3), 3u);
    EXPECT_EQ(engine.post_messages(rec.get(), 3, batch, 0), 0u);
    EXPECT_EQ(rec->get_ref_cnt(), 5u);
    pump();
    EXPECT_EQ(rec->seen(), (std::vector<std::string>{"m1", "m2", "m2", "m2"}));
    EXPECT_EQ(rec->params, (std::vector<void*>{nullptr, &params[0], &params[1], &params[2]}));
    EXPECT_EQ(rec->get_ref_cnt(), 1u);
    engine.stop(0);
    EXPECT_EQ(engine.post_messages(rec.get(), 4, batch, 3), 0u);
    EXPECT_EQ(rec->get_ref_cnt(), 1u);
}

// Work a turn gathers (datagrams to send) is handed on at the turn's end:
// after every message of the turn, once per ask, holding its target.
TEST_F(EngineTest, TurnEndCallsRunAfterTheTurnsMessagesOncePerAsk) {
    EXPECT_NE(engine.at_turn_end(rec.get(), 9), 0) << "off the loop thread";
    rec->on_message = [&](u32 id) {
        if (id == 1 || id == 2) {
            EXPECT_EQ(engine.at_turn_end(rec.get(), 100 + id), 0);
            // The creator's, the messages' not yet dispatched (this one's too) and the asks'.
            EXPECT_EQ(rec->get_ref_cnt(), 5u);
        }
        // Asked from a turn-end call: the next turn's, which then does not wait.
        if (id == 101) {
            EXPECT_EQ(engine.at_turn_end(rec.get(), 200), 0);
        }
    };
    for (u32 id = 1; id <= 3; ++id) ASSERT_EQ(engine.post_message(rec.get(), id, nullptr), 0);
    EXPECT_EQ(engine.poller_wait_event(0), 5);
    EXPECT_EQ(rec->seen(), (std::vector<std::string>{"m1", "m2", "m3", "m101", "m102"}));
    EXPECT_EQ(engine.next_timeout_ms(), 0);
    EXPECT_EQ(engine.poller_wait_event(0), 1);
    EXPECT_EQ(rec->seen().back(), "m200");
    EXPECT_EQ(rec->get_ref_cnt(), 1u);
}

TEST(Engine, ATurnEndCallLeftWhenTheEngineIsDestroyedIsDropped) {
    std::atomic<bool> gone{false};
    auto* held = new Recorder(&gone);  // kept only by the ask
    MC_Ref<Recorder> rec = MC_Ref<Recorder>::adopt(new Recorder());
    {
        MC_Server_Engine engine("turn_end_dropped");
        ASSERT_EQ(engine.init(64), 0);
        rec->on_message = [&](u32 id) {
            if (id == 1) {
                EXPECT_EQ(engine.at_turn_end(rec.get(), 2), 0);
            } else if (id == 2) {
                EXPECT_EQ(engine.at_turn_end(held, 3), 0);  // for the next turn, which never comes
            }
        };
        ASSERT_EQ(engine.post_message(rec.get(), 1, nullptr), 0);
        engine.poller_wait_event(0);
        EXPECT_EQ(rec->seen(), (std::vector<std::string>{"m1", "m2"}));
        held->release_reference();
        EXPECT_FALSE(gone) << "held by the ask";
    }
    EXPECT_TRUE(gone) << "dropped and released with the engine";
}

TEST(Engine, AnEngineDestroyedUnrunReportsEachQueuedMessageAsDropped) {
    struct Case {
        const char* name;
        bool detached;
        bool stopped;
    };
    const Case cases[] = {{"pumped, never run", false, false},
                          {"stopped, never run", false, true},
                          {"detached, never started", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MC_Ref<Recorder> a = MC_Ref<Recorder>::adopt(new Recorder());
        MC_Ref<Recorder> b = MC_Ref<Recorder>::adopt(new Recorder());
        std::atomic<bool> gone{false};
        auto* held = new Recorder(&gone);  // kept only by its message and its timer
        int params[3];
        {
            std::unique_ptr<MC_Server_Engine> engine(c.detached ? new MC_Detached_Server_EngineEx("never_ran")
                                                                : new MC_Server_Engine("never_ran"));
            ASSERT_EQ(engine->init(64), 0);
            ASSERT_EQ(engine->post_message(a.get(), 1, &params[0]), 0);
            ASSERT_EQ(engine->post_message(b.get(), 2, &params[1]), 0);
            ASSERT_EQ(engine->post_message(a.get(), 3, &params[2]), 0);
            ASSERT_EQ(engine->post_message(held, 4, nullptr), 0);
            ASSERT_NE(engine->schedule(held, 10, nullptr, 0xFFFFFFFF), 0u);
            held->release_reference();
            if (c.stopped) engine->stop(0xFFFFFFFF);
            EXPECT_TRUE(a->seen().empty());
        }
        EXPECT_EQ(a->seen(), (std::vector<std::string>{"d1", "d3"}));
        EXPECT_EQ(a->params, (std::vector<void*>{&params[0], &params[2]}));
        EXPECT_EQ(b->seen(), (std::vector<std::string>{"d2"}));
        EXPECT_EQ(b->params, (std::vector<void*>{&params[1]}));
        // The creator's reference and the messages' own, released one by one.
        EXPECT_EQ(a->drop_refs, (std::vector<u32>{3, 2}));
        EXPECT_EQ(b->drop_refs, (std::vector<u32>{2}));
        for (const Recorder* r : {a.get(), b.get()})
            for (std::thread::id t : r->threads) EXPECT_EQ(t, std::this_thread::get_id());
        EXPECT_EQ(a->get_ref_cnt(), 1u);
        EXPECT_EQ(b->get_ref_cnt(), 1u);
        EXPECT_TRUE(gone);
    }
}

// No one can pump an engine after one of its callbacks destroyed it, so the
// call that ran the callback finishes the loop: a message accepted before the
// destruction still runs, and nothing is left queued or dropped.
TEST(Engine, APumpedEngineDestroyedByItsOwnCallbackFinishesInThatCall) {
    MC_Ref<Recorder> rec = MC_Ref<Recorder>::adopt(new Recorder());
    auto* engine = new MC_Server_Engine("destroyed_inside");
    ASSERT_EQ(engine->init(64), 0);
    rec->on_message = [&](u32 id) {
        if (id != 1) return;
        EXPECT_EQ(engine->post_message(rec.get(), 2, nullptr), 0);
        delete engine;
    };
    ASSERT_EQ(engine->post_message(rec.get(), 1, nullptr), 0);
    EXPECT_EQ(engine->poller_wait_event(0), -1);
    EXPECT_EQ(rec->seen(), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(rec->get_ref_cnt(), 1u);
}

TEST(Engine, PostingBeforeInitAndToANullTargetFails) {
    MC_Server_Engine engine("not_yet");
    MC_Ref<Recorder> rec = MC_Ref<Recorder>::adopt(new Recorder());
    EXPECT_NE(engine.post_message(rec.get(), 1, nullptr), 0);
    EXPECT_EQ(engine.schedule(rec.get(), 10, nullptr, 1), 0u);
    ASSERT_EQ(engine.init(64), 0);
    EXPECT_NE(engine.post_message(nullptr, 1, nullptr), 0);
    EXPECT_EQ(rec->get_ref_cnt(), 1u);
}

TEST(Engine, StaticPostFindsTheMostRecentEngineOfAName) {
    MC_Server_Engine older("named_engine"), newer("named_engine");
    ASSERT_EQ(older.init(64), 0);
    ASSERT_EQ(newer.init(64), 0);
    MC_Ref<Recorder> rec = MC_Ref<Recorder>::adopt(new Recorder());
    EXPECT_EQ(MC_Server_Engine::post_message("named_engine", rec.get(), 4, nullptr), 0);
    EXPECT_NE(MC_Server_Engine::post_message("no_such_engine", rec.get(), 4, nullptr), 0);
    EXPECT_EQ(older.poller_wait_event(0), 0);
    EXPECT_GT(newer.poller_wait_event(0), 0);
    EXPECT_EQ(rec->seen(), (std::vector<std::string>{"m4"}));
    newer.stop(0xFFFFFFFF);
    newer.run();
    // The stopped engine left the registry; the name now reaches the older one.
    EXPECT_EQ(MC_Server_Engine::post_message("named_engine", rec.get(), 5, nullptr), 0);
    EXPECT_GT(older.poller_wait_event(0), 0);
    EXPECT_EQ(rec->seen(), (std::vector<std::string>{"m4", "m5"}));
}

// A UDP socket on loopback to watch, and a second one that makes it readable.
struct Watched_Socket {
    Watched_Socket() : socket("127.0.0.1"), poker("127.0.0.1") {}
    bool ok() const { return socket.ok() && poker.ok(); }
    mc_fd_t fd() const { return socket.fd(); }
    // One datagram to the watched socket; loopback delivers it at once.
    bool poke() {
        const u8 one = 1;
        return poker.send_to(&one, 1, socket.address()) && socket.wait_readable(10000);
    }
    // Reads every datagram waiting; how many there were.
    int drain() {
        int n = 0;
        u8 buf[16];
        while (socket.receive(buf, sizeof buf, nullptr, 0) > 0) ++n;
        return n;
    }
    test_support::Udp_Peer socket;
    test_support::Udp_Peer poker;
};

// Counts the events of a watched socket; drains it (unless told not to) and
// can detach descriptors from inside the callback.
struct Fd_Handler : MC_Poller_Handler {
    void on_poller_event(mc_fd_t, u32 events) override {
        ++calls;
        last_events = events;
        all_events |= events;
        if (watched && drains) watched->drain();
        for (mc_fd_t other : detach_on_event) engine->detach_poller(other);
    }
    MC_Server_Engine* engine = nullptr;
    Watched_Socket* watched = nullptr;
    bool drains = true;
    std::vector<mc_fd_t> detach_on_event;
    int calls = 0;
    u32 last_events = 0;
    u32 all_events = 0;
};

TEST_F(EngineTest, PollerReportsReadableFdsAndADetachWithinABatchSilencesTheOther) {
    Watched_Socket a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    Fd_Handler ha, hb;
    ha.engine = hb.engine = &engine;
    ha.watched = &a;
    hb.watched = &b;
    ASSERT_EQ(engine.attach_poller(a.fd(), MC_POLL_IN, &ha), 0);
    ASSERT_EQ(engine.attach_poller(b.fd(), MC_POLL_IN, &hb), 0);
    ASSERT_TRUE(a.poke());
    for (int i = 0; i < 100 && ha.calls == 0; ++i) engine.poller_wait_event(100);
    EXPECT_EQ(ha.calls, 1);
    EXPECT_TRUE(ha.last_events & MC_POLL_IN);
    EXPECT_EQ(hb.calls, 0);
    // Both ready in one turn; whichever runs first detaches both.
    ha.detach_on_event = hb.detach_on_event = {a.fd(), b.fd()};
    ASSERT_TRUE(a.poke());
    ASSERT_TRUE(b.poke());
    for (int i = 0; i < 100 && ha.calls + hb.calls < 2; ++i) engine.poller_wait_event(100);
    EXPECT_EQ(ha.calls + hb.calls, 2);
    ASSERT_TRUE(a.poke());
    ASSERT_TRUE(b.poke());
    for (int i = 0; i < 5; ++i) engine.poller_wait_event(10);
    EXPECT_EQ(ha.calls + hb.calls, 2);
    EXPECT_NE(engine.detach_poller(a.fd()), 0);
}

// Level-triggered: a socket with a datagram left unread is reported on every
// turn until it is read; writability is reported while it is watched.
TEST_F(EngineTest, PollerIsLevelTriggeredForReadingAndReportsWritingOnlyWhileWatched) {
    Watched_Socket w;
    ASSERT_TRUE(w.ok());
    Fd_Handler h;
    h.engine = &engine;
    h.watched = &w;
    h.drains = false;
    ASSERT_EQ(engine.attach_poller(w.fd(), MC_POLL_IN, &h), 0);
    ASSERT_TRUE(w.poke());
    for (int i = 0; i < 100 && h.calls < 3; ++i) engine.poller_wait_event(100);
    EXPECT_GE(h.calls, 3);
    EXPECT_EQ(h.all_events & MC_POLL_OUT, 0u);
    EXPECT_EQ(w.drain(), 1);
    // Read: quiet from now on.
    for (int i = 0; i < 5; ++i) engine.poller_wait_event(10);
    const int after_drain = h.calls;
    for (int i = 0; i < 5; ++i) engine.poller_wait_event(10);
    EXPECT_EQ(h.calls, after_drain);

    // An idle UDP socket can always send: watched for it, it is reported.
    h.calls = 0;
    h.all_events = 0;
    ASSERT_EQ(engine.attach_poller(w.fd(), MC_POLL_IN | MC_POLL_OUT, &h), 0);
    for (int i = 0; i < 100 && h.calls < 2; ++i) engine.poller_wait_event(100);
    EXPECT_GE(h.calls, 2);
    EXPECT_TRUE(h.all_events & MC_POLL_OUT);
    EXPECT_EQ(h.all_events & MC_POLL_IN, 0u);
    // Watched for reading alone again: no more reports.
    ASSERT_EQ(engine.attach_poller(w.fd(), MC_POLL_IN, &h), 0);
    for (int i = 0; i < 5; ++i) engine.poller_wait_event(10);
    const int after_unwatch = h.calls;
    for (int i = 0; i < 5; ++i) engine.poller_wait_event(10);
    EXPECT_EQ(h.calls, after_unwatch);
    EXPECT_EQ(engine.detach_poller(w.fd()), 0);
}

// A socket that sends thousands of datagrams from one timer tick must still
// read its answers: a long queue goes out in chunks with I/O polled between.
TEST_F(EngineTest, ALongQueueIsDispatchedInChunksWithIoPolledBetween) {
    Watched_Socket w;
    ASSERT_TRUE(w.ok());
    Fd_Handler h;
    h.engine = &engine;
    h.watched = &w;
    ASSERT_EQ(engine.attach_poller(w.fd(), MC_POLL_IN, &h), 0);
    std::vector<int> fd_calls_at;  // fd handler calls seen by each message
    rec->on_message = [&](u32 id) {
        fd_calls_at.push_back(h.calls);
        // Data arrives while the sends go out.
        if (id == 1) {
            ASSERT_TRUE(w.poke());
        }
    };
    constexpr u32 N = 1000;
    for (u32 i = 1; i <= N; ++i) ASSERT_EQ(engine.post_message(rec.get(), i, nullptr), 0);
    pump();
    ASSERT_EQ(fd_calls_at.size(), N);
    for (u32 i = 0; i < N; ++i) ASSERT_EQ(rec->events[i], "m" + std::to_string(i + 1));
    // The readable fd was served after the first chunk, not after all 1000.
    EXPECT_EQ(fd_calls_at.front(), 0);
    EXPECT_EQ(fd_calls_at.back(), 1);
    EXPECT_LT(std::find(fd_calls_at.begin(), fd_calls_at.end(), 1) - fd_calls_at.begin(), 300);
    EXPECT_EQ(rec->get_ref_cnt(), 1u);
    engine.detach_poller(w.fd());
}

TEST_F(EngineTest, StopWithAChunkLeftDispatchesItAndAnEngineDestroyedMidwayReleasesIt) {
    for (u32 i = 1; i <= 600; ++i) ASSERT_EQ(engine.post_message(rec.get(), i, nullptr), 0);
    EXPECT_GT(engine.poller_wait_event(0), 0);  // one chunk
    engine.stop(0);
    while (engine.poller_wait_event(0) >= 0) {
    }
    EXPECT_EQ(rec->events.size(), 600u);
    EXPECT_EQ(rec->get_ref_cnt(), 1u);

    auto* other = new MC_Server_Engine("engine_midway");
    ASSERT_EQ(other->init(64), 0);
    for (u32 i = 1; i <= 600; ++i) ASSERT_EQ(other->post_message(rec.get(), i, nullptr), 0);
    EXPECT_GT(other->poller_wait_event(0), 0);
    delete other;  // never pumped again: what it took and what is queued go back
    // Each message exactly once: the first chunk dispatched, the rest dropped, in order.
    ASSERT_EQ(rec->events.size(), 1200u);
    size_t ran = 0;
    while (ran < 600 && rec->events[600 + ran][0] == 'm') ++ran;
    EXPECT_GT(ran, 0u);
    EXPECT_LT(ran, 600u);
    for (size_t i = 0; i < 600; ++i) EXPECT_EQ(rec->events[600 + i], (i < ran ? "m" : "d") + std::to_string(i + 1));
    EXPECT_EQ(rec->get_ref_cnt(), 1u);
}

TEST(DetachedEngine, RunsMessagesAndTimersOnItsOwnThread) {
    MC_Detached_Server_EngineEx engine("detached_thread");
    ASSERT_EQ(engine.init(64), 0);
    ASSERT_EQ(engine.start(), 0);
    MC_Ref<Recorder> rec = MC_Ref<Recorder>::adopt(new Recorder());
    std::atomic<bool> overlapped{false};
    rec->on_message = [&](u32) { overlapped = engine.overlap(); };
    ASSERT_EQ(engine.post_message(rec.get(), 1, nullptr), 0);
    u32 id = engine.schedule(rec.get(), 5, nullptr, 2);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(rec->wait_events(3));
    EXPECT_FALSE(engine.overlap());
    EXPECT_TRUE(overlapped);
    for (auto t : rec->threads) EXPECT_NE(t, std::this_thread::get_id());
    engine.stop(0xFFFFFFFF);
    EXPECT_EQ(engine.wait_stopped(10000), 0);
    EXPECT_EQ(rec->get_ref_cnt(), 1u);
}

TEST(DetachedEngine, ManualClockAdvanceWakesTheLoop) {
    mc_tick_set_manual(5000);
    MC_Detached_Server_EngineEx engine("detached_clock");
    ASSERT_EQ(engine.init(64), 0);
    ASSERT_EQ(engine.start(), 0);
    MC_Ref<Recorder> rec = MC_Ref<Recorder>::adopt(new Recorder());
    u32 id = engine.schedule(rec.get(), 1000, nullptr, 0xFFFFFFFF);
    mc_tick_advance(1000);
    EXPECT_TRUE(rec->wait_events(1));
    engine.schedule_cancel(id);
    engine.stop(0xFFFFFFFF);
    engine.wait_stopped(10000);
    mc_tick_set_real();
}

// Clock changes made while the loop is awake write no wake-up (the loop is
// not asleep); the loop must still see them before it goes to sleep.
TEST(DetachedEngine, ClockChangesWhileTheLoopIsAwakeAreNotMissed) {
    mc_tick_set_manual(5000);
    MC_Detached_Server_EngineEx engine("detached_awake");
    ASSERT_EQ(engine.init(64), 0);
    ASSERT_EQ(engine.start(), 0);
    MC_Ref<Recorder> rec = MC_Ref<Recorder>::adopt(new Recorder());
    // The message's handler moves the clock past the timer's deadline on the
    // loop thread itself, so the loop is awake when the clock changes.
    rec->on_message = [](u32 id) {
        if (id == 1) mc_tick_advance(1000);
        if (id == 2) mc_tick_set_real();
    };
    u32 id = engine.schedule(rec.get(), 1000, nullptr, 1);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(engine.post_message(rec.get(), 1, nullptr), 0);
    ASSERT_TRUE(rec->wait_events(2));
    EXPECT_EQ(rec->seen(), (std::vector<std::string>{"m1", "t" + std::to_string(id)}));

    // Switching to the real clock from inside the loop: a timer of the real
    // clock armed before the switch still fires on time.
    mc_tick_set_manual(mc_tick_count64());
    u32 real = engine.schedule(rec.get(), 20, nullptr, 1);
    ASSERT_EQ(engine.post_message(rec.get(), 2, nullptr), 0);
    ASSERT_TRUE(rec->wait_events(4));
    EXPECT_EQ(rec->seen().back(), "t" + std::to_string(real));
    engine.stop(0xFFFFFFFF);
    engine.wait_stopped(10000);
    mc_tick_set_real();
}

TEST(DetachedEngine, PostersOnManyThreadsKeepTheirOwnOrder) {
    MC_Detached_Server_EngineEx engine("detached_many");
    ASSERT_EQ(engine.init(64), 0);
    ASSERT_EQ(engine.start(), 0);
    MC_Ref<Recorder> rec = MC_Ref<Recorder>::adopt(new Recorder());
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) ASSERT_EQ(engine.post_message(rec.get(), t * 100000 + i, nullptr), 0);
        });
    }
    for (auto& p : posters) p.join();
    ASSERT_TRUE(rec->wait_events(kThreads * kEach));
    std::vector<int> next(kThreads, 0);
    for (const std::string& e : rec->seen()) {
        int v = std::stoi(e.substr(1));
        int t = v / 100000;
        EXPECT_EQ(v % 100000, next[t]++);
    }
    engine.stop(0xFFFFFFFF);
    engine.wait_stopped(10000);
}

TEST(DetachedEngine, StopDoesNotWaitForALoopBlockedOnTheCallersLock) {
    MC_Detached_Server_EngineEx engine("detached_lock");
    ASSERT_EQ(engine.init(64), 0);
    ASSERT_EQ(engine.start(), 0);
    MC_Critical_Section lock;
    MC_Ref<Recorder> rec = MC_Ref<Recorder>::adopt(new Recorder());
    std::atomic<bool> entered{false};
    rec->on_message = [&](u32) {
        entered = true;
        MC_Auto_Lock hold(lock);  // waits for the test thread below
    };
    {
        MC_Auto_Lock hold(lock);
        ASSERT_EQ(engine.post_message(rec.get(), 1, nullptr), 0);
        ASSERT_EQ(engine.post_message(rec.get(), 2, nullptr), 0);
        while (!entered) std::this_thread::yield();
        EXPECT_EQ(engine.stop(0xFFFFFFFF), 0);  // returns although the loop is stuck on our lock
        EXPECT_NE(engine.wait_stopped(0), 0);
    }
    EXPECT_EQ(engine.wait_stopped(10000), 0);
    EXPECT_EQ(rec->seen(), (std::vector<std::string>{"m1", "m2"}));
}

// An object that is its own engine, released for the last time by its own loop.
struct Self_Engine : MC_Object, MC_Detached_Server_EngineEx {
    Self_Engine(std::atomic<int>* state, std::atomic<bool>* released)
        : MC_Detached_Server_EngineEx("self_engine"), state_(state), released_(released) {}
    ~Self_Engine() override { state_->store(overlap() ? 2 : 1); }
    // Stops the engine only once the creator has let go, so that the last
    // references are surely the loop's (this message's and the timer's).
    void on_post_message(u32, void*) override {
        while (!released_->load()) std::this_thread::yield();
        stop(0xFFFFFFFF);
    }
    std::atomic<int>* state_;
    std::atomic<bool>* released_;
};

TEST(DetachedEngine, CanBeDestroyedFromItsOwnLoop) {
    std::atomic<int> state{0};
    std::atomic<bool> released{false};
    auto* self = new Self_Engine(&state, &released);
    ASSERT_EQ(self->init(64), 0);
    ASSERT_EQ(self->start(), 0);
    ASSERT_NE(self->schedule(self, 5, nullptr, 0xFFFFFFFF), 0u);
    ASSERT_EQ(self->post_message(self, 1, nullptr), 0);
    self->release_reference();
    released = true;
    for (int i = 0; i < 10000 && state.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(state.load(), 2);  // destroyed on its own loop thread
}

}  // namespace
