// Reception: the receive loop and dispatch (net thread), delivery (business thread).
#include <algorithm>
#include <cstring>
#include <utility>

#include <vazerir/mc_net_util.h>
#include <vazerir/mc_tick.h>
#include <vazerir/mc_trace.h>

#include "mspudppacket/msp_udp_pdu.h"
#include "mspudpsocket/msp_udp_socket.h"

namespace {
// Tries to get a packet before on_read gives up until the next readable event.
constexpr int PACKET_ATTEMPTS = 3;
}  // namespace

int MSPUDPSocket::on_read(IMC_Socket*) {
    MSP_DCHECK_NET_THREAD();
    if (raw_socket == nullptr) return 0;
    reading = true;
    const int r = read_batches();
    reading = false;
    post_deliveries();
    return r;
}

int MSPUDPSocket::read_batches() {
    // Bounded, so that a flood cannot starve the timers and the posted
    // sends; the poller reports the socket again while datagrams wait.
    for (int reads = 0; reads < MSP_READS_PER_EVENT;) {
        const u32 want = std::min<u32>(MSP_BATCH, static_cast<u32>(MSP_READS_PER_EVENT - reads));
        MC_Udp_Received slots[MSP_BATCH];
        u32 have = 0;
        for (; have < want; ++have) {
            MC_Ref<MSPUDPPacket>& p = rx_spares[have];
            for (int i = 0; i < PACKET_ATTEMPTS && !p; ++i)
                p = MC_Ref<MSPUDPPacket>::adopt(MSPUDPPacket::create_unstamped());
            if (!p) break;
            slots[have] = MC_Udp_Received{p->buffer, p->buffer_size, 0, {}};
        }
        // Out of memory: leave the datagrams queued; the poller reports them again.
        if (have == 0) return 0;
        const int n = raw_socket->recv_batch(slots, have);
        if (n == 0) return 0;
        if (n < 0) {
            close_port(MSPUDPPortCloseReason::READ_ERROR);
            return -1;
        }
        reads += n;
        read_tick = mc::get_tick_count();
        for (int i = 0; i < n; ++i) {
            // Taken out of the spares: what keeps it (a delivery) holds its own reference.
            MC_Ref<MSPUDPPacket> packet = std::move(rx_spares[i]);
            packet->create_tick = read_tick;
            on_datagram(packet.get(), slots[i].length, slots[i].from);
            // A callback cannot close the socket here, but a read error above can:
            // re-check before the next read.
            if (raw_socket == nullptr) return 0;
        }
        // What this read delivers goes before the next read waits on the system.
        post_deliveries();
        // Fewer than asked for: the queue ran dry, and the poller tells of more.
        if (static_cast<u32>(n) < have) break;
    }
    return 0;
}

void MSPUDPSocket::on_datagram(MSPUDPPacket* packet, u32 len, const sockaddr_storage& from) {
    counters.datagrams_received.add();
    counters.bytes_received.add(len);
    if (len <= MSPUDPPacket::HEADER_SIZE) {
        counters.invalid_drops.add();
        MC_TRACE(1, get_obj_key(), "received an invalid mesage. msg_len=" << len);
        return;
    }
    if (is_sbc_framed(packet->buffer, len)) {
        char ip[MSP_TEXT_SIZE];
        u16 port = 0;
        mc::sockaddr2ip(&from, ip, sizeof(ip), &port);
        const u32 packet_len = strip_sbc_header(packet->buffer, len);
        if (packet_len == 0) {
            counters.invalid_drops.add();
            MC_TRACE(1, get_obj_key(),
                     "received an invalid mesage from sbc. msg_len=" << len << ", from_addr=" << ip << ":" << port);
            return;
        }
        MC_TRACE(2, get_obj_key(), "received mesage from sbc. msg_len=" << len << ", from_addr=" << ip << ":" << port);
        packet->data_length = packet_len;
        // Only binding requests come framed; anything else framed is not ours.
        if (packet->packet_type() != MSPUDPPacket::MSP_UDP_Binding_Req) {
            counters.invalid_drops.add();
            return;
        }
    } else {
        packet->data_length = len;
    }
    process_packet(packet, from);
}

