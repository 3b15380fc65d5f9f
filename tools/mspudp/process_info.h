// What the system tells about this process's memory, for the soak's and the
// load tests' checks. One implementation per platform.
#pragma once

#include <vazerir/mc_base.h>

// Resident memory (the working set on Windows) in kB; 0 where the system
// does not tell (a POSIX system without Linux's /proc).
u64 resident_kb();
