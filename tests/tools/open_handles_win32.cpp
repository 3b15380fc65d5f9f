// The process's handles, from the system's handle table. Not from
// GetProcessHandleCount: wine answers 0 there, which would let every "nothing
// left open" check pass unseen.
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

#include <vector>

#include "scenario_util.h"

namespace {

// NtQuerySystemInformation's SystemExtendedHandleInformation (class 64): one
// entry per handle of every process, with the owner's id and the object type.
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

// The process's entries of the table, in buffer; false when the system does not give it.
bool own_handles(std::vector<Handle_Entry>* out) {
    // Through void (*)(), which converts to any function type without a warning.
    static const Query query = reinterpret_cast<Query>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr) return false;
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
        if (status != 0) return false;
        const Handle_Table* table = reinterpret_cast<const Handle_Table*>(buffer.data());
        const ULONG_PTR self = GetCurrentProcessId();
        out->clear();
        for (ULONG_PTR i = 0; i < table->count; ++i)
            if (table->entries[i].process_id == self) out->push_back(table->entries[i]);
        return true;
    }
    return false;
}

// The table's type number of the object behind handle, which differs
// between Windows versions (and wine). -1 when not found.
int type_of(HANDLE handle) {
    std::vector<Handle_Entry> entries;
    if (own_handles(&entries))
        for (const Handle_Entry& e : entries)
            if (e.handle == reinterpret_cast<ULONG_PTR>(handle)) return e.object_type;
    return -1;
}

int event_type() {
    HANDLE probe = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (probe == nullptr) return -1;
    const int type = type_of(probe);
    CloseHandle(probe);
    return type;
}

int thread_type() {
    HANDLE self = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return -1;
    const int type = type_of(self);
    CloseHandle(self);
    return type;
}

}  // namespace

size_t open_handles() {
    static const int events = event_type();
    static const int threads = thread_type();
    std::vector<Handle_Entry> entries;
    if (!own_handles(&entries)) return 0;
    size_t n = 0;
    for (const Handle_Entry& e : entries) {
        if (e.object_type == events) continue;
        if (e.object_type == threads && GetThreadId(reinterpret_cast<HANDLE>(e.handle)) == GetCurrentThreadId())
            continue;
        ++n;
    }
    return n;
}
