// The socket object: factory, destroy (twice, from a sink, from another
// thread), the message and timer dispatch, shutdown and the object's end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vazerir/mc_tick.h>

#include "msp_harness.h"
#include "mspudp_stats.h"
#include "mspudppacket/msp_kept_cipher.h"
#include "udp_peer.h"

namespace {

// Lines of the socket "t" that read exactly text.
size_t exact_lines(const Trace_Capture& trace, const std::string& text) {
    const std::string want = "[T120] [msp_t] " + text;
    size_t n = 0;
    for (const std::string& l : trace.lines())
        n += l.size() >= want.size() && l.compare(l.size() - want.size(), want.size(), want) == 0;
    return n;
}

MC_Object* as_target(MSPUDPSocket* s) { return static_cast<MC_Object*>(s); }

void post_own(Msp_Harness& h, u32 id, void* param) {
    MC_Server_Engine* own = h.socket();
    ASSERT_EQ(own->post_message(as_target(h.socket()), id, param), 0);
}

void post_business(Msp_Harness& h, u32 id, void* param) {
    ASSERT_EQ(h.business.post_message(as_target(h.socket()), id, param), 0);
}

void* tag_param(u16 tag) { return reinterpret_cast<void*>(static_cast<uintptr_t>(tag)); }

// Attaches a user of the server and answers its binding request.
u16 attach_bound(Msp_Harness& h, IMSPUDPUserSink* sink, u32 conf_id, u32 node_id, u32 site_num, u16 server_tag) {
    u16 tag = h.api()->attach_user(sink, conf_id, node_id, site_num, 0, SERVER_IP, SERVER_PORT, nullptr);
    h.settle();
    EXPECT_TRUE(h.deliver(Msp_Harness::binding_rsp(tag, server_tag), server()));
    return tag;
}

// Reads n data packets for tag into the socket, so that n deliveries wait on
// the business engine (which only the test thread pumps).
void queue_deliveries(Msp_Harness& h, u16 tag, int n) {
    IMC_Socket* raw = nullptr;
    h.on_net([&] { raw = Access::raw_socket(h.socket()); });
    ASSERT_NE(raw, nullptr);
    std::vector<u8> d = {1, 2, 3, 4};
    for (int i = 0; i < n; ++i) {
        std::vector<u8> p = Msp_Harness::data_packet(tag, static_cast<u16>(i + 1), 3, 5, d);
        h.net.feed(raw, p.data(), p.size(), server());
    }
    // Drain on the net thread now rather than waiting for the readable event.
    h.on_net([&] { h.socket()->on_read(nullptr); });
}

// Runs fn on the loop of the engine it is posted to and waits for it.
struct Engine_Task : MC_Object {
    std::function<void()> fn;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    void on_post_message(u32, void*) override {
        fn();
        std::lock_guard<std::mutex> lock(mu);
        done = true;
        cv.notify_all();
    }
};

bool run_on(MC_Server_Engine* engine, std::function<void()> fn) {
    MC_Ref<Engine_Task> task = MC_Ref<Engine_Task>::adopt(new Engine_Task());
    task->fn = std::move(fn);
    if (engine->post_message(task.get(), 1, nullptr) != 0) return false;
    std::unique_lock<std::mutex> lock(task->mu);
    return task->cv.wait_for(lock, std::chrono::seconds(20), [&] { return task->done; });
}

TEST(MspSocketFactory, NullBusinessEngineGivesNoSocket) {
    Net_Fault_Script net;
    EXPECT_EQ(mcmsp_create_socket("nobiz", nullptr, "127.0.0.1", 0), nullptr);
    EXPECT_EQ(MSPUDPSocket::create("nobiz", nullptr, "127.0.0.1", 0), nullptr);
    EXPECT_EQ(net.created_count(), 0);
}

TEST(MspSocketLife, SecondDestroyDoesNothing) {
    Msp_Harness h;
    Recording_Sink sink;
    h.api()->attach_user(&sink, 1, 1, 1, 0, nullptr, 0, nullptr);
    h.api()->destroy();
    h.api()->destroy();
    h.destroy();  // a third call, and waits until the engine has ended
    EXPECT_EQ(exact_lines(h.trace, "destroy socket."), 1u);
    EXPECT_EQ(h.net.released_count(), 1);  // one shutdown released the one raw socket
    // Only the harness's own reference is left: the caller's went back once.
    EXPECT_EQ(h.socket()->get_ref_cnt(), 1u);
    EXPECT_TRUE(sink.calls.empty());
}

// The last socket of the process takes with it the key schedules that the
// threads kept for it (none on Windows, where no thread keeps one).
TEST(MspSocketLife, TheLastSocketsEndCleansesWhatEveryThreadKept) {
    const u8 key[32] = {7};
    const u8 iv[12] = {1};
    u8 data[16] = {}, tag[16] = {};
    {
        Msp_Harness h;
        ASSERT_TRUE(MC_AES_gcm(data, 16, data, tag, key, iv, true));
#if !defined(_WIN32)
        EXPECT_GT(msp_kept_ciphers_keyed(), 0u);
#endif
        h.destroy();
        ASSERT_TRUE(MC_AES_gcm(data, 16, data, tag, key, iv, false));
#if !defined(_WIN32)
        EXPECT_GT(msp_kept_ciphers_keyed(), 0u) << "the socket object is still there";
#endif
    }
    EXPECT_EQ(msp_kept_ciphers_keyed(), 0u);
}

TEST(MspSocketLife, DestroyInsideASinkCallbackEndsEveryLaterCall) {
    Msp_Harness h;
    Recording_Sink sink;
    u16 tag = attach_bound(h, &sink, 7, 8, 9, 300);
    ASSERT_EQ(sink.calls, std::vector<std::string>{"bound tag=1 site=9"});
    sink.calls.clear();

    int destroys = 0;
    sink.after = [&](const std::string& call) {
        if (call.rfind("data ", 0) == 0 && destroys++ == 0) h.api()->destroy();
    };
    queue_deliveries(h, tag, 3);
    // More user messages behind the deliveries; none may reach the sink.
    post_business(h, MSP_MSG_USER_BOUND, tag_param(tag));
    post_business(h, MSP_MSG_SOCKET_ERROR, nullptr);
    post_business(h, MSP_MSG_USER_TIMEOUT, tag_param(tag));
    h.settle();

    EXPECT_EQ(destroys, 1);
    ASSERT_FALSE(sink.calls.empty());
    EXPECT_EQ(sink.calls.back(), "data tag=1 site=9 ctx=0 ch=3 type=5 len=4");
    EXPECT_EQ(sink.count("data "), 1u);
    EXPECT_EQ(exact_lines(h.trace, "destroy socket."), 1u);
    EXPECT_TRUE(h.socket()->is_stopped());
}

TEST(MspSocketLife, DestroyFromAnotherThreadWhileTrafficFlows) {
    Msp_Harness h;
    Recording_Sink sink;
    u16 tag = attach_bound(h, &sink, 7, 8, 9, 300);
    sink.calls.clear();

    constexpr int QUEUED = 400;
    std::atomic<bool> go{false};
    std::atomic<bool> destroy_returned{false};
    std::atomic<bool> stop_sending{false};
    int late_calls = 0;
    int deliveries = 0;
    sink.after = [&](const std::string& call) {
        // A sink call that is still running, or starts, after destroy returned.
        if (destroy_returned.load()) ++late_calls;
        if (call.rfind("data ", 0) == 0 && ++deliveries == 50) go = true;
    };
    queue_deliveries(h, tag, QUEUED);

    std::atomic<int> sends{0};
    std::thread sender([&] {
        const u8 d[16] = {9};
        while (!stop_sending.load()) {
            h.api()->send_data(tag, 1, 1, d, sizeof d, 0, nullptr, nullptr);
            sends.fetch_add(1);
        }
    });
    std::thread destroyer([&] {
        // Once deliveries are under way and the sender has started.
        while (!go.load() || sends.load() == 0) std::this_thread::yield();
        h.api()->destroy();
        destroy_returned = true;
    });
    // The test thread is the business thread: it keeps delivering while the
    // other thread destroys, and a little beyond.
    while (!destroy_returned.load()) h.business.poller_wait_event(0);
    for (int i = 0; i < 100; ++i) h.business.poller_wait_event(0);
    stop_sending = true;
    destroyer.join();
    sender.join();
    h.settle();

    EXPECT_GE(deliveries, 50);
    EXPECT_GT(sends.load(), 0);
    EXPECT_EQ(late_calls, 0);
    EXPECT_EQ(exact_lines(h.trace, "destroy socket."), 1u);
}

// reset_local_ip from another thread against destroy: a reset that lands
// after the shutdown must not open a port that nothing would release.
// (test_socket_object_posix.cpp checks the same race against the process's
// descriptors.)
TEST(MspSocketLife, ResetRacingDestroyLeavesNoPortOpen) {
    Net_Fault_Script net;
    MC_Detached_Server_EngineEx business("race_business");
    ASSERT_EQ(business.init(64), 0);
    ASSERT_EQ(business.start(), 0);
    race_reset_against_destroy(business, net, 200);
    business.stop(0xFFFFFFFF);
    ASSERT_EQ(business.wait_stopped(20000), 0);
}

TEST(MspSocketDispatch, UnknownIdsNullPacketsAndStrangeTimersDoNothing) {
    Msp_Harness h;
    Recording_Sink sink;
    attach_bound(h, &sink, 7, 8, 9, 300);
    sink.calls.clear();
    h.trace.clear();
    h.clear_sent();
    const int released = h.net.released_count();

    struct Case {
        bool own;  // posted to the net thread, else to the business engine
        u32 id;
    };
    // 14: the first id that no message has.
    const Case cases[] = {{true, 0},  {true, 14},  {true, MSP_MSG_SEND_PACKET},   {true, 0xFFFFFFFF},
                          {false, 0}, {false, 14}, {false, MSP_MSG_DELIVER_DATA}, {false, 0xFFFFFFFF}};
    for (const Case& c : cases) {
        if (c.own)
            post_own(h, c.id, nullptr);
        else
            post_business(h, c.id, nullptr);
    }
    h.on_net([&] { h.socket()->on_schedule(0xFFFFFFF0u, nullptr, 0xFFFFFFFF); });
    h.settle();

    EXPECT_TRUE(sink.calls.empty());
    EXPECT_TRUE(h.trace.lines().empty());
    EXPECT_TRUE(h.sent().empty());
    EXPECT_EQ(h.net.released_count(), released);
    IMC_Socket* raw = nullptr;
    h.on_net([&] { raw = Access::raw_socket(h.socket()); });
    EXPECT_NE(raw, nullptr);
}

// Records the listener calls that this file looks for.
struct Event_Listener final : IMSPUDPSocketListener {
    void on_port_opened(const char*, u16) override { calls.push_back("opened"); }
    void on_port_failed(const char*, u16, int, const char*) override { calls.push_back("failed"); }
    void on_port_closed(u32 reason) override { calls.push_back("closed reason=" + std::to_string(reason)); }
    void on_user_binding(u16 tag, u32, u32 state) override {
        calls.push_back("binding tag=" + std::to_string(tag) + " state=" + std::to_string(state));
    }
    void on_decrypt_failures(u16 tag, u32, u32 count) override {
        calls.push_back("decrypt tag=" + std::to_string(tag) + " count=" + std::to_string(count));
    }
    std::vector<std::string> calls;
};

// The socket's private messages (a listener event, a decryption report, the
// end-of-turn flush) are out of reach of a post from outside: their ids 11
// to 13, posted to the socket on its own engine or on the business engine,
// with parameters the socket does not own, do nothing and free nothing.
TEST(MspSocketDispatch, ForeignPostsOfThePrivateIdsDoNothing) {
    Recording_Sink sink;
    Event_Listener listener;
    Msp_Harness h;
    const u16 tag = attach_bound(h, &sink, 7, 8, 9, 300);
    u8 key[32] = {1};
    sink.key = key;  // plain data now fails to decrypt
    ASSERT_EQ(mcmsp_set_socket_listener(h.api(), &listener), 0);
    for (u16 seq : {1, 2}) ASSERT_TRUE(h.deliver(Msp_Harness::data_packet(tag, seq, 0, 1, {1, 2}), server()));
    // The first failure is told; the second waits for a check after the second has passed.
    ASSERT_EQ(listener.calls, std::vector<std::string>{"decrypt tag=1 count=1"});
    listener.calls.clear();
    // A packet the system refused waits for the send timer.
    h.net.watch_writable(false);
    h.net.sends_return_zero(1);
    const u8 byte = 5;
    h.api()->send_data(tag, 0, 1, &byte, 1, 0, nullptr, nullptr);
    h.settle();
    ASSERT_EQ(h.queued(), 1u);
    h.clear_sent();
    sink.calls.clear();

    // Shaped like the socket's own: a live registration, a port closed by an error.
    std::unique_ptr<MSPUDPListenerEvent> forged(new MSPUDPListenerEvent());
    std::memset(forged.get(), 0, sizeof(MSPUDPListenerEvent));
    forged->kind = MSPUDPListenerEvent::PORT_CLOSED;
    forged->value = MSPUDP_PORT_CLOSED_READ_ERROR;
    forged->generation = Access::listener_generation(h.socket());
    auto post_each = [&](MC_Server_Engine& engine) {
        for (u32 id : {11u, 12u, 13u})
            ASSERT_EQ(engine.post_message(as_target(h.socket()), id, id == 11 ? forged.get() : nullptr), 0) << id;
    };
    {
        SCOPED_TRACE("on the socket's own engine");
        post_each(*h.socket());
        h.settle();  // the clock stands: no timer runs
        EXPECT_TRUE(listener.calls.empty());
        EXPECT_TRUE(h.sent().empty()) << "no send before the send timer";
        EXPECT_EQ(h.queued(), 1u);
    }
    {
        SCOPED_TRACE("on the business engine");
        // The held-back failure falls due, and the check that tells it is held off.
        h.with_net_held([&] {
            mc_tick_advance(1000);
            post_each(h.business);
            for (int i = 0; i < 100 && h.business.poller_wait_event(0) > 0; ++i) {
            }
            EXPECT_TRUE(listener.calls.empty());
        });
        EXPECT_TRUE(sink.calls.empty());
    }
    // The socket's own messages still do their work: the check tells the
    // held-back failure and the send timer retries the packet.
    h.settle();
    EXPECT_EQ(listener.calls, std::vector<std::string>{"decrypt tag=1 count=1"});
    ASSERT_EQ(h.sent().size(), 1u);
    EXPECT_EQ(h.sent()[0].payload, std::vector<u8>({5}));
    EXPECT_EQ(forged->kind, MSPUDPListenerEvent::PORT_CLOSED) << "still the test's";
}

TEST(MspSocketDispatch, SocketErrorReachesOnlyTheLowestTag) {
    Msp_Harness h;
    Recording_Sink a, b, c;
    // Empty registry: nobody to tell.
    u16 ta = h.api()->attach_user(&a, 1, 1, 11, 0, nullptr, 0, nullptr);
    h.api()->detach_user(ta);
    post_business(h, MSP_MSG_SOCKET_ERROR, nullptr);
    h.settle();
    EXPECT_TRUE(a.calls.empty());

    // Three users; the lowest goes, so the next one is told, with zeros.
    ta = h.api()->attach_user(&a, 1, 1, 11, 0, nullptr, 0, nullptr);
    h.api()->attach_user(&b, 1, 2, 12, 0, nullptr, 0, nullptr);
    h.api()->attach_user(&c, 1, 3, 13, 0, nullptr, 0, nullptr);
    h.api()->detach_user(ta);
    post_business(h, MSP_MSG_SOCKET_ERROR, nullptr);
    h.settle();
    EXPECT_TRUE(a.calls.empty());
    EXPECT_EQ(b.calls, std::vector<std::string>{"error tag=0 site=0 reason=0"});
    EXPECT_TRUE(c.calls.empty());
}

TEST(MspSocketDispatch, TagMessagesForADetachedUserCallNoSink) {
    struct Case {
        u32 id;
        const char* told;  // what the attached user hears
    };
    const Case cases[] = {{MSP_MSG_USER_BOUND, "bound tag=2 site=12"},
                          {MSP_MSG_USER_TIMEOUT, "error tag=2 site=12 reason=1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Msp_Harness h;
        Recording_Sink gone, kept;
        u16 tg = h.api()->attach_user(&gone, 1, 1, 11, 0, nullptr, 0, nullptr);
        u16 tk = h.api()->attach_user(&kept, 1, 2, 12, 0, nullptr, 0, nullptr);
        h.api()->detach_user(tg);
        post_business(h, c.id, tag_param(tg));
        post_business(h, c.id, tag_param(tk));
        h.settle();
        EXPECT_TRUE(gone.calls.empty());
        EXPECT_EQ(kept.calls, std::vector<std::string>{c.told});
    }
}

TEST(MspSocketLife, QueuedUserMessagesFindNoUserAfterDestroy) {
    Msp_Harness h;
    Recording_Sink sink;
    u16 tag = attach_bound(h, &sink, 7, 8, 9, 300);
    sink.calls.clear();

    auto queue_all = [&] {
        queue_deliveries(h, tag, 1);
        post_business(h, MSP_MSG_USER_BOUND, tag_param(tag));
        post_business(h, MSP_MSG_SOCKET_ERROR, nullptr);
        post_business(h, MSP_MSG_USER_TIMEOUT, tag_param(tag));
    };
    // While the socket lives, each of them reaches the sink.
    queue_all();
    h.settle();
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"key conf=7", "iv conf=7", "alg conf=7",
                                                    "data tag=1 site=9 ctx=0 ch=3 type=5 len=4", "bound tag=1 site=9",
                                                    "error tag=0 site=0 reason=0", "error tag=1 site=9 reason=1"}));
    sink.calls.clear();

    queue_all();
    h.api()->destroy();  // the business engine has not run them yet
    h.destroy();
    EXPECT_TRUE(sink.calls.empty());
}

