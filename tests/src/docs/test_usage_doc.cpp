// docs/usage.md as printed: its code blocks, extracted at build time
// (extract_snippets.cmake), run against the relay server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "relay_server.h"
#include "usage_snippets.inc"

namespace {

std::unique_ptr<Relay_Server> start_relay(u32 ignore_binds = 0) {
    Relay_Options o;
    o.verbosity = 0;
    o.ignore_binds = ignore_binds;
    auto relay = std::make_unique<Relay_Server>(o);
    EXPECT_EQ(relay->start(), 0);
    return relay;
}

// Whether this system lets a socket bind 192.0.2.10, which no host has.
bool binds_any_address() {
    MC_Server_Engine business("usage_doc_probe");
    if (business.init(64) != 0 || business.start() != 0) return false;
    IMSPUDPSocket* socket = mcmsp_create_socket("probe", &business, "192.0.2.10", 0);
    if (socket == nullptr) return false;
    MSPUDPSocketState st{};
    st.struct_size = sizeof(st);
    // The first open has run once it either opened or failed.
    for (int i = 0; i < 500; ++i) {
        if (mcmsp_get_socket_state(socket, &st) == 0 && (st.port_open != 0 || st.failed_opens_in_row != 0)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    socket->destroy();
    business.stop(0xFFFFFFFF);
    business.run();
    return st.port_open != 0;
}

// The relay's counters once pred holds, or after 10 s.
template <typename Pred>
Relay_Counters counters_when(const Relay_Server& relay, Pred pred) {
    Relay_Counters c = relay.counters();
    for (int i = 0; i < 1000 && !pred(c); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        c = relay.counters();
    }
    return c;
}

TEST(UsageDoc, TheWalkThroughBindsSendsResetsAndShutsDown) {
    auto relay = start_relay();
    EXPECT_EQ(run_client("127.0.0.1", relay->address().c_str(), relay->port(), "127.0.0.1", 20000), 0);
    const Relay_Counters c = counters_when(*relay, [](const Relay_Counters& k) { return k.data_in >= 1; });
    EXPECT_GE(c.binding_responses, 1u);
    EXPECT_EQ(c.data_in, 1u);
}

// A local address this host does not have: told at once, not after the wait.
TEST(UsageDoc, AWrongLocalAddressIsToldAsCannotReachAtOnce) {
    if (binds_any_address()) GTEST_SKIP() << "this system binds an address it does not have (wine does)";
    auto relay = start_relay();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_client("192.0.2.10", relay->address().c_str(), relay->port(), "127.0.0.1", 60000), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(UsageDoc, AServerThatDoesNotAnswerIsToldAsCannotReach) {
    auto relay = start_relay(1000000);
    EXPECT_EQ(run_client("127.0.0.1", relay->address().c_str(), relay->port(), "127.0.0.1", 300), 2);
    EXPECT_GE(relay->counters().ignored_binding_requests, 1u);
}

// The page's own sink and listener keep every user's flag right through a
// reset; the sinks alone tell only the lowest tag.
TEST(UsageDoc, TheDocsSinksHearAResetForEveryUser) {
    auto relay = start_relay();
    MC_Server_Engine business("usage_doc");
    ASSERT_EQ(business.init(64), 0);
    ASSERT_EQ(business.start(), 0);
    IMSPUDPSocket* socket = mcmsp_create_socket("doc", &business, "127.0.0.1", 0);
    ASSERT_NE(socket, nullptr);
    Connection_Watch watch;
    ASSERT_EQ(mcmsp_set_socket_listener(socket, &watch), 0);
    Conference_Sink sinks[2];
    for (u32 i = 0; i < 2; ++i) {
        const u16 tag =
            socket->attach_user(&sinks[i], 4711, i + 1, i + 1, 0, relay->address().c_str(), relay->port(), "");
        ASSERT_NE(tag, 0);
        watch.sinks[tag] = &sinks[i];
    }
    for (Conference_Sink& s : sinks) EXPECT_TRUE(wait_bound(business, s, watch, 20000)) << watch.problem;
    // Nobody answers the renewed bindings: both flags must fall and stay down.
    relay->stop();
    socket->reset_local_ip("127.0.0.1");
    for (int i = 0; i < 400 && (sinks[0].bound || sinks[1].bound); ++i) business.poller_wait_event(50);
    EXPECT_FALSE(sinks[0].bound);
    EXPECT_FALSE(sinks[1].bound);
    socket->destroy();
    business.stop(0xFFFFFFFF);
    business.run();
}

TEST(UsageDoc, TheStandAloneBlocksRun) {
    EXPECT_EQ(detached_engine(), 0);
    EXPECT_EQ(set_cbc_iv(), 0);
    const int level = mc_trace_level();
    EXPECT_EQ(tracing(), 0);
    // destroy() does not wait for the net thread, so the sockets of the
    // blocks before may still trace while they wind down, and a line of
    // theirs may land after this one. The log is read only once the callback
    // is gone (removing it waits for a call in progress), and the line is
    // written again until it is the last one seen.
    bool seen = false;
    for (int i = 0; i < 50 && !seen; ++i) {
        mc_set_trace_callback(&to_my_log, &my_log);
        mc_trace_write(1, "a line for the usage page", 0);
        mc_set_trace_callback(nullptr, nullptr);
        seen = my_log.last_line.find("a line for the usage page") != std::string::npos;
    }
    EXPECT_TRUE(seen) << my_log.last_line;
    mc_set_trace_file(nullptr);
    mc_set_trace_level(level);
    (void)std::remove("client.log");
}

}  // namespace
