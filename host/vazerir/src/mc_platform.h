// The few operating-system calls of the utility library that differ between
// platforms; each is implemented in mc_platform_<platform>.cpp.
#pragma once

#include <time.h>

#include "vazerir/mc_base.h"

namespace mc_platform {

// Names the calling thread (cut to what the system keeps) where the system
// has thread names; otherwise nothing.
void set_thread_name(const char* name);

// Breaks a time down as UTC into *out, thread-safe. False when it cannot.
bool utc_time(time_t secs, tm* out);

// The process id, to seed random numbers.
u64 process_id();

// The calling thread's identity, never 0 (mc_current_thread_id).
u64 thread_id();

}  // namespace mc_platform
