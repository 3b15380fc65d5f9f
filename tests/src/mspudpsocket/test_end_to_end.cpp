// End-to-end tests: a socket made by mcmsp_create_socket talks over real
// loopback UDP, on the real clock, to a peer of the test that plays the media
// server (and, with a NAT address, the SBC in front of it).
//
// The peer is a plain UDP socket (test_support::Udp_Peer) served by a thread
// of its own. It
// answers every Binding_Req with a Binding_Rsp carrying server tag
// 1000 + client tag, follows it with a Keep_Alive, answers every Keep_Alive,
// and records every datagram it receives, so the test can check what the
// socket put on the wire. Its packets are built with MSPUDPPacket and the PDU
// classes, whose bytes have known-answer tests of their own.
//
// The business engine runs on its own thread, so sink calls arrive there
// while the test thread waits on condition variables with deadlines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vazerir/mc_byte_stream.h>
#include <vazerir/mc_engine.h>
#include <vazerir/mc_net_platform.h>
#include <vazerir/mc_net_util.h>
#include <vazerir/mc_tick.h>

#include "imspudpsocket.h"
#include "mspudp_config.h"
#include "mspudppacket/msp_sbc_header.h"
#include "mspudppacket/msp_udp_packet.h"
#include "mspudppacket/msp_udp_pdu.h"
#include "mspudpsocket/msp_udp_socket.h"
#include "test_keys.h"
#include "udp_peer.h"

namespace {

// Every wait of these tests ends after this, so a fault fails a test instead
// of hanging it. On a healthy loopback a wait takes milliseconds, or 3 s when
// the socket's first bind meets a random port that is taken and it retries:
// ten times that holds on a loaded machine, and costs nothing when it passes.
constexpr int WAIT_MS = 30000;

constexpr u16 server_tag_for(u16 client_tag) { return static_cast<u16>(1000 + client_tag); }

const char* const NAT_IP = "192.0.2.7";
const char* const CBC_IV_TEXT = TEST_CBC_IV;

// The cipher of a conference as both ends agree on it.
struct Cipher {
    u8 alg = 0;
    const u8* key = nullptr;  // null: plain
    const u8* iv = nullptr;
};

Cipher plain() { return Cipher{}; }
Cipher cbc(const u8* key) { return Cipher{ENCRYPT_ALG_AES_256_CBC, key, nullptr}; }
Cipher gcm(const u8* key, const u8* iv) { return Cipher{ENCRYPT_ALG_AES_256_GCM, key, iv}; }

std::vector<u8> pattern(size_t n, u8 seed) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<u8>(seed + i * 7);
    return v;
}

u16 sockaddr_port(const sockaddr_storage& ss) {
    u16 port = 0;
    mc::sockaddr2ip(&ss, nullptr, 0, &port);
    return port;
}

// The bytes of a packet as they go on the wire.
std::vector<u8> wire(const MSPUDPPacket& p) { return std::vector<u8>(p.buffer, p.buffer + p.data_length); }

// A received packet (header and payload) in an MSPUDPPacket, for decoding.
MC_Ref<MSPUDPPacket> packet_of(const std::vector<u8>& bytes) {
    MC_Ref<MSPUDPPacket> p = MC_Ref<MSPUDPPacket>::adopt(MSPUDPPacket::create());
    if (p && bytes.size() <= p->buffer_size) {
        std::memcpy(p->buffer, bytes.data(), bytes.size());
        p->data_length = static_cast<u32>(bytes.size());
    }
    return p;
}

// One datagram that reached the peer, taken apart.
struct Peer_Datagram {
    sockaddr_storage from;
    std::vector<u8> sbc_header;  // the 24 bytes in front of the packet, when there were any
    std::vector<u8> packet;      // header and payload
    u8 flags = 0, type = 0, channel = 0;
    u16 tag = 0, seq = 0;
    // Decoded for a Binding_Req.
    MSP_UDP_Transport_Address req_addr;
    u32 req_conf_id = 0, req_node_id = 0;
    u16 req_client_tag = 0, req_send_seq = 0;
};

