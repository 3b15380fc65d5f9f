/*
 * Checks the 24-byte header that can stand in front of a packet: writing it from an address text,
 * recognising it by its first four bytes, and removing it in place. The helpers build the expected
 * header independently of the code under test. Encoding reports the bytes written or 0, and
 * stripping reports the length of the packet left or 0. A datagram must pass is_sbc_framed before
 * the tests strip it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <vazerir/mc_byte_stream.h>

#include "mspudppacket/msp_sbc_header.h"

namespace {

using Bytes = std::vector<u8>;

// marker FF CF 00 00 | zero 00 | 16 address bytes | code 04 69 | zero 00
Bytes sbc(const Bytes& address) {
    // Unset bytes stay zero, which covers the marker's tail and both zero fields: 4 + 1 + 16 + 2 +
    // 1 = 24.
    Bytes b(24, 0);
    b[0] = 0xFF;
    b[1] = 0xCF;
    // at() throws if a test passes fewer than 16 address bytes, instead of reading past them.
    for (size_t i = 0; i < 16; ++i) b[5 + i] = address.at(i);
    b[21] = 0x04;
    b[22] = 0x69;
    return b;
}

// Twelve zero bytes and the four numbers.
Bytes v4(u8 a, u8 b, u8 c, u8 d) {
    Bytes addr(16, 0);
    addr[12] = a;
    addr[13] = b;
    addr[14] = c;
    addr[15] = d;
    return addr;
}

TEST(SbcHeader, EncodesTheNatAddressTextAsTheSendPathAlwaysHas) {
    struct Case {
        const char* nat_ip;
        Bytes want;  // empty: nothing written, result 0
    };
    // Plain dotted text gets twelve zero bytes in front, while ::ffff: text keeps its two FF
    // bytes. Of the odd parts, 300 becomes 300 - 256 = 44, -1 becomes 0xFF, and a fifth number is
    // dropped.
    const Case cases[] = {
        {"192.0.2.7", sbc(v4(0xC0, 0x00, 0x02, 0x07))},
        {"2001:db8::7", sbc({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07})},
        {"::ffff:10.0.0.2", sbc({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 2})},
        // Not an IPv6 text: dotted numbers through atoi, low 8 bits, missing parts 0.
        {"10.1", sbc(v4(10, 1, 0, 0))},
        {"300.1.2.-1", sbc(v4(44, 1, 2, 0xFF))},
        {"1.2.3.4.5", sbc(v4(1, 2, 3, 4))},
        {"sbc.example", sbc(v4(0, 0, 0, 0))},
        {"", {}},
        {nullptr, {}},
    };
    for (const Case& c : cases) {
        // A std::string must not be built from a null pointer, so the null case gets a printable
        // name.
        const std::string name = c.nat_ip ? c.nat_ip : "(null)";
        MC_Byte_Stream s(64);
        s << static_cast<u8>(0xAA);  // the header is appended to what the stream holds
        EXPECT_EQ(encode_sbc_header(s, c.nat_ip), c.want.size()) << name;
        // The extra 1 is the byte already in the stream. For null or empty text the length must
        // remain 1.
        ASSERT_EQ(s.length(), 1 + c.want.size()) << name;
        EXPECT_EQ(Bytes(s.data() + 1, s.data() + s.length()), c.want) << name;
        if (!c.want.empty()) {
            EXPECT_TRUE(is_sbc_framed(s.data() + 1, s.length() - 1)) << name;
        }
    }
}

TEST(SbcHeader, AStreamThatCannotTakeAllOfItYieldsZero) {
    // These sizes cover no room, room for the marker alone, and one byte too few. A partial header
    // must still be reported as 0.
    for (u32 capacity : {0u, 4u, 23u}) {
        u8 buf[24] = {};
        // This stream lies over a caller's buffer and has to stop at the given capacity.
        MC_Byte_Stream s(buf, capacity, 0);
        EXPECT_EQ(encode_sbc_header(s, "192.0.2.7"), 0u) << capacity;
    }
    u8 buf[24] = {};
    MC_Byte_Stream exact(buf, sizeof buf, 0);
    EXPECT_EQ(encode_sbc_header(exact, "192.0.2.7"), MSP_SBC_HEADER_SIZE);
}

TEST(SbcHeader, RecognisesTheMarkerAndStripsOnlyWhenAPacketFollows) {
    struct Case {
        const char* name;
        Bytes datagram;
        bool framed;
        u32 packet_len;  // strip's result on a framed datagram
    };
    const Bytes marker = {0xFF, 0xCF, 0x00, 0x00};
    auto framed_with = [](u32 n) {
        Bytes b = sbc(v4(192, 0, 2, 7));
        b.resize(n, 0);
        // The packet bytes count upwards from 0x98 at offset 24, so a strip that moved from the
        // wrong offset would give different bytes.
        for (u32 i = MSP_SBC_HEADER_SIZE; i < n; ++i) b[i] = static_cast<u8>(0x80 + i);
        return b;
    };
    // Four marker bytes are enough to count as framed, but stripping gives 0 until at least one
    // byte follows the full header: 24 gives 0, 25 gives 1, 34 gives 10.
    const Case cases[] = {
        {"empty", {}, false, 0},
        {"three bytes of the marker", {0xFF, 0xCF, 0x00}, false, 0},
        {"the marker alone", marker, true, 0},
        {"exactly the header", framed_with(24), true, 0},
        {"header and one byte", framed_with(25), true, 1},
        {"header and a keep-alive", framed_with(34), true, 10},
        {"last marker byte differs",
         {0xFF, 0xCF, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x03},
         false,
         0},
        {"first marker byte differs", {0xFE, 0xCF, 0x00, 0x00, 0, 0, 0, 0, 0}, false, 0},
        {"a packet header", {0x80, 0x03, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00}, false, 0},
    };
    for (const Case& c : cases) {
        // Exactly sized heap copies, so that a read past the end trips ASan.
        std::unique_ptr<u8[]> exact(new u8[c.datagram.size() + 1]);
        if (!c.datagram.empty()) std::memcpy(exact.get(), c.datagram.data(), c.datagram.size());
        const u32 n = static_cast<u32>(c.datagram.size());
        EXPECT_EQ(is_sbc_framed(exact.get(), n), c.framed) << c.name;
        if (!c.framed) continue;
        EXPECT_EQ(strip_sbc_header(exact.get(), n), c.packet_len) << c.name;
        if (c.packet_len == 0) {
            EXPECT_EQ(Bytes(exact.get(), exact.get() + n), c.datagram) << c.name << ": nothing moved";
        } else {
            // After stripping, the packet must sit at the start of the buffer: for 34 bytes, old
            // offsets 24 to 33 are now 0 to 9.
            const Bytes behind(c.datagram.begin() + MSP_SBC_HEADER_SIZE, c.datagram.end());
            EXPECT_EQ(Bytes(exact.get(), exact.get() + c.packet_len), behind) << c.name;
        }
    }
    // With length 0 the answer must be false without reading through the null pointer.
    EXPECT_FALSE(is_sbc_framed(nullptr, 0));
}

}  // namespace
