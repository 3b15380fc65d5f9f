// Reception of MSPUDPSocket: the receive loop, dispatch and delivery to the sinks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <vazerir/mc_byte_stream.h>

#include "mspudp_config.h"
#include "mspudppacket/msp_udp_pdu.h"
#include "msp_harness.h"
#include "mspudp_stats.h"
#include "test_keys.h"
#include "udp_peer.h"

namespace {

// A control packet as a server (or another client) would send it.
std::vector<u8> control_packet(u8 type, u16 tag, const MC_Byte_Stream& payload) {
    // The range constructor copies the bytes out of the packet, so the returned vector stays valid
    // after p is gone. It holds the whole datagram, 8 header bytes plus payload, ready to feed to
    // the socket.
    MC_Ref<MSPUDPPacket> p = MC_Ref<MSPUDPPacket>::adopt(MSPUDPPacket::create());
    // Algorithm 0 with neither key nor IV leaves the payload plain. The length is narrowed to 16
    // bits, so a payload has to stay below 65536 bytes.
    EXPECT_TRUE(p->encrypt_user_data(payload.data(), static_cast<u16>(payload.length()), 0, nullptr, nullptr));
    p->set_packet_type(type);
    p->set_tag(tag);
    return std::vector<u8>(p->buffer, p->buffer + p->data_length);
}

std::vector<u8> binding_req(u16 client_tag, u32 conf_id, u32 node_id) {
    MSP_UDP_Pdu_Binding_Req req;
    make_transport_address("192.0.2.60", 6000, req.addr);
    req.conf_id = conf_id;
    req.node_id = node_id;
    req.client_tag = client_tag;
    MC_Byte_Stream s(64);
    req.encode(s);
    return control_packet(MSPUDPPacket::MSP_UDP_Binding_Req, 0, s);
}

// Builds the text expected for a packet made by Reception::data, hence the fixed tag, channel and
// type. data_len counts the whole datagram: 5 payload bytes are reported as 13, because the 8-byte
// header is included. The net wait is 0 because the test clock does not move between feeding a
// datagram and reading it.
std::string receive_line(u16 seq, u32 data_len, u32 business_wait) {
    return "receive tag=1, seq=" + std::to_string(seq) +
           ", channel_id=5, type=2, data_len=" + std::to_string(data_len) +
           ", net_thread_wait_time=0, business_thread_wait_time=" + std::to_string(business_wait);
}

// Every test starts with one bound user and with the sink calls and sent packets of the setup
// cleared. The trace is not cleared, so a test that counts all lines has to clear it first or
// compare with an earlier count.
class Reception : public ::testing::Test {
protected:
    // User 1 (conference 7, node 9, site 3, context 44), bound by `server`.
    void SetUp() override {
        // The tag has to be 1 because the expected trace and sink texts below spell it out.
        tag = h.api()->attach_user(&sink, 7, 9, 3, 44, "192.0.2.50", 5000, nullptr);
        ASSERT_EQ(tag, 1);
        // Attaching leaves work for the net thread, which creates the binding. It has to finish
        // before the response arrives, since the response is matched to that binding.
        h.settle();
        // 258 is 0x0102, so a tag read in the wrong byte order would show up as 513. The address
        // this response comes from becomes the one that data is accepted from.
        ASSERT_TRUE(h.deliver(Msp_Harness::binding_rsp(tag, 258), server));
        ASSERT_EQ(sink.calls, std::vector<std::string>({"bound tag=1 site=3"}));
        sink.calls.clear();
        h.clear_sent();
    }
    // Builds a data packet for the bound user on channel 5 with type 2. With the defaults the
    // payload is plain; for an encrypted packet the test must give the sink the same key and
    // algorithm, as delivery asks the sink for them.
    std::vector<u8> data(u16 seq, const std::vector<u8>& bytes, u8 alg = 0, const u8* iv = nullptr,
                         const u8* key = nullptr) {
        return Msp_Harness::data_packet(tag, seq, 5, 2, bytes, alg, iv, key);
    }
    // Returns a copy, so a value taken before a step can be compared with one taken after it.
    MSPUDPBinding binding(u16 t) { return h.binding_or_zero(t); }
    // Reads the datagram on the net thread, which posts any delivery, but does
    // not pump the business engine.
    void read_without_delivery(const std::vector<u8>& datagram, const sockaddr_storage& from) {
        // on_read is called directly rather than left to a readable event, so the packet has been
        // read when this returns. A failing ASSERT inside the lambda leaves only the lambda, not
        // the test.
        h.on_net([&] {
            IMC_Socket* raw = Access::raw_socket(h.socket());
            ASSERT_NE(raw, nullptr);
            h.net.feed(raw, datagram.data(), datagram.size(), from);
            EXPECT_EQ(h.socket()->on_read(raw), 0);
        });
    }