using Datagrams = std::vector<Peer_Datagram>;

// The server side of the protocol on a loopback UDP socket. Threads: the
// peer's thread receives and answers; the test thread sends data and reads
// what was received. Every member below mutex_ is guarded by it.
class Loopback_Peer {
public:
    explicit Loopback_Peer(const char* ip) : socket_(ip) {
        port_ = socket_.port();
        if (socket_.ok()) thread_ = std::thread([this] { run(); });
    }

    ~Loopback_Peer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    bool ok() const { return socket_.ok(); }
    u16 port() const { return port_; }

    // Sends a data packet for client_tag to where its latest Binding_Req came
    // from. False when that tag never asked for a binding.
    bool send_data(u16 client_tag, u16 seq, u8 channel, u8 data_type, const std::vector<u8>& data, const Cipher& c) {
        MC_Ref<MSPUDPPacket> p = MC_Ref<MSPUDPPacket>::adopt(MSPUDPPacket::create());
        if (!p || !p->encrypt_user_data(data.data(), static_cast<u16>(data.size()), c.alg, c.iv, c.key)) return false;
        p->set_packet_type(static_cast<u8>(data_type + MSPUDPPacket::USER_DATA_TYPE_OFFSET));
        p->set_channel_id(channel);
        p->set_tag(client_tag);
        p->set_seq(seq);
        sockaddr_storage to;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = clients_.find(client_tag);
            if (it == clients_.end()) return false;
            to = it->second;
        }
        return send_to(wire(*p.get()), to);
    }

    Datagrams received() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

    // Waits until pred holds for what was received so far.
    bool wait_until(const std::function<bool(const Datagrams&)>& pred, int ms = WAIT_MS) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred(received_); });
    }

    // Protocol faults the peer's thread noticed (a datagram it could not take apart).
    std::vector<std::string> faults() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return faults_;
    }

