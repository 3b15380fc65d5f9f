// Load end to end over loopback against the reference relay server: 65,535
// users on one socket (every tag; fewer under wine, see
// scenario_sizes_win32.cpp), and 100 sockets of 100 users in one process with
// every conference spread over all of them. What must hold: every user
// bound, data reaching every member of the conferences that talk (and no one
// else), no user told of a time-out or a failure, and nothing left open.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <vazerir/mc_engine.h>
#include <vazerir/mc_tick.h>

#include "imspudpsocket.h"
#include "process_info.h"
#include "relay_server.h"
#include "scenario_util.h"
#include "test_keys.h"

namespace {

constexpr int WAIT_MS = SCENARIO_WAIT_MS;
// The first burst of binding requests overflows the relay's receive buffer;
// the lost users are asked for again every few seconds, each time a smaller
// burst. Under the sanitizers a round of 65,535 requests is slow enough that
// several rounds may be needed: the wait is generous, and passes at once when
// the condition holds.
constexpr int BIND_WAIT_MS = 120000;
constexpr u32 ALL_TAGS = 65535;
// 65,535 users take about 0.2 GB resident here, 0.7 GB under ASan and 1.3 GB
// under TSan. A socket that piles up work without bound passes this in
// seconds, and the test ends with a failure before the machine runs out of
// memory. A 32-bit process has at most 4 GB of address space: 1 GB there.
constexpr u64 RESIDENT_LIMIT = sizeof(void*) == 4 ? u64{1} << 30 : u64{4} << 30;

u64 resident_bytes() { return resident_kb() * 1024; }

// eventually(cond, ms), failing early once the process outgrows RESIDENT_LIMIT.
bool eventually_bounded(const std::function<bool()>& cond, int ms) {
    u64 over = 0;
    const bool held = eventually(
        [&] {
            const u64 r = resident_bytes();
            if (r > RESIDENT_LIMIT) over = r;
            return over != 0 || cond();
        },
        ms);
    EXPECT_EQ(over, 0u) << "resident bytes grew past the limit";
    return held && over == 0;
}

// One sender per conference that talks, and the members that must hear it.
struct Talk {
    IMSPUDPSocket* socket = nullptr;
    u16 tag = 0;
    Counting_Sink* from = nullptr;
    std::vector<Counting_Sink*> listeners;

