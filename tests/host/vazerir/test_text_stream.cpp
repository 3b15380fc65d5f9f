// MC_Text_Stream: each insertion, truncation of a fixed buffer, growth.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "vazerir/mc_text_stream.h"

namespace {

// Tells at compile time whether a value of type T can be inserted. If the expression in the
// specialization below is ill-formed, that specialization drops out and this false case is chosen.
template <class T, class = void>
struct Can_Insert : std::false_type {};
template <class T>
struct Can_Insert<T, decltype(void(std::declval<MC_Text_Stream&>() << std::declval<T>()))> : std::true_type {};

// Has to be a compile-time check: a test that inserted a bool would not build.
static_assert(!Can_Insert<bool>::value, "a flag must not print as a number");
static_assert(Can_Insert<u8>::value && Can_Insert<size_t>::value && Can_Insert<char*>::value, "");

TEST(Text_Stream, insertions) {
    struct Case {
        std::string want;
        std::function<void(MC_Text_Stream&)> insert;
    };
    // Plain char is text, while signed char and unsigned char print as numbers. A null string and
    // '\0' add nothing, but a null pointer of type const void* prints as 0x0.
    const Case cases[] = {
        {"abc", [](MC_Text_Stream& s) { s << "abc"; }},
        {"", [](MC_Text_Stream& s) { s << static_cast<const char*>(nullptr); }},
        {"x", [](MC_Text_Stream& s) { s << 'x'; }},
        {"", [](MC_Text_Stream& s) { s << '\0'; }},
        {"7", [](MC_Text_Stream& s) { s << static_cast<u8>(7); }},
        {"255", [](MC_Text_Stream& s) { s << static_cast<unsigned char>(255); }},
        {"-5", [](MC_Text_Stream& s) { s << static_cast<signed char>(-5); }},
        {"-32768", [](MC_Text_Stream& s) { s << static_cast<short>(SHRT_MIN); }},
        {"65535", [](MC_Text_Stream& s) { s << static_cast<unsigned short>(USHRT_MAX); }},
        {"-2147483648", [](MC_Text_Stream& s) { s << INT_MIN; }},
        {"0", [](MC_Text_Stream& s) { s << 0; }},
        {"4294967295", [](MC_Text_Stream& s) { s << UINT_MAX; }},
        // long is 32 bits on Windows and on 32-bit Linux, 64 bits on 64-bit Linux.
        {std::to_string(LONG_MIN), [](MC_Text_Stream& s) { s << LONG_MIN; }},
        {std::to_string(ULONG_MAX), [](MC_Text_Stream& s) { s << ULONG_MAX; }},
        {"-9223372036854775808", [](MC_Text_Stream& s) { s << LLONG_MIN; }},
        {"18446744073709551615", [](MC_Text_Stream& s) { s << ULLONG_MAX; }},
        {"0x1f2e", [](MC_Text_Stream& s) { s << reinterpret_cast<const void*>(0x1f2e); }},
        {"0x0", [](MC_Text_Stream& s) { s << static_cast<const void*>(nullptr); }},
        {"192.0.2.7", [](MC_Text_Stream& s) { s << MC_Text_Stream::IPAddress("192.0.2.7"); }},
        {"", [](MC_Text_Stream& s) { s << MC_Text_Stream::IPAddress(nullptr); }},
        {"port=5004, type=3", [](MC_Text_Stream& s) { s << "port=" << 5004 << ", type=" << static_cast<u8>(3); }},
    };
    for (const Case& c : cases) {
        char buf[64];
        MC_Text_Stream s(buf, sizeof(buf));
        c.insert(s);
        EXPECT_EQ(s.c_str(), c.want);
        // Catches a '\0' that was stored and counted, since c_str() alone would read as empty
        // either way.
        EXPECT_EQ(s.length(), c.want.size()) << c.want;
        EXPECT_FALSE(s.truncated()) << c.want;
    }
}

TEST(Text_Stream, fixed_buffer_truncates_and_stays_terminated) {
    char mem[12];
    std::memset(mem, '#', sizeof(mem));
    // The stream is told 8 of the 12 bytes; the last four are a guard that must keep its '#'.
    MC_Text_Stream s(mem, 8);
    // Seven characters fit before the terminator: all of "abcde" and the first two digits. The
    // number is cut, not left out.
    s << "abcde" << 12345;
    EXPECT_STREQ(s.c_str(), "abcde12");
    EXPECT_EQ(s.length(), 7u);
    EXPECT_TRUE(s.truncated());
    s << "more" << 'z';
    EXPECT_STREQ(s.c_str(), "abcde12");
    for (size_t i = 8; i < sizeof(mem); ++i) EXPECT_EQ(mem[i], '#') << i;

    s.reset();
    EXPECT_FALSE(s.truncated());
    EXPECT_STREQ(s.c_str(), "");
    s << "ok";
    // Read through mem to show that the stream writes into the caller's memory, from its start
    // again after a reset.
    EXPECT_STREQ(mem, "ok");
}

TEST(Text_Stream, buffer_without_room_reads_empty) {
    char mem[4] = {'#', '#', '#', '#'};
    // With size 0 there is no room even for a terminator, so mem must stay as it is and c_str()
    // has to supply empty text from elsewhere.
    MC_Text_Stream zero(mem, 0);
    zero << "abc";
    EXPECT_STREQ(zero.c_str(), "");
    EXPECT_TRUE(zero.truncated());
    EXPECT_EQ(mem[0], '#');

    // The single byte is taken by the terminator.
    MC_Text_Stream one(mem, 1);
    one << "abc";
    EXPECT_STREQ(one.c_str(), "");
    EXPECT_TRUE(one.truncated());

    MC_Text_Stream none(nullptr, 16);
    none << 42;
    EXPECT_STREQ(none.c_str(), "");
}

TEST(Text_Stream, growable_grows_and_resets) {
    MC_Text_Stream s(4, 2);
    std::string want;
    // The loop adds 1890 characters in all, so the buffer has to grow and keep what it already
    // holds.
    for (int i = 0; i < 500; ++i) {
        s << i << ',';
        want += std::to_string(i) + ",";
    }
    EXPECT_EQ(std::string(s.c_str()), want);
    EXPECT_EQ(s.length(), want.size());
    EXPECT_FALSE(s.truncated());

    s.set_mode(4);
    s.reset();
    EXPECT_EQ(s.length(), 0u);
    EXPECT_STREQ(s.c_str(), "");
    EXPECT_EQ(s.mode(), 4u);  // kept across reset
    s << "again";
    EXPECT_STREQ(s.c_str(), "again");

    MC_Text_Stream lazy(0u, 32);  // no memory until the first insertion
    EXPECT_STREQ(lazy.c_str(), "");
    lazy << "x";
    EXPECT_STREQ(lazy.c_str(), "x");
}

}  // namespace