private:
    // Any thread: the socket takes sends from the test thread and the peer's
    // thread at once.
    bool send_to(const std::vector<u8>& bytes, const sockaddr_storage& to) {
        return socket_.send_to(bytes.data(), bytes.size(), to);
    }

    void run() {
        u8 buf[2048];
        while (!stop_) {
            sockaddr_storage from;
            // The timeout only bounds how long stop takes to be seen. An
            // error (on Windows, the ICMP answer to a datagram sent to a
            // client port that has closed) costs the one read.
            int n = socket_.receive(buf, sizeof buf, &from, 20);
            if (n > 0) handle(buf, static_cast<size_t>(n), from);
        }
    }

    void fault(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        faults_.push_back(what);
    }

    void handle(const u8* bytes, size_t n, const sockaddr_storage& from) {
        Peer_Datagram d;
        d.from = from;
        size_t off = 0;
        if (is_sbc_framed(bytes, n)) {
            if (n <= MSP_SBC_HEADER_SIZE) return fault("short SBC datagram");
            d.sbc_header.assign(bytes, bytes + MSP_SBC_HEADER_SIZE);
            off = MSP_SBC_HEADER_SIZE;
        }
        if (n - off < MSPUDPPacket::HEADER_SIZE) return fault("datagram shorter than a header");
        d.packet.assign(bytes + off, bytes + n);
        MC_Ref<MSPUDPPacket> p = packet_of(d.packet);
        if (!p || !p->is_valid()) return fault("invalid packet");
        d.flags = p->flags();
        d.type = p->packet_type();
        d.channel = p->channel_id();
        d.tag = p->get_tag();
        d.seq = p->get_seq();

        u8* payload = nullptr;
        u16 payload_len = 0;
        if (d.type < MSPUDPPacket::USER_DATA_TYPE_OFFSET)
            p->decrypt_user_data(&payload, &payload_len, 0, nullptr, nullptr);
        MC_Byte_Stream in(static_cast<const u8*>(payload), payload_len);

        if (d.type == MSPUDPPacket::MSP_UDP_Binding_Req) {
            MSP_UDP_Pdu_Binding_Req req;
            req.decode(in);
            d.req_addr = req.addr;
            d.req_conf_id = req.conf_id;
            d.req_node_id = req.node_id;
            d.req_client_tag = req.client_tag;
            d.req_send_seq = req.send_seq;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                clients_[req.client_tag] = from;
            }
            record(d);
            // The answer goes to the datagram's real source, also when the
            // request named a NAT address for an SBC.
            answer_binding(req.client_tag, from);
            return;
        }
        record(d);
        if (d.type == MSPUDPPacket::MSP_UDP_Keep_Alive) {
            // A client's packets carry the server tag; answer for its client tag.
            send_to(control(MSPUDPPacket::MSP_UDP_Keep_Alive, static_cast<u16>(d.tag - 1000)), from);
        }
    }

    void record(const Peer_Datagram& d) {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(d);
        changed_.notify_all();
    }

    void answer_binding(u16 client_tag, const sockaddr_storage& to) {
        send_to(control(MSPUDPPacket::MSP_UDP_Binding_Rsp, client_tag), to);
        send_to(control(MSPUDPPacket::MSP_UDP_Keep_Alive, client_tag), to);
    }

    // A control packet for client_tag, numbered by the peer's own counter
    // (peer thread only).
    std::vector<u8> control(u8 type, u16 client_tag) {
        MC_Byte_Stream s(64);
        if (type == MSPUDPPacket::MSP_UDP_Binding_Rsp) {
            MSP_UDP_Pdu_Binding_Rsp rsp;
            make_transport_address("127.0.0.1", port_, rsp.addr);
            rsp.server_tag = server_tag_for(client_tag);
            rsp.encode(s);
        } else {
            MSP_UDP_Pdu_Keep_Alive ka;
            ka.encode(s);
        }
        MC_Ref<MSPUDPPacket> p = MC_Ref<MSPUDPPacket>::adopt(MSPUDPPacket::create());
        if (!p) return {};
        p->encrypt_user_data(s.data(), static_cast<u16>(s.length()), 0, nullptr, nullptr);
        p->set_packet_type(type);
        p->set_tag(client_tag);
        p->set_seq(control_seq_++);
        return wire(*p.get());
    }

    test_support::Udp_Peer socket_;
    u16 port_ = 0;
    std::atomic<bool> stop_{false};
    u16 control_seq_ = 0;  // peer thread only
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Datagrams received_;
    std::map<u16, sockaddr_storage> clients_;  // client tag to the source of its latest Binding_Req
    std::vector<std::string> faults_;
};

// A user's sink. Calls come on the business thread; the test waits on the
// condition variable. Every member below mutex_ is guarded by it.
class Waiting_Sink final : public IMSPUDPUserSink {
public:
    struct Data {
        u16 tag;
        u32 site_num, user_context;
        u8 channel, type;
        std::vector<u8> bytes;
    };

    explicit Waiting_Sink(const Cipher& c = Cipher{}) : cipher_(c) {}

