/*
 * Checks how the PDU structs turn into bytes and back through MC_Byte_Stream. Encoding writes to a
 * stream created with a size, while decoding reads from one laid over existing bytes, and good()
 * tells afterwards whether the input was long enough. The transport address comes first in both
 * binding messages and varies in length with its family, so a mistake there shifts the fields
 * behind it. The last test carries an encoded PDU on into a complete MSPUDPPacket.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include <vazerir/mc_byte_stream.h>
#include <vazerir/mc_object.h>

#include "mspudppacket/msp_udp_packet.h"
#include "mspudppacket/msp_udp_pdu.h"

namespace {

using Bytes = std::vector<u8>;

Bytes bytes_of(const MC_Byte_Stream& s) { return Bytes(s.data(), s.data() + s.length()); }

TEST(Pdu, BindingRequestWithAnIpv4AddressMatchesTheReferenceBytes) {
    MSP_UDP_Pdu_Binding_Req req;
    // The text and port become family, port and raw ip bytes; 5000 is 0x1388, sent high byte
    // first.
    make_transport_address("192.168.1.10", 5000, req.addr);
    req.conf_id = 7;
    req.node_id = 9;
    req.client_tag = 3;
    req.send_seq = 0;
    MC_Byte_Stream out(256);
    req.encode(out);
    // family 01 | port 13 88 | ip C0 A8 01 0A | conf_id 00000007 | node_id 00000009 | client_tag 0003 | send_seq 0000
    const Bytes want = {0x01, 0x13, 0x88, 0xC0, 0xA8, 0x01, 0x0A, 0x00, 0x00, 0x00,
                        0x07, 0x00, 0x00, 0x00, 0x09, 0x00, 0x03, 0x00, 0x00};
    ASSERT_EQ(bytes_of(out), want);

    MSP_UDP_Pdu_Binding_Req back;
    MC_Byte_Stream in(want.data(), u32(want.size()));
    back.decode(in);
    EXPECT_TRUE(in.good());
    EXPECT_EQ(back.addr.ip_family, 1);
    EXPECT_EQ(back.addr.port, 5000);
    EXPECT_EQ(std::memcmp(back.addr.ip, "\xC0\xA8\x01\x0A", 4), 0);
    EXPECT_EQ(back.conf_id, 7u);
    EXPECT_EQ(back.node_id, 9u);
    EXPECT_EQ(back.client_tag, 3);
    // Encoding the decoded request again also covers send_seq, which has no check of its own
    // above.
    MC_Byte_Stream again(256);
    back.encode(again);
    EXPECT_EQ(bytes_of(again), want);
}

TEST(Pdu, TransportAddressFamiliesAndTheirEncodedSizes) {
    struct Case {
        const char* ip;
        u8 family;
        u32 address_bytes;  // encoded transport address
        u32 request_bytes;  // encoded Binding_Req
        Bytes ip_bytes;
    };
    // An address takes 1 family byte, 2 port bytes and 4, 16 or 0 ip bytes. The request adds 4 + 4
    // + 2 + 2 = 12 for its other fields, hence 7 and 19, 19 and 31, 3 and 15.
    const Case cases[] = {
        {"192.0.2.7", 1, 7, 19, {192, 0, 2, 7}},
        {"2001:db8::1", 2, 19, 31, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"not an address", 0, 3, 15, {}},
        {"", 0, 3, 15, {}},
    };
    for (const Case& c : cases) {
        MSP_UDP_Pdu_Binding_Req req;
        make_transport_address(c.ip, 5000, req.addr);
        EXPECT_EQ(req.addr.ip_family, c.family) << c.ip;
        // Text that is not an address leaves port 0 as well as family 0, although 5000 was passed
        // in.
        EXPECT_EQ(req.addr.port, c.family ? 5000 : 0) << c.ip;
        EXPECT_EQ(Bytes(req.addr.ip, req.addr.ip + c.ip_bytes.size()), c.ip_bytes) << c.ip;
        // The IPv6 address writes 19 bytes to a stream made with 16, so the stream has to take
        // more than its initial size.
        MC_Byte_Stream a(16);
        a << req.addr;
        EXPECT_EQ(a.length(), c.address_bytes) << c.ip;
        MC_Byte_Stream r(256);
        req.encode(r);
        EXPECT_EQ(r.length(), c.request_bytes) << c.ip;
        MSP_UDP_Pdu_Binding_Req back;
        MC_Byte_Stream in(r.data(), r.length());
        back.decode(in);
        EXPECT_EQ(back.addr.ip_family, c.family) << c.ip;
        // The full 16 bytes are compared, so for IPv4 the 12 unused bytes must agree after
        // decoding too.
        EXPECT_EQ(std::memcmp(back.addr.ip, req.addr.ip, 16), 0) << c.ip;
    }
}

TEST(Pdu, BindingResponseCarriesTheServerTagAfterTheAddress) {
    // family 01 | port 1F 90 | ip 0A 00 00 01 | server_tag 12 34 | reserved AB CD
    const Bytes wire = {0x01, 0x1F, 0x90, 0x0A, 0x00, 0x00, 0x01, 0x12, 0x34, 0xAB, 0xCD};
    // The address takes 7 bytes here, which puts server_tag at offset 7 and reserved at 9.
    MSP_UDP_Pdu_Binding_Rsp rsp;
    MC_Byte_Stream in(wire.data(), u32(wire.size()));
    rsp.decode(in);
    EXPECT_TRUE(in.good());
    EXPECT_EQ(rsp.server_tag, 0x1234);
    EXPECT_EQ(rsp.reserved, 0xABCD);
    EXPECT_EQ(rsp.addr.port, 8080);
    MC_Byte_Stream out(32);
    rsp.encode(out);
    EXPECT_EQ(bytes_of(out), wire);
}

TEST(Pdu, AnUnknownFamilyTakesOnlyThreeBytes) {
    // family 05 | port 00 50 | server_tag 00 2A | reserved 00 00
    const Bytes wire = {0x05, 0x00, 0x50, 0x00, 0x2A, 0x00, 0x00};
    MSP_UDP_Pdu_Binding_Rsp rsp;
    MC_Byte_Stream in(wire.data(), u32(wire.size()));
    // Family 5 has no known ip length, so no ip bytes are read and server_tag starts at offset 3:
    // 3 + 2 + 2 uses up the 7 bytes.
    rsp.decode(in);
    EXPECT_TRUE(in.good());
    EXPECT_EQ(rsp.addr.ip_family, 5);
    EXPECT_EQ(rsp.addr.port, 80);
    EXPECT_EQ(rsp.server_tag, 42);
    EXPECT_EQ(in.remaining(), 0u);
}

TEST(Pdu, ShortPayloadsReadZerosAndNothingBeyondThem) {
    struct Case {
        const char* name;
        Bytes wire;
        u8 family;
        u16 server_tag;
    };
    // Fields before the cut keep their values and a field that is cut reads as 0: the second case
    // has one of four ip bytes, so its family is still 1 while server_tag is 0.
    const Case cases[] = {
        {"empty: the family stays as it was", {}, 0, 0},
        {"address cut inside the ip", {0x01, 0x00, 0x50, 0x0A}, 1, 0},
        {"server tag cut in half", {0x05, 0x00, 0x50, 0x00}, 5, 0},
    };
    for (const Case& c : cases) {
        // Exactly sized heap copies, so that a read past the end trips ASan.
        std::unique_ptr<u8[]> exact(new u8[c.wire.size() + 1]);
        // An empty vector may return a null data(), which memcpy must not be given even for zero
        // bytes.
        if (!c.wire.empty()) std::memcpy(exact.get(), c.wire.data(), c.wire.size());
        MSP_UDP_Pdu_Binding_Rsp rsp;
        MC_Byte_Stream in(static_cast<const u8*>(exact.get()), u32(c.wire.size()));
        rsp.decode(in);
        EXPECT_FALSE(in.good()) << c.name;
        EXPECT_EQ(rsp.addr.ip_family, c.family) << c.name;
        EXPECT_EQ(rsp.server_tag, c.server_tag) << c.name;
        MSP_UDP_Pdu_Keep_Alive ka;
        // Starting from 77 proves that decoding from an empty stream writes a zero rather than
        // leaving the field alone.
        ka.reserved = 77;
        MC_Byte_Stream in2(static_cast<const u8*>(exact.get()), 0);
        ka.decode(in2);
        EXPECT_EQ(ka.reserved, 0) << c.name;
    }
}

TEST(Pdu, KeepAliveIsTwoZeroBytesInAnEvenTenBytePacket) {
    MSP_UDP_Pdu_Keep_Alive ka;
    MC_Byte_Stream s(16);
    ka.encode(s);
    ASSERT_EQ(bytes_of(s), (Bytes{0x00, 0x00}));
    MC_Ref<MSPUDPPacket> p = MC_Ref<MSPUDPPacket>::adopt(MSPUDPPacket::create());
    // The payload goes in first and brings the length and parity flag: 8 + 2 = 10 bytes, even, so
    // flags are exactly 0x80.
    ASSERT_TRUE(p->encrypt_user_data(s.data(), u16(s.length()), 0, nullptr, nullptr));
    p->set_packet_type(MSPUDPPacket::MSP_UDP_Keep_Alive);
    p->set_tag(5);
    EXPECT_EQ(p->data_length, 10u);
    EXPECT_EQ(p->flags(), MSPUDPPacket::FLAG_EVEN_LENGTH);
    // The sequence number is not set, so bytes 6 and 7 stay zero, followed by the two reserved
    // bytes.
    const Bytes want = {0x80, 0x03, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(Bytes(p->buffer, p->buffer + p->data_length), want);
}

}  // namespace
