// Holds one call of the transport socket inside the socket, at a point of its
// call seam (mspudpsocket/msp_udp_call_seam.h), while the test goes on (and
// destroys the socket). For the test binaries that link the socket's code,
// which is built with the seam there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "mspudpsocket/msp_udp_call_seam.h"

// Runs call on a thread of its own and holds it the first time that thread
// passes point, until let_go(). One at a time: the seam's hook is
// process-wide, and is set while the object lives.
class Held_Call {
public:
    Held_Call(MSPUDPCallPoint point, std::function<void()> call) {
        State& s = state();
        {
            std::lock_guard<std::mutex> lock(s.mu);
            s.point = point;
            s.reached = false;
            s.go = false;
        }
        msp_set_call_hook(&hook);
        thread_ = std::thread([call] {
            held_thread() = true;
            call();
            held_thread() = false;
        });
    }
    ~Held_Call() {
        let_go();
        msp_set_call_hook(nullptr);
    }
    Held_Call(const Held_Call&) = delete;
    Held_Call& operator=(const Held_Call&) = delete;

    // Waits until the call is held at its point: true, or false after 20 s.
    bool reached() {
        State& s = state();
        std::unique_lock<std::mutex> lock(s.mu);
        return s.changed.wait_for(lock, std::chrono::seconds(20), [&] { return s.reached; });
    }
    // Lets the call go on and waits until it has returned.
    void let_go() {
        State& s = state();
        {
            std::lock_guard<std::mutex> lock(s.mu);
            s.go = true;
        }
        s.changed.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable changed;
        MSPUDPCallPoint point = MSPUDPCallPoint::DESTROY;
        bool reached = false;
        bool go = false;
    };
    static State& state() {
        static State s;
        return s;
    }
    static bool& held_thread() {
        static thread_local bool mine = false;
        return mine;
    }
    static void hook(MSPUDPSocket*, MSPUDPCallPoint point) {
        State& s = state();
        if (!held_thread()) return;
        std::unique_lock<std::mutex> lock(s.mu);
        if (point != s.point || s.reached) return;
        s.reached = true;
        s.changed.notify_all();
        s.changed.wait(lock, [&] { return s.go; });
    }

    std::thread thread_;
};
