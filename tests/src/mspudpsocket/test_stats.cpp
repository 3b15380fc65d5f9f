// The socket's counters as mcmsp_get_socket_stats and mcmsp_get_user_stats
// hand them out: each event counted once, where it happened, and the
// versioned structs filled only as far as the caller's size reaches.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "msp_harness.h"
#include "mspudp_stats.h"
#include "test_keys.h"

namespace {

// Takes a whole-struct snapshot of the socket's counters. The size goes in before the call because
// the callee fills the struct only that far. The checks are EXPECT because a gtest ASSERT cannot
// be used in a function that returns a value, so after a failed call the caller still gets the
// zeroed struct.
MSPUDPSocketStats socket_stats(IMSPUDPSocket* s) {
    MSPUDPSocketStats st;
    std::memset(&st, 0, sizeof(st));
    st.struct_size = sizeof(st);
    EXPECT_EQ(mcmsp_get_socket_stats(s, &st), 0);
    EXPECT_EQ(st.version, static_cast<u32>(MSPUDP_STATS_VERSION));
    return st;
}

// The same snapshot for one user. It fails the test if no user holds the tag, so tests that expect
// a refusal call mcmsp_get_user_stats directly.
MSPUDPUserStats user_stats(IMSPUDPSocket* s, u16 tag) {
    MSPUDPUserStats st;
    std::memset(&st, 0, sizeof(st));
    st.struct_size = sizeof(st);
    EXPECT_EQ(mcmsp_get_user_stats(s, tag, &st), 0);
    return st;
}

// One socket with two users on the same server. Tests usually bind a and leave b unbound, so that
// each counter can be checked for landing on the right user.
class Stats : public ::testing::Test {
protected:
    // The sink hands out KEY_A and IV_A, so packets built with them decrypt and those built with
    // KEY_B do not. Settling here puts both binding requests on the wire before a test body
    // starts: a's is sent()[0], b's is sent()[1].
    void SetUp() override {
        sink.key = KEY_A;
        sink.iv = IV_A;
        sink.alg = 1;
        a = h.api()->attach_user(&sink, 7, 1, 0, 0, "192.0.2.50", 5000, nullptr);
        b = h.api()->attach_user(&sink, 7, 2, 0, 0, "192.0.2.50", 5000, nullptr);
        h.settle();
    }
    // Tallies what the socket should report as received. A failed delivery returns before the
    // tally, so only datagrams that went in are counted.
    void feed(const std::vector<u8>& d, const sockaddr_storage& from) {
        ASSERT_TRUE(h.deliver(d, from));
        fed_bytes += d.size();
        ++fed;
    }
    // Sums the datagrams the harness captured, which gives bytes_sent an expected value
    // independent of the socket's own counting. Clearing the captured list midway would break the
    // comparison.
    u64 sent_bytes() const {
        u64 n = 0;
        for (const Sent_Packet& p : h.sent()) n += p.bytes.size();
        return n;
    }

