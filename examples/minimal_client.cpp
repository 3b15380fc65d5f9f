// minimal_client: the whole use of zor_conf_rozivizaz in one short program.
//
// A client creates a business engine (the thread on which it hears every
// callback), creates the transport socket, attaches a user with a sink, waits
// until the server has bound the user, sends data, receives data, and
// destroys the socket.
//
// So that it runs on its own, the program starts a tiny echo server on
// loopback first: it binds every user and sends each data packet straight
// back to its sender, addressed to the sender's user. It builds as it is on
// Linux, other POSIX systems and Windows.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <vazerir/mc_engine.h>
#include <vazerir/mc_net_platform.h>  // the system's sockets, the same on every platform

#include "imspudpsocket.h"

namespace {

// What a real client learns from its conference control; fixed here.
constexpr u32 CONF_ID = 4711;
constexpr u32 NODE_ID = 1;
constexpr u32 SITE_NUM = 2;
constexpr u32 USER_CONTEXT = 0xC0FFEE;
constexpr u8 CHANNEL = 3;
constexpr u8 DATA_TYPE = 1;

// The user's callbacks. The business engine is pumped by main's thread, so
// every call below runs there and the sink needs no lock. The interface's
// destructor is virtual but protected: the socket never deletes a sink, and
// the owner (here main's stack) ends it as its own class.
class Client_Sink final : public IMSPUDPUserSink {
public:
    bool bound = false;
    std::string received;

    void on_user_bound(u16 local_tag, u32 site_num) override {
        std::printf("bound: tag=%u site=%u\n", local_tag, site_num);
        bound = true;
    }
    void on_user_data(u16 local_tag, u32, u32, u8 channel_id, u8 data_type, const u8* data, u32 data_len) override {
        // data is valid only during this call: copy what is kept.
        received.assign(reinterpret_cast<const char*>(data), data_len);
        std::printf("received %u bytes for tag=%u on channel %u, type %u: \"%s\"\n", data_len, local_tag, channel_id,
                    data_type, received.c_str());
    }
    void on_user_error(u16 local_tag, u32, u32 reason) override {
        std::printf("error: tag=%u reason=%u\n", local_tag, reason);
    }

    // The socket asks for the conference's cipher before it decrypts each
    // packet; it copies nothing, so the sink keeps the key and IV alive.
    const u8* get_encrypt_key(u32) override { return key; }
    u8 get_encrypt_alg(u32) override { return ENCRYPT_ALG_AES_256_GCM; }
    const u8* get_encrypt_iv(u32) override { return iv; }

    // A demo key and IV; a real client gets them per conference.
    const u8 key[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                        17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    const u8 iv[12] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC};
};

// Runs the business engine on this thread until done() or 5 seconds pass.
bool pump_until(MC_Server_Engine& engine, const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        engine.poller_wait_event(50);
    }
    return true;
}

// The stand-in media server. Packets start with an 8-byte big-endian header:
// flags, packet_type, channel, 0, tag (2), seq (2). Only what this demo needs:
// a Binding_Req (type 1) gets a Binding_Rsp (type 2) with a server tag, and a
// data packet (type 32 and up), which names the server tag, goes back to its
// sender under the client's tag. The payload is echoed as it came, so the
// client decrypts its own ciphertext.
class Echo_Server {
public:
    Echo_Server() {
        // Windows needs its socket layer started (elsewhere this does nothing).
        if (mc_net_startup() != 0) return;
        started_ = true;
        fd_ = mc_open_udp_socket(AF_INET, false);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ == MC_INVALID_FD || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            if (fd_ != MC_INVALID_FD) mc_close_fd(fd_);
            fd_ = MC_INVALID_FD;
            return;
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Echo_Server() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ != MC_INVALID_FD) mc_close_fd(fd_);
        if (started_) mc_net_cleanup();
    }
    bool ok() const { return fd_ != MC_INVALID_FD; }
    u16 port() const { return port_; }

