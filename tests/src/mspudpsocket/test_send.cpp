// The send path of MSPUDPSocket: send_data, the send queue and on_write.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <vazerir/mc_tick.h>

#include "mspudp_config.h"
#include "mspudppacket/msp_udp_pdu.h"
#include "msp_harness.h"
#include "test_keys.h"

namespace {

// Socket lines at `level` whose text starts with `prefix`.
size_t lines_starting_at(const Trace_Capture& t, int level, const std::string& prefix) {
    // The match is a substring search for KEY followed by prefix, so the text may sit anywhere in
    // the line. Each line adds 0 or 1, however often it holds the text.
    size_t n = 0;
    for (const std::string& l : t.lines_at(level)) n += l.find(KEY + prefix) != std::string::npos;
    return n;
}

// Builds the exact text a send line must have. data_len counts the 8-byte header too, so a 10-byte
// payload is logged as 18. type is the caller's data type (1), not the packet type on the wire
// (33), and count is the number of packets counted before this one.
std::string send_line(u16 server_tag, u16 seq, u8 channel, u8 type, u32 count, u32 data_len, u32 business, u32 net) {
    return "send tag=" + std::to_string(server_tag) + ", seq=" + std::to_string(seq) +
           ", channel_id=" + std::to_string(channel) + ", type=" + std::to_string(type) +
           ", send_packet_count=" + std::to_string(count) + ", data_len=" + std::to_string(data_len) +
           ", business_thread_wait_time=" + std::to_string(business) + ", net_thread_wait_time=" + std::to_string(net);
}

// n must be a multiple of 16: with padding switched off, the final step fails on a partial block.
// Padding is off because the socket fills the last block with zeros and keeps the fill count in a
// byte behind the ciphertext, which OpenSSL's own padding check would reject. The result therefore
// still holds the zero fill.
std::vector<u8> cbc_decrypt(const u8* key, const u8* iv, const u8* in, size_t n) {
    std::vector<u8> out(n + 16);
    int l1 = 0, l2 = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key, iv), 1);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EXPECT_EQ(EVP_DecryptUpdate(c, out.data(), &l1, in, static_cast<int>(n)), 1);
    EXPECT_EQ(EVP_DecryptFinal_ex(c, out.data() + l1, &l2), 1);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(l1 + l2));
    return out;
}

// False when the tag does not match.
bool gcm_decrypt(const u8* key, const u8* iv, const u8* in, size_t n, const u8* tag, std::vector<u8>* out) {
    // The expected tag has to be set before EVP_DecryptFinal_ex, since that call is what compares
    // it. The update step has already written plaintext by then, so after a mismatch out holds
    // unverified bytes and only the return value tells whether they count. The context is freed on
    // both outcomes because the chain of calls ends in a flag instead of an early return.
    out->assign(n + 16, 0);
    int l1 = 0, l2 = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, iv) == 1 &&
              EVP_DecryptUpdate(c, out->data(), &l1, in, static_cast<int>(n)) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<u8*>(tag)) == 1 &&
              EVP_DecryptFinal_ex(c, out->data() + l1, &l2) > 0;
    EVP_CIPHER_CTX_free(c);
    out->resize(static_cast<size_t>(l1 + l2));
    return ok;
}

// Drives a real socket through the harness, which can refuse or fail sends, stop the clock and
// hold the net thread. Tests take a user from attach to bind, send through the public API or
// enqueue packets on the net thread, then compare the recorded datagrams, trace lines and sink
// calls. Anything posted is finished only after settle, so checks come behind it.
class SendPath : public ::testing::Test {
protected:
    // Attaches a user of conference 7 reaching `server`; settles.
    u16 attach(Recording_Sink* s, u32 node_id, const char* nat_ip = nullptr) {
        // The address has to be the same as that of server below, since bind delivers its response
        // from there. Settling lets the binding request go out before the tag is returned, which
        // uses up sequence number 0.
        u16 tag = h.api()->attach_user(s, 7, node_id, 3, 44, "192.0.2.50", 5000, nat_ip);
        EXPECT_NE(tag, 0);
        h.settle();
        return tag;
    }
    // A failed ASSERT_TRUE here leaves only this helper; the calling test is marked as failed but
    // runs on.
    void bind(u16 tag, u16 server_tag) { ASSERT_TRUE(h.deliver(Msp_Harness::binding_rsp(tag, server_tag), server)); }
    // Its binding request took seq 0.
    u16 attach_bound(Recording_Sink* s, u32 node_id, u16 server_tag) {
        // Only the sink's calls are cleared. The binding request stays in h.sent() and in the
        // trace, so a test that counts datagrams or lines clears those itself.
        u16 tag = attach(s, node_id);
        bind(tag, server_tag);
        s->calls.clear();
        return tag;
    }
    // Sends unencrypted (algorithm 0) and waits until the net thread has dealt with the packet. On
    // the wire the type becomes 32 + type, so type 1 is seen as 33. The length is cut to 16 bits,
    // so data must stay below 65536 bytes.
    void send(u16 tag, u8 channel, u8 type, const std::vector<u8>& data) {
        h.api()->send_data(tag, channel, type, data.data(), static_cast<u16>(data.size()), 0, nullptr, nullptr);
        h.settle();
    }
    MSPUDPBinding binding(u16 tag) { return h.binding_or_zero(tag); }
    u32 rebind_timer() { return h.rebind_timer(); }
    IMC_Socket* raw_socket() { return h.raw_socket(); }
    u16 local_port() { return h.local_port(); }
    u32 queued() { return h.queued(); }
    void read_error() { h.read_error(); }
    // Runs fn on this thread while the net thread is held, then moves the
    // clock by ms before it goes on: whatever fn posts waits ms on its way.
    void with_net_held(u32 ms, const std::function<void()>& fn) {
        // The clock has to move inside the held section, after fn has posted. Were it moved after
        // the release, the net thread could take the message first and see a wait of 0.
        h.with_net_held([&] {
            fn();
            mc_tick_advance(ms);
        });
        h.settle();
    }
    // A one-byte data packet (type 1) for tag, as send_data would build it.
    static MSPUDPPacket* data_packet(u16 tag, u8 byte) {
        // The caller owns the reference it gets and releases it after enqueue_packet; the queue
        // keeps the packet alive by itself. Type 33 is 32 + 1, set by hand because this path goes
        // round send_data.
        MSPUDPPacket* p = MSPUDPPacket::create();
        EXPECT_NE(p, nullptr);
        EXPECT_TRUE(p->encrypt_user_data(&byte, 1, 0, nullptr, nullptr));
        p->set_packet_type(33);
        p->set_tag(tag);
        return p;
    }

