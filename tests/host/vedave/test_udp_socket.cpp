// The UDP socket over real loopback: exchange, framing, drops, errors that
// must not fail the socket, binding, options and the threads callbacks run on.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <string>
#include <vector>

#include <vazerir/mc_engine.h>
#include <vazerir/mc_object.h>
#include <vazerir/mc_trace.h>
#include <vedave/mc_socket.h>

#include "net_fault_script.h"
#include "udp_test_util.h"

using namespace udp_test;

namespace {

std::vector<u8> bytes_of(const std::string& s) { return std::vector<u8>(s.begin(), s.end()); }

// Two sockets of one family on loopback, on an engine pumped by the test.
class Udp_Loopback : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        family_ = GetParam();
        if (family_ == AF_INET6 && !ipv6_loopback_available()) GTEST_SKIP() << "::1 cannot be bound here";
        ASSERT_TRUE(engine_.ok());
        a_ = open_socket(engine_.get(), family_, &ha_, loopback(family_), &port_a_);
        b_ = open_socket(engine_.get(), family_, &hb_, loopback(family_), &port_b_);
        ASSERT_TRUE(a_ && b_);
        to_a_ = make_address(loopback(family_), port_a_);
        to_b_ = make_address(loopback(family_), port_b_);
    }
    void TearDown() override {
        a_.reset();
        b_.reset();
    }

    int send(IMC_Socket* s, const sockaddr_storage& to, const std::string& head, const std::string& data) {
        return s->send_to(&to, head.empty() ? nullptr : reinterpret_cast<const u8*>(head.data()),
                          static_cast<u32>(head.size()), reinterpret_cast<const u8*>(data.data()),
                          static_cast<u32>(data.size()));
    }

    int family_ = AF_INET;
    Pumped_Engine engine_;
    Recording_Handler ha_, hb_;
    Socket_Ptr a_, b_;
    u16 port_a_ = 0, port_b_ = 0;
    sockaddr_storage to_a_{}, to_b_{};
};

TEST_P(Udp_Loopback, ExchangesDatagramsBothWaysWithTheSenderAsSource) {
    char ip[128];
    u16 port = 0;
    ASSERT_EQ(a_->get_local_address(ip, &port), 0);
    EXPECT_STREQ(ip, loopback(family_));
    EXPECT_EQ(port, port_a_);

    ASSERT_EQ(send(a_.get(), to_b_, "", "ping"), 4);
    ASSERT_EQ(send(b_.get(), to_a_, "", "pong!"), 5);
    ASSERT_TRUE(engine_.pump_until([&] { return ha_.received_count() == 1 && hb_.received_count() == 1; }));

    EXPECT_EQ(hb_.received[0].bytes, bytes_of("ping"));
    EXPECT_EQ(ha_.received[0].bytes, bytes_of("pong!"));
    // The source compares byte for byte with the address the peer was reached at.
    EXPECT_TRUE(same_address(hb_.received[0].from, to_a_));
    EXPECT_TRUE(same_address(ha_.received[0].from, to_b_));
    // Drained to the end, never to an error.
    EXPECT_EQ(ha_.last_result.load(), 0);
    EXPECT_EQ(hb_.last_result.load(), 0);
}

TEST_P(Udp_Loopback, HeadAndDataArriveAsOneDatagramHeadFirst) {
    std::string head(24, 'h');
    head[0] = 'H';
    ASSERT_EQ(send(a_.get(), to_b_, head, "payload"), 31);
    ASSERT_EQ(send(a_.get(), to_b_, "", "bare"), 4);
    ASSERT_TRUE(engine_.pump_until([&] { return hb_.received_count() == 2; }));
    EXPECT_EQ(hb_.received[0].bytes, bytes_of(head + "payload"));
    EXPECT_EQ(hb_.received[1].bytes, bytes_of("bare"));
}

TEST_P(Udp_Loopback, DatagramLargerThanCapacityIsDroppedAndTheNextIsRead) {
    // Linux reports the cut datagram by MSG_TRUNC, Winsock by WSAEMSGSIZE;
    // either way it is gone. An empty datagram is read past as well.
    hb_.capacity = 50;
    ASSERT_EQ(send(a_.get(), to_b_, "", std::string(51, 'x')), 51);
    ASSERT_EQ(send(a_.get(), to_b_, "", ""), 0);
    ASSERT_EQ(send(a_.get(), to_b_, "", std::string(50, 'y')), 50);
    ASSERT_EQ(send(a_.get(), to_b_, "", "z"), 1);
    ASSERT_TRUE(engine_.pump_until([&] { return hb_.received_count() == 2; }));
    EXPECT_EQ(hb_.received[0].bytes, bytes_of(std::string(50, 'y')));
    EXPECT_EQ(hb_.received[1].bytes, bytes_of("z"));
    EXPECT_EQ(hb_.failed_reads.load(), 0);
}

