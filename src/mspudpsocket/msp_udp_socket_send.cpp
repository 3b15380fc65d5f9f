// Send path: send_data on a caller thread; the queue and on_write on the net thread.
#include <cstring>

#include <vazerir/mc_net_platform.h>
#include <vazerir/mc_tick.h>
#include <vazerir/mc_trace.h>

#include "mspudpsocket/msp_udp_socket.h"

void MSPUDPSocket::send_data(u16 tag, u8 channel_id, u8 data_type, const u8* data, u16 data_len, u8 alg, const u8* iv,
                             const u8* key) {
    const MC_Ref<MSPUDPSocket> hold = MC_Ref<MSPUDPSocket>::share(this);
    (void)submit_data(tag, channel_id, data_type, data, data_len, alg, iv, key, false);
}

MSPUDPSendResult MSPUDPSocket::submit_data(u16 tag, u8 channel_id, u8 data_type, const u8* data, u16 data_len, u8 alg,
                                           const u8* iv, const u8* key, bool known_tags_only) {
    MSP_CALL_POINT(this, SEND_DATA);
    MSPUDPSendResult result = MSPUDPSendResult::POSTED;
    // A type above 223 would wrap into a control packet type (225: a binding request).
    if (tag == 0 || data == nullptr || data_len == 0 || data_type > MSP_MAX_DATA_TYPE) {
        result = MSPUDPSendResult::INVALID;
    } else if (known_tags_only && !attached_tags.contains(tag)) {
        result = MSPUDPSendResult::UNKNOWN_TAG;
    } else {
        MC_Ref<MSPUDPPacket> packet = MC_Ref<MSPUDPPacket>::adopt(MSPUDPPacket::create());
        if (!packet) {
            result = MSPUDPSendResult::NO_MEMORY;
        } else {
            packet->set_tag(tag);
            packet->set_channel_id(channel_id);
            if (!packet->encrypt_user_data(data, data_len, alg, iv, key)) {
                // The length is checked (and traced) there, with the header it goes behind.
                result = data_len > MSP_MAX_PACKET_BYTES - packet->header_length() ? MSPUDPSendResult::INVALID
                                                                                   : MSPUDPSendResult::CIPHER;
            } else {
                packet->set_packet_type(static_cast<u8>(data_type + MSPUDPPacket::USER_DATA_TYPE_OFFSET));
                // The message takes over our reference.
                if (!post_packet_to_self(packet.detach())) result = MSPUDPSendResult::CLOSED;
            }
        }
    }
    if (result != MSPUDPSendResult::POSTED) counters.send_refused.add_shared();
    return result;
}

void MSPUDPSocket::enqueue_packet(u16 tag, MSPUDPPacket* packet) {
    MSP_DCHECK_NET_THREAD();
    if (packet == nullptr) return;
    packet->queue_tick = mc::get_tick_count();
    if (!outgoing.push(tag, packet)) return;
    if (outgoing.size() > MSP_SEND_QUEUE_LIMIT) trim_send_queue();
    flush_at_turn_end();
}

void MSPUDPSocket::send_queued_now() {
    // What the turn queued so far goes out before anything that may change
    // the port or the bindings, as it would have gone had it been sent at once.
    if (flush_asked) on_write(raw_socket);
}

void MSPUDPSocket::flush_at_turn_end() {
    // What one turn queues goes out together at its end, never later.
    if (flush_asked) return;
    flush_asked = at_turn_end(&private_target, MSP_MSG_FLUSH_SENDS) == 0;
    if (!flush_asked) on_write(raw_socket);
}

void MSPUDPSocket::trim_send_queue() {
    // Only enqueue_packet trims, never while on_write walks the list, so even
    // the head of sending_list may go.
    MSPUDPSendQueue::Dropped d;
    if (!outgoing.trim(&d)) return;
    ++queue_dropped;
    counters.queue_drops.add();
    if (queue_dropped % 1000 == 1) {
        MC_TRACE(1, get_obj_key(),
                 "send queue full, drop packet. local_tag=" << d.tag << ", type=" << d.type
                                                            << ", dropped=" << queue_dropped);
    }
}

MSPUDPBinding* MSPUDPSocket::gate_binding(const MSPUDPQueueEntry& e) {
    auto found = binding_map.find(e.tag);
    // Only a binding request goes out before the binding is bound.
    if (found != binding_map.end() &&
        (e.packet->packet_type() == MSPUDPPacket::MSP_UDP_Binding_Req || found->second.is_bound()))
        return &found->second;
    return nullptr;
}

MSPUDPBinding* MSPUDPSocket::send_gate(const MSPUDPQueueEntry& e) {
    if (MSPUDPBinding* b = gate_binding(e)) return b;
    const MSPUDPPacket* p = e.packet;
    const u8 type = p->packet_type();
    MC_TRACE(1, get_obj_key(),
             "send loss packet, wait udp binding. local_tag=" << e.tag << ", channel_id=" << p->channel_id()
                                                              << ", type=" << type
                                                              << ", data_length=" << p->data_length);
    counters.send_gate_drops.add();
    if (MSPUDPTagCounters* t = tag_counters.find(e.tag)) t->send_gate_drops.add();
    return nullptr;
}

void MSPUDPSocket::stamp(MSPUDPPacket* p, MSPUDPBinding& b) {
    p->set_seq(b.send_seq++);
    p->set_tag(b.server_tag);
}