    // A Binding_Req for tag (conference 7, node 10), as udp_binding_request builds it.
    static MSPUDPPacket* binding_request(u16 tag) {
        // Needed because queuing a request by hand lets a test place it between data packets
        // within one turn. The encoded body is 19 bytes, well inside the 64 of the stream, and the
        // tag goes both into the body as client_tag and onto the packet.
        MSP_UDP_Pdu_Binding_Req req;
        make_transport_address("127.0.0.1", 10000, req.addr);
        req.conf_id = 7;
        req.node_id = 10;
        req.client_tag = tag;
        MC_Byte_Stream pdu(64);
        req.encode(pdu);
        MSPUDPPacket* p = MSPUDPPacket::create();
        EXPECT_NE(p, nullptr);
        EXPECT_TRUE(p->encrypt_user_data(pdu.data(), static_cast<u16>(pdu.length()), 0, nullptr, nullptr));
        p->set_packet_type(MSPUDPPacket::MSP_UDP_Binding_Req);
        p->set_tag(tag);
        return p;
    }

    // Declared before the harness so that they outlive the socket.
    Recording_Sink sink;
    Recording_Sink sink2;
    Msp_Harness h;
    const sockaddr_storage server = Msp_Harness::address("192.0.2.50", 5000);
};

// Also a data type above 223: it would wrap into a control packet type
// (225 into a binding request, which passes the gate while unbound).
TEST_F(SendPath, SendDataWithoutTagDataOrLengthOrWithATypeAbove223DoesNothing) {
    // The user is bound, so nothing but the argument checks can stop these calls; an unbound tag
    // would be dropped at the gate and prove nothing.
    u16 tag = attach_bound(&sink, 9, 2571);
    const u8 data[3] = {1, 2, 3};
    struct Case {
        const char* what;
        u16 tag;
        const u8* data;
        u16 len;
        u8 type;
    };
    // The packet type is 32 + type in 8 bits: 224 gives 256, which wraps to 0, 225 gives 1 and 255
    // gives 31, all of them below the data range.
    const Case cases[] = {{"tag 0", 0, data, 3, 1},        {"null data", tag, nullptr, 3, 1},
                          {"length 0", tag, data, 0, 1},   {"type 224", tag, data, 3, 224},
                          {"type 225", tag, data, 3, 225}, {"type 255", tag, data, 3, 255}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        h.clear_sent();
        // The number of trace lines is compared as well, because a refused call must also stay
        // silent: a loss line would show that the packet had reached the queue.
        size_t lines = h.trace.lines().size();
        h.api()->send_data(c.tag, 1, c.type, c.data, c.len, 0, nullptr, nullptr);
        h.settle();
        EXPECT_TRUE(h.sent().empty());
        EXPECT_EQ(h.trace.lines().size(), lines);
    }
    // The upper edge: 32 + 223 = 255 still fits in a byte, so this call must go through.
    h.api()->send_data(tag, 1, 223, data, 3, 0, nullptr, nullptr);
    h.settle();
    ASSERT_EQ(h.sent().size(), 1u);
    EXPECT_EQ(h.sent()[0].type, 255) << "the highest data type";
}

// Only a binding request passes the gate before the Binding_Rsp: a
// keep-alive waits for the server's tag just as data does.
TEST_F(SendPath, DataOrKeepAliveForAnUnboundOrUnknownTagIsDroppedWithOneLine) {
    // Attaching without bind leaves the binding waiting for its response, while 77 has no binding
    // at all. Both have to end at the same gate with the same line.
    u16 unbound = attach(&sink, 9);
    h.clear_sent();
    for (u16 tag : {unbound, static_cast<u16>(77)}) {
        SCOPED_TRACE(tag);
        h.trace.clear();
        // The line gives the packet type 35 (32 + 3) and a length of 18, which is the 8-byte
        // header plus 10 bytes of data.
        send(tag, 5, 3, std::vector<u8>(10, 0xAA));
        EXPECT_EQ(exact_lines(h.trace, 1,
                              "send loss packet, wait udp binding. local_tag=" + std::to_string(tag) +
                                  ", channel_id=5, type=35, data_length=18"),
                  1u);
        // The call reports true although the packet is dropped: the gate is applied when the queue
        // is sent, not when the keep-alive is queued. Its length of 10 is the header plus a 2-byte
        // body.
        h.on_net([&] { EXPECT_TRUE(h.socket()->udp_keep_alive(tag)); });
        h.settle();
        EXPECT_EQ(exact_lines(h.trace, 1,
                              "send loss packet, wait udp binding. local_tag=" + std::to_string(tag) +
                                  ", channel_id=0, type=3, data_length=10"),
                  1u);
        EXPECT_EQ(lines_starting(h.trace, "send loss packet"), 2u);
    }
    EXPECT_TRUE(h.sent().empty());
}