// Destroy happens while the net thread is held, with a datagram for the
// bound user and a reset queued before it: both would post to the business
// engine, and the engine must hear neither.
TEST(MspSocketLife, NothingReachesTheBusinessEngineAfterDestroy) {
    Msp_Harness h;
    Recording_Sink sink;
    u16 tag = attach_bound(h, &sink, 7, 8, 9, 300);
    h.settle();
    IMC_Socket* raw = h.raw_socket();
    ASSERT_NE(raw, nullptr);
    const int recvs = h.net.recv_count();

    std::vector<u8> d = Msp_Harness::data_packet(tag, 1, 3, 5, {1, 2, 3, 4});
    int fed = -1;
    h.with_net_held([&] {
        fed = h.net.feed(raw, d.data(), d.size(), server());
        h.api()->reset_local_ip("127.0.0.1");
        h.api()->destroy();
    });
    ASSERT_EQ(fed, 0);
    ASSERT_EQ(h.socket()->wait_stopped(20000), 0);

    EXPECT_GT(h.net.recv_count(), recvs) << "the datagram was read before the shutdown";
    EXPECT_EQ(h.business.poller_wait_event(0), 0) << "a message reached the business engine";
    EXPECT_EQ(sink.calls, std::vector<std::string>{"bound tag=1 site=9"});
}