TEST_P(Udp_Loopback, PortUnreachableDoesNotFailTheSocket) {
    // Plain, as the transport uses it: Linux keeps ICMP reports away from an
    // unconnected socket, and Windows would fail the next recvfrom with
    // WSAECONNRESET had the socket not turned SIO_UDP_CONNRESET off (and
    // reads take that error for one lost datagram should it come anyway).
    expect_survives_port_unreachable(engine_, family_, a_.get(), ha_, b_.get(), hb_);
}

TEST_P(Udp_Loopback, OnReadComesAgainWhileADatagramStaysUnread) {
    // The first two calls read nothing; the datagram waits, so the calls go
    // on until one reads it, and then they stop.
    hb_.read_hook = [&](IMC_Socket* s) {
        if (hb_.reads.load() > 2) hb_.drain(s);
        return 0;
    };
    ASSERT_EQ(send(a_.get(), to_b_, "", "wait"), 4);
    ASSERT_TRUE(engine_.pump_until([&] { return hb_.received_count() == 1; }));
    EXPECT_EQ(hb_.reads.load(), 3);
    engine_.pump_turns(5);
    EXPECT_EQ(hb_.reads.load(), 3);
    EXPECT_EQ(hb_.writes.load(), 0);
}

TEST_P(Udp_Loopback, BindingAPortInUseFails) {
    u8 mode = 0;
    Socket_Ptr c(mcnet_create_socket(2, 0, engine_.get(), family_, 1, &mode));
    ASSERT_TRUE(c);
    ASSERT_EQ(c->prepare_step_1(), 0);
    u16 port = port_a_;
    EXPECT_EQ(c->bind(loopback(family_), &port), -1);
    // The any-address overlaps the bound loopback port too.
    port = port_a_;
    EXPECT_EQ(c->bind("", &port), -1);
}

// The failed bind writes a trace line, which may change the thread's socket
// error (a write to a file); the caller still reads the bind's own error.
TEST_P(Udp_Loopback, AFailedBindLeavesItsOwnErrorWhateverItsTraceLineDid) {
    u8 mode = 0;
    Socket_Ptr c(mcnet_create_socket(2, 0, engine_.get(), family_, 1, &mode));
    ASSERT_TRUE(c);
    ASSERT_EQ(c->prepare_step_1(), 0);
    const int level = mc_trace_level();
    mc_set_trace_level(2);
    mc_set_trace_callback([](void*, int, const char*) { mc_set_net_error(0); }, nullptr);
    u16 port = port_a_;
    const int result = c->bind(loopback(family_), &port);
    const int error = mc_net_error();
    mc_set_trace_callback(nullptr, nullptr);
    mc_set_trace_level(level);
    EXPECT_EQ(result, -1);
    EXPECT_NE(error, 0) << "the port in use is the error the caller reads";
}

TEST_P(Udp_Loopback, ReleaseInsideOnReadIsSafeAndEndsTheCallbacks) {
    (void)b_.release();  // the handler gives it back
    hb_.read_hook = [&](IMC_Socket* s) {
        u8 buf[16];
        sockaddr_storage from;
        EXPECT_GT(s->recv_from(buf, sizeof(buf), &from), 0);
        s->release();
        return 0;
    };
    ASSERT_EQ(send(a_.get(), to_b_, "", "one"), 3);
    ASSERT_EQ(send(a_.get(), to_b_, "", "two"), 3);
    ASSERT_TRUE(engine_.pump_until([&] { return hb_.reads.load() == 1; }));
    // "two" stays unread in a closed socket: no further on_read.
    engine_.pump_turns(3);
    EXPECT_EQ(hb_.reads.load(), 1);
}

