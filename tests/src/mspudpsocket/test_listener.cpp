// The socket's listener and state snapshot: port opened, failed and closed,
// every user's binding state, rate-limited decryption failures, and what
// unregistering and destroy stop.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "msp_harness.h"
#include "mspudp_listener.h"

namespace {

#if defined(_WIN32)
constexpr int ADDRESS_NOT_HERE = WSAEADDRNOTAVAIL;
constexpr int ADDRESS_IN_USE = WSAEADDRINUSE;
#else
constexpr int ADDRESS_NOT_HERE = EADDRNOTAVAIL;
constexpr int ADDRESS_IN_USE = EADDRINUSE;
#endif

// The text told with error: the system's, or the socket's own where the
// system has none (wine has none for socket errors).
std::string system_text(int error) {
    char buf[128];
    std::string text = mc_net_error_text(error, buf, sizeof(buf));
    return text.empty() ? "the local address could not be bound" : text;
}

// Records every listener call as text, in order.
struct Recording_Listener final : IMSPUDPSocketListener {
    void on_port_opened(const char* ip, u16 port) override {
        calls.push_back("opened " + std::string(ip) + ":" + std::to_string(port));
    }
    void on_port_failed(const char* ip, u16 port, int error, const char* text) override {
        calls.push_back("failed " + std::string(ip) + ":" + std::to_string(port) + " error=" + std::to_string(error) +
                        " " + text);
    }
    void on_port_closed(u32 reason) override { calls.push_back("closed reason=" + std::to_string(reason)); }
    void on_user_binding(u16 tag, u32 site, u32 state) override {
        calls.push_back("binding tag=" + std::to_string(tag) + " site=" + std::to_string(site) +
                        " state=" + std::to_string(state));
    }
    void on_decrypt_failures(u16 tag, u32 site, u32 count) override {
        calls.push_back("decrypt tag=" + std::to_string(tag) + " site=" + std::to_string(site) +
                        " count=" + std::to_string(count));
    }
    std::vector<std::string> take() {
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
    std::vector<std::string> calls;
};

std::string opened(u16 port) { return "opened 127.0.0.1:" + std::to_string(port); }
std::string binding(u16 tag, u32 site, u32 state) {
    return "binding tag=" + std::to_string(tag) + " site=" + std::to_string(site) + " state=" + std::to_string(state);
}

MSPUDPSocketState state_of(IMSPUDPSocket* s) {
    MSPUDPSocketState st;
    std::memset(&st, 0xAB, sizeof(st));
    st.struct_size = sizeof(st);
    EXPECT_EQ(mcmsp_get_socket_state(s, &st), 0);
    return st;
}

// Users 1..n (conference 7, node i, site 10 + i), each bound by the server.
class Listening : public ::testing::Test {
protected:
    void attach_bound(int n) {
        for (int i = 1; i <= n; ++i) {
            const u16 tag = h.api()->attach_user(&sink, 7, static_cast<u32>(i), static_cast<u32>(10 + i), 0, SERVER_IP,
                                                 SERVER_PORT, nullptr);
            ASSERT_EQ(tag, i);
            h.settle();
            bind(tag);
        }
        sink.calls.clear();
    }
    void bind(u16 tag) { ASSERT_TRUE(h.deliver(Msp_Harness::binding_rsp(tag, static_cast<u16>(300 + tag)), server())); }
    // A plain packet for tag: with sink.key set it fails as plain data in a keyed conference.
    void bad(u16 tag, u16 seq) {
        ASSERT_TRUE(h.deliver(Msp_Harness::data_packet(tag, seq, 1, 2, std::vector<u8>(8, 0x11)), server()));
    }
    void listen() { ASSERT_EQ(mcmsp_set_socket_listener(h.api(), &listener), 0); }
    u16 port() { return h.local_port(); }