TEST_F(SendPath, DataCarriesTheServerTagAndSequenceNumbersRunOnOverControlPackets) {
    u16 tag = attach_bound(&sink, 9, 2571);
    // Precondition of the tag check below: with equal tags it could not tell which of the two went
    // into the header.
    ASSERT_NE(tag, 2571);
    h.clear_sent();

    // The binding request took number 0, so these three packets get 1, 2 and 3. The keep-alive in
    // the middle shows that data and control packets draw on one counter per binding.
    send(tag, 5, 4, {7, 8, 9});
    h.on_net([&] { h.socket()->udp_keep_alive(tag); });
    h.settle();
    send(tag, 6, 0, {1, 2});

    std::vector<Sent_Packet> sent = h.sent();
    ASSERT_EQ(sent.size(), 3u);
    for (const Sent_Packet& p : sent) {
        EXPECT_TRUE(same_address(p.to, server));
        EXPECT_EQ(p.tag, 2571) << "the server's tag, not the local one";
        EXPECT_FALSE(p.sbc);
    }
    EXPECT_EQ(sent[0].type, 36);
    EXPECT_EQ(sent[0].channel, 5);
    EXPECT_EQ(sent[0].flags, 0);  // 3-byte payload: odd
    EXPECT_EQ(sent[0].payload, std::vector<u8>({7, 8, 9}));
    EXPECT_EQ(sent[1].type, 3);
    EXPECT_EQ(sent[2].type, 32);
    EXPECT_EQ(sent[2].channel, 6);
    EXPECT_EQ(sent[2].flags, 0x80);  // 2-byte payload: even
    EXPECT_EQ(sent[0].seq, 1);
    EXPECT_EQ(sent[1].seq, 2);
    EXPECT_EQ(sent[2].seq, 3);
    EXPECT_EQ(binding(tag).last_send_tick, h.now());
}

TEST_F(SendPath, SendLineIsSampledOnceEvery300DataPackets) {
    u16 tag = attach_bound(&sink, 9, 2571);
    h.trace.clear();
    const std::vector<u8> data(10, 1);
    // Posted without settling in between. The clock stands still, so both wait times are 0 in each
    // line and no packet reaches level 2 by being late.
    for (int i = 0; i < 301; ++i)
        h.api()->send_data(tag, 5, 1, data.data(), static_cast<u16>(data.size()), 0, nullptr, nullptr);
    h.settle();

    // A line goes to level 2 when the count before the packet is a multiple of 300. The counts
    // here run from 0 to 300, so 0 and 300 are at level 2 and the other 299 at level 3. The
    // sequence number is one ahead of the count because of the binding request.
    EXPECT_EQ(exact_lines(h.trace, 2, send_line(2571, 1, 5, 1, 0, 18, 0, 0)), 1u);
    EXPECT_EQ(exact_lines(h.trace, 3, send_line(2571, 2, 5, 1, 1, 18, 0, 0)), 1u);
    EXPECT_EQ(exact_lines(h.trace, 3, send_line(2571, 300, 5, 1, 299, 18, 0, 0)), 1u);
    EXPECT_EQ(exact_lines(h.trace, 2, send_line(2571, 301, 5, 1, 300, 18, 0, 0)), 1u);
    EXPECT_EQ(lines_starting_at(h.trace, 2, "send tag="), 2u);
    EXPECT_EQ(lines_starting_at(h.trace, 3, "send tag="), 299u);
    EXPECT_EQ(binding(tag).send_packet_count, 301u);
}

TEST_F(SendPath, DataPacketThatWaitedMoreThan500MsIsLoggedAtLevel2) {
    u16 tag = attach_bound(&sink, 9, 2571);
    // Uses up count 0, which is logged at level 2 by the sampling rule whatever its wait. The
    // packets with counts 1 and 2 can then reach level 2 only through their wait.
    send(tag, 5, 1, {1});  // seq 1, send_packet_count 0
    struct Case {
        u32 wait;
        int level;
        u16 seq;
        u32 count;
    };
    // The limit itself is not late: 500 ms stays at level 3 and 501 ms is the first value at level
    // 2. The sequence numbers and counts go on from the packet sent above, so the order of the
    // cases matters.
    const Case cases[] = {{500, 3, 2, 1}, {501, 2, 3, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wait);
        h.trace.clear();
        const u8 d[1] = {2};
        with_net_held(c.wait, [&] { h.api()->send_data(tag, 5, 1, d, 1, 0, nullptr, nullptr); });
        EXPECT_EQ(exact_lines(h.trace, c.level, send_line(2571, c.seq, 5, 1, c.count, 9, c.wait, 0)), 1u);
    }
}

