// Binding handshake, keep-alive and receive time-out (net thread).
#include <cstring>
#include <new>

#include <vazerir/mc_net_platform.h>
#include <vazerir/mc_net_util.h>
#include <vazerir/mc_safe.h>
#include <vazerir/mc_tick.h>
#include <vazerir/mc_trace.h>

#include "mspudppacket/msp_udp_pdu.h"
#include "mspudpsocket/msp_udp_socket.h"

namespace {

// Whether a local socket opened for local_ip can send to family. Only the
// unspecified IPv6 address "::" opens a dual-stack socket that reaches IPv4
// servers too (as does an IPv4-mapped one); any other IPv6 address, ::1
// among them, reaches IPv6 servers alone.
bool reachable(const char* local_ip, int family) {
    sockaddr_storage local;
    std::memset(&local, 0, sizeof(local));
    if (mc::ip2sockaddr(local_ip, 0, &local) != 0) return family == AF_INET;
    if (local.ss_family == family) return true;
    if (local.ss_family != AF_INET6 || family != AF_INET) return false;
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(local).sin6_addr;
    return IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_V4MAPPED(&a);
}

// A new control packet carrying the encoded PDU; null without memory.
MSPUDPPacket* control_packet(u8 type, u16 tag, const MC_Byte_Stream& pdu) {
    if (pdu.failed()) return nullptr;
    MSPUDPPacket* packet = MSPUDPPacket::create();
    if (packet == nullptr) return nullptr;
    packet->encrypt_user_data(pdu.data(), static_cast<u16>(pdu.length()), ENCRYPT_ALG_AES_256_CBC, nullptr, nullptr);
    packet->set_packet_type(type);
    packet->set_tag(tag);
    return packet;
}

}  // namespace

void MSPUDPSocket::read_local_address(char ip[MSP_TEXT_SIZE], u16* port) {
    MC_Auto_Lock lock(local_lock);
    std::memcpy(ip, local_ip, MSP_TEXT_SIZE);
    *port = local_port;
}