private:
    void run() {
        u8 buf[1500];
        while (!stop_) {
            if (mc_wait_readable(fd_, 50) <= 0) continue;  // the timeout only bounds how long stop takes
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            // Winsock takes char buffers and int lengths; the casts suit POSIX too.
            const auto n = ::recvfrom(fd_, reinterpret_cast<char*>(buf), static_cast<int>(sizeof buf), 0,
                                      reinterpret_cast<sockaddr*>(&from), &len);
            if (n >= 8) serve(buf, static_cast<size_t>(n), from, len);
        }
    }

    void serve(u8* p, size_t n, const sockaddr_storage& from, socklen_t from_len) {
        const u8 type = p[1];
        if (type == 1) {
            // Binding_Req payload: address (family, port, 4 or 16 address
            // bytes), conf_id (4), node_id (4), client_tag (2), send_seq (2).
            const u8* pdu = p + 8;
            size_t addr_len = 3 + (pdu[0] == 1 ? 4 : pdu[0] == 2 ? 16 : 0);
            if (n < 8 + addr_len + 12) return;
            u16 client_tag = static_cast<u16>(pdu[addr_len + 8] << 8 | pdu[addr_len + 9]);
            u16 server_tag = static_cast<u16>(client_tag + 1000);
            client_of_[server_tag] = client_tag;
            // Binding_Rsp: empty address (3 bytes), server_tag, reserved. Its
            // payload of 7 bytes is odd, so the even-length flag (0x80) is clear.
            const u8 rsp[15] = {0x00, 2, 0, 0, static_cast<u8>(client_tag >> 8), static_cast<u8>(client_tag), 0,
                                0,    0, 0, 0, static_cast<u8>(server_tag >> 8), static_cast<u8>(server_tag), 0,
                                0};
            ::sendto(fd_, reinterpret_cast<const char*>(rsp), static_cast<int>(sizeof rsp), 0,
                     reinterpret_cast<const sockaddr*>(&from), from_len);
        } else if (type >= 32) {
            auto it = client_of_.find(static_cast<u16>(p[4] << 8 | p[5]));
            if (it == client_of_.end()) return;
            p[4] = static_cast<u8>(it->second >> 8);
            p[5] = static_cast<u8>(it->second);
            ::sendto(fd_, reinterpret_cast<const char*>(p), static_cast<int>(n), 0,
                     reinterpret_cast<const sockaddr*>(&from), from_len);
        }
        // Keep-alives (type 3) need no answer: the demo ends long before the
        // client's 15-second receive time-out.
    }

    bool started_ = false;
    mc_fd_t fd_ = MC_INVALID_FD;
    u16 port_ = 0;
    std::atomic<bool> stop_{false};
    std::map<u16, u16> client_of_;  // server tag to client tag; the server's thread only
    std::thread thread_;
};

}  // namespace

int main() {
    Echo_Server server;
    if (!server.ok()) {
        std::fprintf(stderr, "cannot open the loopback echo server\n");
        return 1;
    }

    // 1. The business engine: every sink call is posted to it. This program
    //    pumps it on main's thread (see pump_until).
    MC_Server_Engine business("example_business");
    if (business.init(64) != 0 || business.start() != 0) return 1;

    // 2. The transport socket, on any free local port of 127.0.0.1. It opens
    //    the port and runs the protocol on a thread of its own.
    IMSPUDPSocket* socket = mcmsp_create_socket("example", &business, "127.0.0.1", 0);
    if (socket == nullptr) {
        std::fprintf(stderr, "mcmsp_create_socket failed\n");
        return 1;
    }

    // 3. A user: its conference and node, and the server to bind with (no
    //    SBC, so no NAT address). The binding request goes out at once.
    Client_Sink sink;
    u16 tag = socket->attach_user(&sink, CONF_ID, NODE_ID, SITE_NUM, USER_CONTEXT, "127.0.0.1", server.port(), "");
    bool ok = tag != 0 && pump_until(business, [&] { return sink.bound; });

    // 4. Data may go out only once the user is bound (earlier data is dropped).
    //    send_data copies the data, so the buffer is free again on return.
    const std::string message = "hello, conference";
    if (ok) {
        socket->send_data(tag, CHANNEL, DATA_TYPE, reinterpret_cast<const u8*>(message.data()),
                          static_cast<u16>(message.size()), ENCRYPT_ALG_AES_256_GCM, sink.iv, sink.key);
        std::printf("sent %zu bytes\n", message.size());
        // 5. The echo comes back through on_user_data, decrypted.
        ok = pump_until(business, [&] { return !sink.received.empty(); }) && sink.received == message;
    }

    // 6. destroy ends the socket: once it returns no sink is called again.
    //    Then the business engine runs dry and ends.
    socket->destroy();
    business.stop(0xFFFFFFFF);
    business.run();

    std::printf("%s\n", ok ? "done" : "failed");
    return ok ? 0 : 1;
}