TEST_F(SendPath, DataTypeZeroIsSentButNeitherLoggedNorCounted) {
    u16 tag = attach_bound(&sink, 9, 2571);
    h.clear_sent();
    h.trace.clear();

    // Type 0 still takes sequence number 1. The packet of type 1 below therefore has number 2 but
    // count 0, and as the first counted packet it is the sampled one at level 2.
    send(tag, 5, 0, {1, 2, 3});
    ASSERT_EQ(h.sent().size(), 1u);
    EXPECT_EQ(h.sent()[0].type, 32);
    EXPECT_EQ(lines_starting(h.trace, "send tag="), 0u);
    EXPECT_EQ(binding(tag).send_packet_count, 0u);

    send(tag, 5, 1, {1, 2, 3});
    EXPECT_EQ(exact_lines(h.trace, 2, send_line(2571, 2, 5, 1, 0, 11, 0, 0)), 1u);
}

TEST_F(SendPath, OnlyBindingRequestsThroughAnSbcCarryTheSbcHeader) {
    u16 tag = attach(&sink, 9, "192.0.2.7");
    std::vector<Sent_Packet> sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<u8> sbc = {0xFF, 0xCF, 0x00, 0x00, 0x00, 0,    0,    0,    0,    0,    0,    0,
                                 0,    0,    0,    0,    0,    0xC0, 0x00, 0x02, 0x07, 0x04, 0x69, 0x00};
    // The 24-byte SBC header stands in front of the usual 8-byte header and the 19-byte body of
    // the request.
    ASSERT_EQ(sent[0].bytes.size(), 24u + 8u + 19u);
    EXPECT_EQ(std::vector<u8>(sent[0].bytes.begin(), sent[0].bytes.begin() + 24), sbc);
    EXPECT_EQ(sent[0].type, 1);
    EXPECT_EQ(request_client_tag(sent[0]), tag);
    EXPECT_TRUE(same_address(sent[0].to, server)) << "the SBC sits at the server address";
    EXPECT_EQ(exact_lines(h.trace, 2, "connect sbc add_mcu_header for msp remote_nat_ip=192.0.2.7"), 1u);
    EXPECT_EQ(lines_starting(h.trace, "udp_binding_request remote_addr=192.0.2.50:5000, remote_nat_ip=192.0.2.7, "),
              1u);

    // Once bound, the same user sends plain datagrams: 8 + 2 bytes for the keep-alive and 8 + 3
    // for the data. Byte 1 is the packet type here because nothing precedes the header.
    bind(tag, 2571);
    h.clear_sent();
    h.on_net([&] { h.socket()->udp_keep_alive(tag); });
    h.settle();
    send(tag, 5, 1, {1, 2, 3});
    sent = h.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes.size(), 8u + 2u);
    EXPECT_EQ(sent[0].bytes[1], 3);
    EXPECT_EQ(sent[1].bytes.size(), 8u + 3u);
    EXPECT_EQ(sent[1].bytes[1], 33);
    // The trace was not cleared after the attach, so the one line is the request's own and neither
    // later packet added a second.
    EXPECT_EQ(lines_starting(h.trace, "connect sbc add_mcu_header"), 1u);
}

// A binding request queued in one turn between data of a bound user is not
// batched with the data: it goes out on its own, with the SBC header that
// only a request carries, in its place between the data packets.
TEST_F(SendPath, ABindingRequestQueuedAmongDataGoesOutAloneWithItsSbcHeader) {
    const u16 bound = attach_bound(&sink, 9, 2571);
    const u16 framed = attach(&sink2, 10, "192.0.2.7");
    h.clear_sent();
    // All three are queued inside one task, so they belong to the same turn and are sent together
    // when it ends. Posting them one by one could give each its own turn, with nothing to batch.
    h.on_net([&] {
        const std::pair<u16, MSPUDPPacket*> queued[] = {
            {bound, data_packet(bound, 1)}, {framed, binding_request(framed)}, {bound, data_packet(bound, 2)}};
        for (const auto& [tag, p] : queued) {
            h.socket()->enqueue_packet(tag, p);
            p->release_reference();
        }
    });
    h.settle();

    const std::vector<Sent_Packet> sent = h.sent();
    ASSERT_EQ(sent.size(), 3u);
    const std::vector<u8> sbc = {0xFF, 0xCF, 0x00, 0x00, 0x00, 0,    0,    0,    0,    0,    0,    0,
                                 0,    0,    0,    0,    0,    0xC0, 0x00, 0x02, 0x07, 0x04, 0x69, 0x00};
    EXPECT_FALSE(sent[0].sbc);
    EXPECT_EQ(sent[0].payload, std::vector<u8>({1}));
    EXPECT_TRUE(sent[1].sbc);
    EXPECT_EQ(sent[1].sbc_header, sbc);
    EXPECT_EQ(sent[1].type, MSPUDPPacket::MSP_UDP_Binding_Req);
    EXPECT_EQ(sent[1].bytes.size(), 24u + 8u + 19u);
    EXPECT_EQ(request_client_tag(sent[1]), framed);
    EXPECT_FALSE(sent[2].sbc);
    EXPECT_EQ(sent[2].payload, std::vector<u8>({2}));
    // The request is numbered by the binding of framed, so it leaves no gap in the numbers of
    // bound, which run 1, 2 around it.
    EXPECT_EQ(sent[0].seq, 1);
    EXPECT_EQ(sent[2].seq, 2);
}

