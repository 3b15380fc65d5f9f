// Windows. Thread descriptions exist from Windows 10 1607 on: looked up at
// run time, so that the library still loads on older systems.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "mc_platform.h"

namespace mc_platform {

void set_thread_name(const char* name) {
    using Set_Description = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return;
    auto set =
        reinterpret_cast<Set_Description>(reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
    if (set == nullptr) return;
    wchar_t wide[64];
    int n = ::MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, 64);
    if (n <= 0) return;
    wide[63] = L'\0';
    set(::GetCurrentThread(), wide);
}

bool utc_time(time_t secs, tm* out) { return gmtime_s(out, &secs) == 0; }

u64 process_id() { return static_cast<u64>(::GetCurrentProcessId()); }

// Thread ids are never 0 on Windows.
u64 thread_id() { return static_cast<u64>(::GetCurrentThreadId()); }

}  // namespace mc_platform
