// MSPUDPSendQueue: the packets waiting for the wire, in two lists.
//
// send_queue takes every new packet at its tail. on_write sends from
// sending_list only: when that runs dry, take_batch moves the whole of
// send_queue over in one step, so that packets posted while a batch goes out
// wait behind it. Entries of sent packets are kept for reuse (at most
// MSP_SPARE_ENTRIES), so that a steady stream makes no allocation per datagram.
//
// Net thread only, except size(), which any thread may read.
#pragma once

#include "mspudppacket/msp_udp_packet.h"
#include "mspudpsocket/msp_udp_socket_stats.h"

constexpr u32 MSP_SPARE_ENTRIES = 256;

struct MSPUDPQueueEntry {
    u16 tag;
    MSPUDPPacket* packet;  // holds one reference
    MSPUDPQueueEntry* next;
};

class MSPUDPSendQueue {
public:
    MSPUDPSendQueue() = default;
    ~MSPUDPSendQueue();
    MSPUDPSendQueue(const MSPUDPSendQueue&) = delete;
    MSPUDPSendQueue& operator=(const MSPUDPSendQueue&) = delete;

    // Appends packet to send_queue under tag, taking a reference of its own.
    // False, holding nothing, when no entry can be had.
    bool push(u16 tag, MSPUDPPacket* packet);

    // The next entry to send (the head of sending_list); null when it is empty.
    MSPUDPQueueEntry* front() const { return sending_list; }
    // Removes the front entry and gives back its packet reference.
    void pop();
    // Moves send_queue into sending_list when sending_list is empty. True when
    // there is something to send afterwards.
    bool take_batch();

    // What trim removed: the entry's tag and packet type.
    struct Dropped {
        u16 tag;
        u8 type;
    };
    // Removes one entry by the drop rule and gives back its packet: the oldest
    // entry that is not a binding request, else the oldest of all, oldest
    // meaning sending_list first, then send_queue. False when both are empty.
    // Never call it while a caller holds front().
    bool trim(Dropped* out);

    // Gives back every queued packet, and frees every entry (spares too).
    void clear();

    // Entries in send_queue and sending_list together.
    u32 size() const { return count.get(); }
    u32 spare_count() const { return spares; }

    // For walking in send order: sending_list, then send_queue.
    const MSPUDPQueueEntry* sending_list_head() const { return sending_list; }
    const MSPUDPQueueEntry* send_queue_head() const { return send_queue; }

private:
    // An entry from the spares, else the heap; null when none can be had.
    MSPUDPQueueEntry* take_entry(u16 tag, MSPUDPPacket* packet);
    // Keeps e as a spare (or frees it); its packet reference is given back already.
    void recycle(MSPUDPQueueEntry* e);

    MSPUDPQueueEntry* send_queue = nullptr;
    MSPUDPQueueEntry* send_queue_tail = nullptr;
    MSPUDPQueueEntry* sending_list = nullptr;
    MSPUDPQueueEntry* spare_entries = nullptr;
    u32 spares = 0;
    MSPUDPGauge count;  // read by fill_stats on any thread
};
