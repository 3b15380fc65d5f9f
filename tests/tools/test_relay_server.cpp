// Tests of the reference relay server over real loopback UDP. Its timers
// (restarts, silence, delays, the sweep of silent members) run on the tick
// source: the tests of those drive it by hand (Manual_Clock), so that what
// happens before and after a deadline does not depend on how the machine
// schedules threads; the others run on the real clock. Two kinds of client
// talk to it:
// - Raw_Client, a plain UDP socket that speaks the protocol by hand,
//   where the bytes on the wire matter (tags, sequence numbers, flags,
//   payloads, malformed datagrams);
// - the library's own transport socket (mcmsp_create_socket) with sinks that
//   record every call under a mutex, where the whole client path matters
//   (binding through an SBC, GCM end to end, the client's own retries).
// Every wait has a deadline; "nothing arrives" is checked only after the
// server's counters show that it has handled what would have caused it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vazerir/mc_byte_stream.h>
#include <vazerir/mc_engine.h>
#include <vazerir/mc_net_util.h>
#include <vazerir/mc_object.h>
#include <vazerir/mc_tick.h>

#include "imspudpsocket.h"
#include "mspudp_config.h"
#include "mspudppacket/msp_sbc_header.h"
#include "mspudppacket/msp_udp_packet.h"
#include "mspudppacket/msp_udp_pdu.h"
#include "mspudpsocket/msp_udp_socket.h"
#include "relay_server.h"
#include "test_keys.h"
#include "udp_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<u8>;

// A positive wait ends after this, so a fault fails a test instead of hanging
// it. A loopback round trip takes milliseconds, even under the sanitizers on
// a loaded machine: the margin costs nothing when the test passes.
constexpr int WAIT_MS = 20000;
// How long "nothing arrives" is watched for, once the server has handled the cause.
constexpr int QUIET_MS = 100;

const char* const NAT_IP = "192.0.2.7";

Bytes pattern(size_t n, u8 seed) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<u8>(seed + i * 13);
    return v;
}

// Polls cond until it holds or ms have passed; for state with no
// notification of its own (the server's counters).
bool eventually(const std::function<bool()>& cond, int ms = WAIT_MS) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool ipv6_loopback_available() { return test_support::Udp_Peer("::1").ok(); }

// ---- packets by hand --------------------------------------------------------

Bytes wire(const MSPUDPPacket& p) { return Bytes(p.buffer, p.buffer + p.data_length); }

Bytes control_packet(u8 type, u16 tag, u16 seq, const MC_Byte_Stream& pdu) {
    MC_Ref<MSPUDPPacket> p = MC_Ref<MSPUDPPacket>::adopt(MSPUDPPacket::create());
    if (!p || !p->encrypt_user_data(pdu.data(), static_cast<u16>(pdu.length()), 0, nullptr, nullptr)) return {};
    p->set_packet_type(type);
    p->set_tag(tag);
    p->set_seq(seq);
    return wire(*p.get());
}

Bytes binding_req(u32 conf_id, u32 node_id, u16 client_tag, u16 send_seq = 0) {
    MSP_UDP_Pdu_Binding_Req req;
    make_transport_address("127.0.0.1", 4000, req.addr);
    req.conf_id = conf_id;
    req.node_id = node_id;
    req.client_tag = client_tag;
    req.send_seq = send_seq;
    MC_Byte_Stream s(64);
    req.encode(s);
    return control_packet(MSPUDPPacket::MSP_UDP_Binding_Req, 0, send_seq, s);
}

Bytes keep_alive(u16 server_tag, u16 seq = 0) {
    MSP_UDP_Pdu_Keep_Alive ka;
    MC_Byte_Stream s(8);
    ka.encode(s);
    return control_packet(MSPUDPPacket::MSP_UDP_Keep_Alive, server_tag, seq, s);
}

// A data packet: header, then `rest` (the extension, when flags has it, and
// the payload). The parity flag is set from the payload length.
Bytes data_packet(u16 server_tag, u16 seq, u8 type, u8 channel, u8 flags, const Bytes& rest) {
    size_t header = 8;
    if ((flags & MSPUDPPacket::FLAG_EXTENSION) && !rest.empty()) header = 9 + rest[0];
    const size_t payload = 8 + rest.size() > header ? 8 + rest.size() - header : 0;
    if (payload % 2 == 0) flags = static_cast<u8>(flags | MSPUDPPacket::FLAG_EVEN_LENGTH);
    Bytes b = {flags,
               type,
               channel,
               0,
               static_cast<u8>(server_tag >> 8),
               static_cast<u8>(server_tag),
               static_cast<u8>(seq >> 8),
               static_cast<u8>(seq)};
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

Bytes sbc_framed(const Bytes& packet) {
    MC_Byte_Stream s(MSP_SBC_HEADER_SIZE);
    EXPECT_EQ(encode_sbc_header(s, "192.0.2.7"), MSP_SBC_HEADER_SIZE);
    Bytes b(s.data(), s.data() + s.length());
    b.insert(b.end(), packet.begin(), packet.end());
    return b;
}

// A datagram from the server, taken apart.
struct Parsed {
    bool ok = false;
    u8 flags = 0, type = 0, channel = 0;
    u16 tag = 0, seq = 0;
    Bytes rest;                   // everything after the 8-byte header
    MSP_UDP_Pdu_Binding_Rsp rsp;  // for a Binding_Rsp
};

Parsed parse(const Bytes& d) {
    Parsed p;
    if (d.size() < 8) return p;
    p.flags = d[0];
    p.type = d[1];
    p.channel = d[2];
    p.tag = static_cast<u16>((d[4] << 8) | d[5]);
    p.seq = static_cast<u16>((d[6] << 8) | d[7]);
    p.rest.assign(d.begin() + 8, d.end());
    if (p.type == MSPUDPPacket::MSP_UDP_Binding_Rsp) {
        MC_Byte_Stream in(p.rest.data(), static_cast<u32>(p.rest.size()));
        p.rsp.decode(in);
        if (in.failed()) return p;
    }
    p.ok = true;
    return p;
}

// ---- the raw client ---------------------------------------------------------

// A plain UDP socket on a loopback address, used from the test thread only.
class Raw_Client {
public:
    explicit Raw_Client(const char* ip = "127.0.0.1") { peer_.open(ip); }

    bool ok() const { return peer_.ok(); }
    u16 port() const { return peer_.port(); }
    const sockaddr_storage& addr() const { return peer_.address(); }

    void target(const Relay_Server& server) { mc::ip2sockaddr(server.address().c_str(), server.port(), &server_); }

    bool send(const Bytes& b) { return peer_.send_to(b.data(), b.size(), server_); }

    // The next datagram within ms; false when none came. A failed read (an
    // ICMP error the system reports on the next read) is no datagram.
    bool receive(Bytes& out, int ms = WAIT_MS) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            u8 buf[2048];
            const int n = peer_.receive(buf, sizeof buf, nullptr, std::max(left, 0));
            if (n > 0) {
                out.assign(buf, buf + n);
                return true;
            }
            if (left <= 0) return false;
        }
    }

    Parsed receive_parsed(int ms = WAIT_MS) {
        Bytes b;
        if (!receive(b, ms)) return Parsed();
        return parse(b);
    }

    // Nothing arrives within QUIET_MS.
    bool quiet() {
        Bytes b;
        return !receive(b, QUIET_MS);
    }

    // Binds client_tag and returns the Binding_Rsp (ok false when none came).
    Parsed bind(u32 conf_id, u32 node_id, u16 client_tag, bool framed = false) {
        Bytes req = binding_req(conf_id, node_id, client_tag);
        if (!send(framed ? sbc_framed(req) : req)) return Parsed();
        Parsed p = receive_parsed();
        if (p.type != MSPUDPPacket::MSP_UDP_Binding_Rsp) p.ok = false;
        return p;
    }

private:
    test_support::Udp_Peer peer_;
    sockaddr_storage server_{};
};

// ---- the server's log -------------------------------------------------------

