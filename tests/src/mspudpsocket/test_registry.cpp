// The user registry: tags, re-attach, the three detaches, their trace lines,
// users without a usable server address, and users without a sink.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <vazerir/mc_trace.h>

#include "msp_harness.h"
#include "mspudppacket/msp_udp_pdu.h"

namespace {

// Takes the tag from the payload, not from the packet header, so it may be called only for binding
// requests. requested() checks the type first.
u16 client_tag_of(const Sent_Packet& p) {
    MSP_UDP_Pdu_Binding_Req req;
    MC_Byte_Stream s(p.payload.data(), static_cast<u32>(p.payload.size()));
    req.decode(s);
    return req.client_tag;
}

// Client tags of the binding requests sent since the last clear_sent.
std::multiset<u16> requested(const Msp_Harness& h) {
    // A multiset keeps repeats: a tag requested twice appears twice, so comparing with a list of
    // single tags also shows that no request was repeated.
    std::multiset<u16> tags;
    for (const Sent_Packet& p : h.sent())
        if (p.type == MSPUDPPacket::MSP_UDP_Binding_Req) tags.insert(client_tag_of(p));
    return tags;
}

// The bindings belong to the net thread, so they are read there. on_net returns only when the
// lambda is done, which makes it fine for it to fill a local variable.
std::set<u16> binding_tags(Msp_Harness& h) {
    std::set<u16> tags;
    h.on_net([&] {
        for (const auto& b : Access::bindings(h.socket())) tags.insert(b.first);
    });
    return tags;
}

// Users and bindings are separate maps. A user without a server address has no binding, and a
// binding can be left without a user, so the tests check both.
std::set<u16> user_tags(Msp_Harness& h) {
    std::set<u16> tags;
    h.on_net([&] {
        for (const auto& u : Access::users(h.socket())) tags.insert(u.first);
    });
    return tags;
}

// Without an address and port the user is registered but causes no binding work, which keeps tests
// about tags free of network traffic.
u16 attach_plain(Msp_Harness& h, u32 conf_id, u32 node_id, IMSPUDPUserSink* sink = nullptr) {
    return h.api()->attach_user(sink, conf_id, node_id, 0, 0, nullptr, 0, nullptr);
}

TEST(MspRegistry, TagsStartAtOneAndAFreedTagWaitsForTheCounter) {
    Msp_Harness h;
    for (u32 i = 1; i <= 10; ++i) EXPECT_EQ(attach_plain(h, 1, i), i);
    // Tag 3 is free from here on, but the counter stands at 11 and goes on from there. The pair of
    // conference 1 and node 3 was forgotten with the detach, so attaching it again gives 12.
    h.api()->detach_user(3);
    EXPECT_EQ(attach_plain(h, 1, 11), 11);
    EXPECT_EQ(attach_plain(h, 1, 3), 12);  // the pair is new again: a new tag, not 3
}

TEST(MspRegistry, TagsWrapSkippingAttachedOnesAndRunOut) {
    Msp_Harness h;
    // 65535 users without a server address: no binding work, and no lines.
    mc_set_trace_level(1);
    int wrong = 0;
    // Mismatches are counted and checked once, since a fault here could otherwise print 65535
    // failures. 65535 users take every tag a u16 can hold except 0, which attach_user returns when
    // it has none to give.
    for (u32 i = 1; i <= 65535; ++i) wrong += attach_plain(h, 1, i) != i;
    EXPECT_EQ(wrong, 0);
    // The work of the attaches has to be finished while the trace level is still low; only then is
    // the level raised and the trace cleared for the checks below.
    h.settle();
    mc_set_trace_level(3);
    h.trace.clear();

    EXPECT_EQ(attach_plain(h, 2, 1), 0);      // full
    EXPECT_EQ(attach_plain(h, 1, 100), 100);  // a known pair still finds its tag
    EXPECT_TRUE(socket_texts(h.trace, "attach_user").empty());
    EXPECT_EQ(user_tags(h).size(), 65535u);

    // Freed as 7 and then 5, but handed out as 5 and then 7: the counter moves upwards and takes
    // the first free tag it meets, whatever the order of the detaches.
    h.api()->detach_user(7);
    h.api()->detach_user(5);
    EXPECT_EQ(attach_plain(h, 3, 1), 5);  // after 65535 comes 1 again, then the first free tag
    EXPECT_EQ(attach_plain(h, 3, 2), 7);
    EXPECT_EQ(attach_plain(h, 3, 3), 0);
    EXPECT_EQ(user_tags(h).size(), 65535u);
}

TEST(MspRegistry, AttachUserLine) {
    Msp_Harness h;
    const std::string long_addr(300, '1');
    struct Case {
        const char* addr;
        u16 port;
        const char* nat;
        std::string text;
    };
    // The ids lie above 2147483647, so printing them as signed would give a negative number:
    // 4000000000 would come out as -294967296. A null and an empty text both leave their place in
    // the line blank.
    const Case cases[] = {
        {SERVER_IP, SERVER_PORT, "192.0.2.7",
         "attach_user local_tag=1, conf_id=4000000000, node_id=1, site_num=3000000000, "
         "remote_addr=192.0.2.10:5000, remote_nat_ip=192.0.2.7"},
        {nullptr, 0, nullptr,
         "attach_user local_tag=2, conf_id=4000000000, node_id=2, site_num=3000000000, remote_addr=:0, "
         "remote_nat_ip="},
        {"", 65535, "",
         "attach_user local_tag=3, conf_id=4000000000, node_id=3, site_num=3000000000, remote_addr=:65535, "
         "remote_nat_ip="},
    };
    u32 node = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // node counts 1, 2, 3 along with the tags, as each new pair takes the next one. The port
        // is printed even when there is no address.
        h.api()->attach_user(nullptr, 4000000000u, ++node, 3000000000u, 0, c.addr, c.port, c.nat);
        EXPECT_TRUE(exact_line_at(h.trace, 2, c.text));
    }