// What one turn queues goes out together at the turn's end, in order; a
// message of the same turn that changes the bindings comes after it.
TEST_F(SendPath, WhatATurnQueuesGoesOutAtItsEndInOrderBeforeABindingIsRemoved) {
    const u16 tag = attach_bound(&sink, 9, 2571);
    const u16 other = attach_bound(&sink2, 10, 2572);
    h.clear_sent();
    // Has to run on the net thread, as in the tasks below. Releasing the reference at once is
    // right because the queue holds the packet until it is sent.
    auto queue = [&](u16 t, u8 byte) {
        MSPUDPPacket* p = data_packet(t, byte);
        h.socket()->enqueue_packet(t, p);
        p->release_reference();
    };
    // Starts at a value no correct run gives, so the check for 0 also fails if the task never ran.
    size_t sent_during_turn = 99;
    h.on_net([&] {
        queue(tag, 1);
        queue(other, 2);
        queue(tag, 3);
        sent_during_turn = h.sent().size();
    });
    // on_net returns once its task ran, before its turn ended: wait for that.
    h.settle();
    EXPECT_EQ(sent_during_turn, 0u) << "held until the turn ends";
    std::vector<Sent_Packet> sent = h.sent();
    ASSERT_EQ(sent.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(sent[i].payload, std::vector<u8>({static_cast<u8>(i + 1)}));
    EXPECT_EQ(sent[0].tag, 2571);
    EXPECT_EQ(sent[1].tag, 2572);
    // Each binding counts for itself: tag has 1 and 2 around the packet of other, which has its
    // own 1.
    EXPECT_EQ(sent[0].seq, 1);
    EXPECT_EQ(sent[1].seq, 1);
    EXPECT_EQ(sent[2].seq, 2);

    h.clear_sent();
    h.on_net([&] {
        queue(tag, 7);
        // Called directly instead of posted, so that the removal falls into the same turn as the
        // queued packet. The tag travels as the value of the pointer argument. If the queue were
        // not sent before the removal, the packet would meet no binding at the gate and be
        // dropped.
        h.socket()->on_post_message(MSP_MSG_REMOVE_BINDING, reinterpret_cast<void*>(static_cast<uintptr_t>(tag)));
    });
    h.settle();
    sent = h.sent();
    ASSERT_EQ(sent.size(), 1u) << "queued while the binding was there";
    EXPECT_EQ(sent[0].payload, std::vector<u8>({7}));
}

TEST_F(SendPath, PacketRefusedByAFullSocketStaysFirstAndIsRetriedWithTheNextSeq) {
    u16 tag = attach_bound(&sink, 9, 2571);
    h.clear_sent();

    // The next send returns 0, meaning that nothing was taken. The harness records the attempt all
    // the same, so h.sent() shows a refused packet once more than it went out.
    h.net.sends_return_zero(1);
    send(tag, 5, 1, {1});
    h.advance(10, 10);  // in case only the send_timer retries
    std::vector<Sent_Packet> sent = h.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].seq, 1);
    EXPECT_EQ(sent[1].seq, 2) << "a retry takes a new number; the refused one is skipped";
    EXPECT_EQ(sent[1].payload, std::vector<u8>({1}));
    EXPECT_EQ(sent[1].tag, 2571);
    EXPECT_EQ(binding(tag).send_seq, 3);

    // A packet queued behind a refused one goes out after it. Both are queued
    // on the net thread in one go, so no other trigger comes in between.
    h.clear_sent();
    h.net.sends_return_zero(1);
    h.on_net([&] {
        MSPUDPPacket* first = data_packet(tag, 2);
        MSPUDPPacket* second = data_packet(tag, 3);
        h.socket()->enqueue_packet(tag, first);
        EXPECT_EQ(Access::queued_entries(h.socket()), 1u) << "refused, still queued";
        h.socket()->enqueue_packet(tag, second);
        first->release_reference();
        second->release_reference();
    });
    h.settle();
    sent = h.sent();
    // Three attempts for two packets: the refused one used number 3, its retry takes 4 and the
    // packet behind it 5. A second packet overtaking the first would swap the last two payloads.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].payload, std::vector<u8>({2}));
    EXPECT_EQ(sent[1].payload, std::vector<u8>({2}));
    EXPECT_EQ(sent[2].payload, std::vector<u8>({3}));
    EXPECT_EQ(sent[1].seq, 4);
    EXPECT_EQ(sent[2].seq, 5);
}

