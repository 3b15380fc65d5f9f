// Binding handshake, keep-alive and receive time-out of MSPUDPSocket.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "msp_harness.h"
#include "mspudp_stats.h"

namespace {

// Keeps the send order, so element 0 of the result is the earliest packet of that type.
std::vector<Sent_Packet> of_type(const std::vector<Sent_Packet>& all, u8 type) {
    std::vector<Sent_Packet> out;
    for (const Sent_Packet& p : all)
        if (p.type == type) out.push_back(p);
    return out;
}

// Tells an address that was never filled in from a real one: a fresh binding record holds zeroed
// storage until a response supplies its from address.
bool all_zero(const sockaddr_storage& a) {
    sockaddr_storage z;
    std::memset(&z, 0, sizeof z);
    return same_address(a, z);
}

// Tests on this fixture go through attach(), then bind() where a bound user is needed, then either
// check() with a tick of their choice or h.advance() to let time pass. Socket state is read on the
// net thread and handed back as a copy, so expectations can run on the test thread.
class BindingKeepAlive : public ::testing::Test {
protected:
    // The start tick is a parameter so that a derived fixture can put the clock just short of the
    // 32-bit wrap. Local port 0 leaves the choice of port open, which is why tests read it back
    // through local_port().
    explicit BindingKeepAlive(u64 start_tick = 1000000) : h("127.0.0.1", 0, start_tick) {}

    // Attaches a user of conference 7 reaching `server`; settles.
    u16 attach(Recording_Sink* s, u32 node_id, u32 site_num) {
        // The address and port must stay equal to those of `server` below, or packets delivered
        // from `server` would count as foreign once a test has bound.
        u16 tag = h.api()->attach_user(s, 7, node_id, site_num, 44, "192.0.2.50", 5000, nullptr);
        // An ASSERT needs a function returning void, so a failed attach is recorded here and the
        // test goes on with tag 0.
        EXPECT_NE(tag, 0);
        h.settle();
        return tag;
    }
    // Plays the server's answer: server_tag becomes the tag of later outgoing packets, and `from`
    // becomes the address from which data and keep-alives are accepted. A failed ASSERT leaves
    // this helper but not the calling test.
    void bind(u16 tag, u16 server_tag, const sockaddr_storage& from) {
        ASSERT_TRUE(h.deliver(Msp_Harness::binding_rsp(tag, server_tag), from));
    }
    // Returns false and leaves *out untouched when the tag has no record.
    bool find_binding(u16 tag, MSPUDPBinding* out) {
        bool found = false;
        h.on_net([&] {
            auto& m = Access::bindings(h.socket());
            // Uses find() because operator[] would insert an empty record for an unknown tag and
            // so hide the absence that the callers test for.
            auto it = m.find(tag);
            if (it == m.end()) return;
            found = true;
            *out = it->second;
        });
        return found;
    }
    // For tests that expect the record to exist: a missing one is reported as a failure, and the
    // caller gets an all-zero record instead of indeterminate bytes.
    MSPUDPBinding binding(u16 tag) {
        MSPUDPBinding b;
        std::memset(&b, 0, sizeof b);
        EXPECT_TRUE(find_binding(tag, &b)) << "no binding for tag " << tag;
        return b;
    }
    // Runs one check at the given tick without moving the harness clock, so a limit can be hit to
    // the millisecond, as with 3000 against 3001. Timers that run on the harness clock, such as
    // the rebind timer, do not progress through it.
    void check(u32 now) {
        h.on_net([&] { h.socket()->udp_binding_check(now); });
        h.settle();
    }
    u32 rebind_timer() { return h.rebind_timer(); }
    IMC_Socket* raw_socket() { return h.raw_socket(); }
    u16 local_port() { return h.local_port(); }
    void read_error() { h.read_error(); }