TEST_P(Udp_Loopback, OnWriteIsNotCalledWhenSendsGoThrough) {
    for (int i = 0; i < 5; ++i) ASSERT_EQ(send(a_.get(), to_b_, "", "x"), 1);
    ASSERT_TRUE(engine_.pump_until([&] { return hb_.received_count() == 5; }));
    engine_.pump_turns(3);
    EXPECT_EQ(ha_.writes.load(), 0);
    EXPECT_EQ(hb_.writes.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Families, Udp_Loopback, ::testing::Values(AF_INET, AF_INET6), family_name);

// ---- dual stack -----------------------------------------------------------

TEST(Udp_Dual_Stack, IPv4PeerLooksTheSameOnAnIPv6Socket) {
    if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 here";
    Pumped_Engine engine;
    Recording_Handler h4, h6;
    u16 port4 = 0, port6 = 0;
    Socket_Ptr s4 = open_socket(engine.get(), AF_INET, &h4, "127.0.0.1", &port4);
    Socket_Ptr s6 = open_socket(engine.get(), AF_INET6, &h6, "", &port6);
    ASSERT_TRUE(s4 && s6);

    // An AF_INET target on the IPv6 socket goes out v4-mapped.
    sockaddr_storage to4 = make_address("127.0.0.1", port4);
    const u8 hello[] = {'h', 'i'};
    ASSERT_EQ(s6->send_to(&to4, nullptr, 0, hello, 2), 2);
    sockaddr_storage to6 = make_address("127.0.0.1", port6);
    ASSERT_EQ(s4->send_to(&to6, nullptr, 0, hello, 2), 2);
    ASSERT_TRUE(engine.pump_until([&] { return h4.received_count() == 1 && h6.received_count() == 1; }));

    // The IPv4 source reaches the IPv6 socket as a plain AF_INET address.
    EXPECT_TRUE(same_address(h6.received[0].from, to4));
    EXPECT_EQ(h4.received[0].from.ss_family, AF_INET);
}

// ---- binding --------------------------------------------------------------

struct Bind_Case {
    const char* name;
    int family;
    const char* ip;
    bool binds;
    const char* shown;  // get_local_address text after the bind
};

class Udp_Bind : public ::testing::TestWithParam<Bind_Case> {};

TEST_P(Udp_Bind, AddressTextsBindOrFail) {
    const Bind_Case& c = GetParam();
    if (c.family == AF_INET6 && !ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 here";
    Pumped_Engine engine;
    u8 mode = 0;
    Socket_Ptr s(mcnet_create_socket(2, 0, engine.get(), c.family, 1, &mode));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->prepare_step_1(), 0);
    u16 port = 0;
    ASSERT_EQ(s->bind(c.ip, &port), c.binds ? 0 : -1);
    if (!c.binds) return;
    EXPECT_NE(port, 0);
    char ip[128];
    u16 shown_port = 0;
    ASSERT_EQ(s->get_local_address(ip, &shown_port), 0);
    EXPECT_STREQ(ip, c.shown);
    EXPECT_EQ(shown_port, port);
}

const std::string k_long_text(300, '1');

std::string bind_case_name(const ::testing::TestParamInfo<Bind_Case>& p) { return p.param.name; }

INSTANTIATE_TEST_SUITE_P(Texts, Udp_Bind,
                         ::testing::Values(Bind_Case{"V4Empty", AF_INET, "", true, "0.0.0.0"},
                                           Bind_Case{"V4Null", AF_INET, nullptr, true, "0.0.0.0"},
                                           Bind_Case{"V4Loopback", AF_INET, "127.0.0.1", true, "127.0.0.1"},
                                           Bind_Case{"V4GivenV6Text", AF_INET, "::1", false, ""},
                                           Bind_Case{"V4Garbage", AF_INET, "not-an-ip", false, ""},
                                           Bind_Case{"V4OutOfRange", AF_INET, "127.0.0.256", false, ""},
                                           Bind_Case{"V4LongerThanAnyAddress", AF_INET, k_long_text.c_str(), false, ""},
                                           Bind_Case{"V6Empty", AF_INET6, "", true, "::"},
                                           Bind_Case{"V6Loopback", AF_INET6, "::1", true, "::1"},
                                           Bind_Case{"V6GivenV4TextIsMapped", AF_INET6, "127.0.0.1", true, "127.0.0.1"},
                                           Bind_Case{"V6UnknownScope", AF_INET6, "fe80::1%no_such_if0", false, ""},
                                           Bind_Case{"V6Garbage", AF_INET6, "::1::2", false, ""}),
                         bind_case_name);

// ---- creation -------------------------------------------------------------

TEST(Udp_Create, RefusesWhatIsNotADatagramSocketOfAnIPFamily) {
    Pumped_Engine engine;
    u8 mode = 0;
    EXPECT_EQ(mcnet_create_socket(1, 0, engine.get(), AF_INET, 1, &mode), nullptr);
    EXPECT_EQ(mcnet_create_socket(2, 0, nullptr, AF_INET, 1, &mode), nullptr);
    EXPECT_EQ(mcnet_create_socket(2, 0, engine.get(), AF_UNIX, 1, &mode), nullptr);
    // The other system's number for IPv6 (Winsock's 23 on Linux, Linux's 10 on Windows).
    EXPECT_EQ(mcnet_create_socket(2, 0, engine.get(), AF_INET6 == 23 ? 10 : 23, 1, &mode), nullptr);
    EXPECT_EQ(mcnet_create_socket(2, 0, engine.get(), AF_UNSPEC, 1, &mode), nullptr);
}

TEST(Udp_Create, ModeByteKeepsWhatTheCallerAsked) {
    Pumped_Engine engine;
    for (u8 asked : {u8(0), u8(4)}) {
        u8 mode = asked;
        Socket_Ptr s(mcnet_create_socket(2, 0, engine.get(), AF_INET, 1, &mode));
        ASSERT_TRUE(s);
        EXPECT_EQ(mode, asked);
    }
    Socket_Ptr no_mode(mcnet_create_socket(2, 0, engine.get(), AF_INET, 1, nullptr));
    EXPECT_TRUE(no_mode);
}

// ---- options --------------------------------------------------------------

class Udp_Options : public Family_Socket_Test {
protected:
    int get(int level, int name, int* value) {
        u32 length = sizeof(int);
        int r = s_->get_option(level, name, value, &length);
        if (r == 0) {
            EXPECT_EQ(length, sizeof(int));
        }
        return r;
    }
};

TEST_P(Udp_Options, BufferSizesMapToTheSystemAndReportWhatItGranted) {
    // Small enough for any rmem_max/wmem_max. Linux doubles the request (its
    // own bookkeeping); Windows reports it as asked. Each size differs, so a
    // name mapped onto the other buffer, or onto nothing, shows.
    const struct {
        int name;
        int native;
        int want;
    } buffers[] = {{MC_SO_RCVBUF, SO_RCVBUF, 32768}, {MC_SO_SNDBUF, SO_SNDBUF, 24576}};
    for (const auto& b : buffers) {
        int want = b.want;
        ASSERT_EQ(s_->set_option(MC_SOL_SOCKET, b.name, &want, sizeof(want)), 0) << b.name;
        int got = 0;
        ASSERT_EQ(get(MC_SOL_SOCKET, b.name, &got), 0);
        EXPECT_TRUE(got == want || got == 2 * want) << b.name << ": " << got;
        // The system's own names at its own level read the same value
        // (on Windows they are the same numbers).
        int native = 0;
        ASSERT_EQ(get(SOL_SOCKET, b.native, &native), 0);
        EXPECT_EQ(native, got) << b.name;
    }
}

TEST_P(Udp_Options, UnknownNamesAndWrongLengthsFail) {
    int v = 1;
    u32 short_length = 2;
    EXPECT_EQ(s_->set_option(MC_SOL_SOCKET, 0x1234, &v, sizeof(v)), -1);
    EXPECT_EQ(get(MC_SOL_SOCKET, 0x1234, &v), -1);
    EXPECT_EQ(s_->set_option(MC_SOL_SOCKET, MC_SO_RCVBUF, &v, 2), -1);
    EXPECT_EQ(s_->get_option(MC_SOL_SOCKET, MC_SO_RCVBUF, &v, &short_length), -1);
    EXPECT_EQ(s_->set_option(MC_SOL_SOCKET, MC_SO_RCVBUF, nullptr, sizeof(v)), -1);
}

INSTANTIATE_TEST_SUITE_P(Families, Udp_Options, ::testing::Values(AF_INET, AF_INET6), family_name);

// ---- datagrams the destination refuses ---------------------------------------

// Collects level-1 lines while installed.
class Trace_Lines {
public:
    Trace_Lines() : old_level_(mc_trace_level()) {
        if (old_level_ < 1) mc_set_trace_level(1);
        mc_set_trace_callback(&Trace_Lines::on_line, this);
    }
    ~Trace_Lines() {
        mc_set_trace_callback(nullptr, nullptr);
        mc_set_trace_level(old_level_);
    }
    bool any_contains(const std::string& a, const std::string& b) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& l : lines_)
            if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
        return false;
    }