    void on_user_data(u16 local_tag, u32 site_num, u32 user_context, u8 channel_id, u8 data_type, const u8* data,
                      u32 data_len) override {
        note_call();
        std::function<void()> then;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            data_.push_back(
                Data{local_tag, site_num, user_context, channel_id, data_type, std::vector<u8>(data, data + data_len)});
            then = after_data_;
            changed_.notify_all();
        }
        if (then) then();
    }
    void on_user_bound(u16 local_tag, u32 site_num) override {
        note_call();
        std::lock_guard<std::mutex> lock(mutex_);
        bound_.emplace_back(local_tag, site_num);
        changed_.notify_all();
    }
    void on_user_error(u16 local_tag, u32 site_num, u32 reason) override {
        note_call();
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.push_back(reason);
        changed_.notify_all();
    }
    const u8* get_encrypt_key(u32 conf_id) override {
        note_call();
        std::lock_guard<std::mutex> lock(mutex_);
        key_conf_ids_.push_back(conf_id);
        changed_.notify_all();
        return cipher_.key;
    }
    u8 get_encrypt_alg(u32) override {
        note_call();
        return cipher_.alg;
    }
    const u8* get_encrypt_iv(u32) override {
        note_call();
        return cipher_.iv;
    }

    // Runs on the business thread after each on_user_data has been recorded.
    void set_after_data(std::function<void()> fn) {
        std::lock_guard<std::mutex> lock(mutex_);
        after_data_ = std::move(fn);
    }

    bool wait_bound(int ms = WAIT_MS) {
        return wait([&] { return !bound_.empty(); }, ms);
    }
    bool wait_data(size_t n, int ms = WAIT_MS) {
        return wait([&] { return data_.size() >= n; }, ms);
    }
    // Each data packet that reaches delivery asks for the key once.
    bool wait_key_requests(size_t n, int ms = WAIT_MS) {
        return wait([&] { return key_conf_ids_.size() >= n; }, ms);
    }

    std::vector<std::pair<u16, u32>> bound() const { return locked(bound_); }
    std::vector<Data> data() const { return locked(data_); }
    std::vector<u32> key_conf_ids() const { return locked(key_conf_ids_); }
    std::vector<u32> errors() const { return locked(errors_); }

    // From now on every call is counted as late.
    void close() { closed_ = true; }
    int late_calls() const { return late_calls_; }
    int calls() const { return calls_; }

private:
    void note_call() {
        ++calls_;
        if (closed_) ++late_calls_;
    }
    bool wait(const std::function<bool()>& pred, int ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), pred);
    }
    template <class T>
    T locked(const T& v) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return v;
    }

    const Cipher cipher_;
    std::atomic<bool> closed_{false};
    std::atomic<int> late_calls_{0};
    std::atomic<int> calls_{0};

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<u16, u32>> bound_;
    std::vector<Data> data_;
    std::vector<u32> key_conf_ids_;
    std::vector<u32> errors_;
    std::function<void()> after_data_;
};

// The payload of a data packet the socket sent, decrypted as the server would.
std::vector<u8> decrypt_sent(const Peer_Datagram& d, const Cipher& c) {
    MC_Ref<MSPUDPPacket> p = packet_of(d.packet);
    u8* out = nullptr;
    u16 len = 0;
    if (!p || !p->decrypt_user_data(&out, &len, c.alg, c.iv, c.key)) return {};
    return std::vector<u8>(out, out + len);
}

std::vector<const Peer_Datagram*> of_type(const Datagrams& all, u8 type) {
    std::vector<const Peer_Datagram*> out;
    for (const Peer_Datagram& d : all)
        if (d.type == type) out.push_back(&d);
    return out;
}

size_t count_type(const Datagrams& all, u8 type) { return of_type(all, type).size(); }

// Owns a socket made by the public factory and a business engine with its
// own thread, and ends both in the order a client would.
class End_To_End : public ::testing::Test {
protected:
    void SetUp() override {
        // These tests run on the system clock; a leftover manual clock would stall every timer.
        ASSERT_FALSE(mc_tick_is_manual());
        ASSERT_EQ(business_.init(64), 0);
        ASSERT_EQ(business_.start(), 0);
    }

    void TearDown() override {
        if (api_ != nullptr) destroy_socket();
        business_.stop(0xFFFFFFFF);
        EXPECT_EQ(business_.wait_stopped(WAIT_MS), 0);
        release_socket();
    }

    bool create_socket(const char* local_ip) {
        api_ = mcmsp_create_socket("e2e", &business_, local_ip, 0);
        if (api_ == nullptr) return false;
        // A reference of the test's own, so it can see the socket's thread end
        // before the next test starts.
        socket_ = static_cast<MSPUDPSocket*>(api_);
        socket_->add_reference();
        return true;
    }