    // Declared before the harness so that they outlive the socket.
    Recording_Sink sink;
    Recording_Sink other;
    Msp_Harness h;
    const sockaddr_storage server = Msp_Harness::address("192.0.2.50", 5000);
    u16 tag = 0;
};

TEST_F(Reception, DatagramsOfEightBytesOrFewerAreInvalid) {
    // Type 34 is 32 plus data type 2, and the last two byte pairs are tag 1 and sequence 1. The
    // header is well formed for the bound user, so only the missing payload can make it invalid.
    const std::vector<u8> header_only = {0x80, 34, 5, 0, 0, 1, 0, 1};
    struct Case {
        std::vector<u8> datagram;
        bool delivered;
    };
    // The sizes are 1, 8 and 9 bytes. Nine is the shortest datagram accepted: a full header and
    // one payload byte.
    const Case cases[] = {{{0x80}, false}, {header_only, false}, {data(1, {0xAB}), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.datagram.size());
        sink.calls.clear();
        h.trace.clear();
        ASSERT_TRUE(h.deliver(c.datagram, server));
        size_t invalid =
            exact_lines(h.trace, 1, "received an invalid mesage. msg_len=" + std::to_string(c.datagram.size()));
        EXPECT_EQ(invalid, c.delivered ? 0u : 1u);
        EXPECT_EQ(sink.count("data "), c.delivered ? 1u : 0u);
    }
    // sink.data is not cleared between the cases, so one entry at the end also shows that the two
    // short datagrams delivered nothing.
    ASSERT_EQ(sink.data.size(), 1u);
    EXPECT_EQ(sink.data[0], std::vector<u8>({0xAB}));
}

TEST_F(Reception, SbcDatagramMustBeLongerThanItsHeader) {
    // Framing an empty packet gives the SBC header alone, 24 bytes, which is refused at level 1.
    ASSERT_TRUE(h.deliver(Msp_Harness::sbc_framed({}), server));
    EXPECT_EQ(exact_lines(h.trace, 1, "received an invalid mesage from sbc. msg_len=24, from_addr=192.0.2.50:5000"),
              1u);
    EXPECT_EQ(lines_starting(h.trace, "received mesage from sbc"), 0u);

    h.trace.clear();
    // One byte more, 25 in total, passes the length check of the frame, although a single byte is
    // no complete packet. The prefix counted next covers the plain and the SBC form of the invalid
    // line, so neither is written for the inner byte.
    ASSERT_TRUE(h.deliver(Msp_Harness::sbc_framed({0x00}), server));
    EXPECT_EQ(lines_starting(h.trace, "received an invalid mesage"), 0u);
    EXPECT_EQ(exact_lines(h.trace, 2, "received mesage from sbc. msg_len=25, from_addr=192.0.2.50:5000"), 1u);
}

TEST_F(Reception, SbcFramedResponsesAndDataAreDroppedSilently) {
    h.advance(100, 100);  // later receptions would move last_recv_tick
    const MSPUDPBinding before = binding(tag);
    struct Case {
        const char* what;
        std::vector<u8> packet;
    };
    // Each packet would have an effect if it came without the frame: the response would change the
    // server tag from 258 to 999, the keep-alive and the data would move last_recv_tick, and the
    // data would reach the sink.
    const Case cases[] = {{"Binding_Rsp", Msp_Harness::binding_rsp(tag, 999)},
                          {"Keep_Alive", Msp_Harness::keep_alive(tag)},
                          {"data", data(1, {1, 2, 3})}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        h.trace.clear();
        // The length in the trace line is that of the framed datagram, not of the packet inside,
        // so the framed size goes into the expected text.
        std::vector<u8> framed = Msp_Harness::sbc_framed(c.packet);
        ASSERT_TRUE(h.deliver(framed, server));
        EXPECT_EQ(exact_lines(h.trace, 2,
                              "received mesage from sbc. msg_len=" + std::to_string(framed.size()) +
                                  ", from_addr=192.0.2.50:5000"),
                  1u);
        EXPECT_EQ(h.trace.lines().size(), 1u) << "nothing but the sbc line";
        EXPECT_TRUE(sink.calls.empty());
        MSPUDPBinding b = binding(tag);
        EXPECT_EQ(b.server_tag, 258);
        EXPECT_EQ(b.last_recv_tick, before.last_recv_tick);
    }
}

TEST_F(Reception, ReceivedBindingRequestIsOnlyLogged) {
    const sockaddr_storage peer = Msp_Harness::address("192.0.2.60", 6000);
    const std::string line = "MSP_UDP_Binding_Req conf_id=11, node_id=12, from_addr=192.0.2.60:6000";
    struct Case {
        const char* what;
        std::vector<u8> datagram;
        bool sbc;
        size_t lines;
    };
    // A request with client tag 0 is ignored without a line. Unlike responses and data, a request
    // is still looked at when it comes framed by an SBC, so the last case writes two lines: one
    // for the frame and one for the request.
    const Case cases[] = {{"client_tag 0", binding_req(0, 11, 12), false, 0},
                          {"client_tag 5", binding_req(5, 11, 12), false, 1},
                          {"client_tag 5 through an SBC", Msp_Harness::sbc_framed(binding_req(5, 11, 12)), true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        h.trace.clear();
        ASSERT_TRUE(h.deliver(c.datagram, peer));
        EXPECT_EQ(exact_lines(h.trace, 1, line), c.lines);
        EXPECT_EQ(lines_starting(h.trace, "received mesage from sbc."), c.sbc ? 1u : 0u);
        EXPECT_EQ(h.trace.lines().size(), c.lines + (c.sbc ? 1u : 0u));
    }
    // The sent list has not been cleared since the setup, so this covers all three requests.
    EXPECT_TRUE(h.sent().empty()) << "no answer";
    EXPECT_TRUE(sink.calls.empty());
    EXPECT_EQ(binding(tag).server_tag, 258);
}

TEST_F(Reception, ControlPacketOfAnUnknownTypeIsReported) {
    MC_Byte_Stream payload(16);
    // Two payload bytes make a datagram of 10 bytes, which gets past the minimum length, so the
    // type is what the packet is refused for.
    payload << static_cast<u16>(0);
    // Types 1 to 3 are the request, the response and the keep-alive, and from 32 on the type byte
    // means data. That leaves 0 and 4 to 31 as unknown control types, 29 in all.
    std::vector<u8> types = {0};
    for (u8 t = 4; t < 32; ++t) types.push_back(t);
    for (u8 type : types) {
        SCOPED_TRACE(static_cast<int>(type));
        h.trace.clear();
        ASSERT_TRUE(h.deliver(control_packet(type, tag, payload), server));
        EXPECT_EQ(exact_lines(h.trace, 1, "invalid packet type=" + std::to_string(type)), 1u);
        EXPECT_EQ(h.trace.lines().size(), 1u);
    }
    EXPECT_TRUE(sink.calls.empty());
}

TEST_F(Reception, PacketFailingTheParityCheckIsDropped) {
    std::vector<u8> d = data(5, {1, 2, 3});
    // The flag claims an even payload length while the payload has 3 bytes. The check compares the
    // two, so the packet is dropped although its header and sender are otherwise right.
    d[0] |= MSPUDPPacket::FLAG_EVEN_LENGTH;  // the payload is odd
    ASSERT_TRUE(h.deliver(d, server));
    size_t found = 0;
    // The line contains the address of the packet object, which differs from run to run, so the
    // fixed parts around it are searched for instead of the whole text. data_len counts the
    // payload alone here, 3 and not 11.
    for (const std::string& l : h.trace.lines_at(1))
        found += l.find("[T120] [MSPUDPPacket_0x") != std::string::npos &&
                 l.find("] invalid packet seq_num=5, packet_type=34, data_len=3") != std::string::npos;
    EXPECT_EQ(found, 1u);
    EXPECT_TRUE(sink.calls.empty());
}

TEST_F(Reception, DataIsAcceptedOnlyFromTheExactAddressOfTheResponse) {
    struct Case {
        const char* from;
        u16 port;
        bool accepted;
    };
    // The first two cases differ from the server in the port alone and in the host alone; a match
    // on only one of them would accept a stranger's data.
    const Case cases[] = {{"192.0.2.50", 5001, false}, {"192.0.2.51", 5000, false}, {"192.0.2.50", 5000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << ":" << c.port);
        // Moving the clock makes now() differ from the stored tick, so a refresh and a missing
        // refresh can be told apart in each case.
        h.advance(100, 100);
        u32 before = binding(tag).last_recv_tick;
        sink.calls.clear();
        size_t lines = h.trace.lines().size();
        ASSERT_TRUE(h.deliver(data(1, {1}), Msp_Harness::address(c.from, c.port)));
        EXPECT_EQ(sink.count("data "), c.accepted ? 1u : 0u);
        EXPECT_EQ(binding(tag).last_recv_tick, c.accepted ? h.now() : before);
        if (!c.accepted) {
            EXPECT_EQ(h.trace.lines().size(), lines) << "dropped silently";
        }
    }
}

TEST_F(Reception, DataForAnUnansweredOrUnknownBindingIsDropped) {
    // This user has a binding, but no response has come for it, so its server tag is still 0.
    u16 unanswered = h.api()->attach_user(&other, 8, 1, 4, 45, "192.0.2.60", 6000, nullptr);
    ASSERT_NE(unanswered, 0);
    h.settle();
    size_t lines = h.trace.lines().size();

    // The data comes from the very address the user was attached with, and is still dropped: the
    // address counts only once a response has arrived from it.
    ASSERT_TRUE(
        h.deliver(Msp_Harness::data_packet(unanswered, 1, 5, 2, {1}), Msp_Harness::address("192.0.2.60", 6000)));
    // Here the sender is the known server, but there is no binding for tag 99.
    ASSERT_TRUE(h.deliver(Msp_Harness::data_packet(99, 1, 5, 2, {1}), server));

    EXPECT_TRUE(other.calls.empty());
    EXPECT_TRUE(sink.calls.empty());
    EXPECT_EQ(h.trace.lines().size(), lines);
    // Data before the response is no sign of life either: the tick keeps its initial 0.
    EXPECT_EQ(binding(unanswered).last_recv_tick, 0u);
}

TEST_F(Reception, DeliveryAsksForKeyIvAndAlgorithmThenHandsOverThePlainData) {
    // The CBC IV is set by a call that takes no socket, separately from the 12-byte IV the sink
    // hands out.
    ASSERT_EQ(mcmsp_set_aes_cbc_iv(TEST_CBC_IV), 0);
    u8 key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<u8>(0xA0 + i);
    const u8 iv[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::thread::id delivered_on;
    // The sink runs this hook from its callbacks, so it records the thread on which they are made.
    sink.after = [&](const std::string&) { delivered_on = std::this_thread::get_id(); };

    struct Case {
        const char* what;
        const u8* key;
        u8 alg;
        u16 len;
    };
    // 17 bytes are one more than an AES block, so CBC has to pad the last block and the padding
    // must be gone again on delivery. The plain case gives the sink no key, which is what allows
    // unencrypted data.
    const Case cases[] = {{"plain", nullptr, 0, 5},
                          {"CBC", key, ENCRYPT_ALG_AES_256_CBC, 17},
                          {"GCM", key, ENCRYPT_ALG_AES_256_GCM, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> bytes(c.len);
        for (u16 i = 0; i < c.len; ++i) bytes[i] = static_cast<u8>(i + 1);
        sink.calls.clear();
        sink.data.clear();
        sink.key = c.key;
        sink.iv = iv;
        sink.alg = c.alg;
        // A default id belongs to no running thread, so the value left by the previous case cannot
        // satisfy the check below.
        delivered_on = std::thread::id();

        ASSERT_TRUE(h.deliver(data(1, bytes, c.alg, iv, c.key), server));

        // The order matters: key, IV and algorithm are asked for before the data is handed over,
        // and they are asked for even when the packet turns out to be plain.
        EXPECT_EQ(sink.calls,
                  std::vector<std::string>({"key conf=7", "iv conf=7", "alg conf=7",
                                            "data tag=1 site=3 ctx=44 ch=5 type=2 len=" + std::to_string(c.len)}));
        ASSERT_EQ(sink.data.size(), 1u);
        EXPECT_EQ(sink.data[0], bytes);
        EXPECT_EQ(delivered_on, std::this_thread::get_id()) << "the harness pumps the business engine here";
    }
}

TEST_F(Reception, DataThatCannotBeDecryptedIsNotDelivered) {
    u8 key[32] = {};
    const u8 iv[12] = {};
    sink.key = key;
    sink.iv = iv;
    sink.alg = ENCRYPT_ALG_AES_256_GCM;
    std::vector<u8> d = data(77, std::vector<u8>(20, 0x55), ENCRYPT_ALG_AES_256_GCM, iv, key);
    // Index 8 is the first byte after the 8-byte header. Flipping one bit there makes the GCM tag
    // no longer match, so decryption fails as a whole and yields no partial data.
    d[8] ^= 0x01;  // first ciphertext byte

    ASSERT_TRUE(h.deliver(d, server));

    EXPECT_EQ(exact_lines(h.trace, 2, "decrypt_user_data failed. user_id=1, seq=77"), 1u);
    // The sink is asked for the three values, since they are needed to try the decryption, but
    // gets no data call. The receive line is written only for packets that were decrypted.
    EXPECT_EQ(sink.calls, std::vector<std::string>({"key conf=7", "iv conf=7", "alg conf=7"}));
    EXPECT_EQ(lines_starting(h.trace, "receive tag="), 0u);
}

// With a key the conference travels encrypted: a packet without the encrypted
// flag is refused, or anyone forging the server's address could inject data
// past the GCM tag without the key.
TEST_F(Reception, PlainDataIsRefusedInAConferenceWithAKey) {
    u8 key[32] = {};
    const u8 iv[12] = {};
    for (u8 alg : {ENCRYPT_ALG_AES_256_GCM, ENCRYPT_ALG_AES_256_CBC}) {
        SCOPED_TRACE(static_cast<int>(alg));
        h.trace.clear();
        sink.calls.clear();
        sink.key = key;
        sink.iv = iv;
        sink.alg = alg;
        // The packet is built with algorithm 0, so it lacks the encrypted flag. Its 32 bytes are
        // two whole AES blocks, so the length alone gives CBC no reason to refuse it.
        ASSERT_TRUE(h.deliver(data(78, std::vector<u8>(32, 0x55)), server));
        EXPECT_EQ(exact_lines(h.trace, 2, "decrypt_user_data failed. user_id=1, seq=78"), 1u);
        EXPECT_EQ(sink.calls, std::vector<std::string>({"key conf=7", "iv conf=7", "alg conf=7"}));
    }
}

// The receive line rises to level 2 for one packet in 300, and for a packet
// that waited more than 500 ms in total before delivery.
TEST_F(Reception, ReceiveLineIsSampledBySeqAndByWaitingTime) {
    struct Case {
        u16 seq;
        u32 wait;
        int level;
    };
    // Sequence numbers 0, 300 and 600 are multiples of 300 and give level 2 without any wait. 301
    // is not, so its level depends on the wait: 500 ms still gives level 3, 501 ms gives level 2.
    const Case cases[] = {{0, 0, 2}, {300, 0, 2}, {600, 0, 2}, {301, 0, 3}, {301, 500, 3}, {301, 501, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "seq=" << c.seq << " wait=" << c.wait);
        h.trace.clear();
        // The packet is read first and the clock moved afterwards, so the time passes while the
        // packet waits for the business engine. Delivering it at once would always give a wait of
        // 0.
        read_without_delivery(data(c.seq, {1, 2, 3, 4, 5}), server);
        if (c.wait > 0)
            h.advance(c.wait, c.wait);
        else
            h.settle();
        EXPECT_EQ(exact_lines(h.trace, c.level, receive_line(c.seq, 13, c.wait)), 1u);
        // Exactly one receive line at any level: the packet's line is raised to level 2, not
        // repeated there.
        EXPECT_EQ(lines_starting(h.trace, "receive tag="), 1u);
    }
    EXPECT_EQ(sink.count("data "), 6u);
}

TEST_F(Reception, PacketForAUserDetachedBeforeDeliveryIsReleasedSilently) {
    // After this the delivery is posted but not yet made, which leaves room for the detach to come
    // in between.
    read_without_delivery(data(1, {1, 2, 3}), server);
    h.api()->detach_user(tag);
    // The detach writes its own line, so the trace is cleared after it. The pending delivery then
    // finds no user for its tag and stops before the sink is asked for a key.
    h.trace.clear();
    h.settle();
    EXPECT_TRUE(sink.calls.empty());
    EXPECT_EQ(lines_starting(h.trace, "receive tag="), 0u);
    EXPECT_EQ(lines_starting(h.trace, "decrypt_user_data"), 0u);
}

TEST_F(Reception, AfterDestroyDataStillRefreshesTheBindingButIsNotDelivered) {
    h.advance(100, 100);
    const std::vector<u8> d = data(1, {1, 2, 3});
    u32 last_recv = 0;
    // destroy and the read share one task on the net thread, so the shutdown that destroy leaves
    // to that thread cannot run between them. The tick is taken in the same task for the same
    // reason.
    h.on_net([&] {
        h.api()->destroy();
        IMC_Socket* raw = Access::raw_socket(h.socket());
        ASSERT_NE(raw, nullptr) << "shutdown has not run yet";
        h.net.feed(raw, d.data(), d.size(), server);
        h.socket()->on_read(raw);
        last_recv = Access::bindings(h.socket())[tag].last_recv_tick;
    });
    // The clock was moved by 100 ms after the binding was made, so equality shows that this
    // datagram refreshed it.
    EXPECT_EQ(last_recv, h.now());
    h.settle();
    EXPECT_TRUE(sink.calls.empty());
    EXPECT_EQ(lines_starting(h.trace, "receive tag="), 0u);
}

TEST_F(Reception, OneReadableEventDrainsEveryWaitingDatagram) {
    int reads = 0;
    h.on_net([&] {
        IMC_Socket* raw = Access::raw_socket(h.socket());
        ASSERT_NE(raw, nullptr);
        // All five are queued before the single on_read call. The payload is the loop number, so
        // the last check also shows that they are delivered in the order they came.
        for (u8 i = 1; i <= 5; ++i) {
            std::vector<u8> d = data(i, {i});
            h.net.feed(raw, d.data(), d.size(), server);
        }
        int before = h.net.recv_count();
        EXPECT_EQ(h.socket()->on_read(raw), 0);
        reads = h.net.recv_count() - before;
    });
    EXPECT_EQ(reads, 6) << "five datagrams and the read that finds nothing";
    h.settle();
    ASSERT_EQ(sink.data.size(), 5u);
    for (u8 i = 1; i <= 5; ++i) EXPECT_EQ(sink.data[i - 1], std::vector<u8>({i}));
}

// A control packet whose payload cannot hold its PDU is invalid: it binds,
// refreshes and logs nothing (a 9-byte response once bound with server tag 0).
TEST_F(Reception, ControlPacketsTooShortForTheirPduAreDroppedAsInvalid) {
    struct Case {
        const char* name;
        std::vector<u8> datagram;
        const char* line;
    };
    auto with_payload = [this](u8 type, std::vector<u8> payload) {
        MC_Byte_Stream s(64);
        s.write(payload.data(), static_cast<u32>(payload.size()));
        return control_packet(type, tag, s);
    };
    const Case cases[] = {
        // flags 0x40 (encrypted: no payload can be had), type 2, channel 0,
        // tag 1, seq 0, one payload byte.
        {"encrypted response of 9 bytes",
         {0x40, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},
         "invalid packet seq_num=0, packet_type=2, data_len=1"},
        // family 1, port 5000, 192.0.2.50, then neither server_tag nor reserved.
        {"response without its tags", with_payload(2, {0x01, 0x13, 0x88, 0xC0, 0x00, 0x02, 0x32}),
         "invalid packet seq_num=0, packet_type=2, data_len=7"},
        {"response one byte short", with_payload(2, {0x01, 0x13, 0x88, 0xC0, 0x00, 0x02, 0x32, 0x01, 0x2C, 0x00}),
         "invalid packet seq_num=0, packet_type=2, data_len=10"},
        {"keep-alive one byte short", with_payload(3, {0x00}), "invalid packet seq_num=0, packet_type=3, data_len=1"},
        {"request without its tags",
         with_payload(1, {0x01, 0x17, 0x70, 0xC0, 0x00, 0x02, 0x3C, 0, 0, 0, 7, 0, 0, 0, 9}),
         "invalid packet seq_num=0, packet_type=1, data_len=15"},
    };
    h.advance(100, 100);
    const MSPUDPBinding before = binding(tag);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.trace.clear();
        MSPUDPSocketStats st{};
        st.struct_size = sizeof st;
        ASSERT_EQ(mcmsp_get_socket_stats(h.api(), &st), 0);
        const u64 invalid = st.invalid_drops;

        ASSERT_TRUE(h.deliver(c.datagram, server));

        EXPECT_EQ(socket_texts(h.trace, ""), std::vector<std::string>{c.line});
        const MSPUDPBinding b = binding(tag);
        EXPECT_EQ(b.server_tag, before.server_tag);
        EXPECT_EQ(b.last_recv_tick, before.last_recv_tick);
        EXPECT_TRUE(sink.calls.empty());
        ASSERT_EQ(mcmsp_get_socket_stats(h.api(), &st), 0);
        EXPECT_EQ(st.invalid_drops, invalid + 1);
    }
    // The whole PDU is taken, as the answer to a new request.
    h.on_net([&] { h.socket()->udp_binding_request(tag); });
    h.settle();
    ASSERT_TRUE(h.deliver(Msp_Harness::binding_rsp(tag, 300), server));
    EXPECT_EQ(binding(tag).server_tag, 300);
}

// What waits for the business engine is bounded by count and by bytes; past
// the bound new data is dropped, counted, and traced on the first drop and
// every 1000th. The bound frees up as the business engine catches up. The
// bound is the socket's as documented, 4,096 packets or 4 MiB in all, which
// one user alone may fill: written out, so that a changed constant shows.
TEST_F(Reception, DataWaitingForTheBusinessEngineIsBounded) {
    struct Case {
        size_t size;   // payload bytes
        u32 waiting;   // packets that fit the bound
        u32 dropped;   // offered beyond it
        size_t lines;  // drop lines written
    };
    const u32 big = 1400 + MSPUDPPacket::HEADER_SIZE;  // a plain packet's datagram bytes
    const Case cases[] = {
        {16, 4096, 1001, 2},
        {1400, (4u << 20) / big, 10, 0},
    };
    u64 drops = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        h.trace.clear();
        sink.calls.clear();
        sink.data.clear();
        const std::vector<u8> d = data(1, std::vector<u8>(c.size, 7));
        const u32 offered = c.waiting + c.dropped;
        // Read on the net thread alone: the business engine (this thread) is
        // busy elsewhere, like a slow sink.
        h.on_net([&] {
            IMC_Socket* raw = Access::raw_socket(h.socket());
            ASSERT_NE(raw, nullptr);
            for (u32 i = 0; i < offered; ++i) h.net.feed(raw, d.data(), d.size(), server);
            // Each call reads at most 256; one more than needed finds nothing.
            for (u32 i = 0; i <= offered / 256 + 1; ++i) EXPECT_EQ(h.socket()->on_read(raw), 0);
        });
        MSPUDPSocketStats st{};
        st.struct_size = sizeof st;
        ASSERT_EQ(mcmsp_get_socket_stats(h.api(), &st), 0);
        EXPECT_EQ(st.delivery_queue_length, c.waiting);
        drops += c.dropped;
        EXPECT_EQ(st.delivery_drops, drops);
        EXPECT_EQ(lines_starting(h.trace, "deliver queue full, drop packet. local_tag=1, dropped="), c.lines);

        h.settle();
        EXPECT_EQ(sink.data.size(), c.waiting);
        ASSERT_EQ(mcmsp_get_socket_stats(h.api(), &st), 0);
        EXPECT_EQ(st.delivery_queue_length, 0u);
        ASSERT_TRUE(h.deliver(d, server));
        EXPECT_EQ(sink.data.size(), c.waiting + 1) << "room again once the business engine caught up";
        ASSERT_EQ(mcmsp_get_socket_stats(h.api(), &st), 0);
        EXPECT_EQ(st.delivery_drops, drops);
    }
}

// One readable event reads at most 256 datagrams, the documented bound; what
// is left waits for the next event, which comes after the turn's timers and
// messages.
TEST_F(Reception, OneReadableEventReadsAtMost256Datagrams) {
    struct Case {
        u32 waiting;
        u32 first;   // read by the first event
        u32 second;  // read by the next
    };
    const Case cases[] = {{255, 255, 0}, {256, 256, 0}, {257, 256, 1}, {600, 256, 256}};
    const std::vector<u8> d = data(1, {1, 2, 3});
    auto received = [this] {
        MSPUDPSocketStats st{};
        st.struct_size = sizeof st;
        EXPECT_EQ(mcmsp_get_socket_stats(h.api(), &st), 0);
        return st.datagrams_received;
    };
    const u64 start = received();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waiting);
        u64 first = 0, second = 0;
        h.on_net([&] {
            IMC_Socket* raw = Access::raw_socket(h.socket());
            ASSERT_NE(raw, nullptr);
            for (u32 i = 0; i < c.waiting; ++i) h.net.feed(raw, d.data(), d.size(), server);
            const u64 before = received();
            EXPECT_EQ(h.socket()->on_read(raw), 0);
            first = received() - before;
            EXPECT_EQ(h.socket()->on_read(raw), 0);
            second = received() - before - first;
        });
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
        h.settle();  // the readable events the feeds raised read the rest
    }
    EXPECT_EQ(received() - start, 255u + 256u + 257u + 600u) << "every datagram was read in the end";
}