bool MSPUDPSocket::udp_binding_request(u16 tag) {
    MSP_DCHECK_NET_THREAD();
    char local[MSP_TEXT_SIZE];
    u16 port = 0;
    read_local_address(local, &port);

    {
        MC_Auto_Lock lock(user_lock);
        auto u = user_map.find(tag);
        if (u == user_map.end() || u->second.remote_port == 0 || u->second.remote_addr[0] == '\0') return false;
        const MSPUDPUser& user = u->second;

        sockaddr_storage remote;
        std::memset(&remote, 0, sizeof(remote));
        const bool usable =
            mc::ip2sockaddr(user.remote_addr, user.remote_port, &remote) == 0 && reachable(local, remote.ss_family);

        MSPUDPBinding* b;
        auto found = binding_map.find(tag);
        if (found != binding_map.end()) {
            b = &found->second;
        } else {
            MSPUDPBinding fresh;
            std::memset(&fresh, 0, sizeof(fresh));
            try {
                b = &binding_map.emplace(tag, fresh).first->second;
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
        // Every request starts the handshake over, whether or not it can be
        // sent: a binding left bound would go on sending to an address that
        // this socket cannot reach.
        b->local_tag = tag;
        b->mark_unbound();
        b->remote_sockaddr = remote;
        mc::memset_s(b->remote_nat_ip, sizeof(b->remote_nat_ip), 0, sizeof(b->remote_nat_ip));
        mc::strncpy_s(b->remote_nat_ip, sizeof(b->remote_nat_ip), user.remote_nat_ip, sizeof(b->remote_nat_ip) - 1);
        // One user's unusable server address must not fail the socket for
        // everyone: the user stays registered and unbound, and every check
        // looks again (a reset may bring a local address that reaches it).
        if (!usable) {
            if (!b->address_unusable) {
                MC_TRACE(1, get_obj_key(),
                         "udp_binding_request unusable remote_addr=" << user.remote_addr << ":" << user.remote_port
                                                                     << ", client_tag=" << tag);
            }
            b->address_unusable = true;
            return false;
        }
        b->address_unusable = false;

        MC_TRACE(2, get_obj_key(),
                 "udp_binding_request remote_addr=" << user.remote_addr << ":" << user.remote_port
                                                    << ", remote_nat_ip=" << b->remote_nat_ip << ", client_tag=" << tag
                                                    << ", conf_id=" << user.conf_id << ", node_id=" << user.node_id);
    }

    return post_control(tag, MSPUDPPacket::MSP_UDP_Binding_Req);
}

bool MSPUDPSocket::udp_keep_alive(u16 tag) {
    MSP_DCHECK_NET_THREAD();
    MC_TRACE(3, get_obj_key(), "udp_keep_alive...");
    return post_control(tag, MSPUDPPacket::MSP_UDP_Keep_Alive);
}

bool MSPUDPSocket::post_control(u16 tag, u8 type) {
    // The packet is made when the message runs: a burst of requests (every
    // user of a large socket at once) then waits in the engine's queue as
    // messages of a few bytes, not as packets of 1.5 KB that the allocator
    // would keep long after the burst.
    const uintptr_t param = tag | (uintptr_t{type} << 16);
    return post_message(&private_target, MSP_MSG_SEND_CONTROL, reinterpret_cast<void*>(param)) == 0;  // NOLINT
}

void MSPUDPSocket::on_send_control(u16 tag, u8 type) {
    MSP_DCHECK_NET_THREAD();
    // As the own messages: nothing is queued once shut down.
    if (port_state == MSPUDPPortState::SHUT_DOWN) return;
    MC_Byte_Stream pdu(256);
    if (type == MSPUDPPacket::MSP_UDP_Binding_Req) {
        // The binding or the user may have gone since the request was asked for.
        auto found = binding_map.find(tag);
        if (found == binding_map.end()) return;
        MSP_UDP_Pdu_Binding_Req req;
        {
            MC_Auto_Lock lock(user_lock);
            auto u = user_map.find(tag);
            if (u == user_map.end()) return;
            req.conf_id = u->second.conf_id;
            req.node_id = u->second.node_id;
        }
        req.client_tag = tag;
        req.send_seq = found->second.send_seq;
        char local[MSP_TEXT_SIZE];
        u16 port = 0;
        read_local_address(local, &port);
        make_transport_address(local, port, req.addr);
        req.encode(pdu);
    } else {
        MSP_UDP_Pdu_Keep_Alive ka;
        ka.encode(pdu);
    }
    MSPUDPPacket* packet = control_packet(type, tag, pdu);
    if (packet == nullptr) return;
    enqueue_packet(tag, packet);
    packet->release_reference();
}

void MSPUDPSocket::udp_binding_check(u32 now) {
    MSP_DCHECK_NET_THREAD();
    for (auto it = binding_map.begin(); it != binding_map.end();) {
        MSPUDPBinding& b = it->second;
        const u16 tag = b.local_tag;
        if (b.is_bound() && static_cast<u32>(now - b.last_recv_tick) > MSP_RECEIVE_TIMEOUT_MS) {
            MC_TRACE(1, get_obj_key(),
                     "recvive data timeout. tag=" << tag << ", recv_tick=" << b.last_recv_tick << ", cur_tick=" << now);
            counters.timeouts.add();
            if (MSPUDPTagCounters* t = tag_counters.find(tag)) t->timeouts.add();
            it = binding_map.erase(it);
            tell_binding(tag, MSPUDP_BINDING_TIMED_OUT);
            // The server fell silent: start over on a fresh port.
            close_port(MSPUDPPortCloseReason::RECEIVE_TIMEOUT, tag);
            // Recreates the binding, unbound; the map's iterators stay valid.
            udp_binding_request(tag);
            continue;
        }
        if (static_cast<u32>(now - b.last_send_tick) > MSP_REQUEST_IDLE_MS) {
            b.send_packet_count = 0;
            const bool posted = b.is_bound() ? udp_keep_alive(tag) : udp_binding_request(tag);
            // Counted from the post as well as from the send: a packet still
            // waiting behind a busy net thread must not be posted again by
            // every check (with tens of thousands of bindings that grows the
            // engine's queue without bound). Nothing posted: the next check
            // tries again.
            if (posted) b.last_send_tick = now;
        }
        ++it;
    }
}

void MSPUDPSocket::drop_truncated(const MSPUDPPacket* packet) {
    counters.invalid_drops.add();
    MC_TRACE(
        1, get_obj_key(),
        "invalid packet seq_num=" << static_cast<int>(packet->get_seq()) << ", packet_type=" << packet->packet_type()
                                  << ", data_len=" << static_cast<int>(packet->data_length - packet->header_length()));
}

void MSPUDPSocket::on_binding_rsp(MSPUDPPacket* packet, MC_Byte_Stream& payload, const sockaddr_storage& from,
                                  const char* from_ip, u16 from_port) {
    MSP_UDP_Pdu_Binding_Rsp rsp;
    rsp.decode(payload);
    if (payload.failed()) return drop_truncated(packet);
    auto it = binding_map.find(packet->get_tag());
    if (it == binding_map.end()) {
        counters.foreign_drops.add();
        return;
    }
    MSPUDPBinding& b = it->second;
    // Taken only as the first answer to a request of ours still in time:
    // anyone who can reach the port could otherwise move a binding to an
    // address of their choosing, long after the server had answered.
    const u32 now = mc::get_tick_count();
    if (!b.request_outstanding || static_cast<u32>(now - b.request_tick) > MSP_RECEIVE_TIMEOUT_MS) {
        counters.binding_responses_dropped.add();
        return;
    }
    b.request_outstanding = false;
    counters.binding_responses_received.add();
    count_received(b.local_tag, packet->data_length);
    if (MSPUDPTagCounters* t = tag_counters.find(b.local_tag)) t->binding_responses_received.add();
    const bool was_bound = b.is_bound();
    // Another server address than the binding had: the operator and the
    // listener hear it, since that is what a forged answer looks like too.
    const bool moved = b.has_server() && std::memcmp(&from, &b.from_sockaddr, sizeof(from)) != 0;
    if (moved) {
        char old_ip[MSP_TEXT_SIZE];
        u16 old_port = 0;
        mc::sockaddr2ip(&b.from_sockaddr, old_ip, sizeof(old_ip), &old_port);
        MC_TRACE(1, get_obj_key(),
                 "MSP_UDP_Binding_Rsp moved the binding. client_tag="
                     << b.local_tag << ", server_tag=" << rsp.server_tag << ", old_addr=" << old_ip << ":" << old_port
                     << ", new_addr=" << from_ip << ":" << from_port);
    }
    b.mark_bound(rsp.server_tag, from);
    b.last_recv_tick = now;
    MC_TRACE(2, get_obj_key(),
             "MSP_UDP_Binding_Rsp server_tag=" << b.server_tag << ", client_tag=" << b.local_tag
                                               << ", from_addr=" << from_ip << ":" << from_port);
    post_to_business(MSP_MSG_USER_BOUND, tag_param(b.local_tag));
    // The listener hears changes only: a new server address, and a binding
    // that becomes bound. BOUND follows every MOVED, so that the last state
    // told is the binding's.
    if (moved) tell_binding(b.local_tag, MSPUDP_BINDING_MOVED);
    if (!was_bound || moved) tell_binding(b.local_tag, MSPUDP_BINDING_BOUND);
}

void MSPUDPSocket::on_keep_alive(MSPUDPPacket* packet, MC_Byte_Stream& payload, const sockaddr_storage& from,
                                 const char* from_ip, u16 from_port) {
    MSP_UDP_Pdu_Keep_Alive ka;
    ka.decode(payload);
    if (payload.failed()) return drop_truncated(packet);
    auto it = binding_map.find(packet->get_tag());
    if (it == binding_map.end()) {
        counters.foreign_drops.add();
        return;
    }
    MSPUDPBinding& b = it->second;
    // Only the bound server keeps a binding alive, as only it sends data.
    if (std::memcmp(&from, &b.from_sockaddr, sizeof(from)) != 0) {
        counters.foreign_drops.add();
        return;
    }
    counters.keep_alives_received.add();
    count_received(b.local_tag, packet->data_length);
    b.last_recv_tick = mc::get_tick_count();
    MC_TRACE(3, get_obj_key(),
             "MSP_UDP_Keep_Alive server_tag=" << b.server_tag << ", client_tag=" << b.local_tag
                                              << ", from_addr=" << from_ip << ":" << from_port);
}