    // Declared before the harness so that they outlive the socket.
    Recording_Sink sink;
    Recording_Listener listener;
    Msp_Harness h;
};

TEST(MspListener, AnAddressNotOnThisHostIsToldWithTheSystemsError) {
    Recording_Listener listener;
    Msp_Harness h("192.0.2.10", 0);
    // The first attempt ran before anyone could listen: the state has it.
    MSPUDPSocketState st = state_of(h.api());
    if (st.port_open != 0) GTEST_SKIP() << "this system binds an address it does not have (wine does)";
    EXPECT_EQ(st.version, static_cast<u32>(MSPUDP_SOCKET_STATE_VERSION));
    EXPECT_EQ(st.port_open, 0u);
    EXPECT_EQ(st.bound_port, 0);
    EXPECT_STREQ(st.bound_ip, "");
    EXPECT_EQ(st.last_error, ADDRESS_NOT_HERE);
    EXPECT_EQ(st.last_error_text, system_text(ADDRESS_NOT_HERE));
    EXPECT_EQ(st.failed_opens_in_row, 1u);

    ASSERT_EQ(mcmsp_set_socket_listener(h.api(), &listener), 0);
    h.advance(3000, 500);
    const std::vector<u16> asked = h.net.bind_ports();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(listener.take(), std::vector<std::string>{"failed 192.0.2.10:" + std::to_string(asked[1]) +
                                                        " error=" + std::to_string(ADDRESS_NOT_HERE) + " " +
                                                        system_text(ADDRESS_NOT_HERE)});
    EXPECT_EQ(state_of(h.api()).failed_opens_in_row, 2u);
}

TEST_F(Listening, AFailedReopenIsToldThenTheOpenAndTheStateFollows) {
    attach_bound(1);
    const u16 first = port();
    MSPUDPSocketState st = state_of(h.api());
    EXPECT_EQ(st.port_open, 1u);
    EXPECT_STREQ(st.bound_ip, "127.0.0.1");
    EXPECT_EQ(st.bound_port, first);
    EXPECT_EQ(st.last_error, 0);
    EXPECT_EQ(st.last_close_reason, 0u);
    listen();

    h.net.fail_next_binds(1, ADDRESS_IN_USE);
    h.read_error();
    EXPECT_EQ(listener.take(),
              (std::vector<std::string>{"closed reason=1", binding(1, 11, MSPUDP_BINDING_UNBOUND_REOPEN)}));
    st = state_of(h.api());
    EXPECT_EQ(st.port_open, 0u);
    EXPECT_EQ(st.bound_port, 0);
    EXPECT_STREQ(st.bound_ip, "");
    EXPECT_EQ(st.last_close_reason, static_cast<u32>(MSPUDP_PORT_CLOSED_READ_ERROR));

    h.advance(500, 500);  // the reopen on the same port fails through the seam
    EXPECT_EQ(listener.take(),
              std::vector<std::string>{"failed 127.0.0.1:" + std::to_string(first) +
                                       " error=" + std::to_string(ADDRESS_IN_USE) + " " + system_text(ADDRESS_IN_USE)});
    st = state_of(h.api());
    EXPECT_EQ(st.port_open, 0u);
    EXPECT_EQ(st.last_error, ADDRESS_IN_USE);
    EXPECT_EQ(st.last_error_text, system_text(ADDRESS_IN_USE));
    EXPECT_EQ(st.failed_opens_in_row, 1u);

    h.advance(3000, 500);  // the retry, on a random port
    EXPECT_EQ(listener.take(), std::vector<std::string>{opened(port())});
    st = state_of(h.api());
    EXPECT_EQ(st.port_open, 1u);
    EXPECT_EQ(st.bound_port, port());
    EXPECT_EQ(st.failed_opens_in_row, 0u);
    // The port works again: the snapshot keeps no stale error.
    EXPECT_EQ(st.last_error, 0);
    EXPECT_STREQ(st.last_error_text, "");
    bind(1);
    EXPECT_EQ(listener.take(), std::vector<std::string>{binding(1, 11, MSPUDP_BINDING_BOUND)});
}

TEST_F(Listening, AFailureTheSystemGaveNoNumberForIsToldWithErrorZero) {
    listen();
    h.net.fail_next_binds(1);
    h.read_error();
    h.advance(500, 500);
    std::vector<std::string> calls = listener.take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], "failed 127.0.0.1:" + std::to_string(h.net.bind_ports().back()) +
                            " error=0 the local address could not be bound");
}

