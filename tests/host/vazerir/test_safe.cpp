// Runtime-constraint tables for the bounds-checked functions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vazerir/mc_safe.h"

namespace {

// The handler is a plain function pointer, so what it saw lives here; each
// test starts it afresh and puts the default handler back.
struct Handler_Record {
    int calls = 0;
    mc::errno_t error = 0;
    std::string msg;
};
Handler_Record g_record;

// Keeps the last report and counts them all. A null msg is stored as empty text, which
// expect_handler rejects, so a violation reported without a message fails the test.
void recording_handler(const char* msg, void* ptr, mc::errno_t error) {
    ++g_record.calls;
    g_record.error = error;
    g_record.msg = msg ? msg : "";
}

class Safe : public ::testing::Test {
protected:
    void SetUp() override {
        g_record = Handler_Record();
        // The setter returns the handler it replaces. TearDown puts that one back, so a test that
        // swaps handlers itself does not pass its choice on to the next.
        previous_ = mc::set_constraint_handler_s(&recording_handler);
    }
    // Between the cases of a table.
    void next_case() { g_record = Handler_Record(); }
    void TearDown() override { mc::set_constraint_handler_s(previous_); }

    // One handler call with the result's error, or none for a success.
    void expect_handler(mc::errno_t result) {
        if (result == 0) {
            EXPECT_EQ(g_record.calls, 0);
        } else {
            EXPECT_EQ(g_record.calls, 1);
            EXPECT_EQ(g_record.error, result);
            EXPECT_FALSE(g_record.msg.empty());
        }
    }

