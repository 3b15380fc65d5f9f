// Scenarios end to end over loopback against the reference relay server:
// sockets ended in the middle of traffic, many sockets made and ended while
// data flows, a server that restarts, loses datagrams or ignores requests,
// and a socket moved under traffic. What must hold afterwards: every user
// bound again and hearing data, no sink call after destroy returns, nothing
// left open, and the events users were told match what happened.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <vazerir/mc_engine.h>
#include <vazerir/mc_tick.h>

#include "imspudpsocket.h"
#include "relay_server.h"
#include "scenario_util.h"
#include "test_keys.h"

namespace {

constexpr int WAIT_MS = SCENARIO_WAIT_MS;

class Fault_Scenario : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(mc_tick_is_manual());
        ASSERT_EQ(business.init(64), 0);
        ASSERT_EQ(business.start(), 0);
        start_server(Relay_Options());
    }
    // (Re)starts the relay with these fault modes.
    void start_server(Relay_Options o) {
        if (server) server->stop();
        o.verbosity = 0;
        o.log = [](const std::string&) {};
        server = std::make_unique<Relay_Server>(o);
        ASSERT_EQ(server->start(), 0);
    }
    bool all_bound(const std::vector<Counting_Sink*>& v) {
        for (Counting_Sink* u : v)
            if (!u->bound()) return false;
        return true;
    }
    void TearDown() override {
        stop_sender();
        for (IMSPUDPSocket* s : sockets) s->destroy();
        business.stop(0xFFFFFFFF);
        business.wait_stopped(WAIT_MS);
        server->stop();
    }

    IMSPUDPSocket* socket(const char* name) {
        IMSPUDPSocket* s = mcmsp_create_socket(name, &business, "127.0.0.1", 0);
        if (s != nullptr) sockets.push_back(s);
        return s;
    }
    void forget(IMSPUDPSocket* s) {
        for (auto it = sockets.begin(); it != sockets.end(); ++it)
            if (*it == s) {
                sockets.erase(it);
                return;
            }
    }
    u16 attach(IMSPUDPSocket* s, Counting_Sink* sink, u32 conf, u32 node) {
        return s->attach_user(sink, conf, node, 0, 0, "127.0.0.1", server->port(), "");
    }
    // Sends from one user of s until stop_sender, a datagram every
    // SENDER_INTERVAL on average: it sleeps a millisecond and sends what fell
    // due meanwhile. Windows sleeps no shorter (sleep_for returns at once for
    // less, which made the sender a busy loop there); after a longer stall
    // at most 200 datagrams go at once.
    void start_sender(IMSPUDPSocket* s, u16 tag) {
        sending = true;
        sender = std::thread([this, s, tag] {
            using Clock = std::chrono::steady_clock;
            const std::vector<u8> bytes(200, 0x42);
            const Clock::time_point start = Clock::now();
            u64 sent = 0;
            while (sending.load()) {
                const u64 due = static_cast<u64>((Clock::now() - start) / SENDER_INTERVAL);
                if (due > sent + 200) sent = due - 200;
                for (; sent < due; ++sent)
                    s->send_data(tag, 1, 3, bytes.data(), static_cast<u16>(bytes.size()), ENCRYPT_ALG_AES_256_GCM, IV_A,
                                 KEY_A);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void stop_sender() {
        sending = false;
        if (sender.joinable()) sender.join();
    }

    // Sockets a, b and c; in conference 1 a sender on a (node 1), a watcher
    // on c (node 2) and n receivers on b (nodes 10 on); all bound.
    struct Three_Sockets {
        IMSPUDPSocket* a = nullptr;
        IMSPUDPSocket* b = nullptr;
        IMSPUDPSocket* c = nullptr;
        Counting_Sink* from = nullptr;
        Counting_Sink* watcher = nullptr;
        std::vector<Counting_Sink*> receivers;
        u16 from_tag = 0;
    };
    void three_sockets(u32 n, Three_Sockets* t) {
        t->a = socket("fault_a");
        t->b = socket("fault_b");
        t->c = socket("fault_c");
        ASSERT_TRUE(t->a && t->b && t->c);
        t->from = sink();
        t->watcher = sink();
        t->from_tag = attach(t->a, t->from, 1, 1);
        ASSERT_NE(t->from_tag, 0);
        ASSERT_NE(attach(t->c, t->watcher, 1, 2), 0);
        for (u32 i = 0; i < n; ++i) {
            t->receivers.push_back(sink());
            ASSERT_NE(attach(t->b, t->receivers.back(), 1, 10 + i), 0);
        }
        ASSERT_TRUE(eventually([&] { return t->from->bound() && t->watcher->bound() && all_bound(t->receivers); }));
    }
    // No user was told of a time-out or a socket failure.
    void expect_no_errors() {
        for (size_t i = 0; i < sinks.size(); ++i) {
            EXPECT_EQ(sinks[i]->timeouts(), 0) << "sink " << i;
            EXPECT_EQ(sinks[i]->failures(), 0) << "sink " << i;
        }
    }

    // A new sink that lives until the sockets are gone (TearDown), whatever
    // way the test ends.
    Counting_Sink* sink() {
        sinks.push_back(std::make_unique<Counting_Sink>());
        return sinks.back().get();
    }

    // Declared first: the sinks outlive every socket.
    std::vector<std::unique_ptr<Counting_Sink>> sinks;
    std::atomic<bool> destroyed{false};
    std::atomic<u64> total{0};
    std::atomic<u64> total_at_destroy{0};
    std::unique_ptr<Relay_Server> server;
    MC_Detached_Server_EngineEx business{"fault_business"};
    std::vector<IMSPUDPSocket*> sockets;
    std::thread sender;
    std::atomic<bool> sending{false};
};

// Socket B, with ten users receiving a stream relayed from socket A, is ended
// from the test's thread (the sender's thread, the net threads and the
// business thread all busy); socket C in the same conference keeps receiving.
TEST_F(Fault_Scenario, DestroyUnderTrafficFromAnotherThreadEndsItsDeliveriesAtOnce) {
    Three_Sockets t;
    ASSERT_NO_FATAL_FAILURE(three_sockets(10, &t));
    start_sender(t.a, t.from_tag);
    ASSERT_TRUE(eventually([&] { return t.receivers[9]->data() >= 100; }));

    t.b->destroy();
    forget(t.b);
    u64 after[10];
    for (int i = 0; i < 10; ++i) after[i] = t.receivers[i]->data();
    // Traffic goes on for the others: a good while of it reaches C.
    const u64 watched = t.watcher->data();
    ASSERT_TRUE(eventually([&] { return t.watcher->data() >= watched + 500; }));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(t.receivers[i]->data(), after[i]) << "user " << i << " heard from a destroyed socket";
    EXPECT_EQ(server->counters().members_bound, 12u);
    expect_no_errors();
}

// The same, with the socket ended by one of its own sinks in mid-delivery.
TEST_F(Fault_Scenario, DestroyFromInsideASinkUnderTrafficEndsItsDeliveriesAtOnce) {
    Three_Sockets t;
    ASSERT_NO_FATAL_FAILURE(three_sockets(4, &t));
    // From here on b is the sink's to end; the fixture must not touch it again.
    IMSPUDPSocket* b = t.b;
    forget(b);
    // Set before any data flows: the sender starts below.
    for (Counting_Sink* u : t.receivers) {
        u->on_data = [this, b](u64) {
            const u64 n = ++total;
            if (n == 200) {
                b->destroy();  // from the business thread, inside a sink call
                total_at_destroy = n;
                destroyed = true;
            }
        };
    }
    start_sender(t.a, t.from_tag);
    ASSERT_TRUE(eventually([&] { return destroyed.load(); }));
    const u64 watched = t.watcher->data();
    ASSERT_TRUE(eventually([&] { return t.watcher->data() >= watched + 500; }));
    EXPECT_EQ(total.load(), total_at_destroy.load()) << "a sink was called after the socket ended";
    expect_no_errors();
}

// A hundred sockets, one after another, each bound, carrying data and ended;
// nothing stays open behind them.
TEST_F(Fault_Scenario, AHundredSocketsMadeAndEndedWithTrafficLeaveNothingOpen) {
    // Warm up whatever opens once per process (the trace file, the registry),
    // and take the count once the warm socket's own descriptors are gone: its
    // thread ends after destroy() returns.
    {
        IMSPUDPSocket* s = socket("fault_warm");
        ASSERT_NE(s, nullptr);
        const size_t with_warm = open_handles();
        ASSERT_GT(with_warm, 0u) << "the system does not say what the process holds open";
        s->destroy();
        forget(s);
        ASSERT_TRUE(eventually([&] { return open_handles() < with_warm; }));
    }
    const size_t handles_before = open_handles();
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE("socket " + std::to_string(i));
        IMSPUDPSocket* s = socket("fault_loop");
        ASSERT_NE(s, nullptr);
        Counting_Sink& one = *sink();
        Counting_Sink& two = *sink();
        const u32 conf = 1000 + i;  // each round its own conference
        const u16 t1 = attach(s, &one, conf, 1);
        ASSERT_NE(attach(s, &two, conf, 2), 0);
        ASSERT_TRUE(eventually([&] { return one.bound() && two.bound(); }));
        const std::vector<u8> bytes(64, static_cast<u8>(i));
        // Relayed back to the other user of the same socket.
        ASSERT_TRUE(eventually(
            [&] {
                s->send_data(t1, 1, 1, bytes.data(), static_cast<u16>(bytes.size()), ENCRYPT_ALG_AES_256_GCM, IV_A,
                             KEY_A);
                return two.data() > 0;
            },
            WAIT_MS));
        s->destroy();
        forget(s);
    }
    // Every user was answered. Each socket's tags start at 1, so a socket that
    // drew the port of an earlier one (about one run in ten) is taken by the
    // relay, which remembers members for 15 s, for that same member.
    const Relay_Counters c = server->counters();
    EXPECT_GE(c.binding_responses, 200u);
    EXPECT_LE(c.members_bound, 200u);
    expect_no_errors();
    // Each socket's thread and descriptors go once its last reference does.
    EXPECT_TRUE(eventually([&] { return open_handles() <= handles_before; }))
        << open_handles() << " open, " << handles_before << " before";
}

// The server ignores the first binding requests: the socket repeats them
// each second until every user is bound.
TEST_F(Fault_Scenario, IgnoredBindingRequestsAreRepeatedUntilEveryUserIsBound) {
    Relay_Options o;
    o.ignore_binds = 6;
    start_server(o);
    IMSPUDPSocket* s = socket("fault_ignored");
    ASSERT_NE(s, nullptr);
    std::vector<Counting_Sink*> users;
    for (u32 i = 0; i < 4; ++i) {
        users.push_back(sink());
        ASSERT_NE(attach(s, users.back(), 1, i + 1), 0);
    }
    ASSERT_TRUE(eventually([&] { return all_bound(users); }));
    const Relay_Counters c = server->counters();
    EXPECT_EQ(c.ignored_binding_requests, 6u);
    EXPECT_EQ(c.members_bound, 4u) << "each user is one member, however often it asked";
    EXPECT_EQ(c.binding_responses, c.binding_requests - 6) << "every request after the ignored ones is answered";
    for (Counting_Sink* u : users) EXPECT_EQ(u->bound_count(), 1) << "told once, however often it asked";
    expect_no_errors();
}

// With a fifth of the datagrams lost each way, every user still binds (a lost
// request or answer is repeated), and data flows between two sockets.
TEST_F(Fault_Scenario, UsersBindDespiteLossAndDataFlows) {
    Relay_Options o;
    o.loss = 0.2;
    o.seed = 12345;  // the same draws every run
    start_server(o);
    IMSPUDPSocket* a = socket("fault_loss_a");
    IMSPUDPSocket* b = socket("fault_loss_b");
    ASSERT_TRUE(a && b);
    std::vector<Counting_Sink*> users;
    u16 tag_a = 0;
    for (u32 i = 0; i < 10; ++i) {
        users.push_back(sink());
        const u16 t = attach(i < 5 ? a : b, users.back(), 1, i + 1);
        ASSERT_NE(t, 0);
        if (i == 0) tag_a = t;
    }
    // A request is repeated about every 4 s and gets through both ways with
    // probability 0.64: a minute makes a user still unbound improbable (1e-7).
    ASSERT_TRUE(eventually([&] { return all_bound(users); }, 60000));
    EXPECT_GT(server->counters().dropped_loss, 0u);
    const std::vector<u8> bytes(100, 0x17);
    // Each copy survives both legs with probability 0.64: about 128 of 200.
    // A binding that timed out meanwhile (see below) drops what is sent while
    // it binds again, so a burst that meets one is sent again, a few seconds on.
    bool heard = false;
    for (int burst = 0; burst < 10 && !heard; ++burst) {
        for (int i = 0; i < 200; ++i)
            a->send_data(tag_a, 1, 1, bytes.data(), static_cast<u16>(bytes.size()), ENCRYPT_ALG_AES_256_GCM, IV_A,
                         KEY_A);
        heard = eventually([&] { return users[9]->data() >= 60; }, 3000);
    }
    ASSERT_TRUE(heard) << users[9]->data() << " copies heard";
    // Idle users may time out at this loss (three keep-alives lost in a row),
    // but the local sockets never fail.
    for (Counting_Sink* u : users) EXPECT_EQ(u->failures(), 0);
}

// reset_local_ip in the middle of a relayed stream: the socket moves to a new
// port, every user binds again from there, and the data reaches it again.
TEST_F(Fault_Scenario, ResetLocalIpUnderTrafficRebindsEveryUserAndDataFlowsAgain) {
    IMSPUDPSocket* a = socket("fault_reset_a");
    IMSPUDPSocket* b = socket("fault_reset_b");
    ASSERT_TRUE(a && b);
    Counting_Sink& from = *sink();
    std::vector<Counting_Sink*> users;
    for (int i = 0; i < 3; ++i) users.push_back(sink());
    const u16 ta = attach(a, &from, 1, 1);
    for (int i = 0; i < 3; ++i) ASSERT_NE(attach(b, users[i], 1, 10 + i), 0);
    ASSERT_TRUE(eventually([&] { return from.bound() && all_bound(users); }));
    start_sender(a, ta);
    ASSERT_TRUE(eventually([&] { return users[2]->data() >= 100; }));
    const u64 members_before = server->counters().members_bound;

    b->reset_local_ip("127.0.0.1");
    // Bound again (a second on_user_bound each), as new members at the new port.
    ASSERT_TRUE(eventually([&] {
        for (Counting_Sink* u : users)
            if (u->bound_count() < 2) return false;
        return true;
    }));
    EXPECT_EQ(server->counters().members_bound, members_before + 3);
    const u64 now = users[2]->data();
    ASSERT_TRUE(eventually([&] { return users[2]->data() >= now + 200; }));
    // The move is told once, as a socket event, to the lowest tag's user; no
    // binding timed out.
    EXPECT_EQ(users[0]->failures(), 1);
    for (size_t i = 0; i < users.size(); ++i) {
        if (i > 0) {
            EXPECT_EQ(users[i]->failures(), 0) << "user " << i;
        }
        EXPECT_EQ(users[i]->timeouts(), 0) << "user " << i;
    }
    EXPECT_EQ(from.failures() + from.timeouts(), 0);
}

// The server restarts on its port and forgets every member. The sockets find
// out by their receive time-out (15 s of silence; the suite's slow test, as
// real datagrams must flow), reopen on new ports and bind every user again,
// and the stream reaches them again.
TEST_F(Fault_Scenario, ServerRestartIsFoundByTheTimeOutAndEveryUserBindsAgain) {
    Three_Sockets t;
    ASSERT_NO_FATAL_FAILURE(three_sockets(3, &t));
    start_sender(t.a, t.from_tag);
    ASSERT_TRUE(eventually([&] { return t.receivers[2]->data() >= 100; }));

    Relay_Options o;
    o.port = server->port();
    start_server(o);
    std::vector<Counting_Sink*> all = t.receivers;
    all.push_back(t.from);
    all.push_back(t.watcher);
    ASSERT_TRUE(eventually(
        [&] {
            for (Counting_Sink* u : all)
                if (u->bound_count() < 2) return false;
            return true;
        },
        60000));
    const u64 heard = t.watcher->data();
    const u64 heard_b = t.receivers[2]->data();
    ASSERT_TRUE(
        eventually([&] { return t.watcher->data() >= heard + 200 && t.receivers[2]->data() >= heard_b + 200; }));

    const Relay_Counters c = server->counters();
    EXPECT_EQ(c.members_bound, 5u) << "the new server knows each user once";
    EXPECT_GT(c.dropped_invalid, 0u) << "the forgotten members' datagrams";
    // Each socket told one user (its first binding to time out); one time-out
    // rebinds all of a socket's users. No local socket failed.
    EXPECT_EQ(t.from->timeouts(), 1);
    EXPECT_EQ(t.watcher->timeouts(), 1);
    int told_on_b = 0;
    for (Counting_Sink* u : t.receivers) told_on_b += u->timeouts();
    EXPECT_EQ(told_on_b, 1);
    // A binding's request made at its time-out waits for the reopened socket
    // and goes out beside the reopen's own; the server answers both, and the
    // user is told of each answer (a bound binding is updated and told again).
    EXPECT_EQ(c.binding_responses, c.binding_requests);
    for (Counting_Sink* u : all) {
        EXPECT_EQ(u->failures(), 0);
        EXPECT_GE(u->bound_count(), 2);
    }
}

}  // namespace
