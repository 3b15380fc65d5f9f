// Monotonic millisecond ticks, and the hook that lets tests drive time.
#pragma once

#include "mc_base.h"

namespace mc {

// Milliseconds of a monotonic clock, truncated to 32 bits: compare two ticks
// only through their unsigned 32-bit difference, which survives the wrap.
// In namespace mc: an application's own get_tick_count() (in microseconds,
// say) must not take over the library's clock.
MC_API u32 get_tick_count();

}  // namespace mc

// The same clock without truncation; engines order their timers by it.
MC_API u64 mc_tick_count64();

// Test hook. While the manual clock is on, both clocks above read its value
// instead of the system clock, and only mc_tick_advance moves it. Advancing
// wakes every engine so that timers now due fire without waiting out a real
// poll timeout. Meant for tests; a program never needs it.
MC_API void mc_tick_set_manual(u64 start_ms);
MC_API void mc_tick_advance(u64 ms);
MC_API void mc_tick_set_real();
MC_API bool mc_tick_is_manual();