// The bound is shared by the users with data waiting: one flooded past it
// does not starve the others. User 1 fills the bound while the business
// engine is busy (a slow sink) and floods on; the packets of user 2, a few
// among the flood, are all taken, while user 1 takes nothing more while it
// holds more than its half.
TEST_F(Reception, AFloodedUserDoesNotStarveTheOthers) {
    const u16 quiet = h.api()->attach_user(&other, 7, 10, 4, 45, "192.0.2.50", 5000, nullptr);
    h.settle();
    ASSERT_TRUE(h.deliver(Msp_Harness::binding_rsp(quiet, 259), server));
    struct Case {
        size_t size;      // payload bytes of the flood
        u32 fills_bound;  // flood packets that fit the bound, by count or by bytes
    };
    const Case cases[] = {
        {16, MSP_DELIVERY_QUEUE_LIMIT},
        {1400, MSP_DELIVERY_QUEUE_BYTES / (1400 + MSPUDPPacket::HEADER_SIZE)},
    };
    constexpr u32 QUIET_PACKETS = 10;
    constexpr u32 FLOOD_BETWEEN = 200;  // flood packets before each of the quiet user's
    u64 drops = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        sink.data.clear();
        other.data.clear();
        const std::vector<u8> loud = data(1, std::vector<u8>(c.size, 7));
        const u32 offered = c.fills_bound + QUIET_PACKETS * (FLOOD_BETWEEN + 1);
        h.on_net([&] {
            IMC_Socket* raw = Access::raw_socket(h.socket());
            ASSERT_NE(raw, nullptr);
            for (u32 i = 0; i < c.fills_bound; ++i) h.net.feed(raw, loud.data(), loud.size(), server);
            for (u16 q = 1; q <= QUIET_PACKETS; ++q) {
                for (u32 i = 0; i < FLOOD_BETWEEN; ++i) h.net.feed(raw, loud.data(), loud.size(), server);
                const std::vector<u8> calm = Msp_Harness::data_packet(quiet, q, 5, 2, {static_cast<u8>(q)});
                h.net.feed(raw, calm.data(), calm.size(), server);
            }
            for (u32 i = 0; i <= offered / MSP_READS_PER_EVENT + 1; ++i) EXPECT_EQ(h.socket()->on_read(raw), 0);
        });
        MSPUDPSocketStats st{};
        st.struct_size = sizeof st;
        ASSERT_EQ(mcmsp_get_socket_stats(h.api(), &st), 0);
        drops += QUIET_PACKETS * FLOOD_BETWEEN;
        EXPECT_EQ(st.delivery_drops, drops) << "only the flood beyond its share";
        EXPECT_EQ(st.delivery_queue_length, c.fills_bound + QUIET_PACKETS);

        h.settle();
        EXPECT_EQ(sink.data.size(), c.fills_bound);
        ASSERT_EQ(other.data.size(), QUIET_PACKETS);
        for (u8 q = 1; q <= QUIET_PACKETS; ++q) EXPECT_EQ(other.data[q - 1], std::vector<u8>({q}));
    }
}

