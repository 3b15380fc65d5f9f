// The local port: the first bind, a taken port and the 3000 ms retries,
// reopening after read and write errors and after a receive time-out,
// reset_local_ip, and the buffer sizes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "msp_harness.h"
#include "mspudppacket/msp_udp_pdu.h"
#include "udp_peer.h"

namespace {

// Ports of the lines that start with prefix and end with a port number.
std::vector<int> ports(const Trace_Capture& trace, const std::string& prefix) {
    std::vector<int> out;
    for (const std::string& t : socket_texts(trace, prefix)) out.push_back(std::atoi(t.c_str() + prefix.size()));
    return out;
}
std::vector<int> bound_ports(const Trace_Capture& t) { return ports(t, "bind successed: 127.0.0.1:"); }
std::vector<int> failed_ports(const Trace_Capture& t) { return ports(t, "bind failed ... ip = 127.0.0.1 : "); }

bool random_port(int port) { return port >= 10000 && port < 60000; }

// The system's error number for a port in use, as a failed bind reads it.
#if defined(_WIN32)
constexpr int ADDRESS_IN_USE = WSAEADDRINUSE;
#else
constexpr int ADDRESS_IN_USE = EADDRINUSE;
#endif

struct Local_State {
    IMC_Socket* raw = nullptr;
    u32 rebind = 0;
    u16 port = 0;
    std::string ip;
};

Local_State local_state(Msp_Harness& h) {
    Local_State s;
    h.on_net([&] {
        s.raw = Access::raw_socket(h.socket());
        s.rebind = Access::rebind_timer(h.socket());
        s.port = Access::local_port(h.socket());
        s.ip = Access::local_ip(h.socket());
    });
    return s;
}

// Client tags of the binding requests sent since the last clear_sent.
std::map<u16, int> requests_per_tag(const Msp_Harness& h) {
    std::map<u16, int> out;
    for (const Sent_Packet& p : h.sent()) {
        if (p.type != MSPUDPPacket::MSP_UDP_Binding_Req) continue;
        MSP_UDP_Pdu_Binding_Req req;
        MC_Byte_Stream s(p.payload.data(), static_cast<u32>(p.payload.size()));
        req.decode(s);
        ++out[req.client_tag];
    }
    return out;
}

// A real UDP socket that holds a port on a loopback address (by default one
// that the system picks on 127.0.0.1); port() is 0 when it could not.
class Taken_Port {
public:
    explicit Taken_Port(const char* ip = "127.0.0.1", u16 port = 0) : peer_(ip, port) {}
    u16 port() const { return peer_.port(); }

private:
    test_support::Udp_Peer peer_;
};

// True when a fresh socket cannot bind 127.0.0.1:port because it is in use.
bool port_in_use(u16 port) {
    test_support::Udp_Peer probe;
    return !probe.open("127.0.0.1", port) && probe.address_was_in_use();
}

TEST(MspLocalPort, PortZeroBindsARandomPort) {
    Msp_Harness h("127.0.0.1", 0);
    std::vector<int> bound = bound_ports(h.trace);
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_TRUE(random_port(bound[0])) << bound[0];
    EXPECT_TRUE(exact_line_at(h.trace, 2, "bind successed: 127.0.0.1:" + std::to_string(bound[0])));
    Local_State s = local_state(h);
    EXPECT_NE(s.raw, nullptr);
    EXPECT_EQ(s.port, bound[0]);
    EXPECT_EQ(s.ip, "127.0.0.1");
    EXPECT_EQ(s.rebind, 0u);
    EXPECT_TRUE(port_in_use(s.port));
}

TEST(MspLocalPort, TakenPortRetriesEvery3000msUntilABindSucceeds) {
    Taken_Port taken;
    ASSERT_NE(taken.port(), 0);
    Msp_Harness h("127.0.0.1", taken.port());
    EXPECT_TRUE(exact_line_at(h.trace, 1,
                              "bind failed ... ip = 127.0.0.1 : " + std::to_string(taken.port()) + ", error " +
                                  std::to_string(ADDRESS_IN_USE)));
    EXPECT_TRUE(bound_ports(h.trace).empty());
    Local_State s = local_state(h);
    EXPECT_EQ(s.raw, nullptr);
    EXPECT_EQ(s.port, 0);
    EXPECT_NE(s.rebind, 0u);

    // Users can come while there is no local socket; their requests wait.
    u16 tag = h.api()->attach_user(nullptr, 7, 8, 9, 0, SERVER_IP, SERVER_PORT, nullptr);
    EXPECT_EQ(tag, 1);
    h.settle();
    const int binds = h.net.bind_count();
    h.advance(2999, 100);
    EXPECT_EQ(h.net.bind_count(), binds);
    EXPECT_TRUE(bound_ports(h.trace).empty());
    EXPECT_TRUE(h.sent().empty());

    h.advance(1, 1);
    std::vector<int> bound = bound_ports(h.trace);
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_TRUE(random_port(bound[0])) << bound[0];
    s = local_state(h);
    EXPECT_NE(s.raw, nullptr);
    EXPECT_EQ(s.port, bound[0]);
    EXPECT_EQ(s.rebind, 0u);
    EXPECT_GE(requests_per_tag(h)[tag], 1);

    // The timer is gone with the success.
    h.advance(6500, 500);
    EXPECT_EQ(h.net.bind_count(), binds + 1);
}

TEST(MspLocalPort, FailedBindOnATickKeepsTheTimerAndTakesAnotherPort) {
    Taken_Port taken;
    ASSERT_NE(taken.port(), 0);
    Msp_Harness h("127.0.0.1", taken.port());
    const u32 timer = local_state(h).rebind;
    ASSERT_NE(timer, 0u);
    h.net.fail_next_binds(2);
    const int binds = h.net.bind_count();

    for (int tick = 1; tick <= 2; ++tick) {
        SCOPED_TRACE(tick);
        h.advance(2999, 500);
        EXPECT_EQ(h.net.bind_count(), binds + tick - 1);
        h.advance(1, 1);
        EXPECT_EQ(h.net.bind_count(), binds + tick);
        std::vector<int> failed = failed_ports(h.trace);
        ASSERT_EQ(failed.size(), 1u + tick);
        EXPECT_TRUE(random_port(failed.back())) << failed.back();
        Local_State s = local_state(h);
        EXPECT_EQ(s.raw, nullptr);
        EXPECT_EQ(s.port, 0);  // so the next tick draws a new port
        EXPECT_EQ(s.rebind, timer);
    }
    h.advance(3000, 500);
    std::vector<int> bound = bound_ports(h.trace);
    ASSERT_EQ(bound.size(), 1u);
    std::vector<int> failed = failed_ports(h.trace);
    // Three draws from 50000 ports are never all the same by chance.
    EXPECT_FALSE(failed[1] == failed[2] && failed[2] == bound[0]);
    EXPECT_EQ(local_state(h).rebind, 0u);
}

TEST(MspLocalPort, ReadOrWriteErrorReopensOnTheSamePortAfter500ms) {
    struct Case {
        const char* name;
        const char* line;
        std::function<void(Msp_Harness&)> fail;
    };
    const Case cases[] = {
        {"write", "write error...",
         [](Msp_Harness& h) {
             // The user's binding request is the first send, and it fails.
             h.net.fail_next_sends(1);
             h.api()->attach_user(nullptr, 7, 3, 3, 0, SERVER_IP, SERVER_PORT, nullptr);
             h.settle();
         }},
        {"read", "read error...",
         [](Msp_Harness& h) {
             h.net.fail_next_recv(-1);
             EXPECT_TRUE(h.deliver(Msp_Harness::keep_alive(1), server()));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Msp_Harness h;
        Recording_Sink lowest, next;
        h.api()->attach_user(&lowest, 7, 1, 1, 0, nullptr, 0, nullptr);
        h.api()->attach_user(&next, 7, 2, 2, 0, nullptr, 0, nullptr);
        h.settle();
        const u16 port = local_state(h).port;
        ASSERT_NE(port, 0);

        c.fail(h);
        EXPECT_TRUE(exact_line_at(h.trace, 1, c.line));
        EXPECT_EQ(h.net.released_count(), 1);
        Local_State s = local_state(h);
        EXPECT_EQ(s.raw, nullptr);
        EXPECT_NE(s.rebind, 0u);
        EXPECT_EQ(s.port, port);
        EXPECT_EQ(lowest.calls, std::vector<std::string>{"error tag=0 site=0 reason=0"});
        EXPECT_TRUE(next.calls.empty());

        const int binds = h.net.bind_count();
        h.advance(499, 100);
        EXPECT_EQ(h.net.bind_count(), binds);
        h.advance(1, 1);
        std::vector<int> bound = bound_ports(h.trace);
        ASSERT_EQ(bound.size(), 2u);
        EXPECT_EQ(bound[1], port);
        s = local_state(h);
        EXPECT_NE(s.raw, nullptr);
        EXPECT_EQ(s.rebind, 0u);
        EXPECT_EQ(s.port, port);
    }
}

TEST(MspLocalPort, DatagramsWaitingWhenThePortOpensAreReadAtOnce) {
    Msp_Harness h;
    Recording_Sink sink;
    u16 tag = h.api()->attach_user(&sink, 7, 8, 9, 0, SERVER_IP, SERVER_PORT, nullptr);
    h.settle();
    h.read_error();
    sink.calls.clear();

    // The server's answer waits in the new socket when it is bound; nothing
    // reports it readable, so only the read that follows the bind finds it.
    const std::vector<u8> rsp = Msp_Harness::binding_rsp(tag, 300);
    h.net.feed_at_next_bind(rsp.data(), rsp.size(), server());
    h.advance(500, 500);
    ASSERT_NE(local_state(h).raw, nullptr);
    EXPECT_EQ(sink.calls, std::vector<std::string>{"bound tag=1 site=9"});
    EXPECT_EQ(h.binding_or_zero(tag).server_tag, 300);
}

TEST(MspLocalPort, ReceiveTimeoutReopensOnARandomPort) {
    Msp_Harness h;
    Recording_Sink sink;
    u16 tag = h.api()->attach_user(&sink, 7, 8, 9, 0, SERVER_IP, SERVER_PORT, nullptr);
    h.settle();
    ASSERT_TRUE(h.deliver(Msp_Harness::binding_rsp(tag, 300), server()));
    sink.calls.clear();

    // The server stays silent; the 1000 ms check finds it past 15000 ms.
    for (int i = 0; i < 40 && !h.trace.contains("recvive data timeout."); ++i) h.advance(500, 500);
    ASSERT_TRUE(h.trace.contains("recvive data timeout."));
    Local_State s = local_state(h);
    EXPECT_EQ(s.raw, nullptr);
    EXPECT_EQ(s.port, 0);  // the next bind draws a random port
    EXPECT_NE(s.rebind, 0u);
    EXPECT_EQ(h.net.released_count(), 1);
    EXPECT_EQ(sink.calls, std::vector<std::string>{"error tag=1 site=9 reason=1"});
    h.clear_sent();

    h.advance(500, 500);
    std::vector<int> bound = bound_ports(h.trace);
    ASSERT_EQ(bound.size(), 2u);
    EXPECT_TRUE(random_port(bound[1])) << bound[1];
    s = local_state(h);
    EXPECT_NE(s.raw, nullptr);
    EXPECT_EQ(s.port, bound[1]);
    EXPECT_EQ(s.rebind, 0u);
    EXPECT_GE(requests_per_tag(h)[tag], 1);  // the user binds again
}

TEST(MspLocalPort, ResetWithAnInvalidAddressChangesNothing) {
    struct Case {
        const char* ip;
        const char* shown;
    };
    const Case cases[] = {{"not-an-ip", "not-an-ip"}, {"localhost", "localhost"}, {"", ""}, {nullptr, ""}};
    Msp_Harness h;
    const Local_State before = local_state(h);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        h.trace.clear();
        h.api()->reset_local_ip(c.ip);
        h.settle();
        EXPECT_EQ(socket_texts(h.trace, ""),
                  std::vector<std::string>{std::string("reset_local_ip new ip=") + c.shown + ", old ip=127.0.0.1"});
        EXPECT_EQ(h.trace.lines_at(2).size(), 1u);
        Local_State s = local_state(h);
        EXPECT_EQ(s.raw, before.raw);
        EXPECT_EQ(s.port, before.port);
        EXPECT_EQ(s.ip, "127.0.0.1");
        EXPECT_EQ(s.rebind, 0u);
        EXPECT_EQ(h.net.released_count(), 0);
        EXPECT_EQ(h.net.created_count(), 1);
    }
}

TEST(MspLocalPort, ResetToTheSameAddressReopensAndRenewsEveryBinding) {
    Msp_Harness h;
    Recording_Sink sinks[3];
    u16 tags[3];
    for (int i = 0; i < 3; ++i) {
        tags[i] = h.api()->attach_user(&sinks[i], 7, static_cast<u32>(i + 1), static_cast<u32>(i + 1), 0, SERVER_IP,
                                       SERVER_PORT, nullptr);
        h.settle();
        ASSERT_TRUE(h.deliver(Msp_Harness::binding_rsp(tags[i], static_cast<u16>(300 + i)), server()));
        sinks[i].calls.clear();
    }
    const int created = h.net.created_count();
    const u16 old_port = local_state(h).port;
    // The old port stays held on another loopback address, so no random draw
    // can give it back: only a reopen that asks for it again binds it. Wine
    // lets no two IPv4 loopback addresses hold one port: there ::1 holds it.
    test_support::Udp_Peer held;
    if (!held.open("127.0.0.2", old_port)) held.open("::1", old_port);
    ASSERT_EQ(held.port(), old_port);
    h.trace.clear();
    h.clear_sent();

    h.api()->reset_local_ip("127.0.0.1");
    h.settle();
    EXPECT_TRUE(exact_line_at(h.trace, 2, "reset_local_ip new ip=127.0.0.1, old ip=127.0.0.1"));
    EXPECT_EQ(h.net.released_count(), 1);
    EXPECT_EQ(h.net.created_count(), created + 1);
    std::vector<u16> asked = h.net.bind_ports();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_NE(asked[1], old_port) << "the reset asks for a fresh port";
    EXPECT_TRUE(random_port(asked[1])) << asked[1];
    std::vector<int> bound = bound_ports(h.trace);
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(bound[0], asked[1]);
    Local_State s = local_state(h);
    EXPECT_NE(s.raw, nullptr);
    EXPECT_EQ(s.port, bound[0]);
    EXPECT_EQ(s.rebind, 0u);

    // Two requests per binding: one from the reopen, one from the reset.
    EXPECT_EQ(requests_per_tag(h), (std::map<u16, int>{{tags[0], 2}, {tags[1], 2}, {tags[2], 2}}));
    EXPECT_EQ(h.sent().size(), 6u);
    std::vector<u16> server_tags;
    h.on_net([&] {
        for (const auto& b : Access::bindings(h.socket())) server_tags.push_back(b.second.server_tag);
    });
    EXPECT_EQ(server_tags, (std::vector<u16>{0, 0, 0}));

    // The socket error reaches the lowest tag only.
    EXPECT_EQ(sinks[0].calls, std::vector<std::string>{"error tag=0 site=0 reason=0"});
    EXPECT_TRUE(sinks[1].calls.empty());
    EXPECT_TRUE(sinks[2].calls.empty());
}

TEST(MspLocalPort, ResetCancelsAPendingRebind) {
    Taken_Port taken;
    ASSERT_NE(taken.port(), 0);
    Msp_Harness h("127.0.0.1", taken.port());
    ASSERT_NE(local_state(h).rebind, 0u);
    h.api()->reset_local_ip("127.0.0.1");
    h.settle();
    ASSERT_EQ(bound_ports(h.trace).size(), 1u);
    Local_State s = local_state(h);
    EXPECT_NE(s.raw, nullptr);
    EXPECT_EQ(s.rebind, 0u);

    // No orphan timer reopens the socket later.
    const int binds = h.net.bind_count();
    const int released = h.net.released_count();
    h.advance(7000, 500);
    EXPECT_EQ(h.net.bind_count(), binds);
    EXPECT_EQ(bound_ports(h.trace).size(), 1u);
    EXPECT_EQ(h.net.released_count(), released);
    EXPECT_EQ(local_state(h).raw, s.raw);
}

// At every moment the socket has an open raw socket or an armed reopen: an
// open whose first read fails leaves the reopen running.
TEST(MspLocalPort, OpenWhoseFirstReadFailsLeavesAReopenArmed) {
    struct Case {
        const char* name;
        std::function<void(Msp_Harness&)> open;
    };
    const Case cases[] = {
        {"rebind tick",
         [](Msp_Harness& h) {
             h.read_error();
             ASSERT_NE(local_state(h).rebind, 0u);
             h.net.fail_next_recv(-1);
             h.advance(500, 100);
         }},
        {"reset",
         [](Msp_Harness& h) {
             h.net.fail_next_recv(-1);
             h.api()->reset_local_ip("127.0.0.1");
             h.settle();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Msp_Harness h;
        const int binds = h.net.bind_count();
        c.open(h);
        ASSERT_EQ(h.net.bind_count(), binds + 1) << "the open bound";
        Local_State s = local_state(h);
        EXPECT_EQ(s.raw, nullptr) << "and its first read took the socket down again";
        EXPECT_NE(s.rebind, 0u) << "no socket and no timer: nothing would ever reopen";

        h.advance(500, 100);
        EXPECT_EQ(h.net.bind_count(), binds + 2);
        s = local_state(h);
        EXPECT_NE(s.raw, nullptr);
        EXPECT_EQ(s.rebind, 0u);
    }
}

// A reset to a local address that cannot reach a user's server unbinds that
// user (no data goes to an address the socket cannot reach, so no time-out
// tears the port down for everyone later) and sends it nothing until a
// reset brings a usable address back.
TEST(MspLocalPort, ResetToAnAddressThatCannotReachTheServerUnbindsAndSendsNothing) {
    Msp_Harness h("::1");
    Recording_Sink v6_user;
    const u16 tag = h.api()->attach_user(&v6_user, 7, 1, 1, 0, "2001:db8::1", SERVER_PORT, nullptr);
    h.settle();
    const sockaddr_storage v6_server = Msp_Harness::address("2001:db8::1", SERVER_PORT);
    ASSERT_TRUE(h.deliver(Msp_Harness::binding_rsp(tag, 300), v6_server));
    ASSERT_EQ(h.binding_or_zero(tag).server_tag, 300);
    h.clear_sent();
    h.trace.clear();

    h.api()->reset_local_ip("127.0.0.1");
    h.settle();
    EXPECT_EQ(h.binding_or_zero(tag).server_tag, 0);
    const u8 data[] = {1, 2, 3};
    h.api()->send_data(tag, 1, 2, data, sizeof data, 0, nullptr, nullptr);
    h.advance(10000, 1000);
    EXPECT_TRUE(h.sent().empty()) << "nothing leaves an IPv4 socket for the IPv6 server";
    EXPECT_EQ(lines_starting(h.trace, "udp_binding_request unusable remote_addr=2001:db8::1:5000, client_tag=1"), 1u);
    EXPECT_EQ(lines_starting(h.trace, "recvive data timeout."), 0u);
    EXPECT_EQ(lines_starting(h.trace, "send loss packet, wait udp binding. local_tag=1"), 1u);

    h.api()->reset_local_ip("::1");
    h.settle();
    EXPECT_EQ(requests_per_tag(h), (std::map<u16, int>{{tag, 2}}));
    ASSERT_TRUE(h.deliver(Msp_Harness::binding_rsp(tag, 301), v6_server));
    EXPECT_EQ(h.binding_or_zero(tag).server_tag, 301);
    EXPECT_EQ(lines_starting(h.trace, "udp_binding_request unusable"), 1u);
}

// Only the unspecified IPv6 address opens a socket that reaches both
// families; every other address reaches its own family alone.
TEST(MspLocalPort, LocalAddressDecidesWhichServersAreReachable) {
    struct Case {
        const char* local;
        const char* server;
        bool reachable;
    };
    const Case cases[] = {
        {"127.0.0.1", "192.0.2.10", true}, {"127.0.0.1", "2001:db8::1", false}, {"::1", "2001:db8::1", true},
        {"::1", "192.0.2.10", false},      {"::", "192.0.2.10", true},          {"::", "2001:db8::1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.local) + " to " + c.server);
        Msp_Harness h(c.local);
        const u16 tag = h.api()->attach_user(nullptr, 7, 1, 1, 0, c.server, SERVER_PORT, nullptr);
        h.settle();
        EXPECT_EQ(requests_per_tag(h).count(tag), c.reachable ? 1u : 0u);
        EXPECT_EQ(lines_starting(h.trace, "udp_binding_request unusable"), c.reachable ? 0u : 1u);
    }
}

// destroy posts its shutdown before it stops the engine, so a reset posted
// in between runs after the shutdown: it must open nothing, since nothing
// would release it.
TEST(MspLocalPort, NothingOpensOrBindsAfterTheShutdownHasRun) {
    Msp_Harness h;
    h.api()->attach_user(nullptr, 7, 1, 1, 0, SERVER_IP, SERVER_PORT, nullptr);
    h.settle();
    const int created = h.net.created_count();
    h.clear_sent();
    Local_State s;
    size_t bindings = 1;
    h.on_net([&] {
        MSPUDPSocket* sock = h.socket();
        sock->on_post_message(MSP_MSG_SHUTDOWN, nullptr);
        sock->on_post_message(MSP_MSG_RESET_SOCKET, nullptr);
        sock->on_post_message(MSP_MSG_OPEN_SOCKET, nullptr);
        sock->on_post_message(MSP_MSG_BIND_USER, reinterpret_cast<void*>(uintptr_t{1}));
        s.raw = Access::raw_socket(sock);
        s.rebind = Access::rebind_timer(sock);
        bindings = Access::bindings(sock).size();
    });
    EXPECT_EQ(s.raw, nullptr);
    EXPECT_EQ(s.rebind, 0u);
    EXPECT_EQ(bindings, 0u);
    EXPECT_EQ(h.net.created_count(), created);
    EXPECT_EQ(h.net.released_count(), created);
    EXPECT_TRUE(h.sent().empty());
}

TEST(MspLocalPort, ResetWhoseOpenFailsRetriesEvery3000msAndRequestsAtTheNextCheck) {
    Msp_Harness h;
    Recording_Sink sink;
    u16 tag = h.api()->attach_user(&sink, 7, 8, 9, 0, SERVER_IP, SERVER_PORT, nullptr);
    h.settle();
    ASSERT_TRUE(h.deliver(Msp_Harness::binding_rsp(tag, 300), server()));
    sink.calls.clear();
    h.trace.clear();

    h.net.fail_next_binds(1);
    h.api()->reset_local_ip("127.0.0.1");
    h.settle();
    ASSERT_EQ(failed_ports(h.trace).size(), 1u);
    Local_State s = local_state(h);
    EXPECT_EQ(s.raw, nullptr);
    EXPECT_NE(s.rebind, 0u);
    EXPECT_EQ(sink.calls, std::vector<std::string>{"error tag=0 site=0 reason=0"});
    // The reset's own request waits for a socket.
    EXPECT_EQ(h.queued(), 1u);
    EXPECT_EQ(lines_starting(h.trace, "udp_binding_request "), 1u);

    // The reset restarted the binding's clock, so the next check asks again
    // at once instead of 3000 ms after the last request went out.
    const int binds = h.net.bind_count();
    h.advance(1000, 10);
    EXPECT_EQ(lines_starting(h.trace, "udp_binding_request "), 2u);
    EXPECT_EQ(h.queued(), 2u);

    h.advance(1999, 100);
    EXPECT_EQ(h.net.bind_count(), binds);
    EXPECT_TRUE(bound_ports(h.trace).empty());
    h.advance(1, 1);
    EXPECT_EQ(h.net.bind_count(), binds + 1);
    ASSERT_EQ(bound_ports(h.trace).size(), 1u);
    s = local_state(h);
    EXPECT_NE(s.raw, nullptr);
    EXPECT_EQ(s.rebind, 0u);
}

// The maximum message size that the network library reports for a fresh
// socket of family, made on the socket's engine.
int max_msg_size(Msp_Harness& h, int family) {
    int size = -1;
    h.on_net([&] {
        u8 keep = 4;
        IMC_Socket* fresh = mcnet_create_socket(2, 0, h.socket(), family, 1, &keep);
        if (fresh == nullptr) return;
        u32 len = 4;
        fresh->get_option(MC_SOL_SOCKET, MC_SO_MAX_MSG_SIZE, &size, &len);
        fresh->release();
    });
    return size;
}

TEST(MspLocalPort, LocalIpThatIsNoAddressFallsBackToAnIPv4Socket) {
    // The line's maximum message size tells the socket's family: 65507 for
    // IPv4 and 65527 for IPv6 on Linux. On Windows it is Winsock's own
    // value, which wine gives as 65507 for both.
    struct Case {
        const char* ip;
        int family;
    };
    const Case cases[] = {{"not-an-ip", AF_INET}, {"localhost", AF_INET}, {"::1", AF_INET6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip);
        Msp_Harness h(c.ip);
        const int max_msg = max_msg_size(h, c.family);
        ASSERT_GT(max_msg, 0);
        std::vector<std::string> lines = socket_texts(h.trace, "max_msg_size = ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("max_msg_size = " + std::to_string(max_msg) + ",", 0), 0u) << lines[0];
    }
}

TEST(MspLocalPort, OpenSizesTheBuffersAndLogsThem) {
    Msp_Harness h;
    // The sizes asked for, as the system is asked: Linux doubles and caps
    // them, so what it reports back cannot tell them apart.
    std::vector<Net_Fault_Script::Option_Set> sets = h.net.option_sets();
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].level, MC_SOL_SOCKET);
    EXPECT_EQ(sets[0].name, MC_SO_RCVBUF);
    EXPECT_EQ(sets[0].value, 0x8FFFF);
    EXPECT_EQ(sets[0].length, 4u);
    EXPECT_EQ(sets[1].level, MC_SOL_SOCKET);
    EXPECT_EQ(sets[1].name, MC_SO_SNDBUF);
    EXPECT_EQ(sets[1].value, 0x4FFFF);
    EXPECT_EQ(sets[1].length, 4u);

    std::vector<std::string> lines = socket_texts(h.trace, "max_msg_size = ");
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m,
                                 std::regex("max_msg_size = (-?[0-9]+), max_rcv_buf_size = (-?[0-9]+), "
                                            "max_send_buf_size = (-?[0-9]+)")))
        << lines[0];
    // The line shows what the system granted.
    int rcv = -1, snd = -1;
    h.on_net([&] {
        IMC_Socket* raw = Access::raw_socket(h.socket());
        if (raw == nullptr) return;
        u32 len = 4;
        raw->get_option(MC_SOL_SOCKET, MC_SO_RCVBUF, &rcv, &len);
        len = 4;
        raw->get_option(MC_SOL_SOCKET, MC_SO_SNDBUF, &snd, &len);
    });
    EXPECT_EQ(std::stoi(m[1]), 65507);
    EXPECT_GT(rcv, 0);
    EXPECT_GT(snd, 0);
    EXPECT_EQ(std::stoi(m[2]), rcv);
    EXPECT_EQ(std::stoi(m[3]), snd);
    EXPECT_TRUE(exact_line_at(h.trace, 2, lines[0]));
}

// Raises MC_Server_Engine::s_engine_mode to 1 for a scope.
struct Engine_Mode_One {
    Engine_Mode_One() { MC_Server_Engine::s_engine_mode = 1; }
    ~Engine_Mode_One() { MC_Server_Engine::s_engine_mode = 0; }
};

TEST(MspLocalPort, EngineModeOneKeepsTheSystemBufferSizes) {
    Engine_Mode_One mode;
    Msp_Harness h;
    EXPECT_TRUE(socket_texts(h.trace, "max_msg_size").empty());
    EXPECT_TRUE(h.net.option_sets().empty());
    ASSERT_EQ(bound_ports(h.trace).size(), 1u);

    // The socket's buffers are those of a socket nobody sized.
    int rcv = -1, snd = -1, fresh_rcv = -2, fresh_snd = -2;
    h.on_net([&] {
        IMC_Socket* raw = Access::raw_socket(h.socket());
        u8 keep = 4;
        IMC_Socket* fresh = mcnet_create_socket(2, 0, h.socket(), AF_INET, 1, &keep);
        if (raw == nullptr || fresh == nullptr) return;
        u32 len = 4;
        raw->get_option(MC_SOL_SOCKET, MC_SO_RCVBUF, &rcv, &len);
        len = 4;
        raw->get_option(MC_SOL_SOCKET, MC_SO_SNDBUF, &snd, &len);
        len = 4;
        fresh->get_option(MC_SOL_SOCKET, MC_SO_RCVBUF, &fresh_rcv, &len);
        len = 4;
        fresh->get_option(MC_SOL_SOCKET, MC_SO_SNDBUF, &fresh_snd, &len);
        fresh->release();
    });
    EXPECT_EQ(rcv, fresh_rcv);
    EXPECT_EQ(snd, fresh_snd);
}

}  // namespace