namespace {
// What a received packet is, from its header alone.
enum class Packet_Kind { INVALID, BINDING_REQ, BINDING_RSP, KEEP_ALIVE, UNKNOWN_CONTROL, USER_DATA };

// Cheap checks only: nothing behind the header is read.
Packet_Kind classify(const MSPUDPPacket& packet) {
    if (!packet.is_valid()) return Packet_Kind::INVALID;
    const u8 type = packet.packet_type();
    if (type >= MSPUDPPacket::USER_DATA_TYPE_OFFSET) return Packet_Kind::USER_DATA;
    switch (type) {
    case MSPUDPPacket::MSP_UDP_Binding_Req:
        return Packet_Kind::BINDING_REQ;
    case MSPUDPPacket::MSP_UDP_Binding_Rsp:
        return Packet_Kind::BINDING_RSP;
    case MSPUDPPacket::MSP_UDP_Keep_Alive:
        return Packet_Kind::KEEP_ALIVE;
    default:
        return Packet_Kind::UNKNOWN_CONTROL;
    }
}
}  // namespace

void MSPUDPSocket::process_packet(MSPUDPPacket* packet, sockaddr_storage from) {
    MSP_DCHECK_NET_THREAD();
    const Packet_Kind kind = classify(*packet);
    switch (kind) {
    case Packet_Kind::INVALID:
        counters.invalid_drops.add();
        return;
    case Packet_Kind::UNKNOWN_CONTROL:
        on_unknown_control(packet);
        return;
    case Packet_Kind::USER_DATA:
        on_data_packet(packet, from);
        return;
    default:
        break;
    }
    // A control packet: its PDU travels unencrypted, read as it came.
    char ip[MSP_TEXT_SIZE];
    u16 port = 0;
    mc::sockaddr2ip(&from, ip, sizeof(ip), &port);
    u16 payload_len = 0;
    const u8* payload = packet->control_payload(&payload_len);
    MC_Byte_Stream stream(payload, payload_len);
    if (kind == Packet_Kind::BINDING_REQ)
        on_binding_req(packet, stream, ip, port);
    else if (kind == Packet_Kind::BINDING_RSP)
        on_binding_rsp(packet, stream, from, ip, port);
    else
        on_keep_alive(packet, stream, from, ip, port);
}

void MSPUDPSocket::on_binding_req(MSPUDPPacket* packet, MC_Byte_Stream& payload, const char* from_ip, u16 from_port) {
    MSP_UDP_Pdu_Binding_Req req;
    req.decode(payload);
    if (payload.failed()) {
        drop_truncated(packet);
        return;
    }
    if (req.client_tag != 0) {
        MC_TRACE(1, get_obj_key(),
                 "MSP_UDP_Binding_Req conf_id=" << req.conf_id << ", node_id=" << req.node_id
                                                << ", from_addr=" << from_ip << ":" << from_port);
    }
    // A client takes no binding requests.
    counters.invalid_drops.add();
}

void MSPUDPSocket::on_unknown_control(const MSPUDPPacket* packet) {
    counters.invalid_drops.add();
    MC_TRACE(1, get_obj_key(), "invalid packet type=" << packet->packet_type());
}

void MSPUDPSocket::on_data_packet(MSPUDPPacket* packet, const sockaddr_storage& from) {
    auto it = binding_map.find(packet->get_tag());
    // Byte for byte: a binding never answered has an all-zero address, which
    // no real sender has.
    if (it == binding_map.end() || std::memcmp(&from, &it->second.from_sockaddr, sizeof(from)) != 0) {
        counters.foreign_drops.add();
        return;
    }
    it->second.last_recv_tick = net_now();
    count_received(it->first, packet->data_length);

    // What waits for the business engine is bounded: past the bound the
    // newest packet goes, since late real-time data is worth nothing.
    MSPUDPDeliveryShare* share = nullptr;
    if (!delivery_admits(it->first, packet->data_length, &share)) {
        counters.delivery_drops.add();
        if (delivery_dropped++ % 1000 == 0) {
            MC_TRACE(1, get_obj_key(),
                     "deliver queue full, drop packet. local_tag=" << it->first << ", dropped=" << delivery_dropped);
        }
        // Outside on_read no batch follows: what the share read is not kept
        // for the next packet, which may come long after.
        if (!reading) post_deliveries();
        return;
    }
    deliver_to_business(packet, share);
}

