// The process's handles, found by asking about each handle value in turn.
// Not from GetProcessHandleCount: wine answers 0 there, which would let
// every "nothing left open" check pass unseen. Nor from the system's handle
// table (NtQuerySystemInformation, class 64): wine 8's server walks every
// process's table for it and crashes on one that has no handle yet (a
// process just being started), and with the server gone every program of
// the session waits for ever; a test run starts processes all the time.
//
// Two kinds are left out, which winpthreads (std::thread, std::mutex) makes
// when first needed and keeps for the life of what they belong to, so that
// they appear while sockets come and go: events (a mutex gets one the first
// time two threads contend for it) and handles to the calling thread itself
// (a thread winpthreads did not start, as the test's main thread, gets one
// the first time it sleeps or asks its id). What a socket holds of its own
// (its UDP socket, its loop's completion port, its thread) is counted.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>

#include "scenario_util.h"

namespace {

// Handle values are multiples of 4, handed out lowest free first (Windows and
// wine alike), so the open ones sit close together from 4 up: past this many
// free values in a row above the last open one, there are none.
constexpr uintptr_t FREE_RUN_AFTER_LAST = 4096;

// NtQueryEvent answers only for an event, and changes nothing.
using Query_Event = LONG(NTAPI*)(HANDLE, int, PVOID, ULONG, PULONG);

bool is_event(HANDLE h) {
    // Through void (*)(), which converts to any function type without a warning.
    static const Query_Event query = reinterpret_cast<Query_Event>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryEvent")));
    if (query == nullptr) return false;
    struct {
        int type;
        LONG state;
    } basic{};  // EVENT_BASIC_INFORMATION, class 0
    ULONG got = 0;
    return query(h, 0, &basic, sizeof(basic), &got) == 0;
}

}  // namespace

size_t open_handles() {
    size_t n = 0;
    uintptr_t free_run = 0;
    for (uintptr_t value = 4; free_run < FREE_RUN_AFTER_LAST; value += 4) {
        HANDLE h = reinterpret_cast<HANDLE>(value);
        DWORD flags = 0;
        if (!GetHandleInformation(h, &flags)) {
            ++free_run;
            continue;
        }
        free_run = 0;
        if (is_event(h)) continue;
        // 0 for any handle that is not a thread's.
        if (GetThreadId(h) == GetCurrentThreadId()) continue;
        ++n;
    }
    return n;
}
