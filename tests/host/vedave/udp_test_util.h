// Helpers of the network library's tests: a pumped engine, a handler that
// records what it hears, sockets that give themselves back, loopback addresses.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vazerir/mc_engine.h>
#include <vazerir/mc_net_platform.h>
#include <vedave/mc_socket.h>

#include "udp_peer.h"

namespace udp_test {

// Each engine registers under its name, so every test engine gets its own.
inline std::string engine_name(const char* base) {
    static std::atomic<int> counter{0};
    return std::string(base) + "_" + std::to_string(counter.fetch_add(1));
}

// An engine pumped by the test's own thread, for deterministic tests.
class Pumped_Engine {
public:
    Pumped_Engine() : name_(engine_name("vedave_pumped")), engine_(name_.c_str()) {
        ok_ = engine_.init(64) == 0 && engine_.start() == 0;
    }
    MC_Server_Engine* get() { return &engine_; }
    bool ok() const { return ok_; }
    // Turns the loop until done() holds or the deadline passes. The deadline
    // bounds a wait for loopback datagrams that must come: generous, so that
    // it holds on a loaded machine, and free when the test passes.
    bool pump_until(const std::function<bool()>& done, int timeout_ms = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            engine_.poller_wait_event(50);
        }
        return true;
    }
    // A few turns that dispatch whatever is due now, for checks that
    // something does NOT happen.
    void pump_turns(int turns) {
        for (int i = 0; i < turns; ++i) engine_.poller_wait_event(5);
    }

private:
    std::string name_;
    MC_Server_Engine engine_;
    bool ok_ = false;
};

struct Datagram {
    std::vector<u8> bytes;
    sockaddr_storage from;
};

// Drains the socket on every on_read (as the transport above does) and counts
// the calls; read_hook and write_hook, when set, run instead of the default.
class Recording_Handler : public MC_Socket_Event_Handler {
public:
    int on_read(IMC_Socket* socket) override {
        read_thread = std::this_thread::get_id();
        reads.fetch_add(1);
        if (read_hook) return read_hook(socket);
        drain(socket);
        return 0;
    }
    int on_write(IMC_Socket* socket) override {
        write_thread = std::this_thread::get_id();
        writes.fetch_add(1);
        if (write_hook) return write_hook(socket);
        return 0;
    }
    void drain(IMC_Socket* socket) {
        for (;;) {
            Datagram d;
            d.bytes.resize(capacity);
            int n = socket->recv_from(d.bytes.data(), capacity, &d.from);
            last_result = n;
            if (n < 0) failed_reads.fetch_add(1);
            if (n <= 0) break;
            d.bytes.resize(static_cast<size_t>(n));
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(std::move(d));
        }
    }
    size_t received_count() {
        std::lock_guard<std::mutex> lock(mutex);
        return received.size();
    }

    u32 capacity = 2048;
    std::function<int(IMC_Socket*)> read_hook;
    std::function<int(IMC_Socket*)> write_hook;
    std::atomic<int> reads{0};
    std::atomic<int> writes{0};
    std::atomic<int> last_result{0};
    std::atomic<int> failed_reads{0};  // recv_from calls that returned < 0
    std::thread::id read_thread;
    std::thread::id write_thread;
    std::mutex mutex;
    std::vector<Datagram> received;
};

struct Socket_Release {
    void operator()(IMC_Socket* s) const {
        if (s) s->release();
    }
};
using Socket_Ptr = std::unique_ptr<IMC_Socket, Socket_Release>;

// Created, prepared and bound to ip with port 0, the way the transport sets
// its socket up. Null when any step fails.
inline Socket_Ptr open_socket(MC_Server_Engine* engine, int family, MC_Socket_Event_Handler* handler, const char* ip,
                              u16* bound_port = nullptr) {
    u8 mode = 0;
    Socket_Ptr s(mcnet_create_socket(2, 0, engine, family, 1, &mode));
    if (!s) return nullptr;
    s->set_event_handler(handler);
    if (s->prepare_step_1() != 0 || s->prepare_step_2() != 0) return nullptr;
    u16 port = 0;
    if (s->bind(ip, &port) != 0 || port == 0) return nullptr;
    if (bound_port) *bound_port = port;
    return s;
}