    // A text longer than the record's field is kept cut, never overrun.
    u16 tag = h.api()->attach_user(nullptr, 5, 5, 5, 0, long_addr.c_str(), 5000, long_addr.c_str());
    ASSERT_NE(tag, 0);
    std::string kept_addr, kept_nat;
    h.on_net([&] {
        const MSPUDPUser& u = Access::users(h.socket()).at(tag);
        // strnlen stops at the end of the field, so this reads no further even if the text had no
        // terminator. Of the 300 characters given, the first 127 are expected.
        kept_addr.assign(u.remote_addr, strnlen(u.remote_addr, sizeof u.remote_addr));
        kept_nat.assign(u.remote_nat_ip, strnlen(u.remote_nat_ip, sizeof u.remote_nat_ip));
    });
    EXPECT_EQ(kept_addr, long_addr.substr(0, 127));
    EXPECT_EQ(kept_nat, long_addr.substr(0, 127));
}

TEST(MspRegistry, ReattachKeepsTagAndAddressButTakesTheNewSinkAndValues) {
    Msp_Harness h;
    Recording_Sink first, second;
    u16 tag = h.api()->attach_user(&first, 7, 8, 1, 10, SERVER_IP, SERVER_PORT, nullptr);
    h.settle();
    ASSERT_TRUE(h.deliver(Msp_Harness::binding_rsp(tag, 300), server()));
    ASSERT_EQ(first.calls, std::vector<std::string>{"bound tag=1 site=1"});
    first.calls.clear();
    h.trace.clear();
    h.clear_sent();

    // Conference and node are the same as before, and that pair alone decides that this is the
    // same user. The address, port and NAT address given here are not taken over.
    EXPECT_EQ(h.api()->attach_user(&second, 7, 8, 2, 20, "192.0.2.99", 6000, "192.0.2.7"), tag);
    h.settle();
    // A re-attach is silent: it writes no attach line and sends no new binding request, as the
    // existing binding goes on being used.
    EXPECT_TRUE(h.trace.lines().empty());
    EXPECT_TRUE(h.sent().empty());

    // The binding stays as it was: data still goes to the first address.
    const u8 d[3] = {1, 2, 3};
    h.api()->send_data(tag, 1, 4, d, sizeof d, 0, nullptr, nullptr);
    h.settle();
    std::vector<Sent_Packet> out = h.sent();
    ASSERT_EQ(out.size(), 1u);
    // 36 is 32 plus data type 4. The tag in the header is the server's 300 from the response, not
    // the local tag 1.
    EXPECT_EQ(out[0].type, 36);
    EXPECT_EQ(out[0].tag, 300);
    EXPECT_FALSE(out[0].sbc);
    const sockaddr_storage srv = server();
    // This compares the whole storage, unused bytes included, so both sides need those bytes to be
    // zero.
    EXPECT_EQ(memcmp(&out[0].to, &srv, sizeof srv), 0);
    std::string addr, nat;
    u16 port = 0;
    h.on_net([&] {
        const MSPUDPUser& u = Access::users(h.socket()).at(tag);
        addr = u.remote_addr;
        port = u.remote_port;
        nat = u.remote_nat_ip;
    });
    EXPECT_EQ(addr, SERVER_IP);
    EXPECT_EQ(port, SERVER_PORT);
    EXPECT_EQ(nat, "");

    // The new sink hears the user, with the new site and context.
    ASSERT_TRUE(h.deliver(Msp_Harness::data_packet(tag, 1, 2, 3, {5, 6}), server()));
    EXPECT_TRUE(first.calls.empty());
    EXPECT_EQ(second.count("data tag=1 site=2 ctx=20 ch=2 type=3 len=2"), 1u);
}

