/*
 * Millisecond clock that runs either on the steady clock or on a manual counter. One atomic flag
 * picks the source for every reading. Each function that changes the flag or the counter then
 * wakes the engines, so that they can look at the time again.
 */
#include "vazerir/mc_tick.h"

#include <atomic>
#include <chrono>

#include "mc_engine_internal.h"

namespace {
std::atomic<bool> g_manual{false};
std::atomic<u64> g_manual_now{0};
}  // namespace

u64 mc_tick_count64() {
    if (g_manual.load(std::memory_order_seq_cst)) return g_manual_now.load(std::memory_order_seq_cst);
    // Monotonic on every platform (CLOCK_MONOTONIC, QueryPerformanceCounter).
    using namespace std::chrono;
    return static_cast<u64>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Wraps to 0 every 2^32 ms, about 49.7 days.
u32 mc::get_tick_count() { return static_cast<u32>(mc_tick_count64()); }

void mc_tick_set_manual(u64 start_ms) {
    // Stored before the flag, so a reader that sees this switch to manual mode also sees the start
    // value.
    g_manual_now.store(start_ms, std::memory_order_seq_cst);
    g_manual.store(true, std::memory_order_seq_cst);
    mc_engine_wake_all();
}

void mc_tick_advance(u64 ms) {
    // Sequentially consistent, like the engines' wake-up flag (see run_once).
    g_manual_now.fetch_add(ms, std::memory_order_seq_cst);
    mc_engine_wake_all();
}

void mc_tick_set_real() {
    g_manual.store(false, std::memory_order_seq_cst);
    mc_engine_wake_all();
}

bool mc_tick_is_manual() { return g_manual.load(std::memory_order_seq_cst); }