MSPUDPDeliveryShare* MSPUDPSocket::delivery_share(u16 tag) {
    for (u32 i = 0; i < delivery_share_count; ++i)
        if (delivery_shares[i].tag == tag) return &delivery_shares[i];
    std::atomic<u64>* t = tag_counters.find_waiting(tag);
    if (t == nullptr) return nullptr;  // no counters (no memory at its attach): the socket's bound alone
    // At most as many tags as datagrams between two posts, which on_read
    // makes after every batch it read (and the others after every packet).
    if (delivery_share_count == MSP_BATCH) post_deliveries();
    if (delivery_users_seen < 0) delivery_users_seen = delivery_users.load(std::memory_order_relaxed);
    MSPUDPDeliveryShare& s = delivery_shares[delivery_share_count++];
    s = MSPUDPDeliveryShare{tag, t, t->load(std::memory_order_relaxed), 0, 0};
    return &s;
}

bool MSPUDPSocket::delivery_admits(u16 tag, u32 bytes, MSPUDPDeliveryShare** share) {
    // What waits here has not reached delivery_pending yet: the batch being gathered.
    const u64 waiting = u64{delivery_pending.load(std::memory_order_relaxed)} + delivery_count;
    const u64 waiting_bytes = u64{delivery_pending_bytes.load(std::memory_order_relaxed)} + delivery_bytes + bytes;
    MSPUDPDeliveryShare* s = delivery_share(tag);
    *share = s;
    if (s == nullptr) return waiting < MSP_DELIVERY_QUEUE_LIMIT && waiting_bytes <= MSP_DELIVERY_QUEUE_BYTES;
    if (waiting >= MSP_DELIVERY_QUEUE_CAP || waiting_bytes > MSP_DELIVERY_QUEUE_CAP_BYTES) return false;
    // The user's fair share: the limits over the users with data waiting,
    // this one included (those the batch added are not in
    // delivery_users yet). Multiplied out, so that nothing is divided.
    const bool counted = (s->seen >> 32) != 0;  // in delivery_users_seen
    const u64 count = (s->seen >> 32) + s->count;
    const u64 mine_bytes = (s->seen & 0xFFFFFFFFu) + s->bytes + bytes;
    const int others = delivery_users_seen + static_cast<int>(delivery_new_users) - (counted || s->count > 0 ? 1 : 0);
    const u64 users = 1 + static_cast<u64>(others > 0 ? others : 0);
    return (count + 1) * users <= MSP_DELIVERY_QUEUE_LIMIT && mine_bytes * users <= MSP_DELIVERY_QUEUE_BYTES;
}

void MSPUDPSocket::deliver_to_business(MSPUDPPacket* packet, MSPUDPDeliveryShare* share) {
    if (share != nullptr) {
        // A user the batch brings to the wait counts among the others from now on.
        if (share->count == 0 && (share->seen >> 32) == 0) ++delivery_new_users;
        ++share->count;
        share->bytes += packet->data_length;
    }
    packet->queue_tick = net_now();
    packet->add_reference();  // the message's
    // Each packet of a batch names the next, for the business thread's prefetch.
    packet->next_delivery = nullptr;
    if (delivery_count > 0) {
        MSPUDPPacket* previous = static_cast<MSPUDPPacket*>(deliveries[delivery_count - 1]);
        previous->next_delivery = packet;
        previous->next_delivery_length = packet->data_length;
    }
    deliveries[delivery_count++] = packet;
    delivery_bytes += packet->data_length;
    // Inside on_read a batch goes together at the end of its read.
    if (!reading || delivery_count == MSP_BATCH) post_deliveries();
}