// A keep-alive falls due 3 s after the last datagram that went out. A batch
// the system refuses (the first datagram tried, the one behind it given its
// number back) went nowhere, however often the send timer retries it.
TEST_F(SendPath, ARefusedBatchDoesNotHoldOffTheKeepAlive) {
    u16 tag = attach_bound(&sink, 9, 2571);
    // The offset keeps the expected moment away from the edges. With checks each second, the ones
    // after last_out come at about 500, 1500, 2500 and 3500 ms, and only the last is past 3000.
    h.advance(1500, 500);  // half-way between two checks
    send(tag, 5, 1, {1});
    const u32 last_out = h.now();
    ASSERT_EQ(h.sent().back().payload, std::vector<u8>({1}));
    ASSERT_EQ(binding(tag).last_send_tick, last_out);
    h.advance(2000, 500);

    // From now on the system takes nothing, and only the send timer retries.
    h.net.watch_writable(false);
    // Far more refusals than the timer can use up: the loop below covers at most 3000 ms, about
    // 300 retries at 10 ms each.
    h.net.sends_return_zero(100000);
    h.clear_sent();
    // Taken before the batch, as each attempt at the first packet uses up a number. Right after
    // the first refusal exactly one must be gone; a second one would be that of the untried
    // packet.
    const u16 seq = binding(tag).send_seq;
    h.on_net([&] {
        MSPUDPPacket* first = data_packet(tag, 2);
        MSPUDPPacket* second = data_packet(tag, 3);
        h.socket()->enqueue_packet(tag, first);  // both go out at the turn's end, as one batch
        h.socket()->enqueue_packet(tag, second);
        first->release_reference();
        second->release_reference();
    });
    h.settle();
    ASSERT_EQ(h.sent().size(), 1u) << "the first was tried and refused; the second never was";
    EXPECT_EQ(binding(tag).send_seq, seq + 1) << "the second gave its number back";
    EXPECT_EQ(binding(tag).last_send_tick, last_out);

    h.trace.clear();
    u32 posted_at = 0;
    // Starts 2000 ms after last_out and may go on to 5000, so it covers the whole window checked
    // below. The steps of 10 ms let the send timer retry all along; if a refused retry renewed
    // last_send_tick, the keep-alive would never fall due.
    for (int i = 0; i < 30 && posted_at == 0; ++i) {
        h.advance(100, 10);
        if (exact_lines(h.trace, 3, "udp_keep_alive...") > 0) posted_at = h.now();
    }
    ASSERT_NE(posted_at, 0u) << "no keep-alive while the refused batch was retried";
    // Checks run once a second: the first one more than 3000 ms after the datagram.
    EXPECT_GT(posted_at - last_out, 3000u);
    EXPECT_LE(posted_at - last_out, 4000u);
    std::vector<u8> waiting;  // the queue's packet types, in send order
    h.on_net([&] {
        for (const MSPUDPQueueEntry* e : Access::queue_entries(h.socket())) waiting.push_back(e->packet->packet_type());
    });
    EXPECT_EQ(waiting, std::vector<u8>({33, 33, MSPUDPPacket::MSP_UDP_Keep_Alive})) << "it waits behind the batch";
}

TEST_F(SendPath, SendTimerRetriesARefusedPacketWithin10msOnItsOwn) {
    u16 tag = attach_bound(&sink, 9, 2571);
    h.clear_sent();
    // The real socket is writable: were writability watched, its event would
    // retry at once. Unwatched, only the send timer can.
    h.net.watch_writable(false);
    h.net.sends_return_zero(1);
    send(tag, 5, 1, {1});
    // Shows that turns of the loop alone do not retry. Without it, the second attempt below could
    // not be put down to the timer.
    h.settle();  // more turns of the loop: still no retry
    ASSERT_EQ(h.sent().size(), 1u);
    EXPECT_EQ(queued(), 1u);

    h.advance(10, 1);
    std::vector<Sent_Packet> sent = h.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].payload, std::vector<u8>({1}));
    EXPECT_EQ(queued(), 0u);
}

TEST_F(SendPath, SendErrorReopensOnTheSamePortAndDropsQueuedDataAtTheGate) {
    u16 t1 = attach_bound(&sink, 9, 2571);
    u16 t2 = attach_bound(&sink2, 10, 2572);
    u16 port = local_port();

    // A negative result is an error, unlike 0: the raw socket is closed and the rebind timer
    // armed, but the failed packet stays in the queue.
    h.net.fail_next_sends(1, -1);
    send(t2, 5, 1, {1, 2, 3});
    EXPECT_EQ(exact_lines(h.trace, 1, "write error..."), 1u);
    EXPECT_EQ(raw_socket(), nullptr);
    EXPECT_NE(rebind_timer(), 0u);
    EXPECT_EQ(sink.calls, std::vector<std::string>({"error tag=0 site=0 reason=0"})) << "the lowest tag hears it";
    EXPECT_TRUE(sink2.calls.empty());

    // Nothing goes out while the socket is closed.
    h.clear_sent();
    // With no raw socket the queue is not worked through, so this packet does not reach the gate
    // yet and no loss line is written, although it will be dropped later.
    send(t1, 6, 1, {4, 5});
    EXPECT_TRUE(h.sent().empty());
    EXPECT_EQ(lines_starting(h.trace, "send loss packet"), 0u);

    // The first step brings the rebind timer due, which reopens the socket. The short steps after
    // it give the send timer time to work through what was queued.
    h.advance(500, 500);
    h.advance(20, 10);
    EXPECT_NE(raw_socket(), nullptr);
    EXPECT_EQ(local_port(), port);
    // Reopening renewed the bindings, so the queued data meets unbound ones.
    EXPECT_EQ(exact_lines(h.trace, 1,
                          "send loss packet, wait udp binding. local_tag=" + std::to_string(t2) +
                              ", channel_id=5, type=33, data_length=11"),
              1u);
    EXPECT_EQ(exact_lines(h.trace, 1,
                          "send loss packet, wait udp binding. local_tag=" + std::to_string(t1) +
                              ", channel_id=6, type=33, data_length=10"),
              1u);
    bool req1 = false, req2 = false;
    // Requests are told apart by the client tag in their body. The flags gather over all packets,
    // so their order and repeats do not matter.
    for (const Sent_Packet& p : h.sent()) {
        EXPECT_LT(p.type, 32) << "no data after the reopen";
        if (p.type != 1) continue;
        req1 = req1 || request_client_tag(p) == t1;
        req2 = req2 || request_client_tag(p) == t2;
    }
    EXPECT_TRUE(req1);
    EXPECT_TRUE(req2);
}