TEST(MspSocketLife, ShutdownPostsTheSocketToTheCollectorEngine) {
    // The host's collector, under its well-known name, pumped by this thread.
    MC_Server_Engine collector("@#$%");
    ASSERT_EQ(collector.init(8), 0);
    ASSERT_EQ(collector.start(), 0);
    {
        Msp_Harness h;
        // Nothing queued before the shutdown: a socket that the harness had
        // to make again (its port was taken) went this way already.
        for (int i = 0; i < 4 && collector.poller_wait_event(0) > 0; ++i) {
        }
        EXPECT_EQ(collector.poller_wait_event(0), 0);
        h.destroy();
        // Beside the harness's own reference, the collector's queued message
        // holds one on the socket, its target, until it is dispatched.
        EXPECT_EQ(h.socket()->get_ref_cnt(), 2u);
        EXPECT_EQ(collector.poller_wait_event(0), 1);
        EXPECT_EQ(h.socket()->get_ref_cnt(), 1u);
        EXPECT_EQ(collector.poller_wait_event(0), 0);
    }
    collector.stop(0xFFFFFFFF);
    collector.run();
}

TEST(MspSocketLife, ShutdownReleasesTheRawSocketAndCancelsTheTimers) {
    // Open: send and check timers run and a raw socket is held. Rebinding
    // (the port is taken): the rebind timer runs too and no raw socket is held.
    for (bool rebinding : {false, true}) {
        SCOPED_TRACE(rebinding ? "rebinding" : "open");
        test_support::Udp_Peer taken;
        u16 port = 0;
        if (rebinding) {
            ASSERT_TRUE(taken.open("127.0.0.1"));
            port = taken.port();
        }
        {
            Msp_Harness h("127.0.0.1", port);
            Recording_Sink sink;
            h.api()->attach_user(&sink, 1, 1, 1, 0, SERVER_IP, SERVER_PORT, nullptr);
            h.settle();
            IMC_Socket* raw = nullptr;
            u32 rebind = 0;
            u32 refs_before = 0;
            h.on_net([&] {
                raw = Access::raw_socket(h.socket());
                rebind = Access::rebind_timer(h.socket());
                refs_before = h.socket()->get_ref_cnt();
            });
            EXPECT_EQ(raw == nullptr, rebinding);
            EXPECT_EQ(rebind != 0, rebinding);
            const int released = h.net.released_count();
            const int binds = h.net.bind_count();

            post_own(h, MSP_MSG_SHUTDOWN, nullptr);
            h.settle();
            u32 refs_after = 0;
            bool bindings_empty = false;
            h.on_net([&] {
                raw = Access::raw_socket(h.socket());
                rebind = Access::rebind_timer(h.socket());
                refs_after = h.socket()->get_ref_cnt();
                bindings_empty = Access::bindings(h.socket()).empty();
            });
            EXPECT_EQ(raw, nullptr);
            EXPECT_EQ(rebind, 0u);
            EXPECT_TRUE(bindings_empty);
            EXPECT_EQ(h.net.released_count(), released + (rebinding ? 0 : 1));
            // Every running timer held a reference on the socket until cancelled.
            EXPECT_EQ(refs_before - refs_after, rebinding ? 3u : 2u);

            // Nothing ticks any more: no reopen, no request, no keep-alive.
            h.clear_sent();
            h.advance(10000, 500);
            EXPECT_EQ(h.net.bind_count(), binds);
            EXPECT_TRUE(h.sent().empty());
            EXPECT_TRUE(sink.calls.empty());
        }
    }
}