    bool heard() const {
        for (const Counting_Sink* u : listeners)
            if (u->data() == 0) return false;
        return true;
    }
};

class Load : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(mc_tick_is_manual());
        ASSERT_EQ(business.init(64), 0);
        ASSERT_EQ(business.start(), 0);
        Relay_Options o;
        o.verbosity = 0;
        o.log = [](const std::string&) {};
        server = std::make_unique<Relay_Server>(o);
        ASSERT_EQ(server->start(), 0);
        // Warm up whatever opens once per process (the trace file, the
        // registry), and take the count once the warm socket's own
        // descriptors are gone. It has no user: the relay would keep a member
        // of it for 15 s.
        IMSPUDPSocket* warm = mcmsp_create_socket("load_warm", &business, "127.0.0.1", 0);
        ASSERT_NE(warm, nullptr);
        const size_t with_warm = open_handles();
        ASSERT_GT(with_warm, 0u) << "the system does not say what the process holds open";
        warm->destroy();
        ASSERT_TRUE(eventually([&] { return open_handles() < with_warm; }));
        handles_before = open_handles();
    }
    void TearDown() override {
        for (IMSPUDPSocket* s : sockets) s->destroy();
        business.stop(0xFFFFFFFF);
        business.wait_stopped(WAIT_MS);
        if (server) server->stop();
    }

    IMSPUDPSocket* socket(const char* name) {
        IMSPUDPSocket* s = mcmsp_create_socket(name, &business, "127.0.0.1", 0);
        if (s != nullptr) sockets.push_back(s);
        return s;
    }
    void destroy_all() {
        for (IMSPUDPSocket* s : sockets) s->destroy();
        sockets.clear();
    }
    u16 attach(IMSPUDPSocket* s, Counting_Sink* u, u32 conf, u32 node) {
        return s->attach_user(u, conf, node, 0, 0, "127.0.0.1", server->port(), "");
    }
    // n sinks that live until the fixture goes, after every socket.
    Counting_Sink* sink_block(size_t n) {
        blocks.push_back(std::make_unique<Counting_Sink[]>(n));
        return blocks.back().get();
    }
    // Polled while tens of thousands bind: a user once bound stays bound, so
    // each poll goes on from the first one not bound at the last.
    static bool all_bound(const Counting_Sink* users, size_t n, size_t* next) {
        while (*next < n && users[*next].bound()) ++*next;
        return *next == n;
    }
    // One failure naming the first user told of an error, not one per user.
    static void expect_no_errors(const Counting_Sink* users, size_t n) {
        size_t bad = 0;
        size_t first = n;
        for (size_t i = 0; i < n; ++i) {
            if (users[i].timeouts() + users[i].failures() == 0) continue;
            if (bad++ == 0) first = i;
        }
        EXPECT_EQ(bad, 0u) << "users told of an error; the first is user " << first << " (timeouts "
                           << (first < n ? users[first].timeouts() : 0) << ", failures "
                           << (first < n ? users[first].failures() : 0) << ")";
    }
    // Sends one datagram from each sender whose conference has not all heard
    // it yet, until every listener has. A copy the relay's buffer dropped under
    // the keep-alive bursts is sent again, but only once deliveries have
    // stopped coming for 200 ms: a slow business thread (under a sanitizer,
    // one thread for all sockets) still working through the copies of the
    // last round would otherwise be buried under the next one's, and every
    // round would take longer than the one before. Each conference also
    // waits twice as long before each new try (0.25 s up to 4 s): on a small
    // machine under a sanitizer, rounds of 99 copies per conference sent as
    // fast as they fall quiet fill every receive buffer for seconds, and the
    // keep-alives lost in them time users out.
    static bool every_listener_hears(const std::vector<Talk>& talks, int ms) {
        using Clock = std::chrono::steady_clock;
        const std::vector<u8> bytes(100, 0x5A);
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        std::vector<Clock::time_point> next_try(talks.size(), Clock::now());
        std::vector<std::chrono::milliseconds> gap(talks.size(), std::chrono::milliseconds(250));
        auto heard_in_all = [&] {
            u64 n = 0;
            for (const Talk& t : talks)
                for (const Counting_Sink* u : t.listeners) n += u->data();
            return n;
        };
        for (;;) {
            bool all = true;
            const auto round = Clock::now();
            for (size_t i = 0; i < talks.size(); ++i) {
                const Talk& t = talks[i];
                if (t.heard()) continue;
                all = false;
                if (round < next_try[i]) continue;
                t.socket->send_data(t.tag, 1, 2, bytes.data(), static_cast<u16>(bytes.size()), ENCRYPT_ALG_AES_256_GCM,
                                    IV_A, KEY_A);
                next_try[i] = round + gap[i];
                gap[i] = std::min(gap[i] * 2, std::chrono::milliseconds(4000));
            }
            if (all) return true;
            u64 seen = heard_in_all();
            auto quiet_since = Clock::now();
            for (;;) {
                const auto now = Clock::now();
                if (now > deadline) return false;
                bool done = true;
                for (const Talk& t : talks) done = done && t.heard();
                if (done) return true;
                const u64 n = heard_in_all();
                if (n != seen) {
                    seen = n;
                    quiet_since = now;
                } else if (now - quiet_since >= std::chrono::milliseconds(200)) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }

    // Declared first: the sinks outlive every socket.
    std::vector<std::unique_ptr<Counting_Sink[]>> blocks;
    std::unique_ptr<Relay_Server> server;
    MC_Detached_Server_EngineEx business{"load_business"};
    std::vector<IMSPUDPSocket*> sockets;
    size_t handles_before = 0;
};

// USERS_ON_ONE_SOCKET users of one socket: every tag in use, where the
// system carries that many. Conference c holds users 16c to 16c + 15 (the
// last one fewer); the first user of every 256th conference and of the last
// one talks.
TEST_F(Load, ManyUsersOnOneSocket) {
    constexpr u32 PER_CONF = 16;
    const u32 USERS = USERS_ON_ONE_SOCKET;
    IMSPUDPSocket* s = socket("load_all_tags");
    ASSERT_NE(s, nullptr);
    Counting_Sink* users = sink_block(USERS);
    std::vector<u16> tags(USERS);
    for (u32 i = 0; i < USERS; ++i) {
        tags[i] = attach(s, &users[i], i / PER_CONF, i % PER_CONF);
        ASSERT_NE(tags[i], 0) << "user " << i;
    }
    size_t next = 0;
    ASSERT_TRUE(eventually_bounded([&] { return all_bound(users, USERS, &next); }, BIND_WAIT_MS))
        << "user " << next << " is not bound";
    EXPECT_EQ(server->member_count(), USERS);
    EXPECT_EQ(server->counters().members_bound, USERS);
    const u64 keep_alives_at_bound = server->counters().keep_alives_in;

    // With every tag in use no tag is left for a new user; the refusal
    // leaves the registry as it was (a known user re-attached keeps its tag)
    // and binds no one. (The registry's own tests fill every tag on every
    // platform, without a network.)
    Counting_Sink& extra = sink_block(1)[0];
    if (USERS == ALL_TAGS) {
        EXPECT_EQ(attach(s, &extra, 0xFFFFFF, 1), 0);
    }
    EXPECT_EQ(attach(s, &users[USERS - 1], (USERS - 1) / PER_CONF, (USERS - 1) % PER_CONF), tags[USERS - 1]);
    EXPECT_EQ(attach(s, &users[0], 0, 0), tags[0]);

    const u32 confs = (USERS + PER_CONF - 1) / PER_CONF;
    std::vector<Talk> talks;
    std::vector<bool> talking(USERS, false);
    std::vector<u32> talking_confs;
    for (u32 c = 0; c < confs; c += 256) talking_confs.push_back(c);
    if (talking_confs.back() != confs - 1) talking_confs.push_back(confs - 1);
    for (u32 c : talking_confs) {
        Talk t;
        t.socket = s;
        const u32 first = c * PER_CONF;
        const u32 end = first + PER_CONF < USERS ? first + PER_CONF : USERS;
        t.tag = tags[first];
        t.from = &users[first];
        for (u32 i = first; i < end; ++i) {
            talking[i] = true;
            if (i != first) t.listeners.push_back(&users[i]);
        }
        talks.push_back(t);
    }
    ASSERT_TRUE(every_listener_hears(talks, WAIT_MS));
    // Nothing went to a sender or to a silent conference: no copy reached
    // the wrong tag.
    for (const Talk& t : talks) EXPECT_EQ(t.from->data(), 0u);
    for (u32 i = 0; i < USERS; ++i) {
        if (talking[i]) continue;
        ASSERT_EQ(users[i].data(), 0u) << "user " << i << " of a silent conference heard data";
    }

    // Hold until every user has kept alive four times (a keep-alive falls
    // due every 4 s): longer than the 15 s receive time-out, so a user whose
    // keep-alives or their answers are lost in the bursts of 65,535 would
    // have timed out by now.
    ASSERT_TRUE(eventually_bounded(
        [&] { return server->counters().keep_alives_in >= keep_alives_at_bound + 4 * USERS; }, 60000));
    expect_no_errors(users, USERS);
    EXPECT_EQ(extra.bound_count(), 0);
    EXPECT_EQ(server->member_count(), USERS) << "the relay forgot no one and gained no one";
    EXPECT_EQ(server->counters().members_bound, USERS);

    destroy_all();
    EXPECT_TRUE(eventually([&] { return open_handles() <= handles_before; }))
        << open_handles() << " open, " << handles_before << " before";
}

// 100 sockets of 100 users (100 net threads). Conference j holds user j of
// every socket (node: the socket's index), and its sender is on socket j, so
// every datagram fans out to the 99 other sockets.
TEST_F(Load, AHundredSocketsOfAHundredUsersAcrossConferences) {
    constexpr u32 SOCKETS = 100;
    constexpr u32 USERS = 100;
    Counting_Sink* users = sink_block(SOCKETS * USERS);  // user j of socket i: users[i * USERS + j]
    std::vector<IMSPUDPSocket*> own(SOCKETS, nullptr);
    std::vector<u16> tags(SOCKETS * USERS);
    for (u32 i = 0; i < SOCKETS; ++i) {
        own[i] = socket(("load_" + std::to_string(i)).c_str());
        ASSERT_NE(own[i], nullptr) << "socket " << i;
        for (u32 j = 0; j < USERS; ++j) {
            tags[i * USERS + j] = attach(own[i], &users[i * USERS + j], j, i);
            ASSERT_NE(tags[i * USERS + j], 0);
        }
    }
    size_t next = 0;
    ASSERT_TRUE(eventually([&] { return all_bound(users, SOCKETS * USERS, &next); }, BIND_WAIT_MS))
        << "user " << next << " is not bound";
    EXPECT_EQ(server->member_count(), SOCKETS * USERS);
    EXPECT_EQ(server->counters().members_bound, SOCKETS * USERS);

    std::vector<Talk> talks(USERS);
    for (u32 j = 0; j < USERS; ++j) {
        talks[j].socket = own[j];
        talks[j].tag = tags[j * USERS + j];
        talks[j].from = &users[j * USERS + j];
        for (u32 i = 0; i < SOCKETS; ++i)
            if (i != j) talks[j].listeners.push_back(&users[i * USERS + j]);
    }
    ASSERT_TRUE(every_listener_hears(talks, WAIT_MS));
    // Each conference has one sender: hearing anything itself means a copy
    // went to the wrong user.
    for (u32 j = 0; j < USERS; ++j) EXPECT_EQ(talks[j].from->data(), 0u) << "sender of conference " << j;
    expect_no_errors(users, SOCKETS * USERS);
    EXPECT_EQ(server->member_count(), SOCKETS * USERS);

    destroy_all();
    EXPECT_TRUE(eventually([&] { return open_handles() <= handles_before; }))
        << open_handles() << " open, " << handles_before << " before";
}

}  // namespace