TEST_F(SendPath, SendErrorWhileRebindIsArmedLeavesTheTimer) {
    attach_bound(&sink, 9, 2571);
    // A read error arms rebind_timer; a direct open then brings a raw socket
    // back while the timer is still pending, and its renewed binding request fails.
    h.net.fail_next_recv(-1);
    h.net.fail_next_sends(1, -1);
    u32 timer = 0;
    // Everything happens in one turn: on_read meets the error and arms the timer, then open_socket
    // succeeds and queues the renewed request, which fails when the queue is sent. The timer id is
    // read in between, since it is the value that must survive the second error.
    h.on_net([&] {
        h.socket()->on_read(nullptr);
        timer = Access::rebind_timer(h.socket());
        EXPECT_EQ(h.socket()->open_socket(), 0);
    });
    h.settle();
    ASSERT_NE(timer, 0u);
    EXPECT_EQ(exact_lines(h.trace, 1, "write error..."), 1u);
    EXPECT_EQ(raw_socket(), nullptr);
    // The same id means that the pending timer was kept. A new id would mean that the write error
    // had armed another one, putting off or doubling the reopen.
    EXPECT_EQ(rebind_timer(), timer);
    EXPECT_EQ(sink.count("error tag=0 site=0 reason=0"), 2u) << "the read error and the write error";
}

TEST_F(SendPath, FullQueueDropsTheOldestDataPacketsFirst) {
    u16 t1 = attach_bound(&sink, 9, 2571);
    read_error();                 // no raw socket: everything stays queued
    u16 t2 = attach(&sink2, 10);  // its binding request is the oldest entry
    const u32 extra = 1001;
    // The request holds one place, so the first MSP_SEND_QUEUE_LIMIT - 1 data packets fill the
    // queue and the other 1001 each push one out.
    const u32 n = MSP_SEND_QUEUE_LIMIT - 1 + extra;
    h.trace.clear();
    for (u32 i = 0; i < n; ++i) {
        // The payload is the packet's index, high byte first, so that what is left in the queue
        // shows which packets were dropped.
        const u8 d[2] = {static_cast<u8>(i >> 8), static_cast<u8>(i)};
        h.api()->send_data(t1, 0, 1, d, 2, 0, nullptr, nullptr);
    }
    h.settle();

    EXPECT_EQ(queued(), MSP_SEND_QUEUE_LIMIT);
    // Drops are logged at the first and then after each 1000 more, so 1001 of them give just two
    // lines. extra is chosen to reach the second one.
    EXPECT_EQ(exact_lines(h.trace, 1, "send queue full, drop packet. local_tag=1, type=33, dropped=1"), 1u);
    EXPECT_EQ(exact_lines(h.trace, 1, "send queue full, drop packet. local_tag=1, type=33, dropped=1001"), 1u);
    EXPECT_EQ(lines_starting(h.trace, "send queue full"), 2u);

    struct Kept {
        u16 tag;
        u8 type;
        u32 index;
    };
    std::vector<Kept> kept;
    h.on_net([&] {
        for (const MSPUDPQueueEntry* e : Access::queue_entries(h.socket())) {
            // The payload starts behind the 8-byte header, so bytes 8 and 9 give back the index.
            // For the request at the front they are part of its body, and its index is not looked
            // at.
            const u8* b = e->packet->buffer;
            kept.push_back({e->tag, e->packet->packet_type(), static_cast<u32>(b[8] << 8 | b[9])});
        }
    });
    ASSERT_EQ(kept.size(), MSP_SEND_QUEUE_LIMIT);
    EXPECT_EQ(kept[0].tag, t2);
    EXPECT_EQ(kept[0].type, 1);
    u32 wrong = 0;
    // Indexes 0 to 1000 were dropped, so entry 1 must hold 1001, entry 2 must hold 1002 and so on.
    // Counting mismatches gives one failure instead of thousands.
    for (u32 i = 1; i < kept.size(); ++i)
        wrong += kept[i].tag != t1 || kept[i].type != 33 || kept[i].index != extra + i - 1;
    EXPECT_EQ(wrong, 0u) << "the oldest data packets went, the newest stayed in order";
}

