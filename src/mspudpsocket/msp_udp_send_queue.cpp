/*
 * Queues packets in singly linked entries that move one way: push appends to send_queue,
 * take_batch hands that list over as sending_list, and pop removes from its head. Until take_batch
 * has run, front and pop find nothing of what was pushed. Each queued entry holds one packet
 * reference, taken in push and given back in pop, trim or clear. count covers both lists, so
 * take_batch leaves it alone.
 */
#include "mspudpsocket/msp_udp_send_queue.h"

#include <initializer_list>
#include <new>

#include <vazerir/mc_object.h>

MSPUDPSendQueue::~MSPUDPSendQueue() { clear(); }

MSPUDPQueueEntry* MSPUDPSendQueue::take_entry(u16 tag, MSPUDPPacket* packet) {
    MSPUDPQueueEntry* e = spare_entries;
    if (e == nullptr) return new (std::nothrow) MSPUDPQueueEntry{tag, packet, nullptr};
    spare_entries = e->next;
    --spares;
    *e = MSPUDPQueueEntry{tag, packet, nullptr};
    return e;
}

void MSPUDPSendQueue::recycle(MSPUDPQueueEntry* e) {
    if (spares >= MSP_SPARE_ENTRIES) {
        delete e;
        return;
    }
    e->packet = nullptr;
    e->next = spare_entries;
    spare_entries = e;
    ++spares;
}

bool MSPUDPSendQueue::push(u16 tag, MSPUDPPacket* packet) {
    MSPUDPQueueEntry* e = take_entry(tag, packet);
    if (e == nullptr) return false;
    // Taken only once an entry is in hand, so a failed push leaves the packet's reference count as
    // it was.
    packet->add_reference();
    if (send_queue_tail != nullptr)
        send_queue_tail->next = e;
    else
        send_queue = e;
    send_queue_tail = e;
    ++count;
    return true;
}

void MSPUDPSendQueue::pop() {
    MSPUDPQueueEntry* e = sending_list;
    if (e == nullptr) return;
    sending_list = e->next;
    --count;
    e->packet->release_reference();
    recycle(e);
}

bool MSPUDPSendQueue::take_batch() {
    // A batch still partly unsent stays in place: overwriting sending_list here would lose its
    // entries and their packet references.
    if (sending_list == nullptr) {
        sending_list = send_queue;
        send_queue = nullptr;
        send_queue_tail = nullptr;
    }
    return sending_list != nullptr;
}

namespace {
bool is_binding_request(const MSPUDPQueueEntry* e) {
    return e->packet->packet_type() == MSPUDPPacket::MSP_UDP_Binding_Req;
}
}  // namespace

bool MSPUDPSendQueue::trim(Dropped* out) {
    // Binding requests go last: without them no binding ever forms and
    // nothing else could be sent anyway.
    MSPUDPQueueEntry** victim = nullptr;
    // With a request then data in sending_list, the first pass skips the request and picks the
    // data; with requests alone, the second pass picks the oldest. victim points at the link to
    // the entry, so unlinking a head needs no special case.
    for (bool any : {false, true}) {
        for (MSPUDPQueueEntry** link = &sending_list; victim == nullptr && *link != nullptr; link = &(*link)->next) {
            if (any || !is_binding_request(*link)) victim = link;
        }
        for (MSPUDPQueueEntry** link = &send_queue; victim == nullptr && *link != nullptr; link = &(*link)->next) {
            if (any || !is_binding_request(*link)) victim = link;
        }
        if (victim != nullptr) break;
    }
    if (victim == nullptr) return false;
    MSPUDPQueueEntry* e = *victim;
    *victim = e->next;
    // Entries have no back link, so the new tail is found from the head. If e was alone in
    // send_queue, both become null, which push takes as empty.
    if (e == send_queue_tail) {
        send_queue_tail = send_queue;
        while (send_queue_tail != nullptr && send_queue_tail->next != nullptr) send_queue_tail = send_queue_tail->next;
    }
    --count;
    // The type is read before the release, which may free the packet.
    if (out != nullptr) *out = Dropped{e->tag, e->packet->packet_type()};
    e->packet->release_reference();
    recycle(e);
    return true;
}

void MSPUDPSendQueue::clear() {
    for (MSPUDPQueueEntry* list : {sending_list, send_queue}) {
        while (list != nullptr) {
            MSPUDPQueueEntry* next = list->next;
            MC_Object::safe_release_reference(list->packet);
            delete list;
            list = next;
        }
    }
    sending_list = nullptr;
    send_queue = nullptr;
    send_queue_tail = nullptr;
    count = 0;
    while (spare_entries != nullptr) {
        MSPUDPQueueEntry* next = spare_entries->next;
        delete spare_entries;
        spare_entries = next;
    }
    spares = 0;
}
