// MC_Byte_Stream: byte order, bounds on every read and write, growth.
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "vazerir/mc_byte_stream.h"

namespace {

template <class T, class = void>
struct Can_Insert : std::false_type {};
template <class T>
struct Can_Insert<T, decltype(void(std::declval<MC_Byte_Stream&>() << std::declval<T>()))> : std::true_type {};

// Widths are explicit: an int (or a char) must not pick one silently.
static_assert(Can_Insert<u8>::value && Can_Insert<u16>::value && Can_Insert<u32>::value, "");
static_assert(!Can_Insert<int>::value && !Can_Insert<char>::value, "");

std::vector<u8> bytes_of(const MC_Byte_Stream& s) { return std::vector<u8>(s.data(), s.data() + s.length()); }

TEST(Byte_Stream, round_trip_is_big_endian) {
    MC_Byte_Stream s(0);
    s << static_cast<u8>(0x01) << static_cast<u16>(0x0203) << static_cast<u32>(0x04050607);
    EXPECT_TRUE(s.write("\x08\x09", 2));
    ASSERT_TRUE(s.good());
    EXPECT_EQ(bytes_of(s), (std::vector<u8>{1, 2, 3, 4, 5, 6, 7, 8, 9}));

    u8 a = 0;
    u16 b = 0;
    u32 c = 0;
    u8 run[2] = {};
    s >> a >> b >> c;
    EXPECT_TRUE(s.read(run, 2));
    EXPECT_EQ(a, 0x01);
    EXPECT_EQ(b, 0x0203);
    EXPECT_EQ(c, 0x04050607u);
    EXPECT_EQ(run[0], 8);
    EXPECT_EQ(run[1], 9);
    EXPECT_EQ(s.remaining(), 0u);
    EXPECT_TRUE(s.good());
}

// A short read of each width over exactly sized heap memory (ASan sees any
// overread): the value reads as 0, the stream fails, and it stays at the end.
TEST(Byte_Stream, short_reads_yield_zero_and_fail) {
    struct Case {
        const char* name;
        u32 available;
        int width;  // 1, 2, 4, or 0 for a raw run of 3
    };
    const Case cases[] = {
        {"u8 of 0", 0, 1}, {"u16 of 1", 1, 2}, {"u32 of 3", 3, 4}, {"u32 of 1", 1, 4}, {"run 3 of 2", 2, 0},
    };
    for (const Case& c : cases) {
        const std::vector<u8> mem(c.available, 0xEE);
        MC_Byte_Stream s(mem.data(), c.available);
        u32 value = 0xDEAD;
        u8 run[3] = {1, 2, 3};
        switch (c.width) {
        case 1: {
            u8 v = 9;
            s >> v;
            value = v;
            break;
        }
        case 2: {
            u16 v = 9;
            s >> v;
            value = v;
            break;
        }
        case 4: {
            s >> value;
            break;
        }
        default:
            EXPECT_FALSE(s.read(run, 3)) << c.name;
            value = run[0] | run[1] | run[2];
            break;
        }
        EXPECT_EQ(value, 0u) << c.name;
        EXPECT_TRUE(s.failed()) << c.name;
        EXPECT_EQ(s.read_pos(), c.available) << c.name;
        EXPECT_EQ(s.remaining(), 0u) << c.name;
        // The bytes that were there are not handed out after the failure.
        u8 later = 7;
        s >> later;
        EXPECT_EQ(later, 0) << c.name;
        EXPECT_TRUE(s.failed()) << c.name;
    }
}

TEST(Byte_Stream, write_past_fixed_capacity_writes_nothing) {
    u8 mem[8];
    std::memset(mem, 0xCC, sizeof(mem));
    MC_Byte_Stream s(mem, 5, 0);
    s << static_cast<u32>(0x11223344);
    EXPECT_TRUE(s.good());
    s << static_cast<u16>(0x5566);  // 2 bytes into 1 left
    EXPECT_TRUE(s.failed());
    EXPECT_EQ(s.length(), 4u);
    EXPECT_EQ(mem[4], 0xCC);
    EXPECT_EQ(mem[5], 0xCC);
    // Failed stays failed, so no later field lands where the missing one belonged.
    s << static_cast<u8>(0x77);
    EXPECT_FALSE(s.write("x", 1));
    EXPECT_EQ(s.length(), 4u);
    EXPECT_EQ(mem[4], 0xCC);
    EXPECT_EQ(s.capacity(), 5u);

    s.reset();
    EXPECT_TRUE(s.good());
    EXPECT_EQ(s.length(), 0u);
    s << static_cast<u8>(0x77);
    EXPECT_EQ(mem[0], 0x77);
}

TEST(Byte_Stream, caller_buffer_with_readable_length_appends_after_it) {
    u8 mem[6] = {0x00, 0x2A, 0, 0, 0, 0};
    MC_Byte_Stream s(mem, sizeof(mem), 2);
    u16 v = 0;
    s >> v;
    EXPECT_EQ(v, 42);
    s << static_cast<u16>(0xBEEF);
    EXPECT_EQ(s.length(), 4u);
    EXPECT_EQ(mem[2], 0xBE);
    EXPECT_EQ(mem[3], 0xEF);
    s >> v;
    EXPECT_EQ(v, 0xBEEF);

    MC_Byte_Stream clamped(mem, 4, 10);  // more readable than it holds
    EXPECT_EQ(clamped.length(), 4u);
}

TEST(Byte_Stream, grows_past_its_initial_size) {
    MC_Byte_Stream s(4);
    std::vector<u8> expected;
    for (u32 i = 0; i < 300; ++i) {
        s << static_cast<u16>(i);
        expected.push_back(static_cast<u8>(i >> 8));
        expected.push_back(static_cast<u8>(i));
    }
    ASSERT_TRUE(s.good());
    EXPECT_GE(s.capacity(), 600u);
    EXPECT_EQ(bytes_of(s), expected);
}

TEST(Byte_Stream, read_only_view_refuses_writes_and_still_reads) {
    const u8 rx[] = {0xAB, 0xCD};
    MC_Byte_Stream s(rx, sizeof(rx));
    EXPECT_FALSE(s.write("z", 1));
    s << static_cast<u8>(1);
    EXPECT_TRUE(s.failed());
    EXPECT_EQ(s.length(), 2u);
    u16 v = 0;
    s >> v;
    EXPECT_EQ(v, 0xABCD);

    MC_Byte_Stream empty(static_cast<const u8*>(nullptr), 100);  // null data holds nothing
    EXPECT_EQ(empty.length(), 0u);
    u8 b = 5;
    empty >> b;
    EXPECT_EQ(b, 0);
}

TEST(Byte_Stream, null_pointers_fail_without_touching_memory) {
    MC_Byte_Stream s(8);
    EXPECT_FALSE(s.write(nullptr, 3));
    EXPECT_TRUE(s.failed());
    s.reset();
    s << static_cast<u32>(1);
    EXPECT_FALSE(s.read(nullptr, 2));
    EXPECT_TRUE(s.failed());
    EXPECT_EQ(s.remaining(), 0u);
}

// Headers as they appear on the wire; each is decoded by its widths and then
// re-encoded to the same bytes.
TEST(Byte_Stream, hex_fixtures_decode_and_reencode) {
    struct Fixture {
        const char* name;
        std::vector<u8> wire;
        std::vector<int> widths;
        std::vector<u32> fields;
    };
    const Fixture fixtures[] = {
        // type 0x0001, length 8, magic 0x2112A442
        {"stun-like header", {0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xA4, 0x42}, {2, 2, 4}, {0x0001, 8, 0x2112A442}},
        // flags 0x80, tag 0x00000469, seq 0xFFFF, type 0x7F
        {"mixed widths", {0x80, 0x00, 0x00, 0x04, 0x69, 0xFF, 0xFF, 0x7F}, {1, 4, 2, 1}, {0x80, 0x469, 0xFFFF, 0x7F}},
        // all ones: 0xFFFFFFFF
        {"u32 max", {0xFF, 0xFF, 0xFF, 0xFF}, {4}, {0xFFFFFFFFu}},
    };
    for (const Fixture& f : fixtures) {
        MC_Byte_Stream in(f.wire.data(), static_cast<u32>(f.wire.size()));
        MC_Byte_Stream out(0);
        for (size_t i = 0; i < f.widths.size(); ++i) {
            u32 got = 0;
            if (f.widths[i] == 1) {
                u8 v;
                in >> v;
                got = v;
                out << v;
            }
            if (f.widths[i] == 2) {
                u16 v;
                in >> v;
                got = v;
                out << v;
            }
            if (f.widths[i] == 4) {
                u32 v;
                in >> v;
                got = v;
                out << v;
            }
            EXPECT_EQ(got, f.fields[i]) << f.name << ": field " << i;
        }
        EXPECT_TRUE(in.good()) << f.name;
        EXPECT_EQ(in.remaining(), 0u) << f.name;
        EXPECT_EQ(bytes_of(out), f.wire) << f.name;
    }
}

}  // namespace