TEST_F(SendPath, FullQueueDropsTheDataPacketThatASendErrorLeftFirst) {
    u16 tag = attach_bound(&sink, 9, 2571);
    h.net.fail_next_sends(1, -1);
    // The two 0xFF bytes mark this packet: read as an index they give 65535, which differs from
    // the 0 expected at the front once it is gone.
    send(tag, 0, 1, {0xFF, 0xFF});  // the oldest entry: it stays first, and the raw socket goes
    ASSERT_EQ(queued(), 1u);
    h.trace.clear();
    // The failed packet already holds one place, so these go one over the limit and exactly one
    // packet is dropped. The clock is not moved, so the socket stays closed meanwhile.
    for (u32 i = 0; i < MSP_SEND_QUEUE_LIMIT; ++i) {
        const u8 d[2] = {static_cast<u8>(i >> 8), static_cast<u8>(i)};
        h.api()->send_data(tag, 0, 1, d, 2, 0, nullptr, nullptr);
    }
    h.settle();

    EXPECT_EQ(queued(), MSP_SEND_QUEUE_LIMIT);
    EXPECT_EQ(exact_lines(h.trace, 1, "send queue full, drop packet. local_tag=1, type=33, dropped=1"), 1u);
    std::vector<u32> indexes;
    h.on_net([&] {
        for (const MSPUDPQueueEntry* e : Access::queue_entries(h.socket()))
            indexes.push_back(static_cast<u32>(e->packet->buffer[8] << 8 | e->packet->buffer[9]));
    });
    ASSERT_EQ(indexes.size(), MSP_SEND_QUEUE_LIMIT);
    EXPECT_EQ(indexes.front(), 0u) << "the oldest data packet is the one dropped";
    EXPECT_EQ(indexes.back(), MSP_SEND_QUEUE_LIMIT - 1);
}

TEST_F(SendPath, QueueOfOnlyBindingRequestsDropsTheOldestRequest) {
    u16 tag = attach(&sink, 9);
    read_error();  // no raw socket: everything stays queued
    h.trace.clear();
    h.on_net([&] {
        // The loop runs to the limit inclusive, one request too many. With no data packet to give
        // up, the oldest request has to go, so the queue stays within its limit even then.
        for (u32 i = 0; i <= MSP_SEND_QUEUE_LIMIT; ++i) h.socket()->udp_binding_request(tag);
    });
    h.settle();
    EXPECT_EQ(queued(), MSP_SEND_QUEUE_LIMIT);
    EXPECT_EQ(exact_lines(h.trace, 1, "send queue full, drop packet. local_tag=1, type=1, dropped=1"), 1u);
    EXPECT_EQ(lines_starting(h.trace, "send queue full"), 1u);
}

TEST_F(SendPath, EncryptedDataGoesOutInTheCipherLayouts) {
    ASSERT_EQ(mcmsp_set_aes_cbc_iv(TEST_CBC_IV), 0);
    const u8* cbc_iv = reinterpret_cast<const u8*>(TEST_CBC_IV);
    u16 tag = attach_bound(&sink, 9, 2571);
    u8 key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<u8>(i * 7 + 1);
    const u8 iv[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12};

    struct Case {
        const char* what;
        u8 alg;
        u16 len;
        size_t payload_len;
        u8 flags;
    };
    // 16 bytes fill a CBC block and need nothing more. 17 bytes become 32 of ciphertext plus one
    // byte for the fill count, 33 in all. GCM keeps the 100 bytes and adds a 16-byte tag and a
    // length byte, which makes 117. Flag 0x40 marks encryption, 0x20 the extra last byte and 0x80
    // an even payload length.
    const Case cases[] = {
        {"CBC 16", ENCRYPT_ALG_AES_256_CBC, 16, 16, 0xC0},  // encrypted, even
        {"CBC 17", ENCRYPT_ALG_AES_256_CBC, 17, 33, 0x60},  // encrypted, padded, odd
        {"GCM 100", ENCRYPT_ALG_AES_256_GCM, 100, 117, 0x60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> data(c.len);
        for (u16 i = 0; i < c.len; ++i) data[i] = static_cast<u8>(i * 3 + c.len);
        h.clear_sent();
        // CBC ignores the caller's IV.
        h.api()->send_data(tag, 5, 1, data.data(), c.len, c.alg, iv, key);
        h.settle();
        std::vector<Sent_Packet> sent = h.sent();
        ASSERT_EQ(sent.size(), 1u);
        const std::vector<u8>& p = sent[0].payload;
        ASSERT_EQ(p.size(), c.payload_len);
        EXPECT_EQ(sent[0].flags, c.flags);
        if (c.alg == ENCRYPT_ALG_AES_256_CBC) {
            // Rounds up to whole blocks: 16 stays 16, and 17 gives 32 / 16 * 16 = 32. The
            // plaintext is then expected with zeros up to that length.
            size_t cipher_len = (c.len + 15u) / 16u * 16u;
            std::vector<u8> want = data;
            want.resize(cipher_len, 0);
            EXPECT_EQ(cbc_decrypt(key, cbc_iv, p.data(), cipher_len), want);
            // The count byte exists only when there was fill: for 17 bytes it is 32 - 17 = 15. For
            // 16 bytes the last byte is ciphertext, so it cannot be checked this way.
            if (cipher_len != c.len) {
                EXPECT_EQ(p.back(), cipher_len - c.len);
            }
        } else {
            // The last byte is the tag length. The tag itself lies directly behind the ciphertext,
            // which is as long as the data, so it starts at offset 100.
            EXPECT_EQ(p.back(), 16);
            std::vector<u8> plain;
            EXPECT_TRUE(gcm_decrypt(key, iv, p.data(), c.len, p.data() + c.len, &plain));
            EXPECT_EQ(plain, data);
        }
    }
}

}  // namespace