// Collects the server's lines; the server's thread writes, the test waits.
class Log_Capture {
public:
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
            changed_.notify_all();
        };
    }
    bool wait_for(const std::string& part, int ms = WAIT_MS) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return count_locked(part) > 0; });
    }
    size_t count(const std::string& part) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_locked(part);
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    size_t count_locked(const std::string& part) const {
        return static_cast<size_t>(std::count_if(
            lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// The number at the end of the summary line that starts with name; -1 when
// there is no such line.
long counter_in_text(const std::string& text, const std::string& name) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        const size_t digits = line.find_last_not_of("0123456789");
        if (line.compare(0, name.size(), name) == 0 && digits != std::string::npos && digits + 1 < line.size() &&
            line.find_first_not_of(' ', name.size()) == digits + 1)
            return std::stol(line.substr(digits + 1));
        at = end + 1;
    }
    return -1;
}

// For a test that checks every datagram the server sends on the real clock:
// no keep-alives of its own, which a run slowed past 3 s would add.
Relay_Options answers_only() {
    Relay_Options o;
    o.keep_alive_ms = 0;
    return o;
}

// Starts a server on an ephemeral loopback port, its lines into log.
std::unique_ptr<Relay_Server> start_server(Relay_Options o, Log_Capture& log) {
    if (o.address.empty()) o.address = "127.0.0.1";
    o.log = log.sink();
    auto server = std::make_unique<Relay_Server>(o);
    if (server->start() != 0) return nullptr;
    return server;
}

// ---- the library's own client -----------------------------------------------

struct Cipher {
    u8 alg = 0;
    const u8* key = nullptr;
    const u8* iv = nullptr;
};

// One user's sink; calls come on the business thread.
class Recording_Sink final : public IMSPUDPUserSink {
public:
    struct Data {
        u16 tag;
        u8 channel, type;
        Bytes bytes;
    };
    explicit Recording_Sink(const Cipher& c = Cipher()) : cipher_(c) {}

    void on_user_data(u16 local_tag, u32, u32, u8 channel_id, u8 data_type, const u8* data, u32 data_len) override {
        std::lock_guard<std::mutex> lock(mutex_);
        data_.push_back(Data{local_tag, channel_id, data_type, Bytes(data, data + data_len)});
        changed_.notify_all();
    }
    void on_user_bound(u16, u32) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++bound_;
        changed_.notify_all();
    }
    void on_user_error(u16, u32, u32) override {}
    const u8* get_encrypt_key(u32) override { return cipher_.key; }
    u8 get_encrypt_alg(u32) override { return cipher_.alg; }
    const u8* get_encrypt_iv(u32) override { return cipher_.iv; }

    bool wait_bound(int ms = WAIT_MS) {
        return wait([&] { return bound_ > 0; }, ms);
    }
    bool wait_data(size_t n, int ms = WAIT_MS) {
        return wait([&] { return data_.size() >= n; }, ms);
    }
    std::vector<Data> data() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return data_;
    }

private:
    bool wait(const std::function<bool()>& pred, int ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), pred);
    }
    const Cipher cipher_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int bound_ = 0;
    std::vector<Data> data_;
};

// Transport sockets made by the public factory and the business engine that
// runs their sinks, ended in the order a client ends them.
class Library_Clients {
public:
    Library_Clients() { ok_ = business_.init(64) == 0 && business_.start() == 0; }
    ~Library_Clients() {
        for (IMSPUDPSocket* s : sockets_) s->destroy();
        business_.stop(0xFFFFFFFF);
        business_.wait_stopped(WAIT_MS);
        // Each socket's thread ends before the next test starts.
        for (MSPUDPSocket* s : held_) {
            s->wait_stopped(WAIT_MS);
            s->release_reference();
        }
    }
    bool ok() const { return ok_; }

    IMSPUDPSocket* create(const char* name) {
        IMSPUDPSocket* api = mcmsp_create_socket(name, &business_, "127.0.0.1", 0);
        if (api == nullptr) return nullptr;
        MSPUDPSocket* s = static_cast<MSPUDPSocket*>(api);
        s->add_reference();
        sockets_.push_back(api);
        held_.push_back(s);
        return api;
    }

private:
    MC_Detached_Server_EngineEx business_{"relay_test_business"};
    bool ok_ = false;
    std::vector<IMSPUDPSocket*> sockets_;
    std::vector<MSPUDPSocket*> held_;
};

class Relay_Test : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(mc_tick_is_manual()) << "each test starts on the system clock"; }
    Log_Capture log_;
};

// The tick source under the test's hand while it lives. Declared before the
// server, so that the server's thread is gone before the real clock returns.
class Manual_Clock {
public:
    Manual_Clock() { mc_tick_set_manual(1000000); }
    ~Manual_Clock() { mc_tick_set_real(); }
    void advance(u64 ms) { mc_tick_advance(ms); }
    Manual_Clock(const Manual_Clock&) = delete;
    Manual_Clock& operator=(const Manual_Clock&) = delete;
};

// ---- start and stop ---------------------------------------------------------

TEST_F(Relay_Test, StartBindsTheAddressAndRefusesWhatItCannotBind) {
    Relay_Options o;
    auto server = start_server(o, log_);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->address(), "127.0.0.1");
    EXPECT_NE(server->port(), 0) << "port 0 is read back from the system";
    EXPECT_TRUE(log_.wait_for("listening on 127.0.0.1:" + std::to_string(server->port())));
    EXPECT_EQ(server->start(), -1) << "a second start";

    struct Case {
        const char* name;
        const char* address;
        u16 port;
    } cases[] = {
        {"host name", "localhost", 0},
        {"garbage", "1.2.3", 0},
        {"port in use", "127.0.0.1", server->port()},
        // IPv6: wine binds an IPv4 socket to any address, on this host or
        // not (Linux and Windows refuse it).
        {"address not on this host", "2001:db8::1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Log_Capture log;
        Relay_Options bad;
        bad.address = c.address;
        bad.port = c.port;
        bad.log = log.sink();
        Relay_Server s(bad);
        EXPECT_EQ(s.start(), -1);
        EXPECT_EQ(log.count("cannot listen on"), 1u);
        s.stop();  // harmless after a failed start
    }
}

// stop() from another thread, again, and from the server's own thread inside
// its log sink: the destructor then finishes the job.
TEST_F(Relay_Test, StopIsIdempotentFromAnyThread) {
    auto server = start_server(Relay_Options(), log_);
    ASSERT_NE(server, nullptr);
    Raw_Client c;
    ASSERT_TRUE(c.ok());
    c.target(*server);
    ASSERT_TRUE(c.bind(1, 1, 1).ok);
    std::thread([&] { server->stop(); }).join();
    server->stop();
    EXPECT_EQ(log_.count("relay server stopped"), 1u);
    ASSERT_TRUE(c.send(binding_req(1, 1, 2)));
    EXPECT_TRUE(c.quiet()) << "a stopped server answers nothing";

    Log_Capture log2;
    Relay_Server* raw = nullptr;
    Relay_Options o;
    o.address = "127.0.0.1";
    o.log = [&](const std::string& line) {
        log2.sink()(line);
        if (line.find("member bound") != std::string::npos) raw->stop();
    };
    auto own = std::make_unique<Relay_Server>(o);
    raw = own.get();
    ASSERT_EQ(own->start(), 0);
    Raw_Client d;
    d.target(*own);
    ASSERT_TRUE(d.send(binding_req(1, 1, 1)));
    ASSERT_TRUE(log2.wait_for("member bound"));
    own.reset();  // waits for the thread that stopped itself
    EXPECT_EQ(log2.count("relay server stopped"), 1u);
}

// ---- binding ----------------------------------------------------------------

struct Bind_Case {
    const char* name;
    const char* ip;
    bool framed;
};

void PrintTo(const Bind_Case& c, std::ostream* os) { *os << c.name; }

class Relay_Binding : public Relay_Test, public ::testing::WithParamInterface<Bind_Case> {};