// The caller destroys the socket, then its business engine without running
// it: every message left there gives back the packet it carries (the
// delivery the receive path posted, checked by LeakSanitizer, and packets the
// test posts in the same forms and watches), and the socket goes with them.
TEST(MspSocketLife, PacketsWaitingOnABusinessEngineDestroyedUnrunAreReleased) {
    Net_Fault_Script net;
    net.swallow_sends(true);
    Trace_Capture trace(2);
    mc_tick_set_manual(5000000);
    MC_Ref<MSPUDPPacket> delivery = MC_Ref<MSPUDPPacket>::adopt(MSPUDPPacket::create());
    MC_Ref<MSPUDPPacket> send = MC_Ref<MSPUDPPacket>::adopt(MSPUDPPacket::create());
    ASSERT_TRUE(delivery && send);
    {
        auto business = std::make_unique<MC_Server_Engine>("c1_drop_business");
        ASSERT_EQ(business->init(64), 0);
        ASSERT_EQ(business->start(), 0);
        MSPUDPSocket* s = MSPUDPSocket::create("drop", business.get(), "127.0.0.1", 0);
        ASSERT_NE(s, nullptr);
        Recording_Sink sink;
        IMSPUDPSocket* api = s;
        const u16 tag = api->attach_user(&sink, 1, 1, 1, 0, SERVER_IP, SERVER_PORT, nullptr);
        ASSERT_NE(tag, 0);

        // The request goes out first (it is posted behind the first task).
        ASSERT_TRUE(run_on(s, [] {}));
        ASSERT_TRUE(run_on(s, [] {}));
        // The server answers the binding, then sends data: the bound event
        // and the delivery wait on the business engine, each holding the socket.
        const std::vector<u8> rsp = Msp_Harness::binding_rsp(tag, 300);
        const std::vector<u8> data = Msp_Harness::data_packet(tag, 1, 3, 5, {1, 2, 3, 4});
        u32 posted = 0;
        ASSERT_TRUE(run_on(s, [&] {
            IMC_Socket* raw = Access::raw_socket(s);
            ASSERT_NE(raw, nullptr);
            net.feed(raw, rsp.data(), rsp.size(), server());
            s->on_read(raw);
            const u32 before = s->get_ref_cnt();
            net.feed(raw, data.data(), data.size(), server());
            s->on_read(raw);
            posted = s->get_ref_cnt() - before;
        }));
        EXPECT_EQ(posted, 1u);  // the delivery

        // Sends normally go to the socket's own engine, which runs its queue
        // before it ends; an engine drops them the same way wherever they wait.
        delivery->add_reference();
        ASSERT_EQ(business->post_message(as_target(s), MSP_MSG_DELIVER_DATA, delivery.get()), 0);
        send->add_reference();
        ASSERT_EQ(business->post_message(as_target(s), MSP_MSG_SEND_PACKET, send.get()), 0);
        EXPECT_EQ(delivery->get_ref_cnt(), 2u);
        EXPECT_EQ(send->get_ref_cnt(), 2u);

        api->destroy();
        EXPECT_EQ(s->wait_stopped(20000), 0);
        EXPECT_FALSE(trace.contains("[T120] [msp_drop] delete..."));
        business.reset();
        EXPECT_TRUE(trace.contains("[T120] [msp_drop] delete..."));
        EXPECT_TRUE(sink.calls.empty());
    }
    EXPECT_EQ(delivery->get_ref_cnt(), 1u);
    EXPECT_EQ(send->get_ref_cnt(), 1u);
    mc_tick_set_real();
}

