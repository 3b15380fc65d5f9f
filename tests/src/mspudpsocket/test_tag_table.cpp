// The tag table behaves as the std::map it replaces for the socket's bindings.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "mspudpsocket/msp_tag_table.h"

namespace {

using Table = MSPUDPTagTable<int>;

std::vector<std::pair<u16, int>> contents(const Table& t) {
    std::vector<std::pair<u16, int>> out;
    for (const auto& e : t) out.emplace_back(e.first, e.second);
    return out;
}

std::vector<std::pair<u16, int>> contents(const std::map<u16, int>& m) {
    return std::vector<std::pair<u16, int>>(m.begin(), m.end());
}

TEST(MspTagTable, MatchesAMapUnderRandomOperations) {
    // Tags clustered at page edges and the ends of the range, where an
    // off-by-one in the paging would show.
    const u16 pool[] = {0, 1, 2, 254, 255, 256, 257, 511, 512, 4096, 30000, 65279, 65280, 65534, 65535};
    std::mt19937 rng(7);
    Table t;
    std::map<u16, int> m;
    for (int step = 0; step < 5000; ++step) {
        const u16 tag = pool[rng() % (sizeof pool / sizeof pool[0])];
        switch (rng() % 5) {
        case 0: {
            auto r = t.emplace(tag, step);
            auto e = m.emplace(tag, step);
            ASSERT_EQ(r.second, e.second);
            ASSERT_EQ(r.first->first, tag);
            ASSERT_EQ(r.first->second, e.first->second);
            break;
        }
        case 1:
            ASSERT_EQ(t.erase(tag), m.erase(tag));
            break;
        case 2:
            t[tag] += 1;
            m[tag] += 1;
            break;
        case 3: {
            auto it = t.find(tag);
            ASSERT_EQ(it == t.end(), m.find(tag) == m.end());
            if (it != t.end()) {
                auto next = t.erase(it);
                auto mnext = m.erase(m.find(tag));
                ASSERT_EQ(next == t.end(), mnext == m.end());
                if (mnext != m.end()) {
                    ASSERT_EQ(next->first, mnext->first);
                }
            }
            break;
        }
        default:
            if (rng() % 50 == 0) {
                t.clear();
                m.clear();
            }
            break;
        }
        ASSERT_EQ(t.size(), m.size());
        ASSERT_EQ(t.empty(), m.empty());
        ASSERT_EQ(t.count(tag), m.count(tag));
    }
    EXPECT_EQ(contents(t), contents(m));
}

TEST(MspTagTable, AWalkSurvivesErasingItsEntryAndReinsertingIt) {
    // The check tick's pattern: erase the binding under the iterator, then
    // recreate it; the walk goes on with the next tag and visits each once.
    Table t;
    for (u16 tag : {3, 300, 301, 65535}) t.emplace(tag, tag);
    std::vector<u16> visited;
    for (auto it = t.begin(); it != t.end();) {
        const u16 tag = it->first;
        visited.push_back(tag);
        if (tag == 300) {
            it = t.erase(it);
            t.emplace(tag, -1);
            continue;
        }
        ++it;
    }
    EXPECT_EQ(visited, (std::vector<u16>{3, 300, 301, 65535}));
    EXPECT_EQ(t.find(300)->second, -1);
    EXPECT_EQ(t.size(), 4u);
    // Value-initialised on first use, as std::map's operator[].
    EXPECT_EQ(t[77], 0);
}

}  // namespace
