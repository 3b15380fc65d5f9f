// Send path: send_data on a caller thread; the queue and on_write on the net thread.
#include <cstring>
#include <new>

#include <vazerir/mc_net_platform.h>
#include <vazerir/mc_tick.h>
#include <vazerir/mc_trace.h>

#include "mspudpsocket/msp_udp_socket.h"

void MSPUDPSocket::send_data(u16 tag, u8 channel_id, u8 data_type, const u8* data, u16 data_len, u8 alg, const u8* iv,
                             const u8* key) {
    // A type above 223 would wrap into a control packet type (225: a binding request).
    if (tag == 0 || data == nullptr || data_len == 0 || data_type > MSP_MAX_DATA_TYPE)
        return counters.send_refused.add_shared();
    MC_Ref<MSPUDPPacket> packet = MC_Ref<MSPUDPPacket>::adopt(MSPUDPPacket::create());
    if (!packet) return counters.send_refused.add_shared();
    packet->set_tag(tag);
    packet->set_channel_id(channel_id);
    if (!packet->encrypt_user_data(data, data_len, alg, iv, key)) return counters.send_refused.add_shared();
    packet->set_packet_type(static_cast<u8>(data_type + MSPUDPPacket::USER_DATA_TYPE_OFFSET));
    // The message takes over our reference.
    MSPUDPPacket* raw = packet.detach();
    if (MC_Server_Engine::post_message(this, MSP_MSG_SEND_PACKET, raw) != 0) {
        raw->release_reference();
        counters.send_refused.add_shared();
    }
}

void MSPUDPSocket::enqueue_packet(u16 tag, MSPUDPPacket* packet) {
    MSP_DCHECK_NET_THREAD();
    if (packet == nullptr) return;
    packet->queue_tick = get_tick_count();
    MSPUDPQueueEntry* e = take_entry(tag, packet);
    if (e == nullptr) return;
    packet->add_reference();  // the queue's reference
    if (send_queue_tail != nullptr)
        send_queue_tail->next = e;
    else
        send_queue_head = e;
    send_queue_tail = e;
    ++queued_entries;
    if (queued_entries > MSP_SEND_QUEUE_LIMIT) trim_send_queue();
    on_write(raw_socket);
}

MSPUDPQueueEntry* MSPUDPSocket::take_entry(u16 tag, MSPUDPPacket* packet) {
    MSPUDPQueueEntry* e = spare_entries;
    if (e == nullptr) return new (std::nothrow) MSPUDPQueueEntry{tag, packet, nullptr};
    spare_entries = e->next;
    --spare_count;
    *e = MSPUDPQueueEntry{tag, packet, nullptr};
    return e;
}

void MSPUDPSocket::recycle_entry(MSPUDPQueueEntry* e) {
    if (spare_count >= MSP_SPARE_ENTRIES) {
        delete e;
        return;
    }
    e->packet = nullptr;
    e->next = spare_entries;
    spare_entries = e;
    ++spare_count;
}

namespace {
bool is_binding_request(const MSPUDPQueueEntry* e) {
    return e->packet->packet_type() == MSPUDPPacket::MSP_UDP_Binding_Req;
}
}  // namespace

void MSPUDPSocket::trim_send_queue() {
    // The oldest entry that is not a binding request, else the oldest of all,
    // oldest first: sending_list, then send_queue. Only enqueue_packet trims,
    // never while on_write walks the list, so even its head may go.
    MSPUDPQueueEntry** victim = nullptr;
    for (bool any : {false, true}) {
        for (MSPUDPQueueEntry** link = &sending_list; victim == nullptr && *link != nullptr; link = &(*link)->next) {
            if (any || !is_binding_request(*link)) victim = link;
        }
        for (MSPUDPQueueEntry** link = &send_queue_head; victim == nullptr && *link != nullptr; link = &(*link)->next) {
            if (any || !is_binding_request(*link)) victim = link;
        }
        if (victim != nullptr) break;
    }
    if (victim == nullptr) return;
    MSPUDPQueueEntry* e = *victim;
    *victim = e->next;
    if (e == send_queue_tail) {
        send_queue_tail = send_queue_head;
        while (send_queue_tail != nullptr && send_queue_tail->next != nullptr) send_queue_tail = send_queue_tail->next;
    }
    --queued_entries;
    ++queue_dropped;
    counters.queue_drops.add();
    if (queue_dropped % 1000 == 1) {
        MC_TRACE(1, get_obj_key(),
                 "send queue full, drop packet. local_tag=" << e->tag << ", type=" << e->packet->packet_type()
                                                            << ", dropped=" << queue_dropped);
    }
    e->packet->release_reference();
    recycle_entry(e);
}