// Deliveries dropped with a business engine destroyed unrun give their share
// of the delivery bound back as they go: the bound counts only what still
// waits, never packets that will not come.
TEST(MspSocketLife, DeliveriesDroppedUnrunGiveTheirShareOfTheDeliveryBoundBack) {
    Net_Fault_Script net;
    net.swallow_sends(true);
    mc_tick_set_manual(5000000);
    auto waiting = [](MSPUDPSocket* s) {
        MSPUDPSocketStats st{};
        st.struct_size = sizeof st;
        s->fill_stats(&st);
        return st.delivery_queue_length;
    };
    auto business = std::make_unique<MC_Server_Engine>("c3_share_business");
    ASSERT_EQ(business->init(64), 0);
    ASSERT_EQ(business->start(), 0);
    MSPUDPSocket* s = MSPUDPSocket::create("share", business.get(), "127.0.0.1", 0);
    ASSERT_NE(s, nullptr);
    // The test's own reference: the gauge is read after the socket's last
    // message has gone with the engine.
    s->add_reference();
    Recording_Sink sink;
    IMSPUDPSocket* api = s;
    const u16 tag = api->attach_user(&sink, 1, 1, 1, 0, SERVER_IP, SERVER_PORT, nullptr);
    ASSERT_NE(tag, 0);
    ASSERT_TRUE(run_on(s, [] {}));
    ASSERT_TRUE(run_on(s, [] {}));
    const std::vector<u8> rsp = Msp_Harness::binding_rsp(tag, 300);
    ASSERT_TRUE(run_on(s, [&] {
        IMC_Socket* raw = Access::raw_socket(s);
        ASSERT_NE(raw, nullptr);
        net.feed(raw, rsp.data(), rsp.size(), server());
        for (u16 seq = 1; seq <= 5; ++seq) {
            const std::vector<u8> d = Msp_Harness::data_packet(tag, seq, 3, 5, {1, 2, 3, 4});
            net.feed(raw, d.data(), d.size(), server());
        }
        s->on_read(raw);
    }));
    EXPECT_EQ(waiting(s), 5u);

    api->destroy();
    EXPECT_EQ(s->wait_stopped(20000), 0);
    EXPECT_EQ(waiting(s), 5u) << "still waiting on the business engine";
    business.reset();
    EXPECT_EQ(waiting(s), 0u);
    EXPECT_EQ(s->get_ref_cnt(), 1u) << "the test's reference is the last";
    EXPECT_TRUE(sink.calls.empty());
    s->release_reference();
    mc_tick_set_real();
}