private:
    static void on_line(void* user, int level, const char* line) {
        Trace_Lines* self = static_cast<Trace_Lines*>(user);
        if (level != 1) return;
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back(line);
    }
    int old_level_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

struct Refused_Case {
    const char* name;
    sockaddr_storage to;
    u32 length;
    const char* reason;  // in the trace line
};

sockaddr_storage with_family(int family) {
    sockaddr_storage a = make_address("127.0.0.1", 9);
    a.ss_family = static_cast<decltype(a.ss_family)>(family);
    return a;
}

TEST(Udp_Refused, DatagramsRefusedForTheirDestinationCountAsSentAndAreTraced) {
    Pumped_Engine engine;
    Recording_Handler h;
    Socket_Ptr s = open_socket(engine.get(), AF_INET, &h, "127.0.0.1");
    ASSERT_TRUE(s);
    const Refused_Case cases[] = {
        {"IPv6 target on an IPv4 socket", make_address("::1", 9), 40, "EAFNOSUPPORT"},
        {"unspecified family", with_family(AF_UNSPEC), 41, "EAFNOSUPPORT"},
        {"port 0", make_address("127.0.0.1", 0), 42, "EINVAL"},
        {"longer than IPv4 carries", make_address("127.0.0.1", 9), 65508, "EMSGSIZE"},
        {"longer than any datagram", make_address("127.0.0.1", 9), 70000, "EMSGSIZE"},
    };
    std::vector<u8> data(70000, 'd');
    const u8 head[24] = {0};
    for (const Refused_Case& c : cases) {
        Trace_Lines lines;
        EXPECT_EQ(s->send_to(&c.to, head, 24, data.data(), c.length - 24), static_cast<int>(c.length)) << c.name;
        EXPECT_TRUE(lines.any_contains("dropped", c.reason)) << c.name;
        EXPECT_TRUE(lines.any_contains(std::to_string(c.length) + " bytes", c.reason)) << c.name;
    }
    engine.pump_turns(2);
    EXPECT_EQ(h.writes.load(), 0);
}