// Users that took their share before others had data waiting keep it, so
// each newcomer's share comes on top, up to twice the bound for the socket:
// four users flooding one after the other, with the business engine busy,
// take 4096, then 2048, 1365, and the last stops at the socket's cap,
// below its own share of 1024.
TEST_F(Reception, TheSocketHoldsAtMostTwiceTheBound) {
    Recording_Sink third, fourth;
    std::vector<u16> tags = {tag};
    for (Recording_Sink* s : {&other, &third, &fourth}) {
        const u16 t =
            h.api()->attach_user(s, 7, 10 + static_cast<u32>(tags.size()), 4, 45, "192.0.2.50", 5000, nullptr);
        h.settle();
        ASSERT_TRUE(h.deliver(Msp_Harness::binding_rsp(t, static_cast<u16>(300 + t)), server));
        tags.push_back(t);
    }
    h.on_net([&] {
        IMC_Socket* raw = Access::raw_socket(h.socket());
        ASSERT_NE(raw, nullptr);
        for (u16 t : tags) {
            const std::vector<u8> d = Msp_Harness::data_packet(t, 1, 5, 2, {1});
            for (u32 i = 0; i < MSP_DELIVERY_QUEUE_LIMIT; ++i) h.net.feed(raw, d.data(), d.size(), server);
            for (u32 i = 0; i <= MSP_DELIVERY_QUEUE_LIMIT / MSP_READS_PER_EVENT + 1; ++i)
                EXPECT_EQ(h.socket()->on_read(raw), 0);
        }
    });
    MSPUDPSocketStats st{};
    st.struct_size = sizeof st;
    ASSERT_EQ(mcmsp_get_socket_stats(h.api(), &st), 0);
    EXPECT_EQ(st.delivery_queue_length, 2 * MSP_DELIVERY_QUEUE_LIMIT);
    h.settle();
    EXPECT_EQ(sink.count("data"), MSP_DELIVERY_QUEUE_LIMIT);
    EXPECT_EQ(other.count("data"), MSP_DELIVERY_QUEUE_LIMIT / 2);
    EXPECT_EQ(third.count("data"), MSP_DELIVERY_QUEUE_LIMIT / 3);
    EXPECT_EQ(fourth.count("data"), 2 * MSP_DELIVERY_QUEUE_LIMIT - MSP_DELIVERY_QUEUE_LIMIT -
                                        MSP_DELIVERY_QUEUE_LIMIT / 2 - MSP_DELIVERY_QUEUE_LIMIT / 3);
    EXPECT_LT(fourth.count("data"), MSP_DELIVERY_QUEUE_LIMIT / 4);
}