int MSPUDPSocket::on_write(IMC_Socket*) {
    MSP_DCHECK_NET_THREAD();
    if (raw_socket == nullptr) return 0;
    if (sending_list == nullptr) {
        sending_list = send_queue_head;
        send_queue_head = nullptr;
        send_queue_tail = nullptr;
        if (sending_list == nullptr) return 0;
    }
    while (sending_list != nullptr) {
        MSPUDPQueueEntry* e = sending_list;
        MSPUDPPacket* p = e->packet;
        auto found = binding_map.find(e->tag);
        const u8 type = p->packet_type();
        if (found == binding_map.end() ||
            (type != MSPUDPPacket::MSP_UDP_Binding_Req && found->second.server_tag == 0)) {
            MC_TRACE(1, get_obj_key(),
                     "send loss packet, wait udp binding. local_tag=" << e->tag << ", channel_id=" << p->channel_id()
                                                                      << ", type=" << type
                                                                      << ", data_length=" << p->data_length);
            counters.send_gate_drops.add();
            if (MSPUDPTagCounters* t = tag_counters.find(e->tag)) t->send_gate_drops.add();
            sending_list = e->next;
            --queued_entries;
            p->release_reference();
            recycle_entry(e);
            continue;
        }
        MSPUDPBinding& b = found->second;
        // Stamped at every attempt: a retried packet takes a new seq_num.
        const u16 seq = b.send_seq++;
        p->set_seq(seq);
        p->set_tag(b.server_tag);
        const u32 now = get_tick_count();
        b.last_send_tick = now;

        int r;
        u32 head_len = 0;
        if (type == MSPUDPPacket::MSP_UDP_Binding_Req) {
            u8 head[128] = {};
            MC_Byte_Stream stream(head, sizeof(head), 0);
            head_len = add_mcu_header(stream, b.remote_nat_ip);
            r = raw_socket->send_to(&b.remote_sockaddr, head, head_len, p->buffer, p->data_length);
        } else {
            r = raw_socket->send_to(&b.remote_sockaddr, nullptr, 0, p->buffer, p->data_length);
        }
        if (r == 0) return 0;
        if (r < 0) {
            counters.socket_errors.add();
            MC_TRACE(1, get_obj_key(), "write error...");
            give_up_raw_socket(MSP_REBIND_AFTER_ERROR_MS);
            post_to_business(MSP_MSG_SOCKET_ERROR, nullptr);
            return -1;
        }
        const u32 bytes = head_len + p->data_length;
        counters.datagrams_sent.add();
        counters.bytes_sent.add(bytes);
        if (type == MSPUDPPacket::MSP_UDP_Binding_Req) {
            counters.binding_requests_sent.add();
            b.request_sent = true;
            b.request_tick = now;
        } else if (type == MSPUDPPacket::MSP_UDP_Keep_Alive)
            counters.keep_alives_sent.add();
        if (MSPUDPTagCounters* t = tag_counters.find(e->tag)) {
            t->datagrams_sent.add();
            t->bytes_sent.add(bytes);
        }
        if (type > MSPUDPPacket::USER_DATA_TYPE_OFFSET) {
            const u32 net = now - p->queue_tick;
            const u32 business = p->queue_tick - p->create_tick;
            const int level = (b.send_packet_count % 300 == 0 || net + business > 500) ? 2 : 3;
            MC_TRACE(level, get_obj_key(),
                     "send tag=" << static_cast<int>(b.server_tag) << ", seq=" << static_cast<int>(seq)
                                 << ", channel_id=" << p->channel_id()
                                 << ", type=" << static_cast<u8>(type - MSPUDPPacket::USER_DATA_TYPE_OFFSET)
                                 << ", send_packet_count=" << b.send_packet_count << ", data_len=" << p->data_length
                                 << ", business_thread_wait_time=" << business << ", net_thread_wait_time=" << net);
            ++b.send_packet_count;
        }
        sending_list = e->next;
        --queued_entries;
        p->release_reference();
        recycle_entry(e);
    }
    return 0;
}

u32 MSPUDPSocket::add_mcu_header(MC_Byte_Stream& stream, const char* remote_nat_ip) {
    if (remote_nat_ip == nullptr || remote_nat_ip[0] == '\0') return 0;
    MC_TRACE(2, get_obj_key(), "connect sbc add_mcu_header for msp remote_nat_ip=" << remote_nat_ip);
    return encode_sbc_header(stream, remote_nat_ip);
}