    // Destroys the socket, then lets the business engine run dry: whatever
    // was queued for it before destroy is dispatched, and must reach no sink.
    void destroy_socket(const std::vector<Waiting_Sink*>& sinks = {}) {
        api_->destroy();
        api_ = nullptr;
        for (Waiting_Sink* s : sinks) s->close();
        business_.stop(0xFFFFFFFF);
        EXPECT_EQ(business_.wait_stopped(WAIT_MS), 0);
        for (Waiting_Sink* s : sinks) EXPECT_EQ(s->late_calls(), 0) << "a sink was called after destroy returned";
    }

    void release_socket() {
        if (socket_ == nullptr) return;
        EXPECT_EQ(socket_->wait_stopped(WAIT_MS), 0);
        socket_->release_reference();
        socket_ = nullptr;
    }

    MC_Detached_Server_EngineEx business_{"e2e_business"};
    IMSPUDPSocket* api_ = nullptr;
    MSPUDPSocket* socket_ = nullptr;
};

// The whole life of one user, per address family, SBC framing and cipher.
struct Path_Case {
    const char* name;
    const char* local_ip;
    const char* server_ip;
    bool sbc;
    int cipher;  // -1 plain, 0 CBC, 1 GCM
};

class End_To_End_Path : public End_To_End, public ::testing::WithParamInterface<Path_Case> {
protected:
    Cipher cipher() const {
        switch (GetParam().cipher) {
        case 0:
            return cbc(KEY_A);
        case 1:
            return gcm(KEY_A, IV_A);
        default:
            return plain();
        }
    }
};

