// An application that defines functions under the names the host libraries
// used to export in the global namespace: a get_tick_count() in microseconds
// and a memcpy_s that copies nothing. Linked against the shared libraries as
// a client is, its user must still bind and stay bound: the library's clock
// and copies are its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "imspudpsocket.h"
#include "mspudp_stats.h"
#include "test_keys.h"
#include "udp_peer.h"
#include "vazerir/mc_engine.h"

u32 get_tick_count() {
    return static_cast<u32>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

int app_memcpy_s(void* dest, size_t destsz, const void* src, size_t count);
extern int app_memcpy_s_calls;

namespace {

// Binds every user (server tag = client tag + 1000) and answers each
// keep-alive with one of its own.
class Tiny_Server {
public:
    Tiny_Server() : peer_("127.0.0.1") {
        thread_ = std::thread([this] { run(); });
    }
    ~Tiny_Server() {
        stop_ = true;
        thread_.join();
    }
    bool ok() const { return peer_.ok(); }
    u16 port() const { return peer_.port(); }

private:
    void run() {
        u8 p[1500];
        while (!stop_) {
            sockaddr_storage from{};
            const int n = peer_.receive(p, sizeof p, &from, 20);
            if (n < 8) continue;
            if (p[1] == 1) {
                // Binding_Req: address (family, port, 4 or 16 bytes), conf_id,
                // node_id, client_tag, send_seq.
                const size_t addr_len = 3 + (p[8] == 1 ? 4 : p[8] == 2 ? 16 : 0);
                if (static_cast<size_t>(n) < 8 + addr_len + 12) continue;
                const u16 client_tag = static_cast<u16>(p[8 + addr_len + 8] << 8 | p[8 + addr_len + 9]);
                const u16 server_tag = static_cast<u16>(client_tag + 1000);
                // Binding_Rsp: empty address, server_tag, reserved.
                const u8 rsp[15] = {0, 2, 0, 0, static_cast<u8>(client_tag >> 8), static_cast<u8>(client_tag), 0,
                                    0, 0, 0, 0, static_cast<u8>(server_tag >> 8), static_cast<u8>(server_tag), 0,
                                    0};
                peer_.send_to(rsp, sizeof rsp, from);
            } else if (p[1] == 3) {
                // A keep-alive names the server tag; the answer names the client's.
                const u16 client_tag = static_cast<u16>((p[4] << 8 | p[5]) - 1000);
                p[4] = static_cast<u8>(client_tag >> 8);
                p[5] = static_cast<u8>(client_tag);
                peer_.send_to(p, static_cast<size_t>(n), from);
            }
        }
    }

    test_support::Udp_Peer peer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class Bound_Sink final : public IMSPUDPUserSink {
public:
    void on_user_data(u16, u32, u32, u8, u8, const u8*, u32) override {}
    void on_user_bound(u16, u32) override { ++bound; }
    void on_user_error(u16, u32, u32) override { ++errors; }
    const u8* get_encrypt_key(u32) override { return KEY_A; }
    u8 get_encrypt_alg(u32) override { return ENCRYPT_ALG_AES_256_GCM; }
    const u8* get_encrypt_iv(u32) override { return IV_A; }
    int bound = 0;   // business thread: this test's own
    int errors = 0;  // business thread
};

MSPUDPSocketStats stats_of(IMSPUDPSocket* socket) {
    MSPUDPSocketStats s{};
    s.struct_size = sizeof s;
    EXPECT_EQ(mcmsp_get_socket_stats(socket, &s), 0);
    return s;
}

// Pumps the business engine until done() or seconds of wall clock pass.
bool pump_until(MC_Server_Engine& engine, const std::function<bool()>& done, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        engine.poller_wait_event(5);
    }
    return true;
}

TEST(Application_Symbols, OwnClockAndCopyDoNotTakeOverTheLibrarys) {
    u8 byte = 7;
    EXPECT_NE(app_memcpy_s(&byte, 1, "x", 1), 0);
    EXPECT_EQ(byte, 7);
    EXPECT_EQ(app_memcpy_s_calls, 1) << "the application's own memcpy_s is the one it calls";

    Tiny_Server server;
    ASSERT_TRUE(server.ok());
    MC_Server_Engine business("app_symbols_business");
    ASSERT_EQ(business.init(64), 0);
    ASSERT_EQ(business.start(), 0);
    IMSPUDPSocket* socket = mcmsp_create_socket("app_symbols", &business, "127.0.0.1", 0);
    ASSERT_NE(socket, nullptr);
    Bound_Sink sink;
    const u16 tag = socket->attach_user(&sink, 9, 3, 1, 0, "127.0.0.1", server.port(), "");
    ASSERT_NE(tag, 0);
    EXPECT_TRUE(pump_until(
        business, [&] { return sink.bound == 1; }, 10));

    // The first keep-alive goes out after 3 s of the library's clock without
    // sending, three checks after the binding. Read in microseconds, those
    // 3 s would have been 15 s of silence long before: a time-out and a new
    // port at the first check.
    EXPECT_TRUE(pump_until(
        business, [&] { return stats_of(socket).keep_alives_received >= 1; }, 20));
    const MSPUDPSocketStats s = stats_of(socket);
    EXPECT_EQ(s.timeouts, 0u);
    EXPECT_EQ(s.opens, 1u) << "the port was never reopened";
    EXPECT_EQ(sink.bound, 1);
    EXPECT_EQ(sink.errors, 0);
    EXPECT_EQ(app_memcpy_s_calls, 1) << "the library never called the application's memcpy_s";

    socket->destroy();
    business.stop(0xFFFFFFFF);
    business.run();
}

}  // namespace