TEST_P(Relay_Binding, AnswersWithAPlainResponseAndKeepsTheTagOfAMember) {
    const Bind_Case& bc = GetParam();
    if (std::strchr(bc.ip, ':') != nullptr && !ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
    Relay_Options o = answers_only();
    o.address = bc.ip;
    auto server = start_server(o, log_);
    ASSERT_NE(server, nullptr);
    Raw_Client a(bc.ip), b(bc.ip);
    ASSERT_TRUE(a.ok() && b.ok());
    a.target(*server);
    b.target(*server);

    Bytes raw;
    ASSERT_TRUE(a.send(bc.framed ? sbc_framed(binding_req(7, 9, 3, 5)) : binding_req(7, 9, 3, 5)));
    ASSERT_TRUE(a.receive(raw));
    ASSERT_GE(raw.size(), 8u);
    EXPECT_NE(raw[0], 0xFF) << "answers are never SBC-framed: the client would drop them";
    Parsed first = parse(raw);
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.type, MSPUDPPacket::MSP_UDP_Binding_Rsp);
    EXPECT_EQ(first.flags, first.rest.size() % 2 == 0 ? MSPUDPPacket::FLAG_EVEN_LENGTH : 0);
    EXPECT_EQ(first.channel, 0);
    EXPECT_EQ(first.tag, 3) << "the header carries the client's own tag";
    EXPECT_EQ(first.seq, 0);
    EXPECT_NE(first.rsp.server_tag, 0);
    // The address the server saw.
    EXPECT_EQ(first.rsp.addr.port, a.port());
    if (a.addr().ss_family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, &a.addr(), sizeof v4);
        EXPECT_EQ(first.rsp.addr.ip_family, MSP_UDP_Transport_Address::FAMILY_IPV4);
        EXPECT_EQ(std::memcmp(first.rsp.addr.ip, &v4.sin_addr, 4), 0);
    } else {
        sockaddr_in6 v6;
        std::memcpy(&v6, &a.addr(), sizeof v6);
        EXPECT_EQ(first.rsp.addr.ip_family, MSP_UDP_Transport_Address::FAMILY_IPV6);
        EXPECT_EQ(std::memcmp(first.rsp.addr.ip, &v6.sin6_addr, 16), 0);
    }

    // The same member again: same server tag, the next sequence number.
    Parsed again = a.bind(7, 9, 3, bc.framed);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.rsp.server_tag, first.rsp.server_tag);
    EXPECT_EQ(again.seq, 1);
    // Another client tag from the same address, and the same client tag from
    // another address, are other members.
    Parsed other_tag = a.bind(7, 10, 4, bc.framed);
    Parsed other_addr = b.bind(7, 11, 3, bc.framed);
    ASSERT_TRUE(other_tag.ok && other_addr.ok);
    EXPECT_EQ(other_addr.seq, 0) << "each member is numbered on its own";
    const std::vector<u16> tags = {first.rsp.server_tag, other_tag.rsp.server_tag, other_addr.rsp.server_tag};
    EXPECT_NE(tags[0], tags[1]);
    EXPECT_NE(tags[0], tags[2]);
    EXPECT_NE(tags[1], tags[2]);

    EXPECT_EQ(server->member_count(), 3u);
    // An answer is counted once the system took it, which may be just after the client read it.
    EXPECT_TRUE(eventually([&] { return server->counters().datagrams_out == 4; }));
    const Relay_Counters c = server->counters();
    EXPECT_EQ(c.binding_requests, 4u);
    EXPECT_EQ(c.binding_responses, 4u);
    EXPECT_EQ(c.members_bound, 3u);
    EXPECT_EQ(c.datagrams_in, 4u);
    EXPECT_EQ(log_.count("member bound: conf=7 node=9 client_tag=3 server_tag=" + std::to_string(first.rsp.server_tag)),
              1u);
}

const Bind_Case BIND_CASES[] = {
    {"ipv4", "127.0.0.1", false},
    {"ipv4_sbc", "127.0.0.1", true},
    {"ipv6", "::1", false},
};

INSTANTIATE_TEST_SUITE_P(Paths, Relay_Binding, ::testing::ValuesIn(BIND_CASES),
                         [](const ::testing::TestParamInfo<Bind_Case>& p) { return std::string(p.param.name); });

// ---- keep-alive and malformed input -----------------------------------------

TEST_F(Relay_Test, KeepAliveIsAnsweredForAKnownMemberFromItsAddressOnly) {
    auto server = start_server(answers_only(), log_);
    ASSERT_NE(server, nullptr);
    Raw_Client a, stranger;
    a.target(*server);
    stranger.target(*server);
    Parsed bound = a.bind(1, 1, 21);
    ASSERT_TRUE(bound.ok);
    const u16 tag = bound.rsp.server_tag;

    ASSERT_TRUE(a.send(keep_alive(tag, 40)));
    Parsed ka = a.receive_parsed();
    ASSERT_TRUE(ka.ok);
    EXPECT_EQ(ka.type, MSPUDPPacket::MSP_UDP_Keep_Alive);
    EXPECT_EQ(ka.tag, 21);
    EXPECT_EQ(ka.seq, 1) << "after the Binding_Rsp";
    EXPECT_EQ(ka.rest, Bytes({0, 0}));

    ASSERT_TRUE(a.send(keep_alive(static_cast<u16>(tag + 100))));
    ASSERT_TRUE(stranger.send(keep_alive(tag)));
    ASSERT_TRUE(eventually([&] { return server->counters().dropped_invalid == 2; }));
    EXPECT_TRUE(a.quiet());
    EXPECT_TRUE(stranger.quiet());
    const Relay_Counters c = server->counters();
    EXPECT_EQ(c.keep_alives_in, 3u);
    EXPECT_EQ(c.keep_alives_out, 1u);
}

TEST_F(Relay_Test, MalformedDatagramsAreDroppedAndCounted) {
    auto server = start_server(Relay_Options(), log_);
    ASSERT_NE(server, nullptr);
    Raw_Client a;
    a.target(*server);

    Bytes bad_parity = keep_alive(1);
    bad_parity[0] = static_cast<u8>(bad_parity[0] ^ MSPUDPPacket::FLAG_EVEN_LENGTH);
    Bytes short_req = binding_req(1, 1, 1);
    short_req.resize(8 + 9);  // cut inside conf_id
    short_req[0] = 0;         // 9 payload bytes: odd
    Bytes encrypted_req = binding_req(1, 1, 1);
    encrypted_req[0] = static_cast<u8>(encrypted_req[0] | MSPUDPPacket::FLAG_ENCRYPTED);

    struct Case {
        const char* name;
        Bytes datagram;
    } cases[] = {
        {"shorter than a header", {0x80, 0x03, 0, 0, 0}},
        {"a header and no payload", {0x80, 0x03, 0, 0, 0, 1, 0, 0}},
        {"parity flag wrong", bad_parity},
        {"type 0", data_packet(1, 0, 0, 0, 0, {0, 0})},
        {"type 2, a response", data_packet(1, 0, 2, 0, 0, {0, 0})},
        {"type 31", data_packet(1, 0, 31, 0, 0, {0, 0})},
        {"extension beyond the datagram", data_packet(1, 0, 3, 0, MSPUDPPacket::FLAG_EXTENSION, {200, 1, 2})},
        {"SBC frame of 24 bytes", Bytes(sbc_framed({}))},
        {"SBC frame with a header only", sbc_framed({0x80, 0x01, 0, 0, 0, 0, 0, 0})},
        {"SBC-framed keep-alive", sbc_framed(keep_alive(1))},
        {"truncated binding request", short_req},
        {"encrypted binding request", encrypted_req},
        {"binding request with client tag 0", binding_req(1, 1, 0)},
        {"keep-alive for no member", keep_alive(1)},
        {"data for no member", data_packet(1, 0, 40, 0, 0, {1, 2, 3})},
    };
    u64 expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(a.send(c.datagram));
        ++expected;
        EXPECT_TRUE(eventually([&] { return server->counters().dropped_invalid == expected; }));
    }
    EXPECT_TRUE(a.quiet());
    EXPECT_EQ(server->member_count(), 0u);
    const Relay_Counters c = server->counters();
    EXPECT_EQ(c.datagrams_in, expected);
    EXPECT_EQ(c.datagrams_out, 0u);
    EXPECT_EQ(c.members_bound, 0u);
    // Still serving.
    EXPECT_TRUE(a.bind(1, 1, 1).ok);
}

