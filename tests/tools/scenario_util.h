// Pieces shared by the end-to-end scenarios over loopback: waiting for a
// condition, counting open descriptors, and a sink that counts what reaches
// one user.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "imspudpsocket.h"
#include "test_keys.h"

constexpr int SCENARIO_WAIT_MS = 20000;

// Sizes of the scenarios' traffic that differ by platform, with the reasons
// beside them (scenario_sizes_*.cpp). What the tests check is the same.
// The fault scenarios' steady sender: one datagram each this long.
extern const std::chrono::microseconds SENDER_INTERVAL;
// The load test's users on one socket: every tag (65,535) where the system
// carries their keep-alives.
extern const u32 USERS_ON_ONE_SOCKET;

// Polls cond until it holds (true) or ms have passed (false).
inline bool eventually(const std::function<bool()>& cond, int ms = SCENARIO_WAIT_MS) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// What the process holds open: its file descriptors on POSIX, its handles
// (sockets, threads, events, files) on Windows. Only its changes mean
// anything. One implementation per platform (open_handles_*.cpp).
size_t open_handles();

// Counts what reaches one user (business thread; read from any thread) and
// may run a hook per delivery. Decrypts with KEY_A and IV_A under GCM.
class Counting_Sink final : public IMSPUDPUserSink {
public:
    void on_user_data(u16, u32, u32, u8, u8, const u8*, u32) override {
        const u64 n = ++data_;
        if (on_data) on_data(n);
    }
    void on_user_bound(u16, u32) override { ++bound_; }
    void on_user_error(u16, u32, u32 reason) override { ++(reason == 1 ? timeouts_ : failures_); }
    const u8* get_encrypt_key(u32) override { return KEY_A; }
    u8 get_encrypt_alg(u32) override { return ENCRYPT_ALG_AES_256_GCM; }
    const u8* get_encrypt_iv(u32) override { return IV_A; }

    u64 data() const { return data_.load(); }
    bool bound() const { return bound_.load() > 0; }
    int bound_count() const { return bound_.load(); }
    int timeouts() const { return timeouts_.load(); }  // the server fell silent for this user
    int failures() const { return failures_.load(); }  // the local socket failed
    std::function<void(u64)> on_data;                  // set before traffic starts

private:
    std::atomic<u64> data_{0};
    std::atomic<int> bound_{0};
    std::atomic<int> timeouts_{0};
    std::atomic<int> failures_{0};
};