    mc::constraint_handler_t previous_ = nullptr;
};

constexpr size_t BUF = 16;
// Differs from everything the calls are meant to write: zeros, source bytes 1 to 16, the fill byte
// 0x34 and ASCII text. A byte that still reads 0xAA was therefore left alone.
constexpr unsigned char CANARY = 0xAA;
// The smallest size that breaks the upper limit, so an off-by-one in the comparison shows.
constexpr mc::rsize_t TOO_BIG = mc::RSIZE_MAX + 1;

// What the destination of a memory function holds afterwards.
enum Dest_After { UNTOUCHED, FILLED_DESTSZ, DONE };

enum Dest_Arg { DEST, DEST_NULL };
// SRC_OVERLAPS_DEST passes dest + 4. With a count of 8 the source is bytes 4 to 11 and the target
// bytes 0 to 7, so four bytes are shared.
enum Src_Arg { SRC, SRC_NULL, SRC_OVERLAPS_DEST };

// One call and what must come of it. destsz is the size the function is told; the real array has
// BUF bytes in each row, so a smaller destsz leaves a tail that must stay untouched.
struct Mem_Case {
    const char* name;
    Dest_Arg dest;
    mc::rsize_t destsz;
    Src_Arg src;
    mc::rsize_t count;
    // Checked twice: as the return value and, when it is not 0, as the error passed to the
    // handler.
    mc::errno_t result;
    Dest_After after;
};

// Runs fn on a canary-filled 16-byte destination (src: bytes 1..16, or the
// destination's own bytes 4.. for an overlap) and checks the bytes afterwards:
// DONE means the first count bytes were copied and nothing else moved.
template <class Fn>
void run_copy_case(const Mem_Case& c, Fn fn, mc::errno_t* result) {
    unsigned char dest[BUF];
    unsigned char src[BUF];
    std::memset(dest, CANARY, BUF);
    for (size_t i = 0; i < BUF; ++i) src[i] = static_cast<unsigned char>(i + 1);
    const void* s = c.src == SRC ? src : c.src == SRC_NULL ? nullptr : dest + 4;
    *result = fn(c.dest == DEST ? dest : nullptr, c.destsz, s, c.count);
    // Looks at all 16 bytes and not just destsz of them, so a write past the stated size is
    // caught. With destsz 8 and count 9, bytes 0 to 7 must be 0 and bytes 8 to 15 must still be
    // 0xAA.
    for (size_t i = 0; i < BUF; ++i) {
        unsigned char want = CANARY;
        if (c.after == FILLED_DESTSZ && i < c.destsz) want = 0;
        if (c.after == DONE && i < c.count) want = src[i];
        // A failed ASSERT leaves only this helper. The result is stored by then, so the caller
        // still checks the return value and the handler.
        ASSERT_EQ(dest[i], want) << c.name << ": byte " << i;
    }
}

TEST_F(Safe, memcpy_s_constraints) {
    // A violation with a usable dest and destsz zeroes destsz bytes, so no stale data is left to
    // be read. With a null dest or an oversized destsz there is no range that may be written, and
    // nothing changes. A null src is refused even when count is 0.
    const Mem_Case cases[] = {
        {"dest null", DEST_NULL, BUF, SRC, 4, EINVAL, UNTOUCHED},
        {"destsz > RSIZE_MAX", DEST, TOO_BIG, SRC, 4, ERANGE, UNTOUCHED},
        {"src null", DEST, BUF, SRC_NULL, 4, EINVAL, FILLED_DESTSZ},
        {"src null, count 0", DEST, BUF, SRC_NULL, 0, EINVAL, FILLED_DESTSZ},
        {"count > RSIZE_MAX", DEST, BUF, SRC, TOO_BIG, ERANGE, FILLED_DESTSZ},
        {"count > destsz zeroes destsz only", DEST, 8, SRC, 9, ERANGE, FILLED_DESTSZ},
        {"overlap", DEST, BUF, SRC_OVERLAPS_DEST, 8, EINVAL, FILLED_DESTSZ},
        {"copy", DEST, BUF, SRC, 5, 0, DONE},
        {"copy exactly destsz", DEST, 8, SRC, 8, 0, DONE},
        {"count 0", DEST, BUF, SRC, 0, 0, DONE},
    };
    for (const Mem_Case& c : cases) {
        // Without a fresh record the calls would add up over the rows, and the check for exactly
        // one call would fail at the second violation.
        next_case();
        // No row expects -1, so a result that was never stored cannot pass.
        mc::errno_t r = -1;
        run_copy_case(c, mc::memcpy_s, &r);
        EXPECT_EQ(r, c.result) << c.name;
        expect_handler(c.result);
    }
}

TEST_F(Safe, memmove_s_constraints) {
    // There is no overlap row, because overlapping ranges are allowed here; the next test covers
    // them.
    const Mem_Case cases[] = {
        {"dest null", DEST_NULL, BUF, SRC, 4, EINVAL, UNTOUCHED},
        {"destsz > RSIZE_MAX", DEST, TOO_BIG, SRC, 4, ERANGE, UNTOUCHED},
        {"src null", DEST, BUF, SRC_NULL, 4, EINVAL, FILLED_DESTSZ},
        {"count > RSIZE_MAX", DEST, BUF, SRC, TOO_BIG, ERANGE, FILLED_DESTSZ},
        {"count > destsz zeroes destsz only", DEST, 8, SRC, 9, ERANGE, FILLED_DESTSZ},
        {"move", DEST, BUF, SRC, 5, 0, DONE},
    };
    for (const Mem_Case& c : cases) {
        next_case();
        mc::errno_t r = -1;
        run_copy_case(c, mc::memmove_s, &r);
        EXPECT_EQ(r, c.result) << c.name;
        expect_handler(c.result);
    }
}

TEST_F(Safe, memmove_s_handles_overlap) {
    unsigned char b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Moves b[0..5] to b[2..7], with destsz 6 being exactly the room behind b + 2. A plain forward
    // byte loop would read back what it had just written and end with 1, 2, 1, 2, 1, 2, 1, 2.
    EXPECT_EQ(mc::memmove_s(b + 2, 6, b, 6), 0);
    const unsigned char want[8] = {1, 2, 1, 2, 3, 4, 5, 6};
    EXPECT_EQ(std::memcmp(b, want, 8), 0);
    expect_handler(0);
}

TEST_F(Safe, memset_s_constraints) {
    struct Case {
        const char* name;
        bool dest_null;
        mc::rsize_t destsz;
        mc::rsize_t count;
        mc::errno_t result;
        size_t filled;  // leading bytes holding the value afterwards
    };
    // An oversized count is an error but still fills the whole destsz with the value, where the
    // copy functions write zeros. With destsz 8 and count 9, eight bytes hold 0x34 and the result
    // is ERANGE.
    const Case cases[] = {
        {"dest null", true, BUF, 4, EINVAL, 0},
        {"destsz > RSIZE_MAX", false, TOO_BIG, 4, ERANGE, 0},
        {"count > RSIZE_MAX fills destsz", false, 8, TOO_BIG, ERANGE, 8},
        {"count > destsz fills destsz", false, 8, 9, ERANGE, 8},
        {"fill", false, 8, 5, 0, 5},
        {"count 0", false, 8, 0, 0, 0},
    };
    for (const Case& c : cases) {
        next_case();
        unsigned char dest[BUF];
        std::memset(dest, CANARY, BUF);
        // The value is wider than a byte on purpose: just its low byte, 0x34, may be stored.
        mc::errno_t r = mc::memset_s(c.dest_null ? nullptr : dest, c.destsz, 0x1234, c.count);
        EXPECT_EQ(r, c.result) << c.name;
        expect_handler(c.result);
        for (size_t i = 0; i < BUF; ++i) ASSERT_EQ(dest[i], i < c.filled ? 0x34 : CANARY) << c.name << ": byte " << i;
    }
}

TEST_F(Safe, strncpy_s_constraints) {
    struct Case {
        const char* name;
        bool dest_null;
        mc::rsize_t destsz;
        const char* src;  // "@dest+1": the destination's own text, one on
        mc::rsize_t count;
        mc::errno_t result;
        const char* dest_after;  // null: every byte still the canary
    };
    // What counts is the shorter of count and the length of src, which must be below destsz to
    // leave room for the terminator. With destsz 8 and count 8, "abcdefg" fits and "abcdefgh" does
    // not. A count above destsz is therefore no error in itself. A violation with a usable
    // destination leaves an empty string.
    const Case cases[] = {
        {"dest null", true, 8, "abc", 3, EINVAL, nullptr},
        {"destsz 0", false, 0, "abc", 3, ERANGE, nullptr},
        {"destsz > RSIZE_MAX", false, TOO_BIG, "abc", 3, ERANGE, nullptr},
        {"src null", false, 8, nullptr, 3, EINVAL, ""},
        {"count > RSIZE_MAX", false, 8, "abc", TOO_BIG, ERANGE, ""},
        {"count >= destsz, src does not fit", false, 8, "abcdefgh", 8, ERANGE, ""},
        {"count > destsz, src does not fit", false, 8, "abcdefghijk", 20, ERANGE, ""},
        {"overlap", false, 8, "@dest+1", 5, EINVAL, ""},
        {"count >= destsz, src fits", false, 8, "abcdefg", 8, 0, "abcdefg"},
        {"count > destsz, short src", false, 8, "ab", 100, 0, "ab"},
        {"count cuts src", false, 8, "abcdefghij", 3, 0, "abc"},
        {"count 0", false, 8, "abc", 0, 0, ""},
        {"empty src", false, 8, "", 5, 0, ""},
    };
    for (const Case& c : cases) {
        next_case();
        char dest[BUF];
        std::memset(dest, CANARY, BUF);
        const char* src = c.src;
        // The table cannot hold a pointer into dest, which is created anew for each row, so a
        // marker text asks for it here. The 7 bytes copied include the terminator.
        if (src && std::strcmp(src, "@dest+1") == 0) {
            std::memcpy(dest, "abcdef", 7);
            src = dest + 1;
        }
        mc::errno_t r = mc::strncpy_s(c.dest_null ? nullptr : dest, c.destsz, src, c.count);
        EXPECT_EQ(r, c.result) << c.name;
        expect_handler(c.result);
        if (c.dest_after == nullptr) {
            // dest holds no terminator in these rows, so it has to be compared byte by byte and
            // not as a string.
            for (size_t i = 0; i < BUF; ++i)
                ASSERT_EQ(static_cast<unsigned char>(dest[i]), CANARY) << c.name << ": byte " << i;
        } else {
            EXPECT_STREQ(dest, c.dest_after) << c.name;
        }
    }
}

TEST_F(Safe, strncpy_s_reads_no_further_than_count) {
    // Not terminated: only count characters may be read (ASan checks).
    const char src[4] = {'w', 'x', 'y', 'z'};
    char dest[8];
    // count is 4 and src has no terminator to stop at, so the function must stop by count and add
    // the terminator itself.
    EXPECT_EQ(mc::strncpy_s(dest, sizeof(dest), src, sizeof(src)), 0);
    EXPECT_STREQ(dest, "wxyz");
    expect_handler(0);
}

TEST_F(Safe, strncpy_s_disjoint_parts_of_one_array_are_no_overlap) {
    char buf[32] = {};
    std::memcpy(buf + 16, "hi", 3);
    // destsz ends at buf + 16, where the source starts, and 15 characters from there stay inside
    // buf. Comparing against the whole array instead of the two ranges would wrongly report an
    // overlap.
    EXPECT_EQ(mc::strncpy_s(buf, 16, buf + 16, 15), 0);
    EXPECT_STREQ(buf, "hi");
}

TEST_F(Safe, strncpy_s_fills_a_128_byte_field_with_at_most_127_characters) {
    std::string longer(300, 'k');
    char field[128];
    EXPECT_EQ(mc::strncpy_s(field, sizeof(field), longer.c_str(), 127), 0);
    EXPECT_EQ(std::strlen(field), 127u);
    EXPECT_EQ(std::string(field), longer.substr(0, 127));

    // Writes over the 127 characters from before, so the new terminator has to land right behind
    // "short".
    EXPECT_EQ(mc::strncpy_s(field, sizeof(field), "short", 127), 0);
    EXPECT_STREQ(field, "short");
    expect_handler(0);
}

TEST_F(Safe, strnlen_s) {
    EXPECT_EQ(mc::strnlen_s(nullptr, 10), 0u);
    EXPECT_EQ(mc::strnlen_s("abc", 10), 3u);
    // The limit wins when no terminator lies within it.
    EXPECT_EQ(mc::strnlen_s("abc", 2), 2u);
    EXPECT_EQ(mc::strnlen_s("abc", 0), 0u);
}

TEST_F(Safe, snprintf_s_constraints) {
    // Formats stay out of the printf checker's sight: some are wrong on purpose.
    struct Case {
        const char* name;
        bool s_null;
        mc::rsize_t n;
        const char* format;
        // A flag and not an error code, because a violation is only required to return a negative
        // number and to report some nonzero error.
        bool violation;
        const char* out;  // null: every byte still the canary
    };
    // %n is refused in any spelling because it writes through an argument. In "%%n" the first two
    // characters are an escaped percent sign, so the n is plain text and must be printed.
    const Case cases[] = {
        {"s null", true, BUF, "x", true, nullptr},
        {"n 0", false, 0, "x", true, nullptr},
        {"n > RSIZE_MAX", false, TOO_BIG, "x", true, nullptr},
        {"format null", false, BUF, nullptr, true, ""},
        {"%n", false, BUF, "ab%n", true, ""},
        {"%n with flags and length", false, BUF, "ab%-5hhn", true, ""},
        {"null %s", false, BUF, "ab%s", true, ""},
        {"%% n is text", false, BUF, "%%n", false, "%n"},
    };
    for (const Case& c : cases) {
        next_case();
        char out[BUF];
        std::memset(out, CANARY, BUF);
        int r;
        // This row needs a null string argument. The others can share &written, which is the
        // target a %n would write to and goes unused where the format takes no argument.
        if (c.format && std::strcmp(c.format, "ab%s") == 0) {
            const char* none = nullptr;
            r = mc::snprintf_s(out, c.n, c.format, none);
        } else {
            int written = 0;
            r = mc::snprintf_s(c.s_null ? nullptr : out, c.n, c.format, &written);
            // If %n were carried out, it would store 2 here, the length of "ab".
            EXPECT_EQ(written, 0) << c.name;
        }
        if (c.violation) {
            EXPECT_LT(r, 0) << c.name;
            EXPECT_EQ(g_record.calls, 1) << c.name;
            EXPECT_NE(g_record.error, 0) << c.name;
        } else {
            EXPECT_EQ(r, static_cast<int>(std::strlen(c.out))) << c.name;
            EXPECT_EQ(g_record.calls, 0) << c.name;
        }
        if (c.out == nullptr) {
            for (size_t i = 0; i < BUF; ++i)
                ASSERT_EQ(static_cast<unsigned char>(out[i]), CANARY) << c.name << ": byte " << i;
        } else {
            EXPECT_STREQ(out, c.out) << c.name;
        }
    }
}

TEST_F(Safe, snprintf_s_formats_and_cuts_like_snprintf) {
    char out[8];
    // The return value is the length of the full text: "ab-7-12-1.50" has 12 characters, although
    // only 7 and the terminator fit into out.
    EXPECT_EQ(mc::snprintf_s(out, sizeof(out), "%s%d-%lu-%.2f", "ab", -7, 12ul, 1.5), 12);
    EXPECT_STREQ(out, "ab-7-12");  // cut at n - 1, terminated
    // %*d uses up two arguments, the width 4 and the value 42. A scan that counted one would take
    // the wrong argument for %c.
    EXPECT_EQ(mc::snprintf_s(out, sizeof(out), "%*d|%c", 4, 42, 'z'), 6);
    EXPECT_STREQ(out, "  42|z");
    // A string after a wide-typed argument is still found and checked.
    EXPECT_EQ(mc::snprintf_s(out, sizeof(out), "%lld%s", 1LL, "x"), 2);
    EXPECT_STREQ(out, "1x");
    expect_handler(0);
}

TEST_F(Safe, default_handler_ignores) {
    mc::set_constraint_handler_s(nullptr);  // null restores the default
    // Installing another handler is how the test gets to see the current one, as the setter
    // returns it.
    EXPECT_EQ(mc::set_constraint_handler_s(&recording_handler), &mc::ignore_handler_s);
    mc::set_constraint_handler_s(nullptr);
    char dest[4];
    // "toolong" needs eight bytes and dest has four. The error is still returned, but the recorder
    // is no longer installed and so counts nothing.
    EXPECT_EQ(mc::strncpy_s(dest, sizeof(dest), "toolong", 7), ERANGE);
    EXPECT_EQ(g_record.calls, 0);
}

TEST_F(Safe, abort_handler_aborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process, so the abort handler is never installed in this one. The
    // child has to die with the function's name in its error output.
    EXPECT_DEATH(
        {
            mc::set_constraint_handler_s(&mc::abort_handler_s);
            mc::memcpy_s(nullptr, 1, "", 1);
        },
        "memcpy_s");
}

}  // namespace