    // Declared before the harness so that it outlives the socket.
    Recording_Sink sink;
    Recording_Sink sink2;
    Msp_Harness h;
    const sockaddr_storage server = Msp_Harness::address("192.0.2.50", 5000);
};

TEST_F(BindingKeepAlive, AttachSendsBindingRequestWithLocalAddressAndIds) {
    u16 tag = attach(&sink, 9, 3);
    ASSERT_EQ(tag, 1);
    u16 port = local_port();

    std::vector<Sent_Packet> sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    const Sent_Packet& p = sent[0];
    EXPECT_TRUE(same_address(p.to, server));
    EXPECT_FALSE(p.sbc);
    // Stops the test before bytes[3] is read from a packet that is too short.
    ASSERT_GE(p.bytes.size(), 8u);
    // 19-byte payload: odd, so FLAG_EVEN_LENGTH is clear; no other flag.
    EXPECT_EQ(p.flags, 0);
    EXPECT_EQ(p.type, 1);
    EXPECT_EQ(p.channel, 0);
    EXPECT_EQ(p.bytes[3], 0);
    EXPECT_EQ(p.tag, 0) << "an unbound binding has no server tag";
    EXPECT_EQ(p.seq, 0);
    std::vector<u8> want = {
        0x01, static_cast<u8>(port >> 8), static_cast<u8>(port & 0xFF), 127, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 9, 0, 1, 0,
        0};
    EXPECT_EQ(p.payload, want);
    EXPECT_EQ(exact_lines(h.trace, 2,
                          "udp_binding_request remote_addr=192.0.2.50:5000, remote_nat_ip=, client_tag=1, "
                          "conf_id=7, node_id=9"),
              1u);

    MSPUDPBinding b = binding(tag);
    EXPECT_EQ(b.local_tag, tag);
    EXPECT_EQ(b.server_tag, 0);
    EXPECT_EQ(b.send_seq, 1) << "the request took sequence number 0";
    EXPECT_EQ(b.last_send_tick, h.now());
    EXPECT_TRUE(same_address(b.remote_sockaddr, server));
    EXPECT_TRUE(all_zero(b.from_sockaddr));
}

TEST_F(BindingKeepAlive, ResponseBindsAndNotifiesOnTheBusinessThread) {
    u16 tag = attach(&sink, 9, 3);
    std::thread::id notified_on;
    // Set before bind(), so the bound notification replaces the default id, which stands for no
    // thread.
    sink.after = [&](const std::string&) { notified_on = std::this_thread::get_id(); };
    bind(tag, 258, server);

    MSPUDPBinding b = binding(tag);
    EXPECT_EQ(b.server_tag, 258);
    EXPECT_EQ(b.last_recv_tick, h.now());
    EXPECT_TRUE(same_address(b.from_sockaddr, server));
    EXPECT_EQ(sink.calls, std::vector<std::string>({"bound tag=1 site=3"}));
    EXPECT_EQ(notified_on, std::this_thread::get_id()) << "the harness pumps the business engine on this thread";
    EXPECT_EQ(exact_lines(h.trace, 2, "MSP_UDP_Binding_Rsp server_tag=258, client_tag=1, from_addr=192.0.2.50:5000"),
              1u);
}

// Server tag 0 doubles as the mark of an unbound record. A response carrying it reaches the sink
// like any other, yet the next check still sees an unbound binding and sends a request.
TEST_F(BindingKeepAlive, ResponseWithServerTagZeroNotifiesButRequestsContinue) {
    u16 tag = attach(&sink, 9, 3);
    bind(tag, 0, server);
    EXPECT_EQ(sink.calls, std::vector<std::string>({"bound tag=1 site=3"}));

    MSPUDPBinding b = binding(tag);
    EXPECT_EQ(b.server_tag, 0);
    h.clear_sent();
    check(b.last_send_tick + 3001);
    std::vector<Sent_Packet> sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 1) << "still unbound: a request, not a keep-alive";
}

TEST_F(BindingKeepAlive, ControlPacketsForAnUnknownTagAreIgnoredSilently) {
    u16 tag = attach(&sink, 9, 3);
    MSPUDPBinding before = binding(tag);
    // The number of trace lines is the measure of silence: dropping a packet for an unknown tag
    // must not even log.
    size_t lines = h.trace.lines().size();

    bind(77, 500, server);
    ASSERT_TRUE(h.deliver(Msp_Harness::keep_alive(77), server));

    EXPECT_EQ(h.trace.lines().size(), lines);
    EXPECT_TRUE(sink.calls.empty());
    MSPUDPBinding b;
    // Looking up tag 77 must not have created a record for it, which would then be kept alive and
    // timed out like a real one.
    EXPECT_FALSE(find_binding(77, &b));
    MSPUDPBinding after = binding(tag);
    EXPECT_EQ(after.server_tag, 0);
    EXPECT_EQ(after.last_recv_tick, before.last_recv_tick);
}