TEST(Udp_Refused, CallsOnAReleasedOrMisusedSocketFailWithoutTouchingMemory) {
    Pumped_Engine engine;
    Recording_Handler h;
    Socket_Ptr s = open_socket(engine.get(), AF_INET, &h, "127.0.0.1");
    ASSERT_TRUE(s);
    sockaddr_storage to = local_address(s.get());
    u8 buf[8];
    EXPECT_EQ(s->send_to(nullptr, nullptr, 0, buf, 1), -1);
    EXPECT_EQ(s->send_to(&to, nullptr, 4, buf, 1), -1);
    EXPECT_EQ(s->send_to(&to, buf, 1, nullptr, 4), -1);
    EXPECT_EQ(s->recv_from(nullptr, 8, nullptr), -1);
    EXPECT_EQ(s->get_local_address(nullptr, nullptr), -1);
    // Nothing waiting, and no source asked for: still a clean 0.
    EXPECT_EQ(s->recv_from(buf, sizeof(buf), nullptr), 0);
}

// ---- threads ----------------------------------------------------------------

// Runs a function on the engine's loop thread, as the transport does its work.
class Loop_Task : public MC_Object {
public:
    explicit Loop_Task(std::function<void()> fn) : fn_(std::move(fn)) {}
    void on_post_message(u32, void*) override { fn_(); }

private:
    std::function<void()> fn_;
};

// Posts fn to the engine and waits for it to have run.
void run_on_loop(MC_Server_Engine* engine, std::function<void()> fn) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    MC_Ref<Loop_Task> task = MC_Ref<Loop_Task>::adopt(new Loop_Task([&] {
        fn();
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_all();
    }));
    ASSERT_EQ(engine->post_message(task.get(), 0, nullptr), 0);
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; }));
}

TEST(Udp_Threads, CallbacksRunOnTheEngineThread) {
    Net_Fault_Script script;
    std::string name = engine_name("vedave_detached");
    MC_Detached_Server_EngineEx engine(name.c_str());
    ASSERT_EQ(engine.init(64), 0);
    ASSERT_EQ(engine.start(), 0);

    Recording_Handler h;
    IMC_Socket* s = nullptr;
    std::thread::id loop_thread;
    std::atomic<int> first_send{-2};
    run_on_loop(&engine, [&] {
        loop_thread = std::this_thread::get_id();
        s = open_socket(&engine, AF_INET, &h, "127.0.0.1").release();
        if (!s) return;
        // Through the system to itself: on_read follows.
        sockaddr_storage self = local_address(s);
        const u8 b[] = {1, 2, 3};
        s->send_to(&self, nullptr, 0, b, 3);
        // Scripted to take nothing now: on_write follows.
        script.sends_return_zero(1);
        first_send = s->send_to(&self, nullptr, 0, b, 3);
    });
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(first_send.load(), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((h.received_count() < 1 || h.writes.load() < 1) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(h.received_count(), 1u);
    ASSERT_EQ(h.writes.load(), 1);
    EXPECT_EQ(h.read_thread, loop_thread);
    EXPECT_EQ(h.write_thread, loop_thread);
    EXPECT_NE(loop_thread, std::this_thread::get_id());

    run_on_loop(&engine, [&] { s->release(); });
    engine.destroy();
}

}  // namespace