MSPUDPSocket::Transmit MSPUDPSocket::transmit(const MSPUDPQueueEntry& e, MSPUDPBinding& b, u32* bytes) {
    MSPUDPPacket* p = e.packet;
    stamp(p, b);

    int r;
    u32 head_len = 0;
    if (p->packet_type() == MSPUDPPacket::MSP_UDP_Binding_Req) {
        u8 head[128] = {};
        MC_Byte_Stream stream(head, sizeof(head), 0);
        head_len = add_mcu_header(stream, b.remote_nat_ip);
        r = raw_socket->send_to(&b.remote_sockaddr, head, head_len, p->buffer, p->data_length);
    } else {
        r = raw_socket->send_to(&b.remote_sockaddr, nullptr, 0, p->buffer, p->data_length);
    }
    if (r == 0) return Transmit::FULL;
    if (r < 0) return Transmit::FAILED;
    *bytes = head_len + p->data_length;
    return Transmit::SENT;
}

void MSPUDPSocket::count_sent(const MSPUDPQueueEntry& e, MSPUDPBinding& b, u32 now, u32 bytes) {
    const MSPUDPPacket* p = e.packet;
    const u8 type = p->packet_type();
    // Only a datagram that went out holds off the binding's next keep-alive
    // or request: one the system refused, or whose number was given back,
    // never reached the server.
    b.last_send_tick = now;
    counters.datagrams_sent.add();
    counters.bytes_sent.add(bytes);
    if (type == MSPUDPPacket::MSP_UDP_Binding_Req) {
        counters.binding_requests_sent.add();
        b.request_outstanding = true;
        b.request_tick = now;
    } else if (type == MSPUDPPacket::MSP_UDP_Keep_Alive)
        counters.keep_alives_sent.add();
    if (MSPUDPTagCounters* t = tag_counters.find(e.tag)) {
        t->datagrams_sent.add();
        t->bytes_sent.add(bytes);
    }
    if (type > MSPUDPPacket::USER_DATA_TYPE_OFFSET) {
        const u32 net = now - p->queue_tick;
        const u32 business = p->queue_tick - p->create_tick;
        const int level = (b.send_packet_count % 300 == 0 || net + business > 500) ? 2 : 3;
        MC_TRACE(level, get_obj_key(),
                 "send tag=" << static_cast<int>(b.server_tag) << ", seq=" << static_cast<int>(p->get_seq())
                             << ", channel_id=" << p->channel_id()
                             << ", type=" << static_cast<u8>(type - MSPUDPPacket::USER_DATA_TYPE_OFFSET)
                             << ", send_packet_count=" << b.send_packet_count << ", data_len=" << p->data_length
                             << ", business_thread_wait_time=" << business << ", net_thread_wait_time=" << net);
        ++b.send_packet_count;
    }
}

MSPUDPSocket::Transmit MSPUDPSocket::transmit_batch(u32 now) {
    MC_Udp_Datagram d[MSP_BATCH];
    MSPUDPBinding* bindings[MSP_BATCH];
    u32 n = 0;
    // Binding requests (with their SBC header) go alone, and an entry the
    // gate holds back ends the batch: it is dropped in order, after it.
    for (const MSPUDPQueueEntry* e = outgoing.front(); e != nullptr && n < MSP_BATCH; e = e->next) {
        MSPUDPPacket* p = e->packet;
        if (p->packet_type() == MSPUDPPacket::MSP_UDP_Binding_Req) break;
        MSPUDPBinding* b = gate_binding(*e);
        if (b == nullptr) break;
        stamp(p, *b);
        d[n] = MC_Udp_Datagram{&b->remote_sockaddr, nullptr, 0, p->buffer, p->data_length};
        bindings[n] = b;
        ++n;
    }
    u32 sent = 0;
    const int r = n > 0 ? raw_socket->send_batch(d, n, &sent) : 0;
    for (u32 i = 0; i < sent; ++i) {
        count_sent(*outgoing.front(), *bindings[i], now, d[i].data_len);
        outgoing.pop();
    }
    // The first one not taken was tried and keeps its number used up, as a
    // refused datagram does; those behind it were never tried: their numbers
    // are given back (newest first, so each binding's count comes out right).
    for (u32 i = n; i > sent + 1; --i) --bindings[i - 1]->send_seq;
    if (r < 0) return Transmit::FAILED;
    return sent < n ? Transmit::FULL : Transmit::SENT;
}

int MSPUDPSocket::on_write(IMC_Socket*) {
    MSP_DCHECK_NET_THREAD();
    if (raw_socket == nullptr || !outgoing.take_batch()) return 0;
    while (const MSPUDPQueueEntry* e = outgoing.front()) {
        const u32 now = mc::get_tick_count();
        Transmit t = Transmit::SENT;
        const MSPUDPBinding* open = gate_binding(*e);
        if (open != nullptr && e->packet->packet_type() != MSPUDPPacket::MSP_UDP_Binding_Req) {
            t = transmit_batch(now);
        } else if (MSPUDPBinding* b = send_gate(*e)) {
            u32 bytes = 0;
            t = transmit(*e, *b, &bytes);
            if (t == Transmit::SENT) count_sent(*e, *b, now, bytes);
            if (t == Transmit::SENT) outgoing.pop();
        } else {
            outgoing.pop();  // held back by the gate: dropped
        }
        if (t == Transmit::FULL) return 0;  // what is left stays first; the next write event retries it
        if (t == Transmit::FAILED) {
            close_port(MSPUDPPortCloseReason::WRITE_ERROR);
            return -1;
        }
    }
    return 0;
}

u32 MSPUDPSocket::add_mcu_header(MC_Byte_Stream& stream, const char* remote_nat_ip) {
    if (remote_nat_ip == nullptr || remote_nat_ip[0] == '\0') return 0;
    MC_TRACE(2, get_obj_key(), "connect sbc add_mcu_header for msp remote_nat_ip=" << remote_nat_ip);
    return encode_sbc_header(stream, remote_nat_ip);
}