// A request (unbound) or a keep-alive (bound) falls due only after more than
// 3000 ms without any transmission, and resets the data-packet count.
TEST_F(BindingKeepAlive, RequestOrKeepAliveFallsDueAfterMoreThan3000Ms) {
    u16 tag = attach(&sink, 9, 3);
    struct Case {
        bool bound;
        u32 idle;
        bool due;
    };
    // The unbound cases have to come first: all four share one binding, and once the loop has
    // bound it for the third case it stays bound.
    const Case cases[] = {{false, 3000, false}, {false, 3001, true}, {true, 3000, false}, {true, 3001, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "bound=" << c.bound << " idle=" << c.idle);
        if (c.bound && binding(tag).server_tag == 0) bind(tag, 258, server);
        // Any nonzero count would do. It shows whether the check reset the counter (0) or left it
        // alone (7).
        h.on_net([&] { Access::bindings(h.socket())[tag].send_packet_count = 7; });
        // Read again in every round, because a packet sent in an earlier case has moved the tick
        // from which idleness is measured.
        u32 last_send = binding(tag).last_send_tick;
        h.clear_sent();
        h.trace.clear();

        check(last_send + c.idle);

        std::vector<Sent_Packet> sent = h.sent();
        MSPUDPBinding b = binding(tag);
        if (!c.due) {
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(b.send_packet_count, 7u);
            continue;
        }
        EXPECT_EQ(b.send_packet_count, 0u);
        ASSERT_EQ(sent.size(), 1u);
        if (!c.bound) {
            EXPECT_EQ(sent[0].type, 1);
            EXPECT_EQ(sent[0].tag, 0);
            EXPECT_EQ(request_client_tag(sent[0]), tag);
            // The request carries the binding's send_seq, which the send path then stamps.
            EXPECT_EQ(be16(sent[0].payload, 17), sent[0].seq);
            // The request sent by attach() took number 0, and the case before this one sent
            // nothing.
            EXPECT_EQ(sent[0].seq, 1);
        } else {
            EXPECT_EQ(sent[0].type, 3);
            EXPECT_EQ(sent[0].tag, 258);
            EXPECT_EQ(sent[0].payload, std::vector<u8>({0, 0}));
            EXPECT_EQ(sent[0].flags, 0x80);
            EXPECT_EQ(exact_lines(h.trace, 3, "udp_keep_alive..."), 1u);
            EXPECT_EQ(lines_starting(h.trace, "udp_binding_request"), 0u);
        }
    }
}

TEST_F(BindingKeepAlive, ReceiveTimeoutAfterMoreThan15000MsClosesSocketAndRebinds) {
    u16 tag = attach(&sink, 9, 3);
    bind(tag, 258, server);
    // Drops the bound notification, so that the later comparisons see just what the time-out
    // produces.
    sink.calls.clear();
    u32 last_recv = binding(tag).last_recv_tick;

    // Exactly 15000 ms is still in time; the limit is crossed at 15001. The idle binding gets a
    // keep-alive here, which does not count as reception.
    check(last_recv + 15000);
    EXPECT_EQ(lines_starting(h.trace, "recvive data timeout."), 0u);
    EXPECT_EQ(binding(tag).server_tag, 258);
    EXPECT_NE(raw_socket(), nullptr);
    EXPECT_TRUE(sink.calls.empty());

    check(last_recv + 15001);
    EXPECT_EQ(exact_lines(h.trace, 1,
                          "recvive data timeout. tag=1, recv_tick=" + std::to_string(last_recv) +
                              ", cur_tick=" + std::to_string(last_recv + 15001)),
              1u);
    EXPECT_EQ(raw_socket(), nullptr);
    EXPECT_NE(rebind_timer(), 0u);
    EXPECT_EQ(local_port(), 0) << "the reopen picks a new port";
    EXPECT_EQ(sink.calls, std::vector<std::string>({"error tag=1 site=3 reason=1"}));
    // Erased and requested again: a fresh, unbound record.
    MSPUDPBinding b = binding(tag);
    EXPECT_EQ(b.server_tag, 0);
    // The replacement request was built while the socket was closed. It waits in the queue and has
    // not taken a sequence number yet, unlike after a normal attach, where send_seq is 1.
    EXPECT_EQ(b.send_seq, 0);
    EXPECT_EQ(b.last_recv_tick, 0u);
    EXPECT_TRUE(all_zero(b.from_sockaddr));

    h.clear_sent();
    // check() did not move the harness clock, so the rebind timer still has its full period to
    // run: 499 ms here leaves it armed, and the next 1 ms makes it fire.
    h.advance(499, 499);
    EXPECT_EQ(raw_socket(), nullptr) << "the rebind period is 500 ms";
    h.advance(1, 1);
    EXPECT_NE(raw_socket(), nullptr);
    EXPECT_EQ(rebind_timer(), 0u);
    EXPECT_NE(local_port(), 0);
    std::vector<Sent_Packet> requests = of_type(h.sent(), 1);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(request_client_tag(requests[0]), tag);
}

