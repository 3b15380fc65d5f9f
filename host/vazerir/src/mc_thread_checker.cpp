// The one thread identity that every module of a process agrees on.
#include "vazerir/mc_thread_checker.h"

#include "mc_platform.h"

u64 mc_current_thread_id() { return mc_platform::thread_id(); }
