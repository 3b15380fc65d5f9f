// A client that runs its own event loop (as a Qt or GLib application does):
// the business engine is pumped by the test's poll() on its backend
// descriptor, on the test thread; the sockets' net engines run as usual.
// Two library sockets bind through a relay server on loopback and exchange
// a packet, every sink call coming from a turn of that loop.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <vazerir/mc_engine.h>
#include <vazerir/mc_net_platform.h>

#include "imspudpsocket.h"
#include "mspudpsocket/msp_udp_socket.h"
#include "relay_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// A loopback binding and round trip take milliseconds; the margin holds on
// a loaded machine and costs nothing when the test passes.
constexpr int WAIT_MS = 20000;
// A descriptor that stayed readable with nothing to do would spin the loop
// through this many turns in well under a second.
constexpr int MAX_TURNS = 2000;

// Calls come on the test thread, inside run_once_nowait: no lock needed.
struct Sink final : IMSPUDPUserSink {
    void on_user_data(u16, u32, u32, u8, u8, const u8* data, u32 data_len) override {
        received.emplace_back(data, data + data_len);
        on_thread = on_thread && std::this_thread::get_id() == test_thread;
    }
    void on_user_bound(u16, u32) override {
        ++bound;
        on_thread = on_thread && std::this_thread::get_id() == test_thread;
    }
    void on_user_error(u16, u32, u32) override {}
    const u8* get_encrypt_key(u32) override { return nullptr; }
    u8 get_encrypt_alg(u32) override { return 0; }
    const u8* get_encrypt_iv(u32) override { return nullptr; }

    std::thread::id test_thread = std::this_thread::get_id();
    bool on_thread = true;
    int bound = 0;
    std::vector<std::vector<u8>> received;
};

// The client's loop: sleeps in poll() on the engine's descriptor, at most
// until the engine's next timer, and pumps one turn whenever it wakes. No
// other time-out: a wake-up that went missing fails the test at the deadline.
class Client_Loop {
public:
    explicit Client_Loop(MC_Server_Engine& engine) : engine_(engine), fd_(engine.backend_fd()) {}
    bool has_fd() const { return fd_ != MC_INVALID_FD; }
    int turns() const { return turns_; }

    bool run_until(const std::function<bool()>& done) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || turns_ >= MAX_TURNS) return false;
            const int next = engine_.next_timeout_ms();
            const int wait = next < 0 || next > left ? static_cast<int>(left) : next;
            const int ready = mc_wait_readable(fd_, wait);  // poll(), or WSAPoll
            // Woken by nothing but the deadline: the work that done() waits
            // for never made the descriptor readable.
            if (ready < 0 || (ready == 0 && next < 0)) return false;
            if (engine_.run_once_nowait() < 0) return done();
            ++turns_;
        }
        return true;
    }

private:
    MC_Server_Engine& engine_;
    const mc_fd_t fd_;
    int turns_ = 0;
};

TEST(Pump_Loop, ASocketBindsAndExchangesDataFromTheClientsOwnPollLoop) {
    MC_Server_Engine business("pump_business");
    ASSERT_EQ(business.open_external(64), 0);
    Client_Loop loop(business);
    if (!loop.has_fd()) GTEST_SKIP() << "no backend descriptor on this platform: a client there pumps on a timer";

    Relay_Options o;
    o.verbosity = 0;
    o.log = [](const std::string&) {};
    Relay_Server server(o);
    ASSERT_EQ(server.start(), 0);

    IMSPUDPSocket* a = mcmsp_create_socket("pump_a", &business, "127.0.0.1", 0);
    IMSPUDPSocket* b = mcmsp_create_socket("pump_b", &business, "127.0.0.1", 0);
    ASSERT_TRUE(a && b);
    // Held until each socket's thread has ended, so that none outlives the test.
    std::vector<MSPUDPSocket*> held{static_cast<MSPUDPSocket*>(a), static_cast<MSPUDPSocket*>(b)};
    for (MSPUDPSocket* s : held) s->add_reference();

    Sink sa, sb;
    const u16 ta = a->attach_user(&sa, 7, 1, 0, 0, "127.0.0.1", server.port(), "");
    const u16 tb = b->attach_user(&sb, 7, 2, 0, 0, "127.0.0.1", server.port(), "");
    ASSERT_TRUE(ta && tb);
    EXPECT_TRUE(loop.run_until([&] { return sa.bound > 0 && sb.bound > 0; })) << "turns: " << loop.turns();

    const std::vector<u8> payload{1, 2, 3, 5, 8, 13};
    a->send_data(ta, 1, 2, payload.data(), static_cast<u16>(payload.size()), 0, nullptr, nullptr);
    EXPECT_TRUE(loop.run_until([&] { return !sb.received.empty(); })) << "turns: " << loop.turns();
    ASSERT_EQ(sb.received.size(), 1u);
    EXPECT_EQ(sb.received[0], payload);
    EXPECT_TRUE(sa.received.empty()) << "a sender never hears itself";
    EXPECT_TRUE(sa.on_thread && sb.on_thread) << "every sink call comes from the client's loop";

    a->destroy();
    b->destroy();
    // The engine finishes what the sockets left queued, then ends.
    business.stop(0xFFFFFFFF);
    EXPECT_TRUE(loop.run_until([&] { return business.wait_stopped(0) == 0; }));
    for (MSPUDPSocket* s : held) {
        EXPECT_EQ(s->wait_stopped(WAIT_MS), 0);
        s->release_reference();
    }
    server.stop();
}

}  // namespace