TEST_F(BindingKeepAlive, TwoTimeoutsInOneCheckCloseTheSocketOnceAndNotifyTheFirstOnly) {
    u16 t1 = attach(&sink, 9, 3);
    u16 t2 = attach(&sink2, 10, 4);
    bind(t1, 258, server);
    bind(t2, 259, server);
    sink.calls.clear();
    sink2.calls.clear();
    u32 last_recv = binding(t1).last_recv_tick;
    // Both records need the same reception tick, otherwise one check could expire the first and
    // spare the second.
    ASSERT_EQ(binding(t2).last_recv_tick, last_recv);
    int released = h.net.released_count();

    check(last_recv + 15001);

    EXPECT_EQ(lines_starting(h.trace, "recvive data timeout. tag=" + std::to_string(t1) + ","), 1u);
    EXPECT_EQ(lines_starting(h.trace, "recvive data timeout. tag=" + std::to_string(t2) + ","), 1u);
    // The first time-out closes the socket and arms the rebind timer. The second finds the rebind
    // pending and must not close again, so exactly one socket is released.
    EXPECT_EQ(h.net.released_count(), released + 1);
    EXPECT_NE(rebind_timer(), 0u);
    EXPECT_EQ(sink.calls, std::vector<std::string>({"error tag=1 site=3 reason=1"}));
    // The error notification goes with closing the socket, not with each expired record, so the
    // second user hears nothing although its binding is reset as well.
    EXPECT_TRUE(sink2.calls.empty());
    EXPECT_EQ(binding(t1).server_tag, 0);
    EXPECT_EQ(binding(t2).server_tag, 0);

    h.clear_sent();
    h.advance(500, 500);
    std::vector<Sent_Packet> requests = of_type(h.sent(), 1);
    // Looks for both tags anywhere among the requests, so the test does not depend on the order in
    // which bindings are requested again or on how many requests each one gets.
    bool seen1 = false, seen2 = false;
    for (const Sent_Packet& p : requests) {
        seen1 = seen1 || request_client_tag(p) == t1;
        seen2 = seen2 || request_client_tag(p) == t2;
    }
    EXPECT_TRUE(seen1);
    EXPECT_TRUE(seen2);
}

TEST_F(BindingKeepAlive, TimeoutWhileRebindIsArmedLeavesTheSocketAlone) {
    u16 tag = attach(&sink, 9, 3);
    bind(tag, 258, server);
    u32 last_recv = binding(tag).last_recv_tick;
    u16 port = local_port();
    // The read error closes the socket and arms the rebind timer before the time-out is due. It is
    // reported with tag 0 and site 0, for the socket as a whole instead of one user.
    read_error();
    u32 timer = rebind_timer();
    ASSERT_NE(timer, 0u);
    ASSERT_EQ(sink.calls.back(), "error tag=0 site=0 reason=0");
    sink.calls.clear();
    int released = h.net.released_count();

    check(last_recv + 15001);

    EXPECT_EQ(lines_starting(h.trace, "recvive data timeout. tag=1,"), 1u);
    // The same timer id shows that the pending rebind was kept. Arming a new one would put off the
    // reopening.
    EXPECT_EQ(rebind_timer(), timer);
    EXPECT_EQ(local_port(), port) << "a read error keeps the port, and the time-out left it alone";
    EXPECT_EQ(h.net.released_count(), released);
    EXPECT_TRUE(sink.calls.empty());
    EXPECT_EQ(binding(tag).server_tag, 0);
    EXPECT_EQ(binding(tag).send_seq, 0) << "erased and requested again";
}

TEST_F(BindingKeepAlive, BindingWhoseFirstRequestNeverWentOutIsRequestedAgainNotTimedOut) {
    read_error();  // no raw socket: the request stays queued
    u16 tag = attach(&sink, 9, 3);
    MSPUDPBinding b = binding(tag);
    ASSERT_EQ(b.last_send_tick, 0u);
    ASSERT_EQ(b.server_tag, 0);
    const std::string request = "udp_binding_request remote_addr=192.0.2.50:5000";
    ASSERT_EQ(lines_starting(h.trace, request), 1u);
    sink.calls.clear();

    // The clock starts at 1000000, so this check runs at tick 1100000. Measured from a tick of 0
    // that is far beyond 15000 ms, so a record whose request is still unsent must be kept apart
    // from one whose server went quiet.
    check(h.now() + 100000);

    EXPECT_EQ(lines_starting(h.trace, "recvive data timeout."), 0u);
    // One line from attach() and one from the check.
    EXPECT_EQ(lines_starting(h.trace, request), 2u);
    EXPECT_TRUE(sink.calls.empty());
}