TEST_P(End_To_End_Path, BindsExchangesDataBothWaysAndEndsCleanly) {
    const Path_Case& pc = GetParam();
    const Cipher c = cipher();
    if (pc.cipher == 0) {
        ASSERT_EQ(mcmsp_set_aes_cbc_iv(CBC_IV_TEXT), 0);
    }

    Loopback_Peer peer(pc.server_ip);
    if (!peer.ok()) GTEST_SKIP() << pc.server_ip << " cannot be bound here";
    ASSERT_TRUE(create_socket(pc.local_ip));

    Waiting_Sink sink(c);
    const u32 conf_id = 7, node_id = 9, site_num = 3, user_context = 77;
    u16 tag = api_->attach_user(&sink, conf_id, node_id, site_num, user_context, pc.server_ip, peer.port(),
                                pc.sbc ? NAT_IP : "");
    ASSERT_NE(tag, 0);
    ASSERT_TRUE(sink.wait_bound()) << "no on_user_bound";
    EXPECT_EQ(sink.bound().front(), std::make_pair(tag, site_num));

    // The binding requests as they reached the server. When the first local
    // bind meets a taken random port, the socket opens again 3 s later: a
    // request built while it was closed names port 0, the one built at the
    // reopen names the bound port. So every request must carry this user's
    // header and PDU, and one of them the address the datagrams came from.
    auto names_its_source = [](const Peer_Datagram& d) {
        return d.type == MSPUDPPacket::MSP_UDP_Binding_Req && d.req_addr.port == sockaddr_port(d.from);
    };
    ASSERT_TRUE(peer.wait_until([&](const Datagrams& all) {
        return std::any_of(all.begin(), all.end(), names_its_source);
    })) << "no binding request names the local port it came from";
    Datagrams got = peer.received();
    ASSERT_EQ(got.front().type, MSPUDPPacket::MSP_UDP_Binding_Req) << "the binding request goes first";
    EXPECT_EQ(got.front().seq, 0);
    EXPECT_EQ(got.front().req_send_seq, 0);
    const std::vector<u8> sbc = {0xFF, 0xCF, 0x00, 0x00, 0x00, 0,    0,    0,    0,    0,    0,    0,
                                 0,    0,    0,    0,    0,    0xC0, 0x00, 0x02, 0x07, 0x04, 0x69, 0x00};
    for (const Peer_Datagram* req : of_type(got, MSPUDPPacket::MSP_UDP_Binding_Req)) {
        EXPECT_EQ(req->tag, 0) << "an unbound binding has no server tag to send";
        EXPECT_EQ(req->channel, 0);
        EXPECT_EQ(req->flags & (MSPUDPPacket::FLAG_ENCRYPTED | MSPUDPPacket::FLAG_PADDING), 0);
        EXPECT_EQ(req->req_conf_id, conf_id);
        EXPECT_EQ(req->req_node_id, node_id);
        EXPECT_EQ(req->req_client_tag, tag);
        EXPECT_EQ(req->sbc_header, pc.sbc ? sbc : std::vector<u8>());
    }
    const Peer_Datagram& req = *std::find_if(got.begin(), got.end(), names_its_source);
    if (std::strcmp(pc.local_ip, "::") == 0) {
        // Bound to the IPv6 any-address, which the request names as it is.
        EXPECT_EQ(req.req_addr.ip_family, MSP_UDP_Transport_Address::FAMILY_IPV6);
    } else if (req.from.ss_family == AF_INET) {
        sockaddr_in from4;
        std::memcpy(&from4, &req.from, sizeof from4);
        EXPECT_EQ(req.req_addr.ip_family, MSP_UDP_Transport_Address::FAMILY_IPV4);
        EXPECT_EQ(std::memcmp(req.req_addr.ip, &from4.sin_addr, 4), 0);
    } else {
        sockaddr_in6 from6;
        std::memcpy(&from6, &req.from, sizeof from6);
        EXPECT_EQ(req.req_addr.ip_family, MSP_UDP_Transport_Address::FAMILY_IPV6);
        EXPECT_EQ(std::memcmp(req.req_addr.ip, &from6.sin6_addr, 16), 0);
    }

    // Client to server: the smallest and the largest data block.
    const std::vector<u8> small_out = pattern(1, 0x41);
    const std::vector<u8> large_out = pattern(MSP_MAX_PACKET_BYTES - MSPUDPPacket::HEADER_SIZE, 0x05);
    api_->send_data(tag, 5, 4, small_out.data(), static_cast<u16>(small_out.size()), c.alg, c.iv, c.key);
    api_->send_data(tag, 6, 223, large_out.data(), static_cast<u16>(large_out.size()), c.alg, c.iv, c.key);
    ASSERT_TRUE(peer.wait_until([](const Datagrams& all) {
        return count_type(all, 36) == 1 && count_type(all, 255) == 1;
    })) << "the data did not reach the server";
    got = peer.received();
    std::vector<const Peer_Datagram*> data = of_type(got, 36);
    std::vector<const Peer_Datagram*> large = of_type(got, 255);
    ASSERT_EQ(data.size(), 1u);
    ASSERT_EQ(large.size(), 1u);
    for (const Peer_Datagram* d : {data[0], large[0]}) {
        EXPECT_EQ(d->tag, server_tag_for(tag)) << "data goes out under the server's tag";
        EXPECT_TRUE(d->sbc_header.empty()) << "only binding requests carry the SBC header";
        EXPECT_EQ((d->flags & MSPUDPPacket::FLAG_ENCRYPTED) != 0, c.key != nullptr);
    }
    EXPECT_EQ(data[0]->channel, 5);
    EXPECT_EQ(large[0]->channel, 6);
    EXPECT_EQ(decrypt_sent(*data[0], c), small_out);
    EXPECT_EQ(decrypt_sent(*large[0], c), large_out);
    // Every packet of one binding, control packets included, takes the next number.
    for (size_t i = 1; i < got.size(); ++i)
        EXPECT_EQ(got[i].seq, static_cast<u16>(got[i - 1].seq + 1)) << "datagram " << i;

    // Server to client.
    const std::vector<u8> small_in = pattern(1, 0x90);
    const std::vector<u8> large_in = pattern(MSP_MAX_PACKET_BYTES - MSPUDPPacket::HEADER_SIZE, 0x33);
    ASSERT_TRUE(peer.send_data(tag, 300, 2, 0, small_in, c));
    ASSERT_TRUE(peer.send_data(tag, 301, 8, 9, large_in, c));
    ASSERT_TRUE(sink.wait_data(2)) << "the data did not reach the sink";
    std::vector<Waiting_Sink::Data> in = sink.data();
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].tag, tag);
    EXPECT_EQ(in[0].site_num, site_num);
    EXPECT_EQ(in[0].user_context, user_context);
    EXPECT_EQ(in[0].channel, 2);
    EXPECT_EQ(in[0].type, 0);
    EXPECT_EQ(in[0].bytes, small_in);
    EXPECT_EQ(in[1].channel, 8);
    EXPECT_EQ(in[1].type, 9);
    EXPECT_EQ(in[1].bytes, large_in);
    for (u32 id : sink.key_conf_ids()) EXPECT_EQ(id, conf_id);
    EXPECT_TRUE(sink.errors().empty());
    EXPECT_TRUE(peer.faults().empty());

    // End while data still streams in: nothing may reach the sink once destroy returns.
    const std::vector<u8> burst = pattern(200, 0x10);
    for (u16 i = 0; i < 200; ++i) peer.send_data(tag, static_cast<u16>(400 + i), 1, 1, burst, c);
    destroy_socket({&sink});
}

