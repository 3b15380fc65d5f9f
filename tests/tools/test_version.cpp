// The version as the headers, the library and `mspudp --version` tell it:
// all three come from one project version and must agree.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "commands.h"
#include "mspudp_version.h"

namespace {

TEST(Version, MacrosFunctionAndCommandLineAgree) {
    const std::string from_parts = std::to_string(MSPUDP_VERSION_MAJOR) + "." + std::to_string(MSPUDP_VERSION_MINOR) +
                                   "." + std::to_string(MSPUDP_VERSION_PATCH);
    EXPECT_EQ(from_parts, MSPUDP_VERSION_STRING);
    EXPECT_EQ(MSPUDP_VERSION_HEX, (MSPUDP_VERSION_MAJOR << 16) + (MSPUDP_VERSION_MINOR << 8) + MSPUDP_VERSION_PATCH);
    EXPECT_LT(MSPUDP_VERSION_MINOR, 256);
    EXPECT_LT(MSPUDP_VERSION_PATCH, 256);
    ASSERT_NE(mcmsp_version(), nullptr);
    EXPECT_EQ(std::string(mcmsp_version()), MSPUDP_VERSION_STRING);

    const char* argv[] = {"mspudp", "--version"};
    std::istringstream in;
    std::ostringstream out, err;
    Cli_Io io;
    io.in = &in;
    io.out = &out;
    io.err = &err;
    EXPECT_EQ(run_mspudp(2, argv, io), MSPUDP_EXIT_OK);
    EXPECT_EQ(out.str(), std::string(MSPUDP_VERSION_STRING) + "\n");
    EXPECT_EQ(err.str(), "");
}

}  // namespace