// A net thread that falls behind runs overdue checks back to back, before the
// packets they posted have had their turn: a request or keep-alive still
// waiting is not posted again by each of them, only after another 3000 ms.
TEST_F(BindingKeepAlive, AWaitingRequestOrKeepAliveIsNotPostedAgainByEveryCheck) {
    const u16 bound = attach(&sink, 9, 3);
    bind(bound, 258, server);
    const u16 unbound = attach(&sink2, 10, 4);
    h.clear_sent();
    // 3001 ms after the last transmission, so the first of the four checks finds both bindings
    // due.
    const u32 t = h.now() + 3001;
    // All four checks run inside one call on the net thread, so the packets they post cannot go
    // out in between. The first check posts for both bindings. The last comes exactly 3000 ms
    // later, which is not yet more than 3000, so two packets remain in total.
    h.on_net([&] {
        for (u32 step : {0u, 1000u, 2000u, 3000u}) h.socket()->udp_binding_check(t + step);
    });
    h.settle();
    const std::vector<Sent_Packet> once = h.sent();
    ASSERT_EQ(once.size(), 2u);
    EXPECT_EQ(once[0].type, MSPUDPPacket::MSP_UDP_Keep_Alive);
    EXPECT_EQ(once[1].type, MSPUDPPacket::MSP_UDP_Binding_Req);
    EXPECT_EQ(request_client_tag(once[1]), unbound);

    h.clear_sent();
    check(t + 3001 + 3001);  // due again: 3001 ms after the post
    EXPECT_EQ(h.sent().size(), 2u);
}

// A request is made when its turn to be queued comes, from the binding and
// the user as they are then: one asked for before its user is detached is
// never made, and so neither sent nor dropped at the send gate.
TEST_F(BindingKeepAlive, ARequestForAUserDetachedBeforeItsTurnIsNotMade) {
    h.clear_sent();
    h.on_net([&] {
        const u16 tag = h.api()->attach_user(&sink, 7, 9, 3, 44, "192.0.2.50", 5000, nullptr);
        ASSERT_NE(tag, 0);
        // Asked for while the user is there; the detach comes before its turn.
        EXPECT_TRUE(h.socket()->udp_binding_request(tag));
        h.api()->detach_user(tag);
    });
    h.settle();
    EXPECT_TRUE(of_type(h.sent(), MSPUDPPacket::MSP_UDP_Binding_Req).empty());
    MSPUDPSocketStats st{};
    st.struct_size = sizeof st;
    ASSERT_EQ(mcmsp_get_socket_stats(h.api(), &st), 0);
    EXPECT_EQ(st.send_gate_drops, 0u);
    EXPECT_EQ(st.binding_requests_sent, 0u);
}

// The last reception is the response in bind(), and the test lasts 10 × 1000 + 4000 = 14000 ms. It
// stays below the receive time-out, which would otherwise reset the binding.
TEST_F(BindingKeepAlive, OutgoingDataSuppressesKeepAlives) {
    u16 tag = attach(&sink, 9, 3);
    bind(tag, 258, server);
    h.clear_sent();
    const u8 data[4] = {1, 2, 3, 4};
    for (int i = 0; i < 10; ++i) {
        h.api()->send_data(tag, 0, 1, data, sizeof data, 0, nullptr, nullptr);
        h.advance(1000, 1000);
    }
    // On the wire the data type is shifted up by 32, so type 1 given to send_data() shows as 33.
    EXPECT_EQ(of_type(h.sent(), 33).size(), 10u);
    EXPECT_TRUE(of_type(h.sent(), 3).empty());

    // The last data packet is already 1000 ms old. The checks see it idle for 2000, 3000, 4000 and
    // 5000 ms: 4000 is the first value above 3000 and triggers the keep-alive, and by 5000 that
    // keep-alive is just 1000 ms old.
    h.advance(4000, 1000);
    EXPECT_EQ(of_type(h.sent(), 3).size(), 1u) << "idle for more than 3000 ms";
}