// ---- relaying ---------------------------------------------------------------

TEST_F(Relay_Test, RelaysACopyToEveryOtherMemberOfTheConference) {
    auto server = start_server(answers_only(), log_);
    ASSERT_NE(server, nullptr);
    Raw_Client a, b, c, d;
    for (Raw_Client* x : {&a, &b, &c, &d}) x->target(*server);
    const u16 ta = a.bind(5, 1, 11).rsp.server_tag;
    const u16 tb = b.bind(5, 2, 22).rsp.server_tag;
    const u16 tc = c.bind(5, 3, 33).rsp.server_tag;
    const u16 td = d.bind(6, 4, 44).rsp.server_tag;
    ASSERT_TRUE(ta && tb && tc && td);

    // Flags, type, channel, extension and payload travel untouched.
    const Bytes payload = pattern(33, 0x21);
    const Bytes first = data_packet(ta, 777, 36, 9, MSPUDPPacket::FLAG_ENCRYPTED | MSPUDPPacket::FLAG_PADDING, payload);
    Bytes with_ext = {3, 0xE1, 0xE2, 0xE3};
    with_ext.insert(with_ext.end(), payload.begin(), payload.end());
    const Bytes second = data_packet(ta, 778, 255, 1, MSPUDPPacket::FLAG_EXTENSION, with_ext);
    ASSERT_TRUE(a.send(first));
    ASSERT_TRUE(a.send(second));
    for (Raw_Client* r : {&b, &c}) {
        const u16 client_tag = r == &b ? 22 : 33;
        SCOPED_TRACE(client_tag);
        Parsed p1 = r->receive_parsed(), p2 = r->receive_parsed();
        ASSERT_TRUE(p1.ok && p2.ok);
        EXPECT_EQ(p1.tag, client_tag);
        EXPECT_EQ(p1.seq, 1) << "the receiver's own numbering: its Binding_Rsp was 0";
        EXPECT_EQ(p1.flags, first[0]);
        EXPECT_EQ(p1.type, 36);
        EXPECT_EQ(p1.channel, 9);
        EXPECT_EQ(p1.rest, payload);
        EXPECT_EQ(p2.tag, client_tag);
        EXPECT_EQ(p2.seq, 2);
        EXPECT_EQ(p2.flags, second[0]);
        EXPECT_EQ(p2.type, 255);
        EXPECT_EQ(p2.channel, 1);
        EXPECT_EQ(p2.rest, with_ext);
    }

    // Alone in its conference: nobody hears d. A packet under a's tag from
    // b's address is no packet of a's.
    ASSERT_TRUE(d.send(data_packet(td, 1, 40, 0, 0, payload)));
    ASSERT_TRUE(b.send(data_packet(ta, 1, 40, 0, 0, payload)));
    ASSERT_TRUE(eventually([&] { return server->counters().data_in == 3 && server->counters().dropped_invalid == 1; }));
    for (Raw_Client* r : {&a, &b, &c, &d}) EXPECT_TRUE(r->quiet());
    const Relay_Counters n = server->counters();
    EXPECT_EQ(n.data_relayed, 4u);
    EXPECT_EQ(n.datagrams_out, 4u + 4u);  // four answers, four copies
}

// Library clients in two conferences, one through an SBC, with GCM: the
// payload is encrypted by the sender and decrypted only by the receivers.
TEST_F(Relay_Test, LibraryClientsExchangeEncryptedDataThroughTheRelay) {
    auto server = start_server(Relay_Options(), log_);
    ASSERT_NE(server, nullptr);
    Library_Clients clients;
    ASSERT_TRUE(clients.ok());
    IMSPUDPSocket* s1 = clients.create("relay_c1");
    IMSPUDPSocket* s2 = clients.create("relay_c2");
    IMSPUDPSocket* s3 = clients.create("relay_c3");
    ASSERT_TRUE(s1 && s2 && s3);

    const Cipher conf1{ENCRYPT_ALG_AES_256_GCM, KEY_A, IV_A};
    const Cipher conf2{ENCRYPT_ALG_AES_256_GCM, KEY_B, IV_B};
    Recording_Sink u1(conf1), u2(conf1), u3(conf1), u4(conf2);
    const char* ip = "127.0.0.1";
    const u16 port = server->port();
    const u16 t1 = s1->attach_user(&u1, 1, 1, 0, 0, ip, port, "");
    const u16 t4 = s1->attach_user(&u4, 2, 4, 0, 0, ip, port, "");
    const u16 t2 = s2->attach_user(&u2, 1, 2, 0, 0, ip, port, NAT_IP);
    const u16 t3 = s3->attach_user(&u3, 1, 3, 0, 0, ip, port, "");
    ASSERT_TRUE(t1 && t2 && t3 && t4);
    for (Recording_Sink* u : {&u1, &u2, &u3, &u4}) ASSERT_TRUE(u->wait_bound());

    const Bytes from1 = pattern(100, 0x01), from2 = pattern(1, 0x02), from4 = pattern(50, 0x04);
    s1->send_data(t1, 5, 7, from1.data(), static_cast<u16>(from1.size()), conf1.alg, conf1.iv, conf1.key);
    ASSERT_TRUE(u2.wait_data(1));
    ASSERT_TRUE(u3.wait_data(1));
    s1->send_data(t4, 1, 1, from4.data(), static_cast<u16>(from4.size()), conf2.alg, conf2.iv, conf2.key);
    s2->send_data(t2, 6, 223, from2.data(), static_cast<u16>(from2.size()), conf1.alg, conf1.iv, conf1.key);
    ASSERT_TRUE(u1.wait_data(1));
    ASSERT_TRUE(u3.wait_data(2));
    ASSERT_TRUE(eventually([&] { return server->counters().data_in == 3; }));

    auto expect = [](const Recording_Sink::Data& d, u16 tag, u8 channel, u8 type, const Bytes& bytes) {
        EXPECT_EQ(d.tag, tag);
        EXPECT_EQ(d.channel, channel);
        EXPECT_EQ(d.type, type);
        EXPECT_EQ(d.bytes, bytes);
    };
    const auto got1 = u1.data(), got2 = u2.data(), got3 = u3.data();
    ASSERT_EQ(got1.size(), 1u) << "a sender never hears itself";
    ASSERT_EQ(got2.size(), 1u);
    ASSERT_EQ(got3.size(), 2u);
    expect(got1[0], t1, 6, 223, from2);
    expect(got2[0], t2, 5, 7, from1);
    expect(got3[0], t3, 5, 7, from1);
    expect(got3[1], t3, 6, 223, from2);
    EXPECT_TRUE(u4.data().empty());
    const Relay_Counters c = server->counters();
    EXPECT_EQ(c.members_bound, 4u);
    EXPECT_EQ(c.data_relayed, 4u) << "nothing for conference 2's lone member, nothing back to a sender";
}

// ---- fault modes ------------------------------------------------------------

TEST_F(Relay_Test, LossOfOneDropsEverything) {
    Relay_Options o;
    o.loss = 1.0;
    auto server = start_server(o, log_);
    ASSERT_NE(server, nullptr);
    Raw_Client a;
    a.target(*server);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(a.send(binding_req(1, 1, 1)));
    ASSERT_TRUE(eventually([&] { return server->counters().dropped_loss == 5; }));
    EXPECT_TRUE(a.quiet());
    const Relay_Counters c = server->counters();
    EXPECT_EQ(c.datagrams_in, 5u);
    EXPECT_EQ(c.binding_requests, 0u);
    EXPECT_EQ(c.datagrams_out, 0u);
}