TEST(MspSocketLife, ObjectIsFreedOnceItsMessagesAreDone) {
    Net_Fault_Script net;
    net.swallow_sends(true);
    Trace_Capture trace(2);
    mc_tick_set_manual(5000000);
    {
        MC_Server_Engine business("c1_free_business");
        ASSERT_EQ(business.init(64), 0);
        ASSERT_EQ(business.start(), 0);
        MSPUDPSocket* s = MSPUDPSocket::create("free", &business, "127.0.0.1", 0);
        ASSERT_NE(s, nullptr);
        Recording_Sink sink;
        IMSPUDPSocket* api = s;
        api->attach_user(&sink, 1, 1, 1, 0, nullptr, 0, nullptr);
        // A message waiting on the business engine holds the socket.
        ASSERT_EQ(business.post_message(static_cast<MC_Object*>(s), MSP_MSG_SOCKET_ERROR, nullptr), 0);
        api->destroy();
        EXPECT_EQ(s->wait_stopped(20000), 0);
        EXPECT_FALSE(trace.contains("[T120] [msp_free] delete..."));
        EXPECT_EQ(net.released_count(), 1);

        // Its last message done, the socket goes, on the business thread.
        for (int i = 0; i < 100 && business.poller_wait_event(0) > 0; ++i) {
        }
        EXPECT_TRUE(trace.contains("[T120] [msp_free] delete..."));
        EXPECT_TRUE(sink.calls.empty());
        business.stop(0xFFFFFFFF);
        business.run();
    }
    mc_tick_set_real();
}

}  // namespace