TEST_F(Listening, ResetTellsEveryUserUnboundThenBoundAgain) {
    attach_bound(3);
    listen();
    h.api()->reset_local_ip("127.0.0.1");
    h.settle();
    EXPECT_EQ(listener.take(),
              (std::vector<std::string>{"closed reason=4", binding(1, 11, MSPUDP_BINDING_UNBOUND_RESET),
                                        binding(2, 12, MSPUDP_BINDING_UNBOUND_RESET),
                                        binding(3, 13, MSPUDP_BINDING_UNBOUND_RESET), opened(port())}));
    // The sinks hear what they always heard: the lowest tag only.
    EXPECT_EQ(sink.calls, std::vector<std::string>{"error tag=0 site=0 reason=0"});
    for (u16 tag = 1; tag <= 3; ++tag) bind(tag);
    // A repeated answer is dropped: told once per user.
    bind(2);
    EXPECT_EQ(listener.take(),
              (std::vector<std::string>{binding(1, 11, MSPUDP_BINDING_BOUND), binding(2, 12, MSPUDP_BINDING_BOUND),
                                        binding(3, 13, MSPUDP_BINDING_BOUND)}));
    EXPECT_EQ(state_of(h.api()).last_close_reason, static_cast<u32>(MSPUDP_PORT_CLOSED_RESET));
}

// An answer that gives a binding another server address than it had is told
// (MOVED, then BOUND, so the last state told is the binding's) and traced
// with both addresses; one from the same address is not.
TEST_F(Listening, AnAnswerFromAnotherServerAddressIsToldAndTraced) {
    attach_bound(2);
    listen();
    h.api()->reset_local_ip("127.0.0.1");  // renews every binding; each keeps its server address
    h.settle();
    listener.take();
    h.trace.clear();
    const sockaddr_storage moved = Msp_Harness::address("192.0.2.11", 6000);
    ASSERT_TRUE(h.deliver(Msp_Harness::binding_rsp(1, 401), moved));
    bind(2);
    EXPECT_EQ(listener.take(),
              (std::vector<std::string>{binding(1, 11, MSPUDP_BINDING_MOVED), binding(1, 11, MSPUDP_BINDING_BOUND),
                                        binding(2, 12, MSPUDP_BINDING_BOUND)}));
    const std::string line =
        "MSP_UDP_Binding_Rsp moved the binding. client_tag=1, server_tag=401, old_addr=" + std::string(SERVER_IP) +
        ":" + std::to_string(SERVER_PORT) + ", new_addr=192.0.2.11:6000";
    EXPECT_EQ(exact_lines(h.trace, 1, line), 1u);
    EXPECT_EQ(lines_starting(h.trace, "MSP_UDP_Binding_Rsp moved"), 1u);
}

TEST_F(Listening, ATimeOutIsToldToItsUserAndTheReopenToEveryOther) {
    attach_bound(1);
    h.advance(8000, 1000);
    // User 2 binds 8 s later, so only user 1 falls silent past 15 s.
    const u16 tag2 = h.api()->attach_user(&sink, 7, 2, 12, 0, SERVER_IP, SERVER_PORT, nullptr);
    h.settle();
    bind(tag2);
    listen();
    for (int i = 0; i < 20 && listener.calls.empty(); ++i) h.advance(500, 500);
    EXPECT_EQ(listener.take(), (std::vector<std::string>{binding(1, 11, MSPUDP_BINDING_TIMED_OUT), "closed reason=3",
                                                         binding(2, 12, MSPUDP_BINDING_UNBOUND_REOPEN)}));
    h.advance(500, 500);
    EXPECT_EQ(listener.take(), std::vector<std::string>{opened(port())});
    bind(1);
    bind(tag2);
    EXPECT_EQ(listener.take(),
              (std::vector<std::string>{binding(1, 11, MSPUDP_BINDING_BOUND), binding(2, 12, MSPUDP_BINDING_BOUND)}));
}

TEST_F(Listening, DecryptionFailuresAreToldAtMostOnceASecondPerUser) {
    attach_bound(2);
    u8 key[32] = {1};
    sink.key = key;  // every plain packet now fails, as plain data in a keyed conference
    listen();
    bad(1, 1);
    EXPECT_EQ(listener.take(), std::vector<std::string>{"decrypt tag=1 site=11 count=1"});
    for (u16 seq = 2; seq <= 4; ++seq) {
        h.advance(200, 200);
        bad(1, seq);
    }
    bad(2, 1);  // another user is not held back by the first one's limit
    EXPECT_EQ(listener.take(), std::vector<std::string>{"decrypt tag=2 site=12 count=1"});
    h.advance(399, 1);  // 999 ms after the first report
    EXPECT_TRUE(listener.calls.empty());
    // The held-back three come with the first check past the second, with no
    // new failure needed.
    for (int i = 0; i < 1100 && listener.calls.empty(); ++i) h.advance(1, 1);
    EXPECT_EQ(listener.take(), std::vector<std::string>{"decrypt tag=1 site=11 count=3"});
    h.advance(3000, 500);
    EXPECT_TRUE(listener.calls.empty());
    bad(1, 5);
    EXPECT_EQ(listener.take(), std::vector<std::string>{"decrypt tag=1 site=11 count=1"});
}