// A flood of datagrams does not starve the socket's own work: between
// bounded rounds of reads the check timer runs and its keep-alive goes out,
// while the flood is still coming in.
TEST_F(Reception, AFloodDoesNotStarveTheTimersOrTheSends) {
    IMC_Socket* raw = nullptr;
    u16 port = 0;
    // The raw socket and the port belong to the net thread, so they are read there.
    h.on_net([&] {
        raw = Access::raw_socket(h.socket());
        port = Access::local_port(h.socket());
    });
    ASSERT_NE(raw, nullptr);
    // Data for a tag without a binding: dropped silently, as cheap as a
    // datagram gets. Long enough to outlast any pause of this thread.
    const std::vector<u8> junk = Msp_Harness::data_packet(99, 1, 0, 1, {1, 2, 3});
    const sockaddr_storage flooder = Msp_Harness::address("192.0.2.66", 4000);
    constexpr u64 FLOOD = 50000000;
    h.net.flood(raw, junk.data(), junk.size(), flooder, FLOOD);
    // One real datagram keeps the socket readable for the whole flood.
    test_support::Udp_Peer sender("127.0.0.1");
    ASSERT_TRUE(sender.ok());
    const u8 one = 0;
    ASSERT_TRUE(sender.send_to(&one, 1, Msp_Harness::address("127.0.0.1", port)));

    // Four steps of one second give the check timer several chances to run and the keep-alive time
    // to fall due. The remaining flood is read before it is stopped, as it has to be still running
    // at this point.
    h.advance(4000, 1000);
    const u64 left = h.net.flood_left();
    h.net.stop_flood();
    EXPECT_GT(left, 0u) << "the flood ended before the test could look";
    u64 keep_alive_left = 0;
    // Each sent datagram records how much of the flood was left when it went out, and byte 1 is
    // the packet type. The last keep-alive decides; if none was sent, the value stays 0 and the
    // check fails as well.
    for (const Net_Fault_Script::Sent_Datagram& d : h.net.sent())
        if (d.bytes.size() > 1 && d.bytes[1] == MSPUDPPacket::MSP_UDP_Keep_Alive) keep_alive_left = d.flood_left;
    EXPECT_GT(keep_alive_left, 0u) << "the keep-alive waited for the flood to end";
    h.settle();
    // The binding has not been given up in these four seconds.
    EXPECT_EQ(lines_starting(h.trace, "recvive data timeout."), 0u);
}

}  // namespace