const Path_Case PATH_CASES[] = {
    {"ipv4_plain", "127.0.0.1", "127.0.0.1", false, -1},
    {"ipv4_cbc", "127.0.0.1", "127.0.0.1", false, 0},
    {"ipv4_gcm", "127.0.0.1", "127.0.0.1", false, 1},
    {"ipv4_sbc_plain", "127.0.0.1", "127.0.0.1", true, -1},
    {"ipv4_sbc_cbc", "127.0.0.1", "127.0.0.1", true, 0},
    {"ipv4_sbc_gcm", "127.0.0.1", "127.0.0.1", true, 1},
    {"ipv6_plain", "::1", "::1", false, -1},
    {"ipv6_cbc", "::1", "::1", false, 0},
    {"ipv6_gcm", "::1", "::1", false, 1},
    {"ipv6_sbc_plain", "::1", "::1", true, -1},
    {"ipv6_sbc_cbc", "::1", "::1", true, 0},
    {"ipv6_sbc_gcm", "::1", "::1", true, 1},
    // An IPv6 local socket is dual-stack: it reaches an IPv4 server too.
    {"dual_stack_plain", "::", "127.0.0.1", false, -1},
    {"dual_stack_sbc_gcm", "::", "127.0.0.1", true, 1},
};

INSTANTIATE_TEST_SUITE_P(Paths, End_To_End_Path, ::testing::ValuesIn(PATH_CASES),
                         [](const ::testing::TestParamInfo<Path_Case>& p) { return std::string(p.param.name); });