    // Members are destroyed in reverse order, so declaring the sink before h ends the harness
    // first.
    Recording_Sink sink;  // outlives the socket
    Msp_Harness h;
    // Must equal the address given to attach_user, since packets from any other address count as
    // foreign.
    const sockaddr_storage server = Msp_Harness::address("192.0.2.50", 5000);
    const sockaddr_storage stranger = Msp_Harness::address("192.0.2.99", 5000);
    u16 a = 0, b = 0;
    u64 fed = 0, fed_bytes = 0;
};

TEST_F(Stats, EveryEventIsCountedOnceOnTheSocketAndOnItsUser) {
    const std::vector<u8> bytes(100, 0x5A);
    feed(Msp_Harness::binding_rsp(a, 258), server);  // a bound; b stays unbound
    feed(Msp_Harness::binding_rsp(a, 258), server);  // a second answer to the same request
    h.api()->send_data(a, 1, 2, bytes.data(), 100, 0, nullptr, nullptr);
    h.api()->send_data(b, 1, 2, bytes.data(), 100, 0, nullptr, nullptr);  // b is not bound: the gate drops it
    h.api()->send_data(a, 1, 2, bytes.data(), 0, 0, nullptr, nullptr);    // nothing to send: refused
    h.settle();
    feed(Msp_Harness::keep_alive(a), server);
    feed(Msp_Harness::data_packet(a, 1, 1, 2, bytes, 1, IV_A, KEY_A), server);  // delivered
    feed(Msp_Harness::data_packet(a, 2, 1, 2, bytes, 1, IV_A, KEY_B), server);  // the wrong key
    feed(Msp_Harness::data_packet(a, 3, 1, 2, bytes), stranger);                // not the bound address
    feed(Msp_Harness::data_packet(99, 4, 1, 2, bytes), server);                 // no binding has the tag
    feed(Msp_Harness::keep_alive(99), server);                                  // the same
    feed({0x80, 34, 0, 0, 0, 1}, server);                                       // shorter than a header
    std::vector<u8> bad_type = Msp_Harness::keep_alive(a);
    bad_type[1] = 7;
    feed(bad_type, server);
    // More than 3 s idle: a keep-alive for a, the request again for b.
    h.advance(4000, 100);

    const MSPUDPSocketStats s = socket_stats(h.api());
    struct Row {
        const char* name;
        u64 got, want;
    } rows[] = {
        {"datagrams_sent", s.datagrams_sent, 5},  // 2 requests, data, keep-alive, request
        {"bytes_sent", s.bytes_sent, sent_bytes()},
        {"datagrams_received", s.datagrams_received, fed},
        {"bytes_received", s.bytes_received, fed_bytes},
        {"send_gate_drops", s.send_gate_drops, 1},
        {"queue_drops", s.queue_drops, 0},
        {"send_refused", s.send_refused, 1},
        {"invalid_drops", s.invalid_drops, 2},
        {"foreign_drops", s.foreign_drops, 3},
        {"binding_responses_dropped", s.binding_responses_dropped, 1},
        {"decrypt_failures", s.decrypt_failures, 1},
        {"deliveries", s.deliveries, 1},
        {"binding_requests_sent", s.binding_requests_sent, 3},
        {"binding_responses_received", s.binding_responses_received, 1},
        {"keep_alives_sent", s.keep_alives_sent, 1},
        {"keep_alives_received", s.keep_alives_received, 1},
        {"timeouts", s.timeouts, 0},
        {"socket_errors", s.socket_errors, 0},
        {"opens", s.opens, 1},
        {"open_failures", s.open_failures, 0},
        {"send_queue_length", s.send_queue_length, 0},
        {"users", s.users, 2},
    };
    for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
    ASSERT_EQ(h.sent().size(), 5u);

    const MSPUDPUserStats ua = user_stats(h.api(), a);
    EXPECT_EQ(ua.datagrams_sent, 3u);      // request, data, keep-alive
    EXPECT_EQ(ua.datagrams_received, 4u);  // response, keep-alive, two data packets from the server
    EXPECT_EQ(ua.send_gate_drops, 0u);
    EXPECT_EQ(ua.deliveries, 1u);
    EXPECT_EQ(ua.decrypt_failures, 1u);
    EXPECT_EQ(ua.binding_responses_received, 1u);
    const MSPUDPUserStats ub = user_stats(h.api(), b);
    EXPECT_EQ(ub.datagrams_sent, 2u);
    EXPECT_EQ(ub.bytes_sent, h.sent()[1].bytes.size() + h.sent()[4].bytes.size());
    EXPECT_EQ(ub.datagrams_received, 0u);
    EXPECT_EQ(ub.send_gate_drops, 1u);
    EXPECT_EQ(ua.bytes_sent + ub.bytes_sent, s.bytes_sent);
}

TEST_F(Stats, FailuresTimeOutsAndReopensAreCounted) {
    feed(Msp_Harness::binding_rsp(a, 258), server);
    const u8 d[4] = {1, 2, 3, 4};
    h.net.fail_next_sends(1);
    h.api()->send_data(a, 1, 2, d, 4, 0, nullptr, nullptr);  // a send error gives the socket up
    h.settle();
    h.advance(600, 100);  // reopened
    h.read_error();
    h.advance(600, 100);  // reopened again
    feed(Msp_Harness::binding_rsp(a, 258), server);
    h.advance(16000, 500);  // nothing heard for 15 s: a times out, the socket reopens
    h.advance(600, 100);
    // The clock is not advanced after this failed bind, so no retry runs and opens stays at 4.
    h.net.fail_next_binds(1);
    h.api()->reset_local_ip("127.0.0.1");
    h.settle();

    const MSPUDPSocketStats s = socket_stats(h.api());
    EXPECT_EQ(s.socket_errors, 2u);
    EXPECT_EQ(s.timeouts, 1u);
    EXPECT_EQ(s.opens, 4u);  // the first, and after each of the three
    EXPECT_EQ(s.open_failures, 1u);
    EXPECT_EQ(s.binding_responses_received, 2u);
    EXPECT_EQ(user_stats(h.api(), a).timeouts, 1u);
    EXPECT_EQ(user_stats(h.api(), b).timeouts, 0u) << "b was never bound";
}

TEST_F(Stats, AFullQueueCountsItsDropsAndItsLength) {
    // Without this, a's data would be dropped at the send gate, as b's is in the first test, and
    // would not count as queue drops.
    feed(Msp_Harness::binding_rsp(a, 258), server);
    h.read_error();  // no raw socket: everything stays queued
    const u8 d[2] = {1, 2};
    // Ten sends more than the queue holds: exactly ten are dropped and the length stays at the
    // limit.
    for (u32 i = 0; i < MSP_SEND_QUEUE_LIMIT + 10; ++i) h.api()->send_data(a, 0, 1, d, 2, 0, nullptr, nullptr);
    h.settle();
    const MSPUDPSocketStats s = socket_stats(h.api());
    EXPECT_EQ(s.queue_drops, 10u);
    EXPECT_EQ(s.send_queue_length, MSP_SEND_QUEUE_LIMIT);
}

TEST_F(Stats, StructsAreFilledOnlyAsFarAsTheCallersSizeAndBadCallsWriteNothing) {
    feed(Msp_Harness::binding_rsp(a, 258), server);
    // A caller that knows only the header and the first counter.
    MSPUDPSocketStats s;
    // The 0xAB pattern makes any write past the stated size visible.
    std::memset(&s, 0xAB, sizeof(s));
    // The size ends exactly where bytes_sent begins, so datagrams_sent is the last counter filled.
    s.struct_size = offsetof(MSPUDPSocketStats, bytes_sent);
    ASSERT_EQ(mcmsp_get_socket_stats(h.api(), &s), 0);
    EXPECT_EQ(s.struct_size, offsetof(MSPUDPSocketStats, bytes_sent));
    EXPECT_EQ(s.version, static_cast<u32>(MSPUDP_STATS_VERSION));
    EXPECT_EQ(s.datagrams_sent, 2u);
    EXPECT_EQ(s.bytes_sent, 0xABABABABABABABABull) << "written past the caller's size";

    MSPUDPUserStats u;
    std::memset(&u, 0xAB, sizeof(u));
    // Too small a size is refused outright, not partly filled: version keeps its pattern.
    u.struct_size = 7;
    EXPECT_EQ(mcmsp_get_user_stats(h.api(), a, &u), -1);
    EXPECT_EQ(u.version, 0xABABABABu);
    u.struct_size = sizeof(u);
    EXPECT_EQ(mcmsp_get_user_stats(h.api(), 77, &u), -1) << "no user under the tag";
    EXPECT_EQ(u.version, 0xABABABABu);
    EXPECT_EQ(mcmsp_get_user_stats(nullptr, a, &u), -1);
    EXPECT_EQ(mcmsp_get_user_stats(h.api(), a, nullptr), -1);
    EXPECT_EQ(mcmsp_get_socket_stats(nullptr, &s), -1);
    EXPECT_EQ(mcmsp_get_socket_stats(h.api(), nullptr), -1);
    // The socket call has a minimum size as well; 4 is below it.
    s.struct_size = 4;
    EXPECT_EQ(mcmsp_get_socket_stats(h.api(), &s), -1);

    h.api()->detach_user(a);
    h.settle();
    EXPECT_EQ(mcmsp_get_user_stats(h.api(), a, &u), -1) << "a detached user has no counters";
    EXPECT_EQ(socket_stats(h.api()).users, 1u);
}

}  // namespace
