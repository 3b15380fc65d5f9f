// The process's handles, from the system's handle table. Not from
// GetProcessHandleCount: wine answers 0 there, which would let every "nothing
// left open" check pass unseen.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <vector>

#include "scenario_util.h"

namespace {

// NtQuerySystemInformation's SystemExtendedHandleInformation (class 64): one
// entry per handle of every process, with the owner's id.
constexpr ULONG SYSTEM_EXTENDED_HANDLE_INFORMATION = 64;
constexpr LONG STATUS_INFO_LENGTH_MISMATCH = static_cast<LONG>(0xC0000004);

struct Handle_Entry {
    PVOID object;
    ULONG_PTR process_id;
    ULONG_PTR handle;
    ULONG access;
    USHORT creator_back_trace;
    USHORT object_type;
    ULONG attributes;
    ULONG reserved;
};

struct Handle_Table {
    ULONG_PTR count;
    ULONG_PTR reserved;
    Handle_Entry entries[1];
};

using Query = LONG(NTAPI*)(ULONG, PVOID, ULONG, PULONG);

}  // namespace

size_t open_handles() {
    // Through void (*)(), which converts to any function type without a warning.
    static const Query query = reinterpret_cast<Query>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr) return 0;
    std::vector<char> buffer(size_t{1} << 16);
    // The table grows while it is read: a larger buffer until it fits, bounded.
    for (int tries = 0; tries < 16; ++tries) {
        ULONG needed = 0;
        const LONG status =
            query(SYSTEM_EXTENDED_HANDLE_INFORMATION, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status == STATUS_INFO_LENGTH_MISMATCH) {
            buffer.resize(buffer.size() * 2 > needed + 4096 ? buffer.size() * 2 : needed + 4096);
            continue;
        }
        if (status != 0) return 0;
        const Handle_Table* table = reinterpret_cast<const Handle_Table*>(buffer.data());
        const ULONG_PTR self = GetCurrentProcessId();
        size_t n = 0;
        for (ULONG_PTR i = 0; i < table->count; ++i)
            if (table->entries[i].process_id == self) ++n;
        return n;
    }
    return 0;
}