TEST_F(BindingKeepAlive, DataFromTheBoundAddressKeepsTheBindingAlive) {
    u16 tag = attach(&sink, 9, 3);
    bind(tag, 258, server);
    // Twenty rounds make 20000 ms, more than the 15000 ms limit, so the binding survives only if
    // incoming data refreshes its reception tick.
    for (u16 i = 0; i < 20; ++i) {
        h.advance(1000, 1000);
        ASSERT_TRUE(h.deliver(Msp_Harness::data_packet(tag, i, 0, 1, {1, 2, 3}), server));
    }
    EXPECT_EQ(lines_starting(h.trace, "recvive data timeout."), 0u);
    EXPECT_EQ(binding(tag).server_tag, 258);
    EXPECT_EQ(binding(tag).last_recv_tick, h.now());
    EXPECT_EQ(sink.count("data tag=1"), 20u);
    EXPECT_EQ(sink.count("error"), 0u);
}

TEST_F(BindingKeepAlive, RerequestKeepsTheOldServerAddressUntilTheNewResponse) {
    u16 tag = attach(&sink, 9, 3);
    bind(tag, 258, server);
    // Requesting again resets server_tag to 0 but keeps from_sockaddr, so incoming data is not cut
    // off while the answer is under way.
    h.on_net([&] { h.socket()->udp_binding_request(tag); });
    h.settle();
    MSPUDPBinding b = binding(tag);
    EXPECT_EQ(b.server_tag, 0);
    EXPECT_TRUE(same_address(b.from_sockaddr, server));

    ASSERT_TRUE(h.deliver(Msp_Harness::data_packet(tag, 1, 0, 1, {1}), server));
    EXPECT_EQ(sink.count("data tag=1"), 1u) << "the old server address is still accepted";

    // The new response comes from another address: that one counts from now on.
    const sockaddr_storage moved = Msp_Harness::address("192.0.2.51", 5000);
    sink.calls.clear();
    bind(tag, 300, moved);
    EXPECT_EQ(sink.calls, std::vector<std::string>({"bound tag=1 site=3"}));
    EXPECT_EQ(binding(tag).server_tag, 300);
    // deliver() returning true means that the packet was handed to the socket, not that it was
    // accepted; the sink's count shows the drop.
    ASSERT_TRUE(h.deliver(Msp_Harness::data_packet(tag, 2, 0, 1, {2}), server));
    EXPECT_EQ(sink.count("data tag=1"), 0u);
    ASSERT_TRUE(h.deliver(Msp_Harness::data_packet(tag, 3, 0, 1, {3}), moved));
    EXPECT_EQ(sink.count("data tag=1"), 1u);
}

// Only the bound server keeps a binding alive: a keep-alive from anywhere
// else (one forged datagram every 10 s would do) refreshes nothing.
TEST_F(BindingKeepAlive, KeepAliveRefreshesReceptionOnlyFromTheBoundAddress) {
    struct Case {
        const char* name;
        sockaddr_storage from;
        bool refreshes;
    };
    const Case cases[] = {
        {"bound address", server, true},
        {"other ip", Msp_Harness::address("192.0.2.99", 5000), false},
        {"other port", Msp_Harness::address("192.0.2.50", 5001), false},
    };
    u16 tag = attach(&sink, 9, 3);
    bind(tag, 258, server);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Moves the clock so that a refreshed tick differs from the old one. Without it both
        // outcomes of the case would look the same.
        h.advance(700, 700);
        const u32 before = binding(tag).last_recv_tick;
        ASSERT_NE(before, h.now());
        h.trace.clear();

        ASSERT_TRUE(h.deliver(Msp_Harness::keep_alive(tag), c.from));

        EXPECT_EQ(binding(tag).last_recv_tick, c.refreshes ? h.now() : before);
        EXPECT_TRUE(same_address(binding(tag).from_sockaddr, server)) << "a keep-alive does not move the binding";
        EXPECT_EQ(lines_starting(h.trace, "MSP_UDP_Keep_Alive server_tag=258, client_tag=1"), c.refreshes ? 1u : 0u);
    }
    MSPUDPSocketStats st{};
    st.struct_size = sizeof st;
    ASSERT_EQ(mcmsp_get_socket_stats(h.api(), &st), 0);
    // One of the three cases is accepted and the other two are counted as foreign; a keep-alive
    // from a foreign address does not enter the received count.
    EXPECT_EQ(st.keep_alives_received, 1u);
    EXPECT_EQ(st.foreign_drops, 2u);
}