void MSPUDPSocket::post_deliveries() {
    // The users' shares before the post, so that the business thread never
    // gives back what was not added; once per tag and batch, since the
    // business thread writes the word for every packet it takes.
    for (u32 i = 0; i < delivery_share_count; ++i) {
        const MSPUDPDeliveryShare& s = delivery_shares[i];
        if (s.count == 0) continue;
        const u64 before = s.waiting->fetch_add((u64{s.count} << 32) | s.bytes, std::memory_order_relaxed);
        if ((before >> 32) == 0) delivery_users.fetch_add(1, std::memory_order_relaxed);
    }
    delivery_share_count = 0;
    delivery_new_users = 0;
    delivery_users_seen = -1;
    if (delivery_count == 0) return;
    // Counted before the post, for the same reason; once per batch, since
    // the business thread writes the same two counters for every packet it
    // takes.
    delivery_pending.fetch_add(delivery_count, std::memory_order_relaxed);
    delivery_pending_bytes.fetch_add(delivery_bytes, std::memory_order_relaxed);
    u32 posted = 0;
    {
        MC_Auto_Lock lock(engine_lock);
        if (business_engine != nullptr)
            posted = business_engine->post_messages(this, MSP_MSG_DELIVER_DATA, deliveries, delivery_count);
    }
    for (u32 i = posted; i < delivery_count; ++i) {
        MSPUDPPacket* packet = static_cast<MSPUDPPacket*>(deliveries[i]);
        delivery_done(packet);
        packet->release_reference();
    }
    delivery_count = 0;
    delivery_bytes = 0;
}

namespace {
// Never below 0: a delivery message that did not come through the bound
// (posted to the business engine by hand) takes nothing it did not add.
void take_back(std::atomic<u32>& level, u32 n) {
    u32 cur = level.load(std::memory_order_relaxed);
    while (!level.compare_exchange_weak(cur, cur > n ? cur - n : 0, std::memory_order_relaxed)) {
    }
}

// Never below 0 in either half, as take_back.
void take_back_share(std::atomic<u64>& waiting, std::atomic<int>& users, u32 count, u32 bytes) {
    u64 cur = waiting.load(std::memory_order_relaxed);
    u64 next = 0;
    do {
        const u64 had = cur >> 32;
        const u64 had_bytes = cur & 0xFFFFFFFFu;
        next = (had > count ? (had - count) << 32 : 0) | (had_bytes > bytes ? had_bytes - bytes : 0);
    } while (!waiting.compare_exchange_weak(cur, next, std::memory_order_relaxed));
    if ((cur >> 32) != 0 && (next >> 32) == 0) users.fetch_sub(1, std::memory_order_relaxed);
}
}  // namespace

void MSPUDPSocket::delivery_done(const MSPUDPPacket* packet) {
    take_back(delivery_pending, 1);
    take_back(delivery_pending_bytes, packet->data_length);
    if (std::atomic<u64>* w = tag_counters.find_waiting(packet->get_tag()))
        take_back_share(*w, delivery_users, 1, packet->data_length);
}

void MSPUDPSocket::delivery_handled(const MSPUDPPacket* packet) {
    if (!give_back_asked) {
        MC_Auto_Lock lock(engine_lock);
        give_back_asked =
            business_engine != nullptr && business_engine->at_turn_end(&private_target, MSP_MSG_GIVE_BACK) == 0;
    }
    ++handled_count;
    handled_bytes += packet->data_length;
    if (std::atomic<u64>* w = tag_counters.find_waiting(packet->get_tag())) {
        u32 i = 0;
        while (i < handled_tags && handled[i].waiting != w) ++i;
        if (i == handled_tags) handled[handled_tags++] = MSPUDPHandledShare{w, 0, 0};
        ++handled[i].count;
        handled[i].bytes += packet->data_length;
    }
    // Outside a turn (no call at its end), or with a batch gathered.
    if (!give_back_asked || handled_count == MSP_BATCH || handled_tags == MSP_BATCH) give_back_handled();
}

