// Winsock's side of the net platform: error texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vazerir/mc_net_platform.h"

namespace {

// FormatMessage writes nothing into a buffer too small for the whole text;
// a caller's buffer (128 bytes for the listener, less here) still gets the
// start of it, terminated, as on POSIX systems.
TEST(Net_Platform_Win32, an_error_text_longer_than_the_buffer_is_cut_not_lost) {
    char whole[1024];
    ASSERT_EQ(mc_net_error_text(WSAECONNRESET, whole, sizeof whole), whole);
    const std::string full = whole;
    ASSERT_GT(full.size(), 23u) << full;
    EXPECT_EQ(full.find_first_of("\r\n"), std::string::npos) << "no line end in a trace line";

    for (u32 size : {24u, 2u, 1u}) {
        SCOPED_TRACE(size);
        char buf[24];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(mc_net_error_text(WSAECONNRESET, buf, size), buf);
        const size_t n = strnlen(buf, size);
        ASSERT_LT(n, size) << "terminated inside the buffer";
        EXPECT_EQ(n, size - 1) << "as much as fits";
        EXPECT_EQ(full.compare(0, n, buf), 0) << buf;
    }
}

}  // namespace
