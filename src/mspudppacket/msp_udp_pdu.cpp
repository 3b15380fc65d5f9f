/*
 * Turns IP texts into transport addresses and moves the control PDUs through a byte stream. Each
 * PDU chains its fields in wire order, with the address operators handling the one part whose
 * length varies. The family byte alone decides how many address bytes follow, so it has to be
 * written and read before them. An encode and its decode must list the same fields in the same
 * order.
 */
#include "mspudppacket/msp_udp_pdu.h"

#include <cstring>

#include <vazerir/mc_net_platform.h>
#include <vazerir/mc_net_util.h>

void make_transport_address(const char* ip, u16 port, MSP_UDP_Transport_Address& out) {
    sockaddr_storage ss;
    // With the family zeroed, neither branch below runs unless ip2sockaddr sets one, and out stays
    // as it was.
    std::memset(&ss, 0, sizeof(ss));
    mc::ip2sockaddr(ip, port, &ss);
    if (ss.ss_family == AF_INET) {
        const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(&ss);
        out.ip_family = MSP_UDP_Transport_Address::FAMILY_IPV4;
        out.port = ntohs(v4->sin_port);
        // Bytes 4 to 15 of out.ip keep their old content; the family keeps them off the wire.
        std::memcpy(out.ip, &v4->sin_addr, 4);
    } else if (ss.ss_family == AF_INET6) {
        const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        out.ip_family = MSP_UDP_Transport_Address::FAMILY_IPV6;
        out.port = ntohs(v6->sin6_port);
        std::memcpy(out.ip, &v6->sin6_addr, 16);
    }
}

namespace {
// Address bytes on the wire for a family; none for an unknown one.
u32 ip_bytes(u8 family) {
    return family == MSP_UDP_Transport_Address::FAMILY_IPV4   ? 4u
           : family == MSP_UDP_Transport_Address::FAMILY_IPV6 ? 16u
                                                              : 0u;
}
}  // namespace

MC_Byte_Stream& operator<<(MC_Byte_Stream& s, const MSP_UDP_Transport_Address& a) {
    s << a.ip_family << a.port;
    if (u32 n = ip_bytes(a.ip_family)) s.write(a.ip, n);
    return s;
}

MC_Byte_Stream& operator>>(MC_Byte_Stream& s, MSP_UDP_Transport_Address& a) {
    // An empty payload leaves the family as it was (0 in a fresh PDU).
    if (s.remaining() >= 1) s >> a.ip_family;
    s >> a.port;
    // The count is 0, 4 or 16 whatever family byte arrived, so the read cannot pass the end of ip.
    if (u32 n = ip_bytes(a.ip_family)) s.read(a.ip, n);
    return s;
}

MC_Byte_Stream& MSP_UDP_Pdu_Binding_Req::encode(MC_Byte_Stream& s) const {
    // With an IPv4 address this is 7 + 4 + 4 + 2 + 2 = 19 bytes, with IPv6 31.
    return s << addr << conf_id << node_id << client_tag << send_seq;
}

MC_Byte_Stream& MSP_UDP_Pdu_Binding_Req::decode(MC_Byte_Stream& s) {
    return s >> addr >> conf_id >> node_id >> client_tag >> send_seq;
}

MC_Byte_Stream& MSP_UDP_Pdu_Binding_Rsp::encode(MC_Byte_Stream& s) const { return s << addr << server_tag << reserved; }

MC_Byte_Stream& MSP_UDP_Pdu_Binding_Rsp::decode(MC_Byte_Stream& s) { return s >> addr >> server_tag >> reserved; }

MC_Byte_Stream& MSP_UDP_Pdu_Keep_Alive::encode(MC_Byte_Stream& s) const { return s << reserved; }

MC_Byte_Stream& MSP_UDP_Pdu_Keep_Alive::decode(MC_Byte_Stream& s) { return s >> reserved; }
