// Transport addresses and the three control PDUs of the binding handshake.
//
// Wire forms (big-endian):
//   transport address  family(1) port(2) [ip: 4 bytes for family 1, 16 for family 2]
//   Binding_Req        addr conf_id(4) node_id(4) client_tag(2) send_seq(2)
//   Binding_Rsp        addr server_tag(2) reserved(2)
//   Keep_Alive         reserved(2)
// Decoding follows the byte stream's short-read rules: fields past the end
// of the payload read as 0, and nothing outside it is read.
#pragma once

#include <vazerir/mc_base.h>
#include <vazerir/mc_byte_stream.h>

struct MSP_UDP_Transport_Address {
    static constexpr u8 FAMILY_NONE = 0x00;
    static constexpr u8 FAMILY_IPV4 = 0x01;
    static constexpr u8 FAMILY_IPV6 = 0x02;

    u8 ip_family = FAMILY_NONE;
    u16 port = 0;    // host order
    u8 ip[16] = {};  // network order, as in a socket address; IPv4 uses the first 4
};

// Fills out from an IP text and a host-order port; a text that is no IPv4
// or IPv6 address leaves out unchanged.
void make_transport_address(const char* ip, u16 port, MSP_UDP_Transport_Address& out);

MC_Byte_Stream& operator<<(MC_Byte_Stream& s, const MSP_UDP_Transport_Address& a);
MC_Byte_Stream& operator>>(MC_Byte_Stream& s, MSP_UDP_Transport_Address& a);

class MSP_UDP_Pdu_Binding_Req {
public:
    MSP_UDP_Pdu_Binding_Req() = default;
    virtual ~MSP_UDP_Pdu_Binding_Req() = default;
    MC_Byte_Stream& encode(MC_Byte_Stream& s) const;
    MC_Byte_Stream& decode(MC_Byte_Stream& s);

    MSP_UDP_Transport_Address addr;  // the sender's local address
    u32 conf_id = 0;
    u32 node_id = 0;
    u16 client_tag = 0;
    u16 send_seq = 0;
};

class MSP_UDP_Pdu_Binding_Rsp {
public:
    MSP_UDP_Pdu_Binding_Rsp() = default;
    virtual ~MSP_UDP_Pdu_Binding_Rsp() = default;
    // The client never sends one; the reference server and tests do.
    MC_Byte_Stream& encode(MC_Byte_Stream& s) const;
    MC_Byte_Stream& decode(MC_Byte_Stream& s);

    MSP_UDP_Transport_Address addr;  // chosen by the server; not used by the client
    u16 server_tag = 0;
    u16 reserved = 0;
};

class MSP_UDP_Pdu_Keep_Alive {
public:
    MSP_UDP_Pdu_Keep_Alive() = default;
    virtual ~MSP_UDP_Pdu_Keep_Alive() = default;
    MC_Byte_Stream& encode(MC_Byte_Stream& s) const;
    MC_Byte_Stream& decode(MC_Byte_Stream& s);

    u16 reserved = 0;
};