// Each datagram in and each one out is drawn on its own: of n keep-alives,
// about n(1 - loss) reach the server and about n(1 - loss)^2 answers return.
// Every count is taken once the server's counters show each datagram decided
// (lost, or answered), so a slow machine only makes the test wait.
TEST_F(Relay_Test, LossDropsAboutItsRateInBothDirections) {
    Relay_Options o = answers_only();
    o.loss = 0.3;
    o.seed = 12345;
    auto server = start_server(o, log_);
    ASSERT_NE(server, nullptr);
    Raw_Client a;
    a.target(*server);
    // Each datagram the server takes in is lost in, or gives one answer that
    // is lost out or sent: once lost + sent counts every datagram, all are decided.
    auto decided = [&](const Relay_Counters& from, u64 n) {
        return eventually([&] {
            const Relay_Counters c = server->counters();
            return (c.dropped_loss - from.dropped_loss) + (c.datagrams_out - from.datagrams_out) == n;
        });
    };
    u16 tag = 0;
    u64 requests = 0, received = 0;
    for (int i = 0; i < 40 && tag == 0; ++i) {
        ASSERT_TRUE(a.send(binding_req(1, 1, 1)));
        ++requests;
        Bytes b;
        if (!a.receive(b, QUIET_MS * 2)) continue;
        ++received;
        Parsed p = parse(b);
        if (p.ok && p.type == MSPUDPPacket::MSP_UDP_Binding_Rsp) tag = p.rsp.server_tag;
    }
    ASSERT_NE(tag, 0) << "no binding within 40 requests";
    // Answers to requests repeated too early.
    ASSERT_TRUE(decided(Relay_Counters(), requests));
    Bytes stray;
    while (received < server->counters().datagrams_out) {
        ASSERT_TRUE(a.receive(stray));
        ++received;
    }
    const Relay_Counters before = server->counters();

    constexpr int N = 400;
    u64 answers = 0;
    for (int sent = 0; sent < N;) {
        // In batches, so that neither socket's receive buffer can overflow.
        for (int i = 0; i < 50; ++i, ++sent) ASSERT_TRUE(a.send(keep_alive(tag, static_cast<u16>(sent))));
        ASSERT_TRUE(decided(before, static_cast<u64>(sent)));
        const u64 sent_back = server->counters().datagrams_out - before.datagrams_out;
        while (answers < sent_back) {
            Parsed p = a.receive_parsed();
            ASSERT_TRUE(p.ok) << "an answer the server sent did not arrive";
            EXPECT_EQ(p.type, MSPUDPPacket::MSP_UDP_Keep_Alive);
            ++answers;
        }
    }
    EXPECT_TRUE(a.quiet());
    const Relay_Counters c = server->counters();
    const u64 arrived = c.keep_alives_in - before.keep_alives_in;
    const u64 lost = c.dropped_loss - before.dropped_loss;
    EXPECT_GE(arrived, 240u);  // expected 280
    EXPECT_LE(arrived, 320u);
    EXPECT_GE(answers, 150u);  // expected 196
    EXPECT_LE(answers, 245u);
    EXPECT_EQ(lost, (N - arrived) + (arrived - answers));
}

// Sends a datagram the server drops as invalid and waits until it has: its
// one thread has then handled everything this client sent before, and
// scheduled whatever that asked for.
bool handled_so_far(Raw_Client& c, const Relay_Server& server) {
    const u64 before = server.counters().dropped_invalid;
    if (!c.send(Bytes{0})) return false;
    return eventually([&] { return server.counters().dropped_invalid > before; });
}

// Every answer waits out the delay, and answers keep their order. On the
// manual clock: nothing leaves a millisecond before the delay has passed,
// everything once it has.
TEST_F(Relay_Test, DelayHoldsEveryDatagramAndKeepsTheOrder) {
    Manual_Clock clock;
    Relay_Options o;
    o.delay_ms = 300;
    auto server = start_server(o, log_);
    ASSERT_NE(server, nullptr);
    Raw_Client a;
    a.target(*server);
    ASSERT_TRUE(a.send(binding_req(1, 1, 1)));
    ASSERT_TRUE(handled_so_far(a, *server));
    clock.advance(299);
    EXPECT_TRUE(a.quiet()) << "answered before the delay";
    clock.advance(1);
    Parsed bound = a.receive_parsed();
    ASSERT_TRUE(bound.ok);
    ASSERT_EQ(bound.type, MSPUDPPacket::MSP_UDP_Binding_Rsp);

    for (u16 i = 0; i < 20; ++i) ASSERT_TRUE(a.send(keep_alive(bound.rsp.server_tag, i)));
    ASSERT_TRUE(handled_so_far(a, *server));
    EXPECT_EQ(server->counters().keep_alives_out, 20u);
    clock.advance(299);
    EXPECT_TRUE(a.quiet()) << "answered before the delay";
    clock.advance(1);
    std::vector<u16> seqs;
    for (int i = 0; i < 20; ++i) {
        Parsed p = a.receive_parsed();
        ASSERT_TRUE(p.ok);
        seqs.push_back(p.seq);
    }
    for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1);
}

// The client repeats its request after more than 3 s of silence, and the
// second one is answered. On the real clock: the client's own retry timer
// does the waiting.
TEST_F(Relay_Test, IgnoreBindsLeavesTheFirstRequestsUnanswered) {
    Relay_Options o;
    o.ignore_binds = 1;
    auto server = start_server(o, log_);
    ASSERT_NE(server, nullptr);
    Library_Clients clients;
    ASSERT_TRUE(clients.ok());
    IMSPUDPSocket* s = clients.create("relay_ignore");
    ASSERT_NE(s, nullptr);
    Recording_Sink sink;
    const auto t0 = Clock::now();
    ASSERT_NE(s->attach_user(&sink, 3, 4, 0, 0, "127.0.0.1", server->port(), ""), 0);
    ASSERT_TRUE(log_.wait_for("ignored binding request 1 of 1: conf=3 node=4"));
    EXPECT_EQ(server->member_count(), 0u);
    ASSERT_TRUE(sink.wait_bound());
    // A lower bound only: a loaded machine makes the retry later, never earlier.
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(3000));
    const Relay_Counters c = server->counters();
    EXPECT_EQ(c.ignored_binding_requests, 1u);
    EXPECT_EQ(c.binding_requests, 2u);
    EXPECT_EQ(c.binding_responses, 1u);
    EXPECT_EQ(server->member_count(), 1u);
}

// On the manual clock, so that both members are bound before the silence
// however slowly the machine runs.
TEST_F(Relay_Test, SilentAfterStopsAnsweringAndRelayingButCountsOn) {
    Manual_Clock clock;
    Relay_Options o;
    o.silent_after_ms = 600;
    auto server = start_server(o, log_);
    ASSERT_NE(server, nullptr);
    Raw_Client a, b, late;
    for (Raw_Client* x : {&a, &b, &late}) x->target(*server);
    const u16 ta = a.bind(1, 1, 1).rsp.server_tag;
    ASSERT_NE(ta, 0);
    ASSERT_TRUE(b.bind(1, 2, 2).ok);
    clock.advance(599);
    ASSERT_TRUE(a.send(keep_alive(ta)));
    EXPECT_TRUE(a.receive_parsed().ok) << "answered until the silence";
    EXPECT_EQ(log_.count("silence begins"), 0u);

    clock.advance(1);
    ASSERT_TRUE(log_.wait_for("silence begins"));
    const Relay_Counters before = server->counters();
    ASSERT_TRUE(a.send(keep_alive(ta)));
    ASSERT_TRUE(a.send(data_packet(ta, 0, 33, 0, 0, {1, 2})));
    ASSERT_TRUE(late.send(binding_req(1, 3, 3)));
    ASSERT_TRUE(eventually([&] { return server->counters().dropped_silent == 3; }));
    for (Raw_Client* x : {&a, &b, &late}) EXPECT_TRUE(x->quiet());
    const Relay_Counters c = server->counters();
    EXPECT_EQ(c.keep_alives_in, before.keep_alives_in + 1);
    EXPECT_EQ(c.data_in, before.data_in + 1);
    EXPECT_EQ(c.binding_requests, before.binding_requests + 1);
    EXPECT_EQ(c.datagrams_out, before.datagrams_out);
    EXPECT_EQ(c.keep_alives_out, 1u);
    EXPECT_EQ(c.data_relayed, 0u);
    EXPECT_EQ(c.members_bound, 2u);
}