TEST(MspRegistry, DetachUserOfAKnownAndAnUnknownTag) {
    Msp_Harness h;
    u16 tag = h.api()->attach_user(nullptr, 7, 8, 9, 0, SERVER_IP, SERVER_PORT, nullptr);
    h.settle();
    ASSERT_EQ(binding_tags(h), std::set<u16>{tag});
    h.api()->detach_user(tag);
    h.settle();
    EXPECT_TRUE(exact_line_at(h.trace, 2, "detach_user local_tag=1, conf_id=7, node_id=8, site_num=9"));
    EXPECT_TRUE(binding_tags(h).empty());
    EXPECT_TRUE(user_tags(h).empty());

    // No user with this tag, but a binding left over: the removal still goes
    // to the net thread and takes the binding.
    h.on_net([&] {
        MSPUDPBinding b;
        memset(&b, 0, sizeof b);
        b.local_tag = 42;
        Access::bindings(h.socket())[42] = b;
    });
    h.trace.clear();
    h.api()->detach_user(42);
    h.settle();
    // Without a user there is no conference, node or site to print, so the line ends after the
    // tag. It is the only line the socket writes.
    EXPECT_EQ(socket_texts(h.trace, ""), std::vector<std::string>{"detach_user local_tag=42"});
    EXPECT_TRUE(exact_line_at(h.trace, 2, "detach_user local_tag=42"));
    EXPECT_TRUE(binding_tags(h).empty());
}

TEST(MspRegistry, DetachUser2RemovesOnlyThatUser) {
    Msp_Harness h;
    // The pairs overlap on purpose: tag 2 shares the conference with tag 1, and tag 3 shares the
    // node. Matching on only one of the two ids would remove one of them as well.
    h.api()->attach_user(nullptr, 1, 1, 11, 0, SERVER_IP, SERVER_PORT, nullptr);
    h.api()->attach_user(nullptr, 1, 2, 12, 0, SERVER_IP, SERVER_PORT, nullptr);
    h.api()->attach_user(nullptr, 2, 1, 13, 0, SERVER_IP, SERVER_PORT, nullptr);
    h.settle();
    ASSERT_EQ(binding_tags(h), (std::set<u16>{1, 2, 3}));
    h.trace.clear();

    h.api()->detach_user2(1, 1);
    h.settle();
    EXPECT_EQ(socket_texts(h.trace, "detach"),
              std::vector<std::string>{"detach_user2 local_tag=1, conf_id=1, node_id=1, site_num=11"});
    EXPECT_TRUE(exact_line_at(h.trace, 2, "detach_user2 local_tag=1, conf_id=1, node_id=1, site_num=11"));
    EXPECT_EQ(user_tags(h), (std::set<u16>{2, 3}));
    EXPECT_EQ(binding_tags(h), (std::set<u16>{2, 3}));

    // Nothing matches any more: nothing written, nothing removed.
    h.trace.clear();
    // The first call repeats a detach already done, the second names a pair that never existed.
    // Unlike detach_user, which writes a line even for an unknown tag, this one writes nothing.
    h.api()->detach_user2(1, 1);
    h.api()->detach_user2(9, 9);
    h.settle();
    EXPECT_TRUE(h.trace.lines().empty());
    EXPECT_EQ(user_tags(h), (std::set<u16>{2, 3}));
    EXPECT_EQ(binding_tags(h), (std::set<u16>{2, 3}));
}