// Failures held back for one listener are not told to the next: a listener
// hears what failed since its own registration, at once for the first.
TEST_F(Listening, HeldBackFailuresAreNotToldToALaterListener) {
    attach_bound(1);
    u8 key[32] = {1};
    sink.key = key;
    Recording_Listener later;
    for (IMSPUDPSocketListener* next :
         {static_cast<IMSPUDPSocketListener*>(&later), static_cast<IMSPUDPSocketListener*>(&listener)}) {
        SCOPED_TRACE(next == &listener ? "the same listener again" : "another listener");
        listen();
        bad(1, 1);
        EXPECT_EQ(listener.take(), std::vector<std::string>{"decrypt tag=1 site=11 count=1"});
        for (u16 seq = 2; seq <= 4; ++seq) bad(1, seq);  // held back by the rate limit
        ASSERT_TRUE(listener.calls.empty());

        ASSERT_EQ(mcmsp_set_socket_listener(h.api(), next), 0);
        h.advance(3000, 500);
        EXPECT_TRUE(listener.calls.empty());
        EXPECT_TRUE(later.calls.empty()) << "the three held back were the earlier registration's";

        bad(1, 5);
        Recording_Listener& heard = next == &listener ? listener : later;
        EXPECT_EQ(heard.take(), std::vector<std::string>{"decrypt tag=1 site=11 count=1"});
        h.advance(3000, 500);
    }
}

TEST_F(Listening, NoCallAfterUnregisterReregisterOrDestroy) {
    attach_bound(2);
    Recording_Listener other;
    enum class End { UNREGISTER, REREGISTER, DESTROY };
    for (End end : {End::UNREGISTER, End::REREGISTER, End::DESTROY}) {
        SCOPED_TRACE(static_cast<int>(end));
        listen();
        h.api()->reset_local_ip("127.0.0.1");
        // The events wait in the business engine, not yet run.
        h.on_net([] {});
        h.on_net([] {});
        if (end == End::UNREGISTER) {
            EXPECT_EQ(mcmsp_set_socket_listener(h.api(), nullptr), 0);
        } else if (end == End::REREGISTER) {
            EXPECT_EQ(mcmsp_set_socket_listener(h.api(), &other), 0);
        } else {
            h.destroy();
        }
        h.settle();
        EXPECT_TRUE(listener.calls.empty());
        EXPECT_TRUE(other.calls.empty());
        if (end == End::REREGISTER) {
            // What happens from now on reaches the new listener.
            for (u16 tag = 1; tag <= 2; ++tag) bind(tag);
            EXPECT_EQ(other.take(), (std::vector<std::string>{binding(1, 11, MSPUDP_BINDING_BOUND),
                                                              binding(2, 12, MSPUDP_BINDING_BOUND)}));
        }
    }
}

TEST_F(Listening, ArgumentsAndAShortStructAreHandledLikeTheStats) {
    Recording_Listener l;
    EXPECT_EQ(mcmsp_set_socket_listener(nullptr, &l), -1);
    EXPECT_EQ(mcmsp_get_socket_state(h.api(), nullptr), -1);
    MSPUDPSocketState st;
    std::memset(&st, 0xAB, sizeof(st));
    st.struct_size = 7;
    EXPECT_EQ(mcmsp_get_socket_state(nullptr, &st), -1);
    EXPECT_EQ(mcmsp_get_socket_state(h.api(), &st), -1);
    // A caller that knows only the first three fields gets those alone.
    st.struct_size = 12;
    EXPECT_EQ(mcmsp_get_socket_state(h.api(), &st), 0);
    EXPECT_EQ(st.struct_size, 12u);
    EXPECT_EQ(st.port_open, 1u);
    EXPECT_EQ(st.bound_port, 0xABAB);
}

}  // namespace
