/*
 * Asks psapi for the current process's working set; a failed query yields 0.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <psapi.h>

#include "process_info.h"

u64 resident_kb() {
    PROCESS_MEMORY_COUNTERS c = {};
    c.cb = sizeof c;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c)) return 0;
    // WorkingSetSize is in bytes; the division rounds down, so 1536 gives 1.
    return static_cast<u64>(c.WorkingSetSize) / 1024;
}