TEST(MspRegistry, DetachConfRemovesTheConferenceInTagOrder) {
    Msp_Harness h;
    // Conference 7 gets the tags 1, 3 and 4, with conference 8 in between at tag 2, so the removal
    // has to step over a user that stays.
    h.api()->attach_user(nullptr, 7, 1, 21, 0, SERVER_IP, SERVER_PORT, nullptr);
    h.api()->attach_user(nullptr, 8, 1, 22, 0, SERVER_IP, SERVER_PORT, nullptr);
    h.api()->attach_user(nullptr, 7, 2, 23, 0, SERVER_IP, SERVER_PORT, nullptr);
    h.api()->attach_user(nullptr, 7, 3, 24, 0, SERVER_IP, SERVER_PORT, nullptr);
    h.settle();
    ASSERT_EQ(binding_tags(h), (std::set<u16>{1, 2, 3, 4}));
    h.trace.clear();

    h.api()->detach_conf(7);
    h.settle();
    // The line for the conference comes first, then one for each removed user by rising tag. All
    // four are at level 2.
    EXPECT_EQ(socket_texts(h.trace, "detach"), (std::vector<std::string>{
                                                   "detach_conf conf_id=7",
                                                   "detach_conf local_tag=1, conf_id=7, node_id=1, site_num=21",
                                                   "detach_conf local_tag=3, conf_id=7, node_id=2, site_num=23",
                                                   "detach_conf local_tag=4, conf_id=7, node_id=3, site_num=24",
                                               }));
    EXPECT_EQ(h.trace.lines_at(2).size(), 4u);
    EXPECT_EQ(user_tags(h), std::set<u16>{2});
    EXPECT_EQ(binding_tags(h), std::set<u16>{2});

    h.trace.clear();
    // A conference without users still gets its first line, but no user lines follow.
    h.api()->detach_conf(99);
    h.settle();
    EXPECT_EQ(socket_texts(h.trace, ""), std::vector<std::string>{"detach_conf conf_id=99"});
    EXPECT_EQ(user_tags(h), std::set<u16>{2});
}

TEST(MspRegistry, UserWithoutServerAddressRequestsNoBinding) {
    struct Case {
        const char* addr;
        u16 port;
    };
    // A missing address or a port of 0 is enough on its own to keep a user from binding.
    const Case cases[] = {{"", SERVER_PORT}, {nullptr, SERVER_PORT}, {SERVER_IP, 0}};
    for (const Case& c : cases) {
        // A std::string must not be built from a null pointer, so the null case gets a text of its
        // own.
        SCOPED_TRACE(std::string(c.addr ? c.addr : "(null)") + ":" + std::to_string(c.port));
        // Each case has its own socket, so the tag is 1 every time and no earlier request can be
        // counted.
        Msp_Harness h;
        u16 tag = h.api()->attach_user(nullptr, 7, 8, 9, 0, c.addr, c.port, nullptr);
        EXPECT_EQ(tag, 1);
        h.advance(3500, 500);  // past the point where a request would repeat
        EXPECT_TRUE(h.sent().empty());
        EXPECT_TRUE(socket_texts(h.trace, "udp_binding_request").empty());
        EXPECT_TRUE(binding_tags(h).empty());
        EXPECT_EQ(user_tags(h), std::set<u16>{tag});
    }
}