// Two users of different conferences share the socket: each is bound under
// its own server tag, and each sink gets only its own user's data, decrypted
// with its own conference's key.
TEST_F(End_To_End, TwoConferencesOnOneSocketGetOnlyTheirOwnData) {
    Loopback_Peer peer("127.0.0.1");
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(create_socket("127.0.0.1"));

    const Cipher ca = gcm(KEY_A, IV_A), cb = gcm(KEY_B, IV_B);
    Waiting_Sink sink_a(ca), sink_b(cb);
    u16 tag_a = api_->attach_user(&sink_a, 7, 1, 11, 101, "127.0.0.1", peer.port(), "");
    u16 tag_b = api_->attach_user(&sink_b, 8, 2, 12, 102, "127.0.0.1", peer.port(), "");
    ASSERT_NE(tag_a, 0);
    ASSERT_NE(tag_b, 0);
    ASSERT_NE(tag_a, tag_b);
    ASSERT_TRUE(sink_a.wait_bound());
    ASSERT_TRUE(sink_b.wait_bound());
    EXPECT_EQ(sink_a.bound().front(), std::make_pair(tag_a, 11u));
    EXPECT_EQ(sink_b.bound().front(), std::make_pair(tag_b, 12u));

    const std::vector<u8> out_a = pattern(40, 0xA0), out_b = pattern(41, 0xB0);
    api_->send_data(tag_a, 1, 2, out_a.data(), static_cast<u16>(out_a.size()), ca.alg, ca.iv, ca.key);
    api_->send_data(tag_b, 1, 2, out_b.data(), static_cast<u16>(out_b.size()), cb.alg, cb.iv, cb.key);
    ASSERT_TRUE(peer.wait_until([](const Datagrams& all) { return count_type(all, 34) == 2; }));
    std::map<u16, std::vector<u8>> by_server_tag;
    const Datagrams got = peer.received();
    for (const Peer_Datagram* d : of_type(got, 34))
        by_server_tag[d->tag] = decrypt_sent(*d, d->tag == server_tag_for(tag_a) ? ca : cb);
    EXPECT_EQ(by_server_tag[server_tag_for(tag_a)], out_a);
    EXPECT_EQ(by_server_tag[server_tag_for(tag_b)], out_b);

    const std::vector<u8> in_a = pattern(50, 0x01), in_b = pattern(51, 0x02), forged = pattern(52, 0x03);
    ASSERT_TRUE(peer.send_data(tag_a, 10, 3, 4, in_a, ca));
    ASSERT_TRUE(peer.send_data(tag_b, 10, 3, 4, in_b, cb));
    // Data for user A under conference B's key: A's sink is asked for its key
    // and the data fails to decrypt, so it is never delivered.
    ASSERT_TRUE(peer.send_data(tag_a, 11, 3, 4, forged, cb));
    ASSERT_TRUE(sink_a.wait_key_requests(2));
    ASSERT_TRUE(sink_a.wait_data(1));
    ASSERT_TRUE(sink_b.wait_data(1));

    std::vector<Waiting_Sink::Data> got_a = sink_a.data(), got_b = sink_b.data();
    ASSERT_EQ(got_a.size(), 1u);
    ASSERT_EQ(got_b.size(), 1u);
    EXPECT_EQ(got_a[0].tag, tag_a);
    EXPECT_EQ(got_a[0].user_context, 101u);
    EXPECT_EQ(got_a[0].bytes, in_a);
    EXPECT_EQ(got_b[0].tag, tag_b);
    EXPECT_EQ(got_b[0].user_context, 102u);
    EXPECT_EQ(got_b[0].bytes, in_b);
    EXPECT_EQ(sink_a.key_conf_ids(), std::vector<u32>({7, 7}));
    EXPECT_EQ(sink_b.key_conf_ids(), std::vector<u32>({8}));

    destroy_socket({&sink_a, &sink_b});
}

// A sink may end the socket from inside a callback while data keeps coming:
// destroy returns there, and no other sink call follows.
TEST_F(End_To_End, DestroyFromInsideTheSinkWhileDataFlows) {
    Loopback_Peer peer("127.0.0.1");
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(create_socket("127.0.0.1"));

    Waiting_Sink sink;
    std::atomic<bool> destroyed{false};
    std::mutex mu;
    std::condition_variable cv;
    IMSPUDPSocket* api = api_;
    sink.set_after_data([&] {
        if (sink.data().size() != 5) return;
        api->destroy();
        sink.close();
        std::lock_guard<std::mutex> lock(mu);
        destroyed = true;
        cv.notify_all();
    });
    u16 tag = api_->attach_user(&sink, 7, 9, 3, 77, "127.0.0.1", peer.port(), "");
    ASSERT_NE(tag, 0);
    ASSERT_TRUE(sink.wait_bound());

    const std::vector<u8> block = pattern(300, 0x20);
    for (u16 i = 0; i < 200; ++i) ASSERT_TRUE(peer.send_data(tag, i, 1, 1, block, plain()));
    {
        std::unique_lock<std::mutex> lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(WAIT_MS), [&] { return destroyed.load(); }))
            << "the sink never reached its fifth packet";
    }
    api_ = nullptr;  // destroyed by the sink
    business_.stop(0xFFFFFFFF);
    EXPECT_EQ(business_.wait_stopped(WAIT_MS), 0);
    EXPECT_EQ(sink.late_calls(), 0);
    EXPECT_EQ(sink.data().size(), 5u);
}

}  // namespace
