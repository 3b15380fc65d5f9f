#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <vazerir/mc_object.h>
#include <vazerir/mc_tick.h>

#include "mspudp_config.h"
#include "mspudppacket/msp_udp_packet.h"
#include "trace_capture.h"

namespace {

using Packet = MC_Ref<MSPUDPPacket>;
using Bytes = std::vector<u8>;

// Hex digits to bytes; anything else (spaces, '|') only separates fields.
Bytes hex(const char* h) {
    Bytes out;
    // -1 means no digit is pending. Separators leave a pending digit alone, so "1 2" still gives
    // 0x12, and an unpaired last digit is dropped.
    int high = -1;
    for (; *h; ++h) {
        if (!std::isxdigit(static_cast<unsigned char>(*h))) continue;
        // Letters of either case work: 'd' and 'D' both give 100 - 97 + 10 = 13.
        const int v = std::isdigit(static_cast<unsigned char>(*h)) ? *h - '0' : std::tolower(*h) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<u8>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// adopt takes over the reference that create() returns without adding one, which is why a fresh
// packet is expected to count 1.
Packet make_packet() { return Packet::adopt(MSPUDPPacket::create()); }

// A packet in the pool block that the last one left with every byte set to
// fill (the pool hands back the block it just took).
Packet in_block_left_with(u8 fill) {
    const void* where = nullptr;
    {
        Packet old = make_packet();
        std::memset(old->buffer, fill, old->buffer_size);
        where = old.get();
    }
    Packet p = make_packet();
    EXPECT_EQ(static_cast<const void*>(p.get()), where);
    return p;
}

TEST(MSPUDPPacket, StartsWithAZeroHeaderItsTicksAndAnAddressKey) {
    mc_tick_set_manual(0xFFFFFFF0ull + 5);
    Packet p = in_block_left_with(0xAA);
    Packet q = make_packet();
    mc_tick_set_real();
    ASSERT_TRUE(p);
    ASSERT_EQ(p->buffer_size, 1500u);
    for (u32 i = 0; i <= MSPUDPPacket::HEADER_SIZE; ++i) ASSERT_EQ(p->buffer[i], 0) << i;
    EXPECT_EQ(p->header_length(), MSPUDPPacket::HEADER_SIZE);
    EXPECT_EQ(p->data_length, 0u);
    EXPECT_EQ(p->queue_tick, 0u);
    EXPECT_EQ(p->create_tick, 0xFFFFFFF5u);
    char want[64];
    std::snprintf(want, sizeof want, "MSPUDPPacket_0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p.get())));
    EXPECT_STREQ(p->get_obj_key(), want);
    EXPECT_STRNE(p->get_obj_key(), q->get_obj_key());
    EXPECT_EQ(p->get_ref_cnt(), 1u);
}

// A packet is not zero-filled behind its header, so each producer must write
// every byte it sends: made in a block that held 0xAA everywhere, a packet
// goes out byte for byte as one made in a block of zeros.
TEST(MSPUDPPacket, WhatAProducerSendsNeverShowsTheBlocksEarlierBytes) {
    ASSERT_EQ(mcmsp_set_aes_cbc_iv("K7#pQ2mZ!x9vL0wR"), 0);
    u8 key[32], iv[12];
    for (u8 i = 0; i < 32; ++i) key[i] = static_cast<u8>(i * 3);
    for (u8 i = 0; i < 12; ++i) iv[i] = i;
    const Bytes pdu = hex("0000 0001 0000 0002 0000 0003 0000 0004");
    struct Case {
        const char* name;
        u8 type;
        u16 len;  // of the data
        int alg;  // -1: no key
    };
    const Case cases[] = {
        {"plain data, 5 bytes", 33, 5, -1}, {"CBC, 17 bytes (padded)", 34, 17, 0}, {"CBC, 32 bytes", 35, 32, 0},
        {"GCM, 20 bytes", 36, 20, 1},       {"a control packet", 1, 16, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data(c.len);
        for (u16 i = 0; i < c.len; ++i) data[i] = static_cast<u8>(0x40 + i);
        if (c.type == 1) data = pdu;
        Bytes sent[2];
        const u8 fills[2] = {0x00, 0xAA};
        for (int k = 0; k < 2; ++k) {
            Packet p = in_block_left_with(fills[k]);
            p->set_tag(0x0102);
            p->set_channel_id(7);
            ASSERT_TRUE(
                p->encrypt_user_data(data.data(), c.len, c.alg < 0 ? 0 : u8(c.alg), iv, c.alg < 0 ? nullptr : key));
            p->set_packet_type(c.type);
            p->set_seq(9);
            sent[k].assign(p->buffer, p->buffer + p->data_length);
        }
        EXPECT_EQ(sent[1], sent[0]);
    }
}

// A short datagram read into a block that held a long packet: what any
// accessor gives comes from the datagram alone.
TEST(MSPUDPPacket, AShortDatagramInALongPacketsBlockShowsOnlyItself) {
    // EVEN | type 33 (data) | ch 1 | 0 | tag 0x0102 | seq 3 | 4 plain bytes
    const Bytes datagram = {0x80, 33, 1, 0, 0x01, 0x02, 0x00, 0x03, 0xDE, 0xAD, 0xBE, 0xEF};
    Packet p = in_block_left_with(0xAA);
    std::memcpy(p->buffer, datagram.data(), datagram.size());
    p->data_length = static_cast<u32>(datagram.size());
    EXPECT_TRUE(p->is_valid());
    EXPECT_EQ(p->header_length(), MSPUDPPacket::HEADER_SIZE);
    EXPECT_EQ(p->get_tag(), 0x0102);
    EXPECT_EQ(p->get_seq(), 3);
    u16 control_len = 0;
    const u8* control = p->control_payload(&control_len);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(Bytes(control, control + control_len), Bytes({0xDE, 0xAD, 0xBE, 0xEF}));
    u8* out = nullptr;
    u16 out_len = 0;
    ASSERT_TRUE(p->decrypt_user_data(&out, &out_len, ENCRYPT_ALG_AES_256_GCM, nullptr, nullptr));
    EXPECT_EQ(Bytes(out, out + out_len), Bytes({0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(p->data_length, datagram.size());
}

TEST(MSPUDPPacket, HeaderFieldsAreBigEndianInTheBuffer) {
    Packet p = make_packet();
    p->set_tag(0x1234);
    p->set_seq(0xABCD);
    EXPECT_EQ(p->buffer[4], 0x12);
    EXPECT_EQ(p->buffer[5], 0x34);
    EXPECT_EQ(p->buffer[6], 0xAB);
    EXPECT_EQ(p->buffer[7], 0xCD);
    EXPECT_EQ(p->get_tag(), 0x1234);
    EXPECT_EQ(p->get_seq(), 0xABCD);
    EXPECT_EQ(p->buffer[3], 0);  // never written
}

// Each field at its offset: the datagram's bytes, its fields as they must
// read, and the same bytes built again through the setters.
TEST(MSPUDPPacket, HeaderFixturesParseAndBuildBackToTheSameBytes) {
    struct Case {
        const char* name;
        Bytes wire;
        u8 flags, type, channel;
        u16 tag, seq, header_length;
        Bytes payload;
        bool built;  // the library builds such packets (it never writes an extension)
    };
    // The header is 8 bytes without the 0x10 flag. With it, a length byte at offset 8 and the
    // extension follow: 8 + 1 + 3 = 12, or 9 when ext_len is 0.
    const Case cases[] = {
        // flags 80 (even) | type 22 (data type 2) | channel 05 | 00 | tag 1234 | seq ABCD | payload 61 62
        {"data packet", hex("80 22 05 00 1234 abcd | 61 62"), 0x80, 0x22, 0x05, 0x1234, 0xABCD, 8, {0x61, 0x62}, true},
        // flags 00 (odd) | type FF (data type 223) | channel FF | 00 | tag FFFF | seq 0001 | payload 7A
        {"highest type, channel and tag",
         hex("00 ff ff 00 ffff 0001 | 7a"),
         0x00,
         0xFF,
         0xFF,
         0xFFFF,
         1,
         8,
         {0x7A},
         true},
        // flags 80 (even) | type 03 Keep_Alive | channel 00 | 00 | tag 0005 | seq 0102 | reserved 0000
        {"keep-alive", hex("80 03 00 00 0005 0102 | 0000"), 0x80, 0x03, 0x00, 5, 0x0102, 8, {0x00, 0x00}, true},
        // flags 90 (even, extension) | type 22 | channel 05 | 00 | tag 1234 | seq ABCD | ext_len 03 |
        // extension 01 02 03 | payload 61 62
        {"extension of 3 bytes",
         hex("90 22 05 00 1234 abcd 03 010203 | 61 62"),
         0x90,
         0x22,
         0x05,
         0x1234,
         0xABCD,
         12,
         {0x61, 0x62},
         false},
        // flags 10 (odd, extension) | type 22 | channel 05 | 00 | tag 1234 | seq ABCD | ext_len 00 | payload 7A
        {"empty extension", hex("10 22 05 00 1234 abcd 00 | 7a"), 0x10, 0x22, 0x05, 0x1234, 0xABCD, 9, {0x7A}, false},
    };
    for (const Case& c : cases) {
        Packet in = make_packet();
        std::memcpy(in->buffer, c.wire.data(), c.wire.size());
        // Copying into the buffer bypasses the setters, so the length must be set here. The
        // payload size is what remains after the header: 14 - 12 = 2 in the 3-byte extension case.
        in->data_length = static_cast<u32>(c.wire.size());
        EXPECT_EQ(in->flags(), c.flags) << c.name;
        EXPECT_EQ(in->packet_type(), c.type) << c.name;
        EXPECT_EQ(in->channel_id(), c.channel) << c.name;
        EXPECT_EQ(in->get_tag(), c.tag) << c.name;
        EXPECT_EQ(in->get_seq(), c.seq) << c.name;
        EXPECT_EQ(in->header_length(), c.header_length) << c.name;
        EXPECT_TRUE(in->is_valid()) << c.name;
        u8* payload = nullptr;
        u16 payload_len = 0;
        // Algorithm 0 with null keys hands out the plain payload. ASSERT is needed because the
        // next line builds a range from the returned pointer.
        ASSERT_TRUE(in->decrypt_user_data(&payload, &payload_len, 0, nullptr, nullptr)) << c.name;
        EXPECT_EQ(Bytes(payload, payload + payload_len), c.payload) << c.name;
        if (!c.built) continue;

        Packet out = make_packet();
        // This call has to supply the length and the parity flag, since no later line sets them: 2
        // payload bytes give data_length 10 and flags 0x80, 1 byte gives 9 and 0x00.
        ASSERT_TRUE(out->encrypt_user_data(c.payload.data(), static_cast<u16>(c.payload.size()), 0, nullptr, nullptr))
            << c.name;
        out->set_packet_type(c.type);
        out->set_channel_id(c.channel);
        out->set_tag(c.tag);
        out->set_seq(c.seq);
        // Comparing the whole datagram also covers byte 3, which no setter fills and which must
        // still be zero.
        EXPECT_EQ(Bytes(out->buffer, out->buffer + out->data_length), c.wire) << c.name;
    }
}

TEST(MSPUDPPacket, SetDataLenFollowsParityAndHeaderLength) {
    struct Case {
        u8 flags;
        u8 ext_len;
        u16 payload;
        bool even_flag;
        u32 data_length;
    };
    // The total is header length plus payload, and an empty payload counts as even. The last row
    // gives 9 + 255 + 1 = 265, so ext_len must be read as an unsigned byte.
    const Case cases[] = {
        {0x00, 0, 0, true, 8},      {0x00, 0, 1, false, 9},
        {0x80, 0, 7, false, 15},    {0x10, 3, 2, true, 14},  // extension: 9 + 3 header bytes
        {0x10, 255, 1, false, 265},
    };
    for (const Case& c : cases) {
        Packet p = make_packet();
        // Flags and ext_len go in first, because set_data_len derives the header length from them.
        // Starting from 0x80 with 7 bytes shows that the parity flag is also cleared, not just
        // set.
        p->buffer[0] = c.flags;
        p->buffer[8] = c.ext_len;
        p->set_data_len(c.payload);
        EXPECT_EQ((p->flags() & MSPUDPPacket::FLAG_EVEN_LENGTH) != 0, c.even_flag) << c.payload;
        EXPECT_EQ(p->data_length, c.data_length) << c.payload;
        EXPECT_EQ(p->flags() & 0x7F, c.flags & 0x7F) << "other flag bits untouched";
    }
}

TEST(MSPUDPPacket, IsValidChecksTheParityOfTheReceivedPayload) {
    struct Case {
        const char* name;
        u8 flags;
        u8 ext_len;
        u32 data_length;
        bool valid;
        const char* line;  // the trace line when invalid
    };
    // Parity is taken from data_length minus header length, kept in 16 bits. With a 12-byte
    // header, 13 leaves 1, which is odd and fails under the even flag; 11 leaves -1, which becomes
    // 65535 and also counts as odd.
    const Case cases[] = {
        {"9 bytes, flag clear", 0x00, 0, 9, true, nullptr},
        {"9 bytes, flag set", 0x80, 0, 9, false, "invalid packet seq_num=258, packet_type=200, data_len=1"},
        {"10 bytes, flag set", 0x80, 0, 10, true, nullptr},
        {"header only, flag set", 0x80, 0, 8, true, nullptr},
        {"extension 3, 2-byte payload", 0x90, 3, 14, true, nullptr},
        {"extension 3, parity against the 12-byte header", 0x90, 3, 13, false,
         "invalid packet seq_num=258, packet_type=200, data_len=1"},
        {"one byte short of the header wraps to 65535", 0x10, 3, 11, true, nullptr},
        {"wrapped length with the even flag", 0x90, 3, 11, false,
         "invalid packet seq_num=258, packet_type=200, data_len=65535"},
    };
    for (const Case& c : cases) {
        // The capture must exist before is_valid runs, and a new one per case keeps lines of
        // earlier cases out of the count.
        Trace_Capture trace(1);
        Packet p = make_packet();
        p->buffer[0] = c.flags;
        p->buffer[1] = 200;
        // 258 is 0x0102, so a byte-order mistake would show up in the trace text as 513.
        p->set_seq(258);
        p->buffer[8] = c.ext_len;
        p->data_length = c.data_length;
        EXPECT_EQ(p->is_valid(), c.valid) << c.name;
        if (c.line) {
            // The count is asserted first because the next line indexes the first entry.
            ASSERT_EQ(trace.lines().size(), 1u) << c.name;
            EXPECT_EQ(trace.lines()[0], std::string("[T120] [") + p->get_obj_key() + "] " + c.line) << c.name;
        } else {
            EXPECT_TRUE(trace.lines().empty()) << c.name;
        }
    }
}

// Received datagrams as the socket stores them: the bytes, data_length as received.
struct Control_Case {
    const char* name;
    std::vector<u8> bytes;
    bool has_payload;
};

TEST(MSPUDPPacket, ControlPayloadIsWhatDecryptHandsOutWithoutAKey) {
    // In the rejected cases the reason differs: a set encryption flag, one payload byte under the
    // even flag, and a header of 9 + 200 = 209 bytes claimed by a 10-byte datagram.
    const Control_Case cases[] = {
        // flags EVEN | type Keep_Alive | ch 0 | 0 | tag 0x0102 | seq 0x0003 | 4 plain bytes
        {"plain", {0x80, 0x03, 0, 0, 0x01, 0x02, 0x00, 0x03, 0xDE, 0xAD, 0xBE, 0xEF}, true},
        // EVEN, nothing behind the header
        {"empty", {0x80, 0x02, 0, 0, 0, 1, 0, 0}, true},
        // EVEN | EXTENSION, ext_len 2 (0xAA 0xBB), then 2 payload bytes
        {"behind an extension", {0x90, 0x02, 0, 0, 0, 1, 0, 0, 0x02, 0xAA, 0xBB, 0x11, 0x22}, true},
        // EVEN | ENCRYPTED: no key opens it
        {"marked encrypted", {0xC0, 0x02, 0, 0, 0, 1, 0, 0, 1, 2}, false},
        // EVEN flag over an odd payload
        {"parity fails", {0x80, 0x02, 0, 0, 0, 1, 0, 0, 1}, false},
        // EXTENSION with ext_len 200 in a 10-byte datagram
        {"extension past the datagram", {0x90, 0x02, 0, 0, 0, 1, 0, 0, 200, 0}, false},
    };
    for (const Control_Case& c : cases) {
        SCOPED_TRACE(c.name);
        Packet p = make_packet();
        std::memcpy(p->buffer, c.bytes.data(), c.bytes.size());
        p->data_length = static_cast<u32>(c.bytes.size());
        // No case has a 7-byte payload, so a call that left len untouched would be noticed,
        // including on failure.
        u16 len = 7;
        const u8* got = p->control_payload(&len);

        u8* want = nullptr;
        u16 want_len = 0;
        // An algorithm is named but no key is given: packets without the encrypted flag must still
        // open, and the one that carries it must be refused.
        const bool ok = p->decrypt_user_data(&want, &want_len, ENCRYPT_ALG_AES_256_CBC, nullptr, nullptr);
        EXPECT_EQ(ok, c.has_payload);
        EXPECT_EQ(got != nullptr, c.has_payload);
        // The pointers themselves are compared, not the bytes, so control_payload must return the
        // same position as decrypt_user_data, or null where that yields null.
        EXPECT_EQ(got, want);
        EXPECT_EQ(len, want_len);
        EXPECT_EQ(p->data_length, c.bytes.size()) << "decrypt without a key changed nothing either";
    }
}

}  // namespace