// A forged keep-alive stream cannot hold a deafened user "bound" past the
// time-out either.
TEST_F(BindingKeepAlive, ForgedKeepAlivesDoNotHoldOffTheTimeout) {
    u16 tag = attach(&sink, 9, 3);
    bind(tag, 258, server);
    const sockaddr_storage forger = Msp_Harness::address("192.0.2.99", 5000);
    for (int i = 0; i < 14; ++i) {
        h.advance(1000, 1000);
        ASSERT_TRUE(h.deliver(Msp_Harness::keep_alive(tag), forger));
    }
    h.advance(2000, 1000);
    EXPECT_EQ(lines_starting(h.trace, "recvive data timeout. tag=1"), 1u);
}

// A request is answered once: after the answer was taken, no response moves
// the binding until the next request goes out, however soon (a duplicate)
// or however late (a forger's) it comes. Each is dropped and counted.
TEST_F(BindingKeepAlive, AnAnsweredRequestTakesNoFurtherResponse) {
    u16 tag = attach(&sink, 9, 3);
    const u32 requested = h.now();
    bind(tag, 258, server);
    sink.calls.clear();
    const sockaddr_storage forger = Msp_Harness::address("192.0.2.99", 7000);
    struct Case {
        const char* name;
        u32 at;  // ms after the request
        u16 server_tag;
        sockaddr_storage from;
    };
    const Case cases[] = {
        {"a duplicate answer", 0, 258, server},
        {"the server again, with another tag", 0, 259, server},
        {"a forger 2 s later", 2000, 400, forger},
        {"a forger 14 s later", 14000, 401, forger},
    };
    u64 dropped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.advance(requested + c.at - h.now(), 500);
        h.trace.clear();
        ASSERT_TRUE(h.deliver(Msp_Harness::binding_rsp(tag, c.server_tag), c.from));
        MSPUDPBinding b = binding(tag);
        EXPECT_EQ(b.server_tag, 258);
        EXPECT_TRUE(same_address(b.from_sockaddr, server));
        EXPECT_EQ(b.last_recv_tick, requested) << "a dropped response keeps nothing alive";
        EXPECT_TRUE(sink.calls.empty());
        EXPECT_EQ(lines_starting(h.trace, "MSP_UDP_Binding_Rsp"), 0u);
        MSPUDPSocketStats st{};
        st.struct_size = sizeof st;
        ASSERT_EQ(mcmsp_get_socket_stats(h.api(), &st), 0);
        EXPECT_EQ(st.binding_responses_dropped, ++dropped);
        EXPECT_EQ(st.binding_responses_received, 1u);
        EXPECT_EQ(st.foreign_drops, 0u);
    }
    // The forger did not become the server: its data is refused, the
    // server's is taken, and the keep-alives carry the server's tag.
    ASSERT_TRUE(h.deliver(Msp_Harness::data_packet(tag, 1, 0, 1, {1}), forger));
    EXPECT_EQ(sink.count("data"), 0u);
    ASSERT_TRUE(h.deliver(Msp_Harness::data_packet(tag, 2, 0, 1, {2}), server));
    EXPECT_EQ(sink.count("data"), 1u);
    const std::vector<Sent_Packet> keep_alives = of_type(h.sent(), MSPUDPPacket::MSP_UDP_Keep_Alive);
    ASSERT_EQ(keep_alives.size(), 3u);  // at the checks 4, 8 and 12 s after the request
    for (const Sent_Packet& p : keep_alives) EXPECT_EQ(p.tag, 258);
}

// Each request that goes out opens the window again, and the first answer
// to it is taken: while unbound, to whichever of the repeated requests it
// answers; after a re-request, from another address too.
TEST_F(BindingKeepAlive, TheFirstAnswerToEachRequestIsTaken) {
    u16 tag = attach(&sink, 9, 3);
    h.advance(4000, 1000);  // unanswered: the request went out again
    ASSERT_EQ(of_type(h.sent(), MSPUDPPacket::MSP_UDP_Binding_Req).size(), 2u);
    bind(tag, 258, server);
    bind(tag, 259, server);  // the answer to the other request
    EXPECT_EQ(binding(tag).server_tag, 258);
    EXPECT_EQ(sink.calls, std::vector<std::string>({"bound tag=1 site=3"}));

    const sockaddr_storage moved = Msp_Harness::address("192.0.2.51", 5000);
    for (u16 server_tag : {300, 301}) {
        h.on_net([&] { h.socket()->udp_binding_request(tag); });
        h.settle();
        sink.calls.clear();
        bind(tag, server_tag, moved);
        EXPECT_EQ(binding(tag).server_tag, server_tag);
        EXPECT_TRUE(same_address(binding(tag).from_sockaddr, moved));
        EXPECT_EQ(sink.calls, std::vector<std::string>({"bound tag=1 site=3"}));
    }
    MSPUDPSocketStats st{};
    st.struct_size = sizeof st;
    ASSERT_EQ(mcmsp_get_socket_stats(h.api(), &st), 0);
    EXPECT_EQ(st.binding_responses_received, 3u);
    EXPECT_EQ(st.binding_responses_dropped, 1u);
}

