// Split_Util: parts, empty parts and the fixed limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vazerir/mc_split.h"

namespace {

// Copies each part into a string of its own, so the list can be compared as a whole and does not
// depend on s.
std::vector<std::string> parts_of(const mc::Split_Util& s) {
    std::vector<std::string> out;
    for (u32 i = 0; i < s.count(); ++i) out.push_back(s.at(i));
    return out;
}

TEST(Split, table) {
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        char sep;
        V parts;
    };
    // Each separator ends a part, so n of them give n + 1 parts, empty ones included. Empty or
    // null text gives no part at all.
    const Case cases[] = {
        {"192.0.2.7", '.', V{"192", "0", "2", "7"}},
        {"1..2", '.', V{"1", "", "2"}},
        {".", '.', V{"", ""}},
        {"a,", ',', V{"a", ""}},
        {"no separator", '.', V{"no separator"}},
        {"", '.', V{}},
        {nullptr, '.', V{}},
    };
    for (const Case& c : cases) {
        mc::Split_Util s(c.text, c.sep);
        EXPECT_EQ(parts_of(s), c.parts) << (c.text ? c.text : "(null)");
        // An index past the last part reads as empty text.
        EXPECT_STREQ(s.at(s.count()), "");
    }
}

TEST(Split, keeps_at_most_32_parts_and_255_characters) {
    std::string many;
    for (int i = 0; i < 40; ++i) many += std::to_string(i) + ".";
    mc::Split_Util s(many.c_str(), '.');
    ASSERT_EQ(s.count(), 32u);
    EXPECT_STREQ(s.at(31), "31");
    EXPECT_STREQ(s.at(32), "");

    std::string longer(300, 'x');
    // Index 254 is the 255th character. The 45 behind it are dropped, so the separator ends the
    // kept text and the second part is empty.
    longer[254] = '.';  // the last kept character
    mc::Split_Util cut(longer.c_str(), '.');
    ASSERT_EQ(cut.count(), 2u);
    EXPECT_EQ(std::string(cut.at(0)), std::string(254, 'x'));
    EXPECT_STREQ(cut.at(1), "");

    mc::Split_Util copy = cut;  // parts are offsets into the copy's own text
    EXPECT_STREQ(copy.at(0), cut.at(0));
    EXPECT_NE(static_cast<const void*>(copy.at(0)), static_cast<const void*>(cut.at(0)));
}

}  // namespace
