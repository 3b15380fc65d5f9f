// Counters: the per-tag table and the exported functions that read them.
#include <cstring>
#include <new>

#include "mspudp_stats.h"
#include "mspudpsocket/msp_udp_socket.h"

// Keeps per-tag counters in lazily made pages and copies socket or user counters into structs that
// callers size themselves. The exported functions check the pointers and struct_size, then a fill
// method gathers relaxed reads into a zeroed local struct, and copy_out hands over the part that
// fits. Page pointers are published atomically, so lookups need no lock, while user_map is read
// under user_lock.
MSPUDPTagCounterTable::~MSPUDPTagCounterTable() {
    for (auto& p : pages_) delete p.load(std::memory_order_relaxed);
}

bool MSPUDPTagCounterTable::make(u16 tag) {
    // The high byte picks the page and find uses the low byte as the slot: tag 0x0469 is page 4,
    // slot 0x69.
    std::atomic<Page*>& slot = pages_[tag >> 8];
    if (slot.load(std::memory_order_relaxed) != nullptr) return true;
    Page* p = new (std::nothrow) Page();
    if (p == nullptr) return false;
    // Release pairs with the acquire load in find, so a thread that sees the pointer also sees the
    // page's zeroed counters.
    slot.store(p, std::memory_order_release);
    return true;
}

namespace {

// Copies what fits of a full struct into the caller's, whose first two
// fields are struct_size and version; the caller's struct_size stays.
template <typename Stats>
void copy_out(const Stats& full, Stats* out) {
    // Saved first because the memcpy overwrites struct_size with the local struct's 0. A caller
    // passing 12 gets 12 bytes; one passing more than sizeof(Stats) keeps its extra bytes
    // untouched.
    const u32 size = out->struct_size;
    const size_t n = size < sizeof(Stats) ? size : sizeof(Stats);
    std::memcpy(out, &full, n);
    out->struct_size = size;
}

}  // namespace

void MSPUDPSocket::fill_stats(MSPUDPSocketStats* out) {
    MSP_CALL_POINT(this, SOCKET_STATS);
    MSPUDPSocketStats s;
    std::memset(&s, 0, sizeof(s));
    s.version = MSPUDP_STATS_VERSION;
    const MSPUDPSocketCounters& c = counters;
    s.datagrams_sent = c.datagrams_sent.get();
    s.bytes_sent = c.bytes_sent.get();
    s.datagrams_received = c.datagrams_received.get();
    s.bytes_received = c.bytes_received.get();
    s.send_gate_drops = c.send_gate_drops.get();
    s.queue_drops = c.queue_drops.get();
    s.send_refused = c.send_refused.get();
    s.invalid_drops = c.invalid_drops.get();
    s.foreign_drops = c.foreign_drops.get();
    s.decrypt_failures = c.decrypt_failures.get();
    s.deliveries = c.deliveries.get();
    s.binding_requests_sent = c.binding_requests_sent.get();
    s.binding_responses_received = c.binding_responses_received.get();
    s.keep_alives_sent = c.keep_alives_sent.get();
    s.keep_alives_received = c.keep_alives_received.get();
    s.timeouts = c.timeouts.get();
    s.socket_errors = c.socket_errors.get();
    s.opens = c.opens.get();
    s.open_failures = c.open_failures.get();
    s.send_queue_length = outgoing.size();
    s.delivery_drops = c.delivery_drops.get();
    s.delivery_queue_length = delivery_pending.load(std::memory_order_relaxed);
    s.binding_responses_dropped = c.binding_responses_dropped.get();
    {
        MC_Auto_Lock lock(user_lock);
        s.users = static_cast<u32>(user_map.size());
    }
    copy_out(s, out);
}

bool MSPUDPSocket::fill_user_stats(u16 tag, MSPUDPUserStats* out) {
    MSP_CALL_POINT(this, USER_STATS);
    {
        MC_Auto_Lock lock(user_lock);
        if (user_map.find(tag) == user_map.end()) return false;
    }
    MSPUDPUserStats s;
    std::memset(&s, 0, sizeof(s));
    s.version = MSPUDP_STATS_VERSION;
    if (const MSPUDPTagCounters* t = tag_counters.find(tag)) {
        s.datagrams_sent = t->datagrams_sent.get();
        s.bytes_sent = t->bytes_sent.get();
        s.datagrams_received = t->datagrams_received.get();
        s.bytes_received = t->bytes_received.get();
        s.send_gate_drops = t->send_gate_drops.get();
        s.binding_responses_received = t->binding_responses_received.get();
        s.timeouts = t->timeouts.get();
    }
    if (const MSPUDPTagBusinessCounters* t = tag_counters.find_business(tag)) {
        s.decrypt_failures = t->decrypt_failures.get();
        s.deliveries = t->deliveries.get();
    }
    copy_out(s, out);
    return true;
}

// The header's two fields must be read before anything else is known.
static_assert(offsetof(MSPUDPSocketStats, version) == 4 && offsetof(MSPUDPUserStats, version) == 4,
              "struct_size and version lead every stats struct");

extern "C" MSP_API int mcmsp_get_socket_stats(IMSPUDPSocket* socket, MSPUDPSocketStats* stats) {
    if (socket == nullptr || stats == nullptr || stats->struct_size < 8) return -1;
    // Every IMSPUDPSocket the library hands out is an MSPUDPSocket; the
    // reference keeps it while a destroy on another thread runs.
    const MC_Ref<MSPUDPSocket> hold = MC_Ref<MSPUDPSocket>::share(static_cast<MSPUDPSocket*>(socket));
    hold->fill_stats(stats);
    return 0;
}

extern "C" MSP_API int mcmsp_get_user_stats(IMSPUDPSocket* socket, u16 local_tag, MSPUDPUserStats* stats) {
    if (socket == nullptr || stats == nullptr || stats->struct_size < 8) return -1;
    const MC_Ref<MSPUDPSocket> hold = MC_Ref<MSPUDPSocket>::share(static_cast<MSPUDPSocket*>(socket));
    return hold->fill_user_stats(local_tag, stats) ? 0 : -1;
}