// A restart forgets every member; data under a tag from before it is
// dropped. On the manual clock, so that binding and relaying finish inside
// one period however slowly the machine runs.
TEST_F(Relay_Test, RestartForgetsEveryMember) {
    Manual_Clock clock;
    Relay_Options o;
    o.restart_every_ms = 1000;
    auto server = start_server(o, log_);
    ASSERT_NE(server, nullptr);
    Raw_Client a, b;
    a.target(*server);
    b.target(*server);
    const u16 ta = a.bind(1, 1, 1).rsp.server_tag;
    ASSERT_NE(ta, 0);
    ASSERT_TRUE(b.bind(1, 2, 2).ok);
    EXPECT_EQ(server->member_count(), 2u);
    clock.advance(999);
    ASSERT_TRUE(a.send(data_packet(ta, 0, 33, 0, 0, {1, 2})));
    EXPECT_TRUE(b.receive_parsed().ok) << "relayed before the restart";
    EXPECT_EQ(server->counters().restarts, 0u);

    clock.advance(1);
    ASSERT_TRUE(log_.wait_for("restart: 2 members forgotten"));
    EXPECT_EQ(server->member_count(), 0u);
    const Relay_Counters before = server->counters();
    ASSERT_TRUE(a.send(data_packet(ta, 1, 33, 0, 0, {1, 2})));
    ASSERT_TRUE(a.send(keep_alive(ta)));
    ASSERT_TRUE(eventually([&] { return server->counters().dropped_invalid == before.dropped_invalid + 2; }));
    EXPECT_TRUE(b.quiet());
    EXPECT_TRUE(a.quiet());
    // And again a period later.
    clock.advance(1000);
    ASSERT_TRUE(log_.wait_for("restart: 0 members forgotten"));
    const Relay_Counters c = server->counters();
    EXPECT_EQ(c.restarts, 2u);
    EXPECT_EQ(c.data_relayed, 1u);
    EXPECT_EQ(c.members_forgotten, 0u) << "members_forgotten counts time-outs only";
}

// A silent member is forgotten at a sweep (each second) after its time-out;
// one that keeps talking stays. On the manual clock, in steps of 100 ms with
// the talker heard at each: the talker is never more than 100 ms silent and
// no sweep can find the quiet member past its time-out before the clock is,
// however late the machine runs the server's thread. (A sweep may run late:
// the server reads every datagram that is there before it looks at its
// timers, and the steps keep coming while it reads.)
TEST_F(Relay_Test, MembersSilentPastTheTimeoutAreForgotten) {
    Manual_Clock clock;
    Relay_Options o;
    o.member_timeout_ms = 2500;
    auto server = start_server(o, log_);
    ASSERT_NE(server, nullptr);
    Raw_Client quiet, talker;
    quiet.target(*server);
    talker.target(*server);
    const u16 tq = quiet.bind(1, 1, 11).rsp.server_tag;
    const u16 tt = talker.bind(1, 2, 22).rsp.server_tag;
    ASSERT_TRUE(tq && tt);
    auto steps = [&](int n) {
        for (int i = 0; i < n; ++i) {
            clock.advance(100);
            ASSERT_TRUE(talker.send(keep_alive(tt)));
            ASSERT_TRUE(talker.receive_parsed().ok) << "step " << i;
        }
    };

    // 2.5 s: the sweeps so far found the quiet member no more than that silent.
    ASSERT_NO_FATAL_FAILURE(steps(25));
    EXPECT_EQ(server->counters().members_forgotten, 0u);
    EXPECT_EQ(server->member_count(), 2u);
    // 4 s: a sweep is due by now (one second after the last one, at most),
    // and it finds the quiet member past its time-out.
    ASSERT_NO_FATAL_FAILURE(steps(15));
    ASSERT_TRUE(eventually([&] { return server->counters().members_forgotten == 1; }));
    EXPECT_EQ(server->member_count(), 1u);
    EXPECT_EQ(log_.count("client_tag=11 server_tag=" + std::to_string(tq)), 2u) << "bound, then forgotten";
    // 3 s more (three sweeps or more): the talker stays.
    ASSERT_NO_FATAL_FAILURE(steps(30));
    EXPECT_EQ(server->counters().members_forgotten, 1u);
    EXPECT_EQ(log_.count("client_tag=22"), 1u) << "bound, never forgotten";
    ASSERT_TRUE(quiet.send(keep_alive(tq)));
    ASSERT_TRUE(eventually([&] { return server->counters().dropped_invalid == 1; }));
    EXPECT_TRUE(quiet.quiet());
    ASSERT_TRUE(talker.send(keep_alive(tt)));
    EXPECT_TRUE(talker.receive_parsed().ok);
}

// The default time-out is the documented 30 s. On the manual clock: the
// sweep that finds the member silent for exactly 30 s keeps it (and sends it
// a keep-alive of its own, which shows that the sweep ran); the next one, a
// second later, forgets it.
TEST_F(Relay_Test, ByDefaultAMemberIsForgottenAfter30sOfSilence) {
    Manual_Clock clock;
    auto server = start_server(Relay_Options(), log_);
    ASSERT_NE(server, nullptr);
    Raw_Client a;
    a.target(*server);
    const u16 ta = a.bind(1, 1, 11).rsp.server_tag;
    ASSERT_NE(ta, 0);
    clock.advance(30000);
    Parsed ka = a.receive_parsed();
    ASSERT_TRUE(ka.ok) << "forgotten at 30 s, or no sweep";
    EXPECT_EQ(ka.type, MSPUDPPacket::MSP_UDP_Keep_Alive);
    EXPECT_EQ(server->counters().members_forgotten, 0u);
    EXPECT_EQ(server->member_count(), 1u);
    clock.advance(1000);
    ASSERT_TRUE(eventually([&] { return server->counters().members_forgotten == 1; }));
    EXPECT_EQ(log_.count("member forgotten after 31000 ms of silence"), 1u);
    EXPECT_EQ(server->member_count(), 0u);
}

// A member the server has sent nothing for 3 s gets a keep-alive of its own,
// unless keep-alives are off or the server is silent. On the manual clock,
// which re-arms the sweep from the tick it fires at: c is bound at T, a at
// T+1 s, d at T+2 s, all with a 3.5 s time-out; then the clock jumps to
// T+4.2 s. The one sweep that sees that tick forgets c (first, so c gets
// nothing), finds a 3.2 s unsent and d 2.2 s. Its forgetting c shows that
// it ran, however late the machine runs the server's thread.
struct Keep_Alive_Case {
    const char* name;
    u32 keep_alive_ms;
    u32 silent_after_ms;
    bool sent;
};

void PrintTo(const Keep_Alive_Case& c, std::ostream* os) { *os << c.name; }

class Relay_Keep_Alive : public Relay_Test, public ::testing::WithParamInterface<Keep_Alive_Case> {};