// An unanswered request waits for its answer for the receive time-out, no
// longer. Later requests are refused by the system here, so only the first
// one went out.
TEST(MspBindingWindow, AnUnansweredRequestIsAnsweredWithinTheTimeoutOnly) {
    for (u32 after : {15000u, 15001u}) {
        SCOPED_TRACE(after);
        Recording_Sink sink;
        Msp_Harness h;
        const u16 tag = h.api()->attach_user(&sink, 7, 9, 3, 0, SERVER_IP, SERVER_PORT, nullptr);
        h.settle();
        const u32 requested = h.now();
        h.net.watch_writable(false);
        h.net.sends_return_zero(100000);
        h.advance(after, 500);
        ASSERT_EQ(h.now() - requested, after);
        ASSERT_TRUE(h.deliver(Msp_Harness::binding_rsp(tag, 258), server()));
        const bool taken = after <= 15000;
        EXPECT_EQ(h.binding_or_zero(tag).server_tag, taken ? 258 : 0);
        EXPECT_EQ(sink.count("bound"), taken ? 1u : 0u);
    }
}

TEST_F(BindingKeepAlive, ResponseToARequestThatNeverWentOutIsDropped) {
    // The system takes nothing and never turns writable: the request waits
    // in the queue, unsent (the send timer runs on the test clock, which
    // stands still here).
    h.net.watch_writable(false);
    h.net.sends_return_zero(1000);
    u16 tag = attach(&sink, 9, 3);
    ASSERT_FALSE(binding(tag).request_outstanding);
    ASSERT_TRUE(h.deliver(Msp_Harness::binding_rsp(tag, 258), server));
    EXPECT_EQ(binding(tag).server_tag, 0);
    EXPECT_TRUE(sink.calls.empty());
}

// The clock starts 1500 ms before the 32-bit tick wraps.
class BindingKeepAliveNearWrap : public BindingKeepAlive {
protected:
    // The shift is done in 64 bits because 1 << 32 does not fit a 32-bit integer. The result is
    // 4294965796.
    BindingKeepAliveNearWrap() : BindingKeepAlive((u64{1} << 32) - 1500) {}
};

TEST_F(BindingKeepAliveNearWrap, TickWrapCausesNoFalseTimeoutAndNoMissedRequest) {
    u16 bound = attach(&sink, 9, 3);
    u16 unbound = attach(&sink2, 10, 4);
    bind(bound, 258, server);
    const u32 start = h.now();
    ASSERT_EQ(start, 0xFFFFFFFFu - 1499u);
    h.clear_sent();

    // Checks run every 1000 ms from the start; the tick wraps 1500 ms in.
    h.advance(15000, 1000);
    EXPECT_EQ(lines_starting(h.trace, "recvive data timeout."), 0u);
    EXPECT_EQ(sink.count("error"), 0u);
    // Due at +4000, +8000 and +12000.
    EXPECT_EQ(of_type(h.sent(), 3).size(), 3u);
    std::vector<Sent_Packet> requests = of_type(h.sent(), 1);
    // The unbound user follows the same rhythm as the bound one: after each transmission the
    // checks at 1000, 2000 and 3000 ms are too early, and the one at 4000 ms is the first above
    // the limit.
    EXPECT_EQ(requests.size(), 3u);
    for (const Sent_Packet& p : requests) EXPECT_EQ(request_client_tag(p), unbound);

    // The bound user last received at the start. The check at +15000 was exactly on the limit;
    // this one at +16000 is past it, and the wrapped tick in the trace line is 16000 - 1500 =
    // 14500.
    h.advance(1000, 1000);
    EXPECT_EQ(exact_lines(h.trace, 1,
                          "recvive data timeout. tag=1, recv_tick=" + std::to_string(start) +
                              ", cur_tick=" + std::to_string(static_cast<u32>(start + 16000u))),
              1u);
}

}  // namespace