void MSPUDPSocket::give_back_handled() {
    if (handled_count == 0) return;
    take_back(delivery_pending, handled_count);
    take_back(delivery_pending_bytes, handled_bytes);
    for (u32 i = 0; i < handled_tags; ++i)
        take_back_share(*handled[i].waiting, delivery_users, handled[i].count, handled[i].bytes);
    handled_tags = 0;
    handled_count = 0;
    handled_bytes = 0;
}

void MSPUDPSocket::on_deliver_data(MSPUDPPacket* packet) {
    MSP_DCHECK_BUSINESS_THREAD();
    if (packet == nullptr) return;
    MC_Ref<MSPUDPPacket> hold = MC_Ref<MSPUDPPacket>::adopt(packet);  // the message's reference
    // Its bytes arrive while the user is looked up.
    packet->prefetch();
    // Counted before decryption changes data_length.
    delivery_handled(packet);
    MC_Auto_Lock lock(user_lock);
    const u16 tag = packet->get_tag();
    auto it = user_map.find(tag);
    if (it == user_map.end() || it->second.sink == nullptr) return;
    // Copies: the sink may detach the user (or destroy the socket) while it runs.
    IMSPUDPUserSink* sink = it->second.sink;
    const u32 conf_id = it->second.conf_id;
    const u32 site_num = it->second.site_num;
    const u32 user_context = it->second.user_context;

    const u8* key = sink->get_encrypt_key(conf_id);
    const u8* iv = sink->get_encrypt_iv(conf_id);
    const u8 alg = sink->get_encrypt_alg(conf_id);
    u8* data = nullptr;
    u16 data_len = 0;
    const u16 seq = packet->get_seq();
    MSPUDPTagBusinessCounters* t = tag_counters.find_business(tag);
    // A conference with a key travels encrypted. Plain data in it is refused:
    // anyone who can forge the server's source address could otherwise
    // inject it without the key, past the GCM tag.
    const bool plain_in_keyed = key != nullptr && (packet->flags() & MSPUDPPacket::FLAG_ENCRYPTED) == 0;
    if (plain_in_keyed || !packet->decrypt_user_data(&data, &data_len, alg, iv, key)) {
        counters.decrypt_failures.add();
        if (t != nullptr) t->decrypt_failures.add();
        MC_TRACE(2, get_obj_key(), "decrypt_user_data failed. user_id=" << tag << ", seq=" << seq);
        // Found again: the key getters may have detached the user.
        note_decrypt_failure(tag);
        return;
    }
    // The next delivery's lines arrive while this one is handed over.
    if (packet->next_delivery != nullptr)
        MSPUDPPacket::prefetch_lines(packet->next_delivery, packet->next_delivery_length);
    const u8 type = static_cast<u8>(packet->packet_type() - MSPUDPPacket::USER_DATA_TYPE_OFFSET);
    const u8 channel = packet->channel_id();
    // The clock only for a line that may be written: a read per packet costs
    // as much as the rest of the bookkeeping.
    if (mc_trace_level() >= 2) {
        const u32 business = mc::get_tick_count() - packet->queue_tick;
        const u32 net = packet->queue_tick - packet->create_tick;
        const int level = (seq % 300 == 0 || net + business > 500) ? 2 : 3;
        MC_TRACE(level, get_obj_key(),
                 "receive tag=" << tag << ", seq=" << seq << ", channel_id=" << channel << ", type=" << type
                                << ", data_len=" << packet->data_length << ", net_thread_wait_time=" << net
                                << ", business_thread_wait_time=" << business);
    }
    counters.deliveries.add();
    if (t != nullptr) t->deliveries.add();
    sink->on_user_data(tag, site_num, user_context, channel, type, data, data_len);
}