TEST_P(Relay_Keep_Alive, GoesToAMemberSentNothingFor3sOnly) {
    const Keep_Alive_Case& kc = GetParam();
    Manual_Clock clock;
    Relay_Options o;
    o.keep_alive_ms = kc.keep_alive_ms;
    o.silent_after_ms = kc.silent_after_ms;
    o.member_timeout_ms = 3500;
    o.verbosity = 2;
    auto server = start_server(o, log_);
    ASSERT_NE(server, nullptr);
    Raw_Client a, c, d;
    for (Raw_Client* x : {&a, &c, &d}) x->target(*server);
    ASSERT_TRUE(c.bind(1, 3, 33).ok);
    clock.advance(1000);
    const u16 ta = a.bind(1, 1, 11).rsp.server_tag;
    ASSERT_NE(ta, 0);
    clock.advance(1000);
    ASSERT_TRUE(d.bind(1, 4, 44).ok);

    clock.advance(2200);
    ASSERT_TRUE(eventually([&] { return server->counters().members_forgotten == 1; }));
    if (kc.sent) {
        Parsed ka = a.receive_parsed();
        ASSERT_TRUE(ka.ok);
        EXPECT_EQ(ka.type, MSPUDPPacket::MSP_UDP_Keep_Alive);
        EXPECT_EQ(ka.tag, 11) << "the member's client tag";
        EXPECT_EQ(ka.seq, 1) << "after its Binding_Rsp";
        EXPECT_EQ(ka.rest, Bytes({0, 0}));
        EXPECT_TRUE(log_.wait_for("keep-alive unprompted: server_tag=" + std::to_string(ta) + " client_tag=11"));
    }
    for (Raw_Client* x : {&a, &c, &d}) EXPECT_TRUE(x->quiet());
    const Relay_Counters n = server->counters();
    EXPECT_EQ(n.keep_alives_unprompted, kc.sent ? 1u : 0u);
    EXPECT_EQ(n.keep_alives_out, 0u) << "an answer is counted apart";
    EXPECT_EQ(counter_in_text(server->counters_text(), "keep-alives unprompted"), kc.sent ? 1 : 0);
}

const Keep_Alive_Case KEEP_ALIVE_CASES[] = {
    {"on", 3000, 0, true},
    {"off", 0, 0, false},
    {"silent", 3000, 3000, false},
};

INSTANTIATE_TEST_SUITE_P(Modes, Relay_Keep_Alive, ::testing::ValuesIn(KEEP_ALIVE_CASES),
                         [](const ::testing::TestParamInfo<Keep_Alive_Case>& p) { return std::string(p.param.name); });

// ---- members that change address ---------------------------------------------

// The move rule: a packet from a new address is taken for a member's own
// only once the member has been heard from its bound address, and only when
// it numbers 1 to 64 ahead of the last packet heard from it, modulo 2^16.
TEST(Relay_Move_Rule, OnlyAHeardMemberMovesAndOnlyForANumberJustAhead) {
    struct Case {
        const char* name;
        bool heard;
        u16 last_seq, seq;
        bool moves;
    } const cases[] = {
        {"one ahead", true, 100, 101, true},
        {"64 ahead", true, 100, 164, true},
        {"65 ahead", true, 100, 165, false},
        {"256 ahead", true, 100, 356, false},
        {"16384 ahead", true, 100, 16484, false},
        {"the same number", true, 100, 100, false},
        {"one behind", true, 100, 99, false},
        {"half the numbers away", true, 0, 32768, false},
        {"one ahead across the wrap", true, 65535, 0, true},
        {"64 ahead across the wrap", true, 65500, 28, true},
        {"65 ahead across the wrap", true, 65500, 29, false},
        {"one ahead, never heard", false, 100, 101, false},
        {"at the bind's own number, never heard", false, 0, 0, false},
    };
    for (const Case& c : cases) EXPECT_EQ(relay_move_allowed(c.heard, c.last_seq, c.seq), c.moves) << c.name;
}

// A packet under a member's server tag from a new address is the member's
// (its NAT gave it a new port) once the member was heard from its bound
// address and when its number continues the member's; then the member moves
// and copies follow it. Anything else from a new address is dropped.
TEST_F(Relay_Test, AMemberMovesToANewAddressOnlyWhenItsNumberingContinues) {
    auto server = start_server(answers_only(), log_);
    ASSERT_NE(server, nullptr);
    Raw_Client a, b, a2, a3, x;
    for (Raw_Client* r : {&a, &b, &a2, &a3, &x}) r->target(*server);
    const u16 ta = a.bind(1, 1, 11).rsp.server_tag;
    const u16 tb = b.bind(1, 2, 22).rsp.server_tag;
    ASSERT_TRUE(ta && tb);
    u64 dropped = server->counters().dropped_invalid;
    auto refused = [&](Raw_Client& from, const Bytes& datagram) {
        ASSERT_TRUE(from.send(datagram));
        ++dropped;
        EXPECT_TRUE(eventually([&] { return server->counters().dropped_invalid == dropped; }));
    };
    // Freshly bound, not yet heard under its tag: its bind's number + 1 moves nothing.
    refused(x, keep_alive(ta, 1));
    refused(x, data_packet(ta, 1, 40, 0, 0, {1, 2}));
    ASSERT_TRUE(a.send(keep_alive(ta, 65500)));
    ASSERT_TRUE(a.receive_parsed().ok);

    struct Case {
        const char* name;
        Bytes datagram;
    } const cases[] = {
        {"the same number", keep_alive(ta, 65500)},
        {"one behind", keep_alive(ta, 65499)},
        {"65 ahead", keep_alive(ta, static_cast<u16>(65500 + 65))},
        {"data 65 ahead", data_packet(ta, static_cast<u16>(65500 + 65), 40, 0, 0, {1, 2})},
        {"another tag", keep_alive(static_cast<u16>(ta + tb), 65501)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        refused(x, c.datagram);
    }
    EXPECT_TRUE(x.quiet());
    EXPECT_EQ(server->counters().members_moved, 0u);

    // One ahead, a keep-alive: answered at the new address.
    ASSERT_TRUE(a2.send(keep_alive(ta, 65501)));
    Parsed ka = a2.receive_parsed();
    ASSERT_TRUE(ka.ok);
    EXPECT_EQ(ka.type, MSPUDPPacket::MSP_UDP_Keep_Alive);
    EXPECT_EQ(ka.tag, 11);
    const std::string moved = "member moved: conf=1 node=1 client_tag=11 server_tag=" + std::to_string(ta);
    EXPECT_EQ(log_.count(moved + " from 127.0.0.1:" + std::to_string(a.port()) +
                         " to 127.0.0.1:" + std::to_string(a2.port())),
              1u);
    // The far edge of the window, across the wrap, as data: relayed to b,
    // and b's data then reaches the newest address alone.
    ASSERT_TRUE(a3.send(data_packet(ta, static_cast<u16>(65501 + 64), 40, 0, 0, {1, 2})));
    Parsed copy = b.receive_parsed();
    ASSERT_TRUE(copy.ok);
    EXPECT_EQ(copy.tag, 22);
    ASSERT_TRUE(b.send(data_packet(tb, 1, 40, 0, 0, {3, 4})));
    Parsed to_a = a3.receive_parsed();
    ASSERT_TRUE(to_a.ok);
    EXPECT_EQ(to_a.tag, 11);
    EXPECT_EQ(to_a.rest, Bytes({3, 4}));
    for (Raw_Client* r : {&a, &a2, &x}) EXPECT_TRUE(r->quiet());
    EXPECT_EQ(server->counters().members_moved, 2u);
    EXPECT_EQ(server->member_count(), 2u);
    // The binding request of the moved member finds it at its new address.
    Parsed again = a3.bind(1, 1, 11);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.rsp.server_tag, ta);
    EXPECT_EQ(again.rsp.addr.port, a3.port());
    EXPECT_EQ(server->counters().members_bound, 2u);
}

