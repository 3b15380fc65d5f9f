// The socket's counters, kept on the threads that own their events and read
// by mcmsp_get_socket_stats and mcmsp_get_user_stats on any thread.
#pragma once

#include <atomic>

#include <vazerir/mc_base.h>

// A counter with one writing thread: a relaxed load and store, no locked
// instruction on the hot paths. Readers on other threads see some recent value.
class MSPUDPCounter {
public:
    void add(u64 n = 1) { v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
    // For a counter that several threads write (the callers' send_data).
    void add_shared(u64 n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
    void reset() { v_.store(0, std::memory_order_relaxed); }
    u64 get() const { return v_.load(std::memory_order_relaxed); }

private:
    std::atomic<u64> v_{0};
};

// The same for a level that its one writer moves up and down.
class MSPUDPGauge {
public:
    MSPUDPGauge& operator=(u32 v) {
        v_.store(v, std::memory_order_relaxed);
        return *this;
    }
    MSPUDPGauge& operator++() { return *this = get() + 1; }
    MSPUDPGauge& operator--() { return *this = get() - 1; }
    u32 get() const { return v_.load(std::memory_order_relaxed); }
    operator u32() const { return get(); }

private:
    std::atomic<u32> v_{0};
};

// Thread rules: the first group is written on the net thread only, the second
// on the business thread only (under user_lock), send_refused on caller
// threads (add_shared). Any thread reads. Each writer's group has cache lines
// of its own, so that one thread's counting never takes a line from another.
struct MSPUDPSocketCounters {
    MSPUDPCounter datagrams_sent;
    MSPUDPCounter bytes_sent;
    MSPUDPCounter datagrams_received;
    MSPUDPCounter bytes_received;
    MSPUDPCounter send_gate_drops;
    MSPUDPCounter queue_drops;
    MSPUDPCounter invalid_drops;
    MSPUDPCounter foreign_drops;
    MSPUDPCounter binding_requests_sent;
    MSPUDPCounter binding_responses_received;
    MSPUDPCounter keep_alives_sent;
    MSPUDPCounter keep_alives_received;
    MSPUDPCounter timeouts;
    MSPUDPCounter socket_errors;
    MSPUDPCounter opens;
    MSPUDPCounter open_failures;
    MSPUDPCounter delivery_drops;
    MSPUDPCounter binding_responses_dropped;

    alignas(64) MSPUDPCounter decrypt_failures;
    MSPUDPCounter deliveries;

    alignas(64) MSPUDPCounter send_refused;
};

// One tag's counters written on the net thread, which zeroes them when a new
// user's binding starts (MSP_MSG_BIND_USER). Any thread reads.
struct MSPUDPTagCounters {
    MSPUDPCounter datagrams_sent;
    MSPUDPCounter bytes_sent;
    MSPUDPCounter datagrams_received;
    MSPUDPCounter bytes_received;
    MSPUDPCounter send_gate_drops;
    MSPUDPCounter binding_responses_received;
    MSPUDPCounter timeouts;

    void reset_net() {
        datagrams_sent.reset();
        bytes_sent.reset();
        datagrams_received.reset();
        bytes_received.reset();
        send_gate_drops.reset();
        binding_responses_received.reset();
        timeouts.reset();
    }
};

// One tag's counters written on the business thread only, under user_lock,
// zeroed by attach_user under the same lock. Any thread reads.
struct MSPUDPTagBusinessCounters {
    MSPUDPCounter decrypt_failures;
    MSPUDPCounter deliveries;

    void reset_business() {
        decrypt_failures.reset();
        deliveries.reset();
    }
};

// Tag counters in pages of 256 tags. A page is made when a tag in it is first
// attached (by attach_user, under user_lock, so pages are made one at a time)
// and lives as long as the socket, so no reader ever meets a freed page.
class MSPUDPTagCounterTable {
public:
    MSPUDPTagCounterTable() = default;
    ~MSPUDPTagCounterTable();
    MSPUDPTagCounterTable(const MSPUDPTagCounterTable&) = delete;
    MSPUDPTagCounterTable& operator=(const MSPUDPTagCounterTable&) = delete;

    // Makes the tag's page if there is none yet; false without memory (the
    // tag then counts nothing). Under user_lock.
    bool make(u16 tag);
    // Any thread; null when the tag's page was never made.
    MSPUDPTagCounters* find(u16 tag) const {
        Page* p = pages_[tag >> 8].load(std::memory_order_acquire);
        return p != nullptr ? &p->net[tag & 0xFF] : nullptr;
    }
    MSPUDPTagBusinessCounters* find_business(u16 tag) const {
        Page* p = pages_[tag >> 8].load(std::memory_order_acquire);
        return p != nullptr ? &p->business[tag & 0xFF] : nullptr;
    }
    // The tag's share of the delivery bound in use: its data packets taken
    // for the business engine and not yet handled there, the count in the
    // high 32 bits and their datagram bytes in the low 32, so that each side
    // moves both with one atomic operation. The net thread adds what a batch
    // took when it posts the batch (and takes back what it could not post);
    // the business thread gives back what it handled once per turn (and the
    // thread that drops an unrun message, each packet it drops). Never
    // reset: packets of an earlier user of the tag may still be on their way.
    std::atomic<u64>* find_waiting(u16 tag) const {
        Page* p = pages_[tag >> 8].load(std::memory_order_acquire);
        return p != nullptr ? &p->waiting[tag & 0xFF] : nullptr;
    }

private:
    // Each writer's counters in an array of their own: side by side, the
    // tags' counters of both threads would share cache lines.
    struct Page {
        MSPUDPTagCounters net[256];
        alignas(64) MSPUDPTagBusinessCounters business[256];
        alignas(64) std::atomic<u64> waiting[256] = {};
    };
    std::atomic<Page*> pages_[256] = {};
};
