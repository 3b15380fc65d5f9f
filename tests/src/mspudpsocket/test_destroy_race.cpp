// Calls in progress while destroy runs on another thread: each operation,
// held inside the socket by the call seam while the socket is destroyed and
// would be freed, finishes on live memory and frees the socket as it returns
// (the asan preset turns a freed socket that is still used into a failure);
// a listener cannot be registered once destroy has let the registry go; and
// eight threads churning calls while destroy races them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "held_call.h"
#include "msp_harness.h"
#include "mspudp_listener.h"
#include "mspudp_stats.h"

namespace {

// Counts the listener calls it hears after `late` is set, and all of them.
struct Counting_Listener final : IMSPUDPSocketListener {
    void on_port_opened(const char*, u16) override { heard(); }
    void on_port_failed(const char*, u16, int, const char*) override { heard(); }
    void on_port_closed(u32) override { heard(); }
    void on_user_binding(u16, u32, u32) override { heard(); }
    void on_decrypt_failures(u16, u32, u32) override { heard(); }
    void heard() {
        calls.fetch_add(1);
        if (late != nullptr && late->load()) late_calls.fetch_add(1);
    }
    std::atomic<int> calls{0};
    std::atomic<int> late_calls{0};
    const std::atomic<bool>* late = nullptr;
};

// Waits until the socket would be freed but for the held call: its
// reference is the only one left. Stops as well once the socket was freed
// all the same (its reference missing), so that what the sanitizer reports
// is the held call's own use of the freed socket.
bool only_the_held_call_holds(MSPUDPSocket* s, const Trace_Capture& trace, const std::string& deleted) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (trace.contains(deleted)) return true;
        if (s->get_ref_cnt() == 1) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

MSPUDPSocketStats blank_stats() {
    MSPUDPSocketStats st;
    std::memset(&st, 0, sizeof(st));
    st.struct_size = sizeof(st);
    return st;
}

// Each operation, held once it holds its reference while another thread
// destroys the socket, then let go once nothing but it holds the socket.
TEST(MspDestroyRace, ACallInProgressWhenDestroyRunsFinishesOnLiveMemory) {
    Recording_Sink sink;
    Counting_Listener listener;
    const u8 data[16] = {1, 2, 3};
    struct Case {
        const char* name;
        MSPUDPCallPoint point;
        std::function<void(IMSPUDPSocket*, u16 tag)> call;
    };
    const Case cases[] = {
        {"destroy", MSPUDPCallPoint::DESTROY, [](IMSPUDPSocket* s, u16) { s->destroy(); }},
        {"reset_local_ip", MSPUDPCallPoint::RESET_LOCAL_IP,
         [](IMSPUDPSocket* s, u16) { s->reset_local_ip("127.0.0.1"); }},
        // The registry takes no user once destroy has emptied it.
        {"attach_user", MSPUDPCallPoint::ATTACH_USER,
         [&](IMSPUDPSocket* s, u16) {
             EXPECT_EQ(s->attach_user(&sink, 7, 2, 2, 0, SERVER_IP, SERVER_PORT, nullptr), 0);
         }},
        {"detach_user", MSPUDPCallPoint::DETACH_USER, [](IMSPUDPSocket* s, u16 tag) { s->detach_user(tag); }},
        {"detach_user2", MSPUDPCallPoint::DETACH_USER2, [](IMSPUDPSocket* s, u16) { s->detach_user2(7, 1); }},
        {"detach_conf", MSPUDPCallPoint::DETACH_CONF, [](IMSPUDPSocket* s, u16) { s->detach_conf(7); }},
        {"send_data", MSPUDPCallPoint::SEND_DATA,
         [&](IMSPUDPSocket* s, u16 tag) { s->send_data(tag, 1, 5, data, sizeof data, 0, nullptr, nullptr); }},
        {"mcmsp_get_socket_stats", MSPUDPCallPoint::SOCKET_STATS,
         [](IMSPUDPSocket* s, u16) {
             MSPUDPSocketStats st = blank_stats();
             EXPECT_EQ(mcmsp_get_socket_stats(s, &st), 0);
             EXPECT_EQ(st.users, 0u);
         }},
        {"mcmsp_get_user_stats", MSPUDPCallPoint::USER_STATS,
         [](IMSPUDPSocket* s, u16 tag) {
             MSPUDPUserStats st;
             std::memset(&st, 0, sizeof(st));
             st.struct_size = sizeof(st);
             EXPECT_EQ(mcmsp_get_user_stats(s, tag, &st), -1);  // detached by destroy
         }},
        {"mcmsp_set_socket_listener", MSPUDPCallPoint::SET_LISTENER,
         [&](IMSPUDPSocket* s, u16) { EXPECT_EQ(mcmsp_set_socket_listener(s, &listener), -1); }},
        {"mcmsp_get_socket_state", MSPUDPCallPoint::SOCKET_STATE,
         [](IMSPUDPSocket* s, u16) {
             MSPUDPSocketState st;
             std::memset(&st, 0, sizeof(st));
             st.struct_size = sizeof(st);
             EXPECT_EQ(mcmsp_get_socket_state(s, &st), 0);
         }},
    };

    Net_Fault_Script net;
    net.swallow_sends(true);
    MC_Detached_Server_EngineEx business("held_business");
    ASSERT_EQ(business.init(64), 0);
    ASSERT_EQ(business.start(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Trace_Capture trace(2);
        const std::string deleted = "[T120] [msp_held] delete...";
        IMSPUDPSocket* api = mcmsp_create_socket("held", &business, "127.0.0.1", 0);
        ASSERT_NE(api, nullptr);
        MSPUDPSocket* s = static_cast<MSPUDPSocket*>(api);
        const u16 tag = api->attach_user(&sink, 7, 1, 1, 0, SERVER_IP, SERVER_PORT, nullptr);
        ASSERT_NE(tag, 0);
        {
            Held_Call held(c.point, [&] { c.call(api, tag); });
            ASSERT_TRUE(held.reached());
            api->destroy();  // the caller's reference goes
            ASSERT_TRUE(only_the_held_call_holds(s, trace, deleted));
            EXPECT_FALSE(trace.contains(deleted)) << "freed while a call was still inside";
            held.let_go();
        }
        // Nothing left behind: the held call's reference was the last.
        EXPECT_TRUE(trace.contains(deleted));
        EXPECT_TRUE(sink.calls.empty());
        EXPECT_EQ(listener.calls.load(), 0);
        EXPECT_EQ(net.released_count(), net.created_count());
    }
    business.stop(0xFFFFFFFF);
    ASSERT_EQ(business.wait_stopped(20000), 0);
}

// destroy held after it has let every sink and the listener go, while its
// business engine is still set: a listener registered then is refused, and
// the events that the net thread posts in that window reach nobody.
TEST(MspDestroyRace, AListenerRegisteredWhileDestroyRunsIsRefusedAndNeverCalled) {
    Msp_Harness h;
    std::atomic<bool> destroy_returned{false};
    Counting_Listener listener;
    listener.late = &destroy_returned;
    std::unique_ptr<Held_Call> held;
    int registered = 0;
    h.with_net_held([&] {
        // Runs when the net thread goes on: closes the port and opens it
        // again, each an event for a listener.
        h.api()->reset_local_ip("127.0.0.1");
        held = std::make_unique<Held_Call>(MSPUDPCallPoint::DESTROY_RELEASED, [&] {
            h.api()->destroy();
            destroy_returned = true;
        });
        ASSERT_TRUE(held->reached());
        registered = mcmsp_set_socket_listener(h.api(), &listener);
    });
    ASSERT_TRUE(held);
    h.on_net([] {});  // the reset has run, with the business engine still set
    held->let_go();
    ASSERT_TRUE(destroy_returned.load());
    EXPECT_EQ(h.socket()->wait_stopped(20000), 0);
    h.settle();
    EXPECT_EQ(registered, -1);
    EXPECT_EQ(listener.calls.load(), 0);
    EXPECT_EQ(listener.late_calls.load(), 0);
}

// Eight threads call every operation while destroy races the calls in
// progress: the destroyer waits until every thread that began a call holds
// its reference (the seam tells it) and starts none after destroy began, as
// the contract asks. Bounded in rounds, calls and time.
struct Churn {
    static constexpr int THREADS = 8;
    std::atomic<bool> closing{false};
    // Threads between announcing a call and holding its reference.
    std::atomic<int> entering{0};
};
Churn* g_churn = nullptr;
thread_local bool t_announced = false;

void churn_hook(MSPUDPSocket*, MSPUDPCallPoint) {
    if (!t_announced) return;
    t_announced = false;
    g_churn->entering.fetch_sub(1);
    // A call inside the socket stays there a moment, for destroy to overlap.
    std::this_thread::yield();
}

TEST(MspDestroyRace, EightThreadsChurningWhileDestroyRacesTheirCalls) {
    Net_Fault_Script net;
    net.swallow_sends(true);
    Trace_Capture trace(2);  // the socket's "delete..." line
    MC_Detached_Server_EngineEx business("churn_business");
    ASSERT_EQ(business.init(64), 0);
    ASSERT_EQ(business.start(), 0);
    Recording_Sink sink;  // hears the resets' socket errors
    std::atomic<bool> destroy_returned{false};
    std::atomic<int> late_sink_calls{0};
    sink.after = [&](const std::string&) {
        if (destroy_returned.load()) late_sink_calls.fetch_add(1);
    };
    Counting_Listener listener;
    listener.late = &destroy_returned;
    msp_set_call_hook(&churn_hook);

    constexpr int ROUNDS = 100;
    constexpr int CALLS_PER_THREAD = 400;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int rounds = 0;
    for (; rounds < ROUNDS && std::chrono::steady_clock::now() < deadline; ++rounds) {
        Churn churn;
        g_churn = &churn;
        destroy_returned = false;
        IMSPUDPSocket* api = mcmsp_create_socket("churn", &business, "127.0.0.1", 0);
        ASSERT_NE(api, nullptr);
        std::atomic<int> calls{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < Churn::THREADS; ++t) {
            threads.emplace_back([&, t] {
                std::minstd_rand rng(static_cast<u32>(rounds * 131 + t));
                const u8 data[32] = {5};
                for (int i = 0; i < CALLS_PER_THREAD; ++i) {
                    churn.entering.fetch_add(1);
                    t_announced = true;
                    if (churn.closing.load()) {
                        t_announced = false;
                        churn.entering.fetch_sub(1);
                        return;
                    }
                    const u32 node = rng() % 16;
                    const u16 tag = static_cast<u16>(1 + rng() % 16);
                    switch (rng() % 10) {
                    case 0:
                        api->attach_user(&sink, 7, node, node, 0, SERVER_IP, SERVER_PORT, nullptr);
                        break;
                    case 1:
                        api->detach_user(tag);
                        break;
                    case 2:
                        api->detach_user2(7, node);
                        break;
                    case 3:
                        if (rng() % 8 == 0)
                            api->detach_conf(7);
                        else
                            api->send_data(tag, 1, 5, data, sizeof data, 0, nullptr, nullptr);
                        break;
                    case 4: {
                        MSPUDPSocketStats st = blank_stats();
                        mcmsp_get_socket_stats(api, &st);
                        break;
                    }
                    case 5: {
                        MSPUDPUserStats st;
                        std::memset(&st, 0, sizeof(st));
                        st.struct_size = sizeof(st);
                        mcmsp_get_user_stats(api, tag, &st);
                        break;
                    }
                    case 6:
                        mcmsp_set_socket_listener(api, rng() % 2 == 0 ? &listener : nullptr);
                        break;
                    case 7: {
                        MSPUDPSocketState st;
                        std::memset(&st, 0, sizeof(st));
                        st.struct_size = sizeof(st);
                        mcmsp_get_socket_state(api, &st);
                        break;
                    }
                    case 8:
                        if (rng() % 16 == 0) api->reset_local_ip("127.0.0.1");
                        break;
                    default:
                        api->send_data(tag, 1, 5, data, sizeof data, 0, nullptr, nullptr);
                        break;
                    }
                    // A call that passed no point (none does) leaves no announcement behind.
                    if (t_announced) {
                        t_announced = false;
                        churn.entering.fetch_sub(1);
                    }
                    calls.fetch_add(1);
                }
            });
        }
        // Destroy once the threads are well under way, at a point that moves
        // from round to round.
        const int start_at = 50 + (rounds * 37) % 400;
        while (calls.load() < start_at) std::this_thread::yield();
        churn.closing = true;
        while (churn.entering.load() != 0) std::this_thread::yield();
        api->destroy();
        destroy_returned = true;
        for (std::thread& t : threads) t.join();
        // Every socket is freed once its calls and its engine are done.
        const std::string freed_line = "[T120] [msp_churn] delete...";
        const auto freed_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (trace.count(freed_line) < static_cast<size_t>(rounds) + 1 && std::chrono::steady_clock::now() < freed_by)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(trace.count(freed_line), static_cast<size_t>(rounds) + 1) << "round " << rounds;
    }
    msp_set_call_hook(nullptr);
    g_churn = nullptr;
    EXPECT_GE(rounds, 5);
    EXPECT_EQ(late_sink_calls.load(), 0);
    EXPECT_EQ(listener.late_calls.load(), 0);
    EXPECT_EQ(net.released_count(), net.created_count());
    business.stop(0xFFFFFFFF);
    ASSERT_EQ(business.wait_stopped(20000), 0);
}

}  // namespace