// A relay stopped and started again on its port, as a killed server is
// restarted: the clients of the first one still send under the tags it gave
// them, numbered far ahead, while the clients that bind anew talk in another
// conference. The new relay hands out none of the old tags, moves no fresh
// member onto a stale client's address, and no data crosses conferences.
TEST_F(Relay_Test, ARelayStartedAgainOnItsPortKeepsStaleClientsAwayFromFreshMembers) {
    Log_Capture first_log;
    auto first = start_server(answers_only(), first_log);
    ASSERT_NE(first, nullptr);
    const u16 port = first->port();
    // Stale: one client in each of conferences 300 and 301, node 1, client
    // tag 1 (like every mspudp client), numbered 5000 on.
    Raw_Client s300, s301;
    std::vector<u16> old_tags;
    for (Raw_Client* s : {&s300, &s301}) {
        s->target(*first);
        const u32 conf = s == &s300 ? 300 : 301;
        const u16 tag = s->bind(conf, 1, 1).rsp.server_tag;
        ASSERT_NE(tag, 0);
        ASSERT_TRUE(s->send(keep_alive(tag, 5000)));
        ASSERT_TRUE(s->receive_parsed().ok);
        old_tags.push_back(tag);
    }
    first->stop();

    Relay_Options o = answers_only();
    o.port = port;
    auto second = start_server(o, log_);
    ASSERT_NE(second, nullptr) << "port " << port << " taken in between";
    // Fresh: conference 7, nodes 1 and 2, client tag 1, numbered from 0.
    Raw_Client f1, f2;
    f1.target(*second);
    f2.target(*second);
    const u16 t1 = f1.bind(7, 1, 1).rsp.server_tag;
    const u16 t2 = f2.bind(7, 2, 1).rsp.server_tag;
    ASSERT_TRUE(t1 && t2);
    for (u16 old : old_tags) {
        EXPECT_NE(t1, old) << "a tag of the relay before";
        EXPECT_NE(t2, old) << "a tag of the relay before";
    }

    // The stale clients talk on under their old tags, before and after the
    // fresh members have spoken; every packet of theirs is dropped.
    auto stale_talk = [&](u16 seq) {
        for (size_t i = 0; i < old_tags.size(); ++i) {
            Raw_Client& s = i == 0 ? s300 : s301;
            ASSERT_TRUE(s.send(data_packet(old_tags[i], seq, 40, 0, 0, {0x30, static_cast<u8>(i)})));
            ASSERT_TRUE(s.send(keep_alive(old_tags[i], static_cast<u16>(seq + 1))));
        }
    };
    ASSERT_NO_FATAL_FAILURE(stale_talk(5001));
    EXPECT_TRUE(eventually([&] { return second->counters().dropped_invalid == 4; }));
    ASSERT_TRUE(f1.send(data_packet(t1, 1, 40, 0, 0, {0x07, 1})));
    ASSERT_TRUE(f2.send(keep_alive(t2, 1)));
    ASSERT_TRUE(eventually([&] {
        const Relay_Counters c = second->counters();
        return c.data_relayed == 1 && c.keep_alives_out == 1;
    }));
    ASSERT_NO_FATAL_FAILURE(stale_talk(5003));
    EXPECT_TRUE(eventually([&] { return second->counters().dropped_invalid == 8; }));

    // f2 got f1's copy and the answer to its keep-alive, and nobody else anything.
    std::vector<Parsed> to_f2 = {f2.receive_parsed(), f2.receive_parsed()};
    std::sort(to_f2.begin(), to_f2.end(), [](const Parsed& x, const Parsed& y) { return x.type < y.type; });
    ASSERT_TRUE(to_f2[0].ok && to_f2[1].ok);
    EXPECT_EQ(to_f2[0].type, MSPUDPPacket::MSP_UDP_Keep_Alive);
    EXPECT_EQ(to_f2[1].type, 40);
    EXPECT_EQ(to_f2[1].rest, Bytes({0x07, 1})) << "conference 7's own data only";
    for (Raw_Client* r : {&s300, &s301, &f1, &f2}) EXPECT_TRUE(r->quiet()) << "nothing more, to anyone";
    const Relay_Counters c = second->counters();
    EXPECT_EQ(c.members_moved, 0u);
    EXPECT_EQ(c.data_relayed, 1u);
    EXPECT_EQ(counter_in_text(second->counters_text(), "members moved"), 0);
    EXPECT_EQ(log_.count("member moved"), 0u);
}

// A binding request for a conference and node that a member holds at another
// address displaces that member at once; users of one address may share a
// node. A member that changed conference no longer holds its old node.
TEST_F(Relay_Test, ABindingForAConferenceAndNodeHeldElsewhereReplacesTheOldMember) {
    auto server = start_server(answers_only(), log_);
    ASSERT_NE(server, nullptr);
    Raw_Client a, b, fresh, later;
    for (Raw_Client* r : {&a, &b, &fresh, &later}) r->target(*server);
    const u16 t1 = a.bind(5, 7, 11).rsp.server_tag;
    const u16 t2 = a.bind(5, 7, 12).rsp.server_tag;
    const u16 tb = b.bind(5, 8, 22).rsp.server_tag;
    ASSERT_TRUE(t1 && t2 && tb);
    EXPECT_EQ(server->member_count(), 3u) << "two users of one address share a node";

    const u16 tf = fresh.bind(5, 7, 11).rsp.server_tag;
    ASSERT_NE(tf, 0);
    EXPECT_EQ(server->member_count(), 2u);
    const Relay_Counters c = server->counters();
    EXPECT_EQ(c.members_replaced, 2u);
    EXPECT_EQ(c.members_forgotten, 0u);
    const std::string old_addr =
        " old addr=127.0.0.1:" + std::to_string(a.port()) + " new addr=127.0.0.1:" + std::to_string(fresh.port());
    EXPECT_EQ(log_.count("member replaced: conf=5 node=7 client_tag=11 server_tag=" + std::to_string(t1) + old_addr),
              1u);
    EXPECT_EQ(log_.count("member replaced: conf=5 node=7 client_tag=12 server_tag=" + std::to_string(t2) + old_addr),
              1u);

    ASSERT_TRUE(b.send(data_packet(tb, 1, 40, 0, 0, {1, 2})));
    Parsed copy = fresh.receive_parsed();
    ASSERT_TRUE(copy.ok);
    EXPECT_EQ(copy.tag, 11);
    ASSERT_TRUE(a.send(keep_alive(t1, 1)));
    ASSERT_TRUE(eventually([&] { return server->counters().dropped_invalid == 1; })) << "its tag is gone";
    EXPECT_TRUE(a.quiet());
    EXPECT_EQ(server->counters().data_relayed, 1u);

    // fresh moves to conference 6, node 7: a request for 5/7 from elsewhere
    // displaces no one, and one for 6/7 does.
    ASSERT_EQ(fresh.bind(6, 7, 11).rsp.server_tag, tf);
    ASSERT_TRUE(later.bind(5, 7, 33).ok);
    EXPECT_EQ(server->counters().members_replaced, 2u);
    EXPECT_EQ(server->member_count(), 3u);
    ASSERT_TRUE(later.bind(6, 7, 33).ok);
    EXPECT_EQ(server->counters().members_replaced, 3u);
    EXPECT_EQ(server->member_count(), 2u);
}

// ---- logging and the summary --------------------------------------------------

TEST_F(Relay_Test, VerbosityChoosesTheLines) {
    for (int verbosity : {0, 1, 2}) {
        SCOPED_TRACE(verbosity);
        Log_Capture log;
        Relay_Options o = answers_only();
        o.verbosity = verbosity;
        auto server = start_server(o, log);
        ASSERT_NE(server, nullptr);
        Raw_Client a;
        a.target(*server);
        const u16 tag = a.bind(1, 1, 1).rsp.server_tag;
        ASSERT_NE(tag, 0);
        ASSERT_TRUE(a.send(keep_alive(tag)));
        ASSERT_TRUE(a.receive_parsed().ok);
        server->stop();
        const std::string from = "127.0.0.1:" + std::to_string(a.port());
        EXPECT_EQ(log.count("member bound"), verbosity >= 1 ? 1u : 0u);
        EXPECT_EQ(log.count("in  " + from + " "), verbosity >= 2 ? 2u : 0u);
        EXPECT_EQ(log.count("out " + from + " "), verbosity >= 2 ? 2u : 0u);
        if (verbosity == 0) {
            EXPECT_TRUE(log.lines().empty());
        }

        const std::string text = server->counters_text();
        EXPECT_EQ(counter_in_text(text, "binding requests"), 1) << text;
        EXPECT_EQ(counter_in_text(text, "keep-alives out"), 1) << text;
        EXPECT_EQ(counter_in_text(text, "members now"), 1) << text;
    }
}

}  // namespace