TEST(MspRegistry, UnusableServerAddressLeavesTheOthersBinding) {
    Msp_Harness h;  // an IPv4 local socket
    Recording_Sink a, b, c, d;
    // The two unusable users sit between two good ones, so the last one shows that the work goes
    // on after a failure. "not-an-ip" is no address at all; the IPv6 one is valid but does not fit
    // an IPv4 socket.
    u16 ta = h.api()->attach_user(&a, 1, 1, 1, 0, SERVER_IP, SERVER_PORT, nullptr);
    u16 tb = h.api()->attach_user(&b, 1, 2, 2, 0, "not-an-ip", SERVER_PORT, nullptr);
    u16 tc = h.api()->attach_user(&c, 1, 3, 3, 0, "2001:db8::1", SERVER_PORT, nullptr);
    u16 td = h.api()->attach_user(&d, 1, 4, 4, 0, SERVER_IP, SERVER_PORT, nullptr);
    EXPECT_EQ(tb, 2);
    EXPECT_EQ(tc, 3);
    h.settle();

    EXPECT_TRUE(exact_line_at(h.trace, 1, "udp_binding_request unusable remote_addr=not-an-ip:5000, client_tag=2"));
    EXPECT_TRUE(exact_line_at(h.trace, 1, "udp_binding_request unusable remote_addr=2001:db8::1:5000, client_tag=3"));
    EXPECT_EQ(requested(h), (std::multiset<u16>{ta, td}));
    // The two stay unbound; their checks look again every second, silently.
    EXPECT_EQ(binding_tags(h), (std::set<u16>{ta, tb, tc, td}));
    EXPECT_EQ(h.binding_or_zero(tb).server_tag, 0);
    EXPECT_EQ(h.binding_or_zero(tc).server_tag, 0);
    EXPECT_EQ(user_tags(h), (std::set<u16>{ta, tb, tc, td}));

    // The socket carries on: the others bind, nothing was torn down.
    ASSERT_TRUE(h.deliver(Msp_Harness::binding_rsp(ta, 301), server()));
    ASSERT_TRUE(h.deliver(Msp_Harness::binding_rsp(td, 304), server()));
    EXPECT_EQ(a.calls, std::vector<std::string>{"bound tag=1 site=1"});
    EXPECT_EQ(d.calls, std::vector<std::string>{"bound tag=4 site=4"});
    EXPECT_TRUE(b.calls.empty());
    EXPECT_TRUE(c.calls.empty());
    EXPECT_EQ(h.net.released_count(), 0);
    // Starts at 1 so that the 0 checked below must have been read from the socket.
    u32 rebind = 1;
    h.on_net([&] { rebind = Access::rebind_timer(h.socket()); });
    EXPECT_EQ(rebind, 0u);
    EXPECT_EQ(h.trace.count("write error"), 0u);
    EXPECT_EQ(h.trace.count("send loss packet"), 0u);

    h.advance(5000, 1000);
    EXPECT_EQ(lines_starting(h.trace, "udp_binding_request unusable"), 2u) << "written when found, not every check";
    // The sent list has not been cleared in this test, so it covers everything since the first
    // attach: one request each for the two good users.
    EXPECT_EQ(requested(h), (std::multiset<u16>{ta, td})) << "nothing was ever sent for the two";
}

TEST(MspRegistry, UserWithoutSinkIsSkipped) {
    Msp_Harness h;
    Recording_Sink other;
    // This user comes first and so has the lowest tag, the one a socket error is reported to.
    u16 mute = h.api()->attach_user(nullptr, 1, 1, 1, 0, SERVER_IP, SERVER_PORT, nullptr);
    u16 heard = h.api()->attach_user(&other, 1, 2, 2, 0, SERVER_IP, SERVER_PORT, nullptr);
    h.settle();
    // The response and the data are taken in as for any user; only the calls to the sink are left
    // out.
    ASSERT_TRUE(h.deliver(Msp_Harness::binding_rsp(mute, 301), server()));
    ASSERT_TRUE(h.deliver(Msp_Harness::data_packet(mute, 1, 1, 1, {1}), server()));
    MC_Object* target = static_cast<MC_Object*>(h.socket());
    // The lowest tag has no sink: the socket error is told to nobody.
    ASSERT_EQ(h.business.post_message(target, MSP_MSG_SOCKET_ERROR, nullptr), 0);
    // The tag itself is carried in the pointer argument, widened through uintptr_t. It points to
    // nothing and must not be dereferenced.
    ASSERT_EQ(h.business.post_message(target, MSP_MSG_USER_TIMEOUT, reinterpret_cast<void*>(uintptr_t{mute})), 0);
    h.settle();
    // None of the four events is passed on to the other user in place of the one without a sink.
    EXPECT_TRUE(other.calls.empty());

    // The other user is still bound and told in the usual way, so its silence above was not
    // because the socket had stopped working.
    ASSERT_TRUE(h.deliver(Msp_Harness::binding_rsp(heard, 302), server()));
    EXPECT_EQ(other.calls, std::vector<std::string>{"bound tag=2 site=2"});
}

}  // namespace