inline const char* loopback(int family) { return family == AF_INET6 ? "::1" : "127.0.0.1"; }

// A zero-filled address, as the transport builds them for byte comparison.
inline sockaddr_storage make_address(const char* ip, u16 port) {
    sockaddr_storage a;
    memset(&a, 0, sizeof(a));
    sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(&a);
    sockaddr_in6* sin6 = reinterpret_cast<sockaddr_in6*>(&a);
    if (inet_pton(AF_INET, ip, &sin->sin_addr) == 1) {
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
    } else if (inet_pton(AF_INET6, ip, &sin6->sin6_addr) == 1) {
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
    }
    return a;
}

// The socket's own address as a peer sees it.
inline sockaddr_storage local_address(IMC_Socket* s) {
    char ip[128];
    u16 port = 0;
    if (s->get_local_address(ip, &port) != 0) return make_address("", 0);
    return make_address(ip, port);
}

inline bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
    return memcmp(&a, &b, sizeof(a)) == 0;
}

// Sends to a loopback port that was just in use and is closed now (the
// system answers with ICMP port unreachable), then checks that socket a, on
// which ha drains, stays whole: its reads report the ICMP messages at most
// once or twice and never as a failure, and datagrams between it and b (on
// which hb drains) still go both ways.
inline void expect_survives_port_unreachable(Pumped_Engine& engine, int family, IMC_Socket* a, Recording_Handler& ha,
                                             IMC_Socket* b, Recording_Handler& hb) {
    Recording_Handler hc;
    u16 closed_port = 0;
    Socket_Ptr c = open_socket(engine.get(), family, &hc, loopback(family), &closed_port);
    ASSERT_TRUE(c);
    c.reset();
    const sockaddr_storage gone = make_address(loopback(family), closed_port);
    const sockaddr_storage to_a = local_address(a);
    const u8 lost[] = {'l', 'o', 's', 't'};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(a->send_to(&gone, nullptr, 0, lost, 4), 4);
    u8 buf[64];
    sockaddr_storage from;
    EXPECT_EQ(a->recv_from(buf, sizeof(buf), &from), 0);
    ha.reads = 0;
    engine.pump_turns(10);
    // Reported once or twice at most, never on every turn.
    EXPECT_LE(ha.reads.load(), 3);
    EXPECT_EQ(ha.failed_reads.load(), 0);

    // Reports that wait in front of a datagram are read past, never failing
    // the read, and so are later ones.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(a->send_to(&gone, nullptr, 0, lost, 4), 4);
        const size_t before = ha.received_count();
        const u8 one[] = {'o', 'n', 'e'};
        ASSERT_EQ(b->send_to(&to_a, nullptr, 0, one, 3), 3);
        ASSERT_TRUE(engine.pump_until([&] { return ha.received_count() == before + 1; }));
        EXPECT_EQ(ha.received.back().bytes, std::vector<u8>(one, one + 3));
        EXPECT_EQ(ha.failed_reads.load(), 0);
    }
    const size_t at_b = hb.received_count();
    const sockaddr_storage to_b = local_address(b);
    ASSERT_EQ(a->send_to(&to_b, nullptr, 0, lost, 4), 4);
    ASSERT_TRUE(engine.pump_until([&] { return hb.received_count() == at_b + 1; }));
}

// True when ::1 can be bound here; IPv6 tests skip otherwise.
inline bool ipv6_loopback_available() { return test_support::Udp_Peer("::1").ok(); }

// Names the families of a test instantiated over AF_INET and AF_INET6.
inline std::string family_name(const ::testing::TestParamInfo<int>& p) { return p.param == AF_INET6 ? "IPv6" : "IPv4"; }

// A created, unbound socket of the test's family (the parameter), on a
// pumped engine; IPv6 cases skip where ::1 cannot be bound.
class Family_Socket_Test : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (GetParam() == AF_INET6 && !ipv6_loopback_available()) GTEST_SKIP() << "::1 cannot be bound here";
        u8 mode = 0;
        s_.reset(mcnet_create_socket(2, 0, engine_.get(), GetParam(), 1, &mode));
        ASSERT_TRUE(s_);
    }
    Pumped_Engine engine_;
    Socket_Ptr s_;
};

}  // namespace udp_test
