// Address text conversion, random ports and byte order.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "vazerir/mc_net_platform.h"
#include "vazerir/mc_net_util.h"

namespace {

// Compares as unsigned char, so a fill such as 0xAB matches whether or not plain char is signed.
// An n of 0 gives true.
bool all_bytes(const void* p, size_t n, unsigned char v) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != v) return false;
    return true;
}

TEST(Net_Util, address_texts) {
    struct Case {
        const char* text;
        int family;             // -1: not an address
        const char* canonical;  // what sockaddr2ip gives back
    };
    // Brackets are accepted around an IPv6 address only, and only as a pair. IPv6 comes back in
    // lower case with its run of zeros shortened, so 2001:DB8:0:0:0:0:0:1 returns as 2001:db8::1.
    // The dotted tail stays dotted after ::ffff: but turns into ffff:ffff in the all-ones address.
    const Case cases[] = {
        {"192.0.2.7", AF_INET, "192.0.2.7"},
        {"0.0.0.0", AF_INET, "0.0.0.0"},
        {"255.255.255.255", AF_INET, "255.255.255.255"},
        {"::1", AF_INET6, "::1"},
        {"::", AF_INET6, "::"},
        {"[2001:db8::1]", AF_INET6, "2001:db8::1"},
        {"2001:DB8:0:0:0:0:0:1", AF_INET6, "2001:db8::1"},
        {"::ffff:192.0.2.1", AF_INET6, "::ffff:192.0.2.1"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", AF_INET6, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {nullptr, -1, ""},
        {"", -1, ""},
        {"localhost", -1, ""},
        {"example.com", -1, ""},
        {"192.0.2", -1, ""},
        {"192.0.2.256", -1, ""},
        {"1.2.3.4.5", -1, ""},
        {" 192.0.2.7", -1, ""},
        {"[::1", -1, ""},
        {"::1]", -1, ""},
        {"[]", -1, ""},
        {"[192.0.2.7]", -1, ""},
        {"1:2:3:4:5:6:7:8:9", -1, ""},
        {"[aaaa:aaaa:aaaa:aaaa:aaaa:aaaa:aaaa:aaaa:aaaa:aaaa:aaaa:aaaa:aaaa]", -1, ""},
    };
    for (const Case& c : cases) {
        const char* name = c.text ? c.text : "(null)";
        EXPECT_EQ(mc::ipversion(c.text), c.family) << name;

        sockaddr_storage ss;
        // Starting from a non-zero pattern, a zero byte found later must have been written by
        // ip2sockaddr. This holds for the rejected texts too, where the whole structure has to end
        // up zero.
        std::memset(&ss, 0xAB, sizeof(ss));
        int r = mc::ip2sockaddr(c.text, 5004, &ss);
        if (c.family < 0) {
            EXPECT_EQ(r, -1) << name;
            EXPECT_TRUE(all_bytes(&ss, sizeof(ss), 0)) << name;
            continue;
        }
        // These two stop the test on failure because the size and the casts below depend on a
        // filled structure of the expected family.
        ASSERT_EQ(r, 0) << name;
        ASSERT_EQ(ss.ss_family, c.family) << name;
        size_t used = c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        // Byte-for-byte comparable: nothing past the address is left set.
        EXPECT_TRUE(all_bytes(reinterpret_cast<char*>(&ss) + used, sizeof(ss) - used, 0)) << name;
        if (c.family == AF_INET) {
            const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(&ss);
            EXPECT_EQ(v4->sin_port, htons(5004)) << name;
            EXPECT_TRUE(all_bytes(v4->sin_zero, sizeof(v4->sin_zero), 0)) << name;
        } else {
            const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
            EXPECT_EQ(v6->sin6_port, htons(5004)) << name;
            EXPECT_EQ(v6->sin6_flowinfo, 0u) << name;
            EXPECT_EQ(v6->sin6_scope_id, 0u) << name;
        }

        char ip[128];
        u16 port = 0;
        EXPECT_EQ(mc::sockaddr2ip(&ss, ip, sizeof(ip), &port), 0) << name;
        EXPECT_STREQ(ip, c.canonical) << name;
        EXPECT_EQ(port, 5004) << name;
    }
}

TEST(Net_Util, sockaddr2ip_failures_leave_empty_text_and_port_0) {
    char ip[128];
    u16 port = 77;

    // The fill leaves no terminator in the buffer, so reading back an empty string proves that the
    // failing call wrote one. The 77 in port does the same for the port, which is why both are set
    // again before the next call.
    std::memset(ip, 'x', sizeof(ip));
    EXPECT_EQ(mc::sockaddr2ip(nullptr, ip, sizeof(ip), &port), -1);
    EXPECT_STREQ(ip, "");
    EXPECT_EQ(port, 0);

    // Not an IP family (AF_UNIX has the same number on every system).
    sockaddr_storage unix_addr;
    std::memset(&unix_addr, 0, sizeof(unix_addr));
    unix_addr.ss_family = AF_UNIX;
    port = 77;
    std::memset(ip, 'x', sizeof(ip));
    EXPECT_EQ(mc::sockaddr2ip(&unix_addr, ip, sizeof(ip), &port), -1);
    EXPECT_STREQ(ip, "");
    EXPECT_EQ(port, 0);

    // A buffer too small gets no cut-off address.
    sockaddr_storage v6;
    ASSERT_EQ(mc::ip2sockaddr("2001:db8::1", 9, &v6), 0);
    char small[8];
    port = 77;
    // The text needs 11 characters and a terminator, 12 bytes against the 8 here. The port is
    // cleared as well, although it would have fitted.
    EXPECT_EQ(mc::sockaddr2ip(&v6, small, sizeof(small), &port), -1);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(port, 0);

    // The port alone.
    port = 0;
    // A null buffer of size 0 means no text is wanted, and is not a failure. Port was set to 0
    // first, so the 9 can only come from v6.
    EXPECT_EQ(mc::sockaddr2ip(&v6, nullptr, 0, &port), 0);
    EXPECT_EQ(port, 9);

    EXPECT_EQ(mc::ip2sockaddr("192.0.2.1", 1, nullptr), -1);
}

TEST(Net_Util, byte_stream_swap) {
    u8 two[2] = {0x12, 0x34};
    mc::byte_stream_swap(two, 2);
    EXPECT_EQ(two[0], 0x34);
    EXPECT_EQ(two[1], 0x12);

    u32 v = 0x11223344;
    mc::byte_stream_swap(&v, 4);
    // On a little-endian host v lies in memory as 44 33 22 11, and the swap leaves 11 22 33 44,
    // the network order that htonl gives.
    EXPECT_EQ(v, htonl(0x11223344));
    mc::byte_stream_swap(&v, 4);
    EXPECT_EQ(v, 0x11223344u);

    // Unaligned, and other sizes left alone.
    u8 raw[7] = {0, 1, 2, 3, 4, 5, 6};
    // Only bytes 1 to 4 are reversed; the 0 before them and the 5 and 6 after them must survive.
    mc::byte_stream_swap(raw + 1, 4);
    const u8 want[7] = {0, 4, 3, 2, 1, 5, 6};
    EXPECT_EQ(std::memcmp(raw, want, 7), 0);
    mc::byte_stream_swap(raw, 3);
    mc::byte_stream_swap(raw, 8);
    EXPECT_EQ(std::memcmp(raw, want, 7), 0);
    mc::byte_stream_swap(nullptr, 4);
}

TEST(Net_Util, rand_udp_port_stays_in_range_from_many_threads) {
    std::vector<std::vector<u16>> drawn(4);
    std::vector<std::thread> threads;
    for (auto& d : drawn)
        threads.emplace_back([&d] {
            // Each thread appends to its own vector, and drawn is never resized while they run, so
            // the test needs no lock. What is shared is whatever rand_udp_port keeps inside.
            for (int i = 0; i < 500; ++i) d.push_back(mc::rand_udp_port());
        });
    for (auto& t : threads) t.join();
    std::set<u16> distinct;
    for (const auto& d : drawn)
        for (u16 p : d) {
            ASSERT_GE(p, 10000);
            ASSERT_LT(p, 60000);
            distinct.insert(p);
        }
    // Even draws repeat about 40 times here, leaving some 1960 distinct ports. Four threads
    // drawing one identical sequence would give at most 500 and fail.
    EXPECT_GT(distinct.size(), 1000u);  // 2000 draws from 50000 ports
}

// With one port in a hundred held by sockets (on loopback, IPv4), blind draws
// would hit about 20 of them in 2000; the port is checked before it is handed out.
TEST(Net_Util, rand_udp_port_passes_over_ports_that_sockets_hold) {
    ASSERT_EQ(mc_net_startup(), 0);
    std::set<u16> held;
    std::vector<mc_fd_t> fds;
    // A random offset: two runs of this test at once (two builds' suites)
    // would otherwise contend for the very same 500 ports.
    const u32 first = 10000 + std::random_device{}() % 100;
    // Steps of 100 give 500 ports for any start from 10000 to 10099, and all of them fit in a u16.
    for (u32 port = first; port < 60000; port += 100) {
        const mc_fd_t fd = mc_open_udp_socket(AF_INET, false);
        ASSERT_NE(fd, MC_INVALID_FD);
        sockaddr_storage a;
        ASSERT_EQ(mc::ip2sockaddr("127.0.0.1", static_cast<u16>(port), &a), 0);
        // Only ports bound here go into held, since another owner could let go of its port during
        // the draws below.
        if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(sockaddr_in)) == 0) {
            held.insert(static_cast<u16>(port));
            fds.push_back(fd);
        } else {
            mc_close_fd(fd);  // someone else holds it: just as good
        }
    }
    ASSERT_GT(held.size(), 400u);
    // The sockets must stay open until this loop ends, as a closed one would make its port a valid
    // draw again. With the minimum of 401 held, blind draws would still hit about 16 times.
    for (int i = 0; i < 2000; ++i) EXPECT_EQ(held.count(mc::rand_udp_port()), 0u);
    for (mc_fd_t fd : fds) mc_close_fd(fd);
    mc_net_cleanup();
}

}  // namespace
