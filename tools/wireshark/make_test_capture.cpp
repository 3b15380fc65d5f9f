// make_test_capture: known MSP UDP datagrams, built with the library's own
// packet, PDU and cipher code, written to a pcap file together with what the
// dissector must show for each of them.
//
//   make_test_capture PORT CAPTURE EXPECTED [MUTATED]
//
// EXPECTED gets one line per field of every frame that must have a value:
// "frame<TAB>field<TAB>value", in tshark's `-T fields` rendering. A field of
// the dissector that a frame does not list must be empty in that frame (the
// check script compares both ways). MUTATED, when given, gets every known
// datagram cut at each length and with bytes flipped, plus random ones: the
// dissector must take them all without an error of its own.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <vazerir/mc_byte_stream.h>
#include <vazerir/mc_net_platform.h>
#include <vazerir/mc_net_util.h>
#include <vazerir/mc_object.h>

#include "mspudp_config.h"
#include "mspudppacket/msp_sbc_header.h"
#include "mspudppacket/msp_udp_packet.h"
#include "mspudppacket/msp_udp_pdu.h"
#include "cli_util.h"
#include "pcap_writer.h"

namespace {

using Bytes = std::vector<u8>;
using Packet = MC_Ref<MSPUDPPacket>;

// Test material only: these protect nothing.
const u8 TEST_KEY[32] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                         0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                         0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
// Twelve bytes, the usual nonce length for GCM. It is a constant, as the key is, so the GCM cases
// give the same ciphertext and tag on each run.
const u8 TEST_GCM_IV[12] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab};
// Sixteen characters before the terminating zero, one AES block. Builder::init() hands it to the
// library once, and the CBC cases depend on that call having come first.
const char TEST_CBC_IV[] = "wireshark-test-1";

// These four come from the ranges reserved for documentation, so the capture points at no real
// host. write_capture() and expect_transport() must pick from them by the same rule, or the
// expected IP fields no longer match the frames.
const char CLIENT_V4[] = "192.0.2.10";
const char SERVER_V4[] = "192.0.2.1";
const char CLIENT_V6[] = "2001:db8::10";
const char SERVER_V6[] = "2001:db8::1";
// Only the client's port is fixed here; the server's port comes from the command line. It also
// serves as the port inside some of the PDU addresses.
constexpr u16 CLIENT_PORT = 40000;

// The generator stops at the first thing it cannot build: a capture with a
// datagram missing would only fail the check later, less clearly.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "make_test_capture: %s\n", what);
    // Datagrams are built in full before write_capture() opens an output, so leaving from here
    // does not leave a half-written capture behind.
    std::exit(1);
}

std::string hex(const u8* p, size_t n) { return encode_hex(p, n); }
std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }
// Takes u64 so that one function serves each field width used here, up to the 32-bit conf_id of
// 4294967295.
std::string dec(u64 v) { return std::to_string(v); }
// Always two lower-case digits, as tshark prints a byte-wide hex field: 5 gives "0x05". A 16-bit
// field needs four digits and is formatted where it is used.
std::string hex8(u8 v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02x", v);
    return b;
}
std::string bit(bool v) { return v ? "1" : "0"; }

// One datagram of the capture and the field values the dissector must give it.
struct Frame {
    bool ipv6 = false;
    bool to_server = true;
    Bytes bytes;
    // In the order of the expect() calls. A field that occurs several times in one frame is one
    // entry with its values joined by commas, such as "1,1", because tshark prints it that way.
    std::vector<std::pair<std::string, std::string>> fields;

    // Appends without looking for an earlier entry, so a field expected twice gives two lines in
    // EXPECTED. Callers therefore name a field once per frame and join repeated values themselves.
    void expect(const std::string& field, const std::string& value) { fields.emplace_back(field, value); }
};

// What a packet header holds, for the expected values.
struct Header {
    u8 flags = 0;
    u8 type = 0;
    u8 channel = 0;
    u8 zero = 0;
    u16 tag = 0;
    u16 seq = 0;
    u8 ext_len = 0;  // with FLAG_EXTENSION
    Bytes ext;       // as far as the datagram holds it
};

// Reads the values back from the finished packet, so changes a case makes to the buffer, such as a
// cleared flag, are in the expected header when this is called after them.
Header header_of(const Packet& p) {
    Header h;
    h.flags = p->flags();
    h.type = p->packet_type();
    h.channel = p->channel_id();
    // There is no accessor for byte 3, so it is read straight from the buffer. One of the odd
    // packets sets it to 0x7f.
    h.zero = p->buffer[3];
    h.tag = p->get_tag();
    h.seq = p->get_seq();
    if (h.flags & MSPUDPPacket::FLAG_EXTENSION) {
        h.ext_len = p->buffer[8];
        // Copies ext_len bytes without comparing them with the packet's length, so the packet must
        // hold its whole extension. The case whose ext_len reaches beyond the datagram fills a
        // Header by hand instead.
        h.ext.assign(p->buffer + 9, p->buffer + 9 + h.ext_len);
    }
    return h;
}

// Copies the bytes out, so the frame does not depend on the packet, which is released at the end
// of the case's block.
Bytes bytes_of(const Packet& p) { return Bytes(p->buffer, p->buffer + p->data_length); }

// with_payload_len is false when the header does not fit in the datagram: there is then no payload
// whose length could be shown. Callers pass payload_len as a literal or a separately computed
// number, which also checks the encoders' sizes.
void expect_header(Frame& f, const Header& h, bool with_payload_len, u32 payload_len) {
    f.expect("mspudp.flags", hex8(h.flags));
    f.expect("mspudp.flags.even_length", bit(h.flags & MSPUDPPacket::FLAG_EVEN_LENGTH));
    f.expect("mspudp.flags.encrypted", bit(h.flags & MSPUDPPacket::FLAG_ENCRYPTED));
    f.expect("mspudp.flags.padding", bit(h.flags & MSPUDPPacket::FLAG_PADDING));
    f.expect("mspudp.flags.extension", bit(h.flags & MSPUDPPacket::FLAG_EXTENSION));
    // The low four bits of the flag byte are the reserved ones; the four named flags sit above
    // them.
    f.expect("mspudp.flags.reserved", hex8(h.flags & 0x0F));
    f.expect("mspudp.type", dec(h.type));
    f.expect("mspudp.channel", dec(h.channel));
    f.expect("mspudp.zero", hex8(h.zero));
    f.expect("mspudp.tag", dec(h.tag));
    f.expect("mspudp.seq", dec(h.seq));
    // Without the flag the two extension fields are left out, which means the dissector must not
    // show them. With ext_len 0 only the length is expected, since there are no bytes to show.
    if (h.flags & MSPUDPPacket::FLAG_EXTENSION) {
        f.expect("mspudp.ext_len", dec(h.ext_len));
        if (!h.ext.empty()) f.expect("mspudp.ext", hex(h.ext));
    }
    if (with_payload_len) f.expect("mspudp.payload_len", dec(payload_len));
}

std::string ip_text(const MSP_UDP_Transport_Address& a) {
    // Zero-filled, so a failed conversion would give an empty string rather than stray bytes. 64
    // bytes is more than the longest IPv6 text needs.
    char t[64] = {};
    inet_ntop(a.ip_family == MSP_UDP_Transport_Address::FAMILY_IPV6 ? AF_INET6 : AF_INET, a.ip, t, sizeof t);
    return t;
}

// Family and port are expected for any family value, the IP only for IPv4 and IPv6. For another
// family the PDU holds no IP bytes, so an address field there would be an error of the dissector.
void expect_address(Frame& f, const MSP_UDP_Transport_Address& a) {
    f.expect("mspudp.addr", "1");
    f.expect("mspudp.addr.family", dec(a.ip_family));
    f.expect("mspudp.addr.port", dec(a.port));
    if (a.ip_family == MSP_UDP_Transport_Address::FAMILY_IPV4) f.expect("mspudp.addr.ipv4", ip_text(a));
    if (a.ip_family == MSP_UDP_Transport_Address::FAMILY_IPV6) f.expect("mspudp.addr.ipv6", ip_text(a));
}

class Builder {
public:
    bool init() {
        // The value is fixed for the life of the process; the test IV is its only user.
        return mcmsp_set_aes_cbc_iv(TEST_CBC_IV) == 0;
    }

    // In capture order: the position here plus one is the frame number in EXPECTED, so nothing may
    // be removed or reordered after it was added.
    std::vector<Frame> frames;

    // The reference points into the vector and is good only until the next add(), which may move
    // the elements. A case must finish its expectations for one frame before it adds another, as
    // the blocks that build two frames do.
    Frame& add(Bytes bytes, bool ipv6, bool to_server) {
        frames.emplace_back();
        Frame& f = frames.back();
        f.bytes = std::move(bytes);
        f.ipv6 = ipv6;
        f.to_server = to_server;
        return f;
    }

    // A packet with a plain payload, header fields set.
    static Packet packet(u8 type, u8 channel, u16 tag, u16 seq, const Bytes& payload) {
        // Algorithm 0 with neither IV nor key stores the payload as it is. The call also does the
        // payload length and the parity flag, so cases that want wrong flags change buffer[0]
        // after this returns.
        Packet p = Packet::adopt(MSPUDPPacket::create());
        if (!p || !p->encrypt_user_data(payload.data(), static_cast<u16>(payload.size()), 0, nullptr, nullptr))
            fail("no packet could be had");
        p->set_packet_type(type);
        p->set_channel_id(channel);
        p->set_tag(tag);
        p->set_seq(seq);
        return p;
    }

    // TEST_GCM_IV is passed for either algorithm; the IV for CBC is the process-wide one from
    // init(). The expected ciphertext is later read from the packet itself, so no cipher output is
    // written down in this tool.
    static Packet encrypted(u8 type, u8 channel, u16 tag, u16 seq, const Bytes& data, u8 alg) {
        Packet p = Packet::adopt(MSPUDPPacket::create());
        if (!p || !p->encrypt_user_data(data.data(), static_cast<u16>(data.size()), alg, TEST_GCM_IV, TEST_KEY))
            fail("encryption failed");
        p->set_packet_type(type);
        p->set_channel_id(channel);
        p->set_tag(tag);
        p->set_seq(seq);
        return p;
    }

    template <class Pdu>
    static Bytes encode(const Pdu& pdu) {
        MC_Byte_Stream s(64);
        pdu.encode(s);
        // The stream records an encoding error instead of throwing, so it has to be asked before
        // the bytes are copied.
        if (s.failed()) fail("a PDU cannot be encoded");
        return Bytes(s.data(), s.data() + s.length());
    }
};

// experts holds the texts of all expert items of the frame, joined by commas in the order the
// dissector adds them. When it is empty no line is written, and by the rule for unlisted fields a
// warning on a good packet then fails the check.
void expect_common(Frame& f, const std::string& info, const std::string& experts) {
    f.expect("_ws.col.Protocol", "MSPUDP");
    f.expect("_ws.col.Info", info);
    if (!experts.empty()) f.expect("_ws.expert.message", experts);
}

// For a complete Binding_Req only. A truncated one lists by hand the fields that still fit.
void expect_binding_req(Frame& f, const MSP_UDP_Pdu_Binding_Req& r) {
    f.expect("mspudp.pdu", "1");
    expect_address(f, r.addr);
    f.expect("mspudp.pdu.conf_id", dec(r.conf_id));
    f.expect("mspudp.pdu.node_id", dec(r.node_id));
    f.expect("mspudp.pdu.client_tag", dec(r.client_tag));
    f.expect("mspudp.pdu.send_seq", dec(r.send_seq));
}

void expect_binding_rsp(Frame& f, const MSP_UDP_Pdu_Binding_Rsp& r) {
    f.expect("mspudp.pdu", "1");
    expect_address(f, r.addr);
    f.expect("mspudp.pdu.server_tag", dec(r.server_tag));
    // The two reserved bytes at the end of the PDU. With them a Binding_Rsp is 11 bytes for IPv4:
    // 7 of address, 2 of server_tag, 2 reserved.
    f.expect("mspudp.pdu.reserved", "0x0000");
}

std::string req_info(const MSP_UDP_Pdu_Binding_Req& r) {
    // send_seq is left out because the Info column does not show it; expect_binding_req() covers
    // it as a field of its own.
    return "Binding_Req conf=" + dec(r.conf_id) + " node=" + dec(r.node_id) + " client_tag=" + dec(r.client_tag);
}

// The SBC frame as a session border controller (and the library's
// add_mcu_header) writes it; code and the zero byte behind the marker set
// otherwise for the frames that show the dissector's warnings.
Bytes sbc_frame(const char* nat_ip, u16 code = MSP_SBC_CODE, u8 zero = 0) {
    MC_Byte_Stream s(MSP_SBC_HEADER_SIZE);
    // The size must be the same for an IPv4 and an IPv6 NAT address. A frame of another length
    // would shift the packet behind it, and each field expected there would be wrong.
    if (encode_sbc_header(s, nat_ip) != MSP_SBC_HEADER_SIZE) fail("the SBC frame cannot be built");
    Bytes b(s.data(), s.data() + s.length());
    // The marker fills bytes 0 to 3, so this is the first byte behind it. With the default
    // arguments this and the code bytes below keep the values of a normal frame.
    b[4] = zero;
    // Network byte order: 0x0470 is written as 0x04, then 0x70.
    b[MSP_SBC_CODE_OFFSET] = static_cast<u8>(code >> 8);
    b[MSP_SBC_CODE_OFFSET + 1] = static_cast<u8>(code);
    return b;
}

// The first argument is taken by value and extended, so the caller's own vector is left as it was.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// code and zero must be the values given to sbc_frame() for the same frame.
void expect_sbc(Frame& f, const char* nat, bool ipv6, u16 code = MSP_SBC_CODE, u8 zero = 0) {
    f.expect("mspudp.sbc", "1");
    f.expect("mspudp.sbc.marker", "0xffcf0000");
    // The frame has two fields of this name. Only the first can be changed through sbc_frame();
    // the second stays 0, hence the fixed "0x00" after the comma.
    f.expect("mspudp.sbc.zero", hex8(zero) + ",0x00");
    // The field name follows the family of the NAT address, which need not be that of the outer IP
    // header.
    f.expect(ipv6 ? "mspudp.sbc.nat_ipv6" : "mspudp.sbc.nat_ip", nat);
    char c[16];
    std::snprintf(c, sizeof c, "0x%04x", code);
    f.expect("mspudp.sbc.code", c);
}

// Bytes that differ from their neighbours, so a field cut one byte too early or too late shows up.
// The values wrap at 256.
Bytes counting(u32 n, u8 first) {
    Bytes b(n);
    for (u32 i = 0; i < n; ++i) b[i] = static_cast<u8>(first + i);
    return b;
}

// ---- the known datagrams ---------------------------------------------------------

void control_packets(Builder& b) {
    {  // the Binding_Req of docs/protocol.md's example
        MSP_UDP_Pdu_Binding_Req r;
        make_transport_address("192.168.1.10", 5000, r.addr);
        r.conf_id = 7;
        r.node_id = 9;
        r.client_tag = 3;
        Packet p = Builder::packet(MSPUDPPacket::MSP_UDP_Binding_Req, 0, 0, 0, Builder::encode(r));
        Frame& f = b.add(bytes_of(p), false, true);
        // 19 bytes: family 1, port 2, IPv4 address 4, conf_id 4, node_id 4, client_tag 2, send_seq
        // 2.
        expect_header(f, header_of(p), true, 19);
        expect_binding_req(f, r);
        // Written out instead of taken from req_info(), so that one frame checks the text
        // independently of that helper.
        expect_common(f, "Binding_Req conf=7 node=9 client_tag=3", "");
    }
    {
        MSP_UDP_Pdu_Binding_Rsp r;
        make_transport_address(CLIENT_V4, CLIENT_PORT, r.addr);
        r.server_tag = 5;
        // The header's tag is the one the receiving side handed out: 3 is the client_tag of the
        // Binding_Req above. The request itself carried 0, as no server_tag had been given yet.
        Packet p = Builder::packet(MSPUDPPacket::MSP_UDP_Binding_Rsp, 0, 3, 0, Builder::encode(r));
        Frame& f = b.add(bytes_of(p), false, false);
        expect_header(f, header_of(p), true, 11);
        expect_binding_rsp(f, r);
        expect_common(f, "Binding_Rsp server_tag=5 tag=3", "");
    }
    for (bool to_server : {true, false}) {
        MSP_UDP_Pdu_Keep_Alive k;
        // Continues the exchange above: towards the server the server_tag 5 from the Binding_Rsp,
        // towards the client its own client_tag 3.
        const u16 tag = to_server ? 5 : 3;
        Packet p = Builder::packet(MSPUDPPacket::MSP_UDP_Keep_Alive, 0, tag, 1, Builder::encode(k));
        Frame& f = b.add(bytes_of(p), false, to_server);
        expect_header(f, header_of(p), true, 2);
        f.expect("mspudp.pdu", "1");
        f.expect("mspudp.pdu.reserved", "0x0000");
        expect_common(f, "Keep_Alive tag=" + dec(tag) + " seq=1", "");
    }
    {  // IPv6 everywhere, and the largest values
        MSP_UDP_Pdu_Binding_Req r;
        make_transport_address(CLIENT_V6, CLIENT_PORT, r.addr);
        // The largest u32. A dissector that treated conf_id as signed would print -1.
        r.conf_id = 4294967295u;
        r.node_id = 123456;
        r.client_tag = 65535;
        r.send_seq = 77;
        Packet p = Builder::packet(MSPUDPPacket::MSP_UDP_Binding_Req, 0, 0, 0, Builder::encode(r));
        Frame& f = b.add(bytes_of(p), true, true);
        // 31 bytes: the 19 of the IPv4 form with an address of 16 bytes instead of 4. The
        // Binding_Rsp below grows by the same 12, from 11 to 23.
        expect_header(f, header_of(p), true, 31);
        expect_binding_req(f, r);
        expect_common(f, req_info(r), "");

        MSP_UDP_Pdu_Binding_Rsp a;
        a.addr = r.addr;
        a.server_tag = 1;
        Packet q = Builder::packet(MSPUDPPacket::MSP_UDP_Binding_Rsp, 0, 65535, 0, Builder::encode(a));
        // This add() may move the frames, so f must not be used from here on.
        Frame& g = b.add(bytes_of(q), true, false);
        expect_header(g, header_of(q), true, 23);
        expect_binding_rsp(g, a);
        expect_common(g, "Binding_Rsp server_tag=1 tag=65535", "");
    }
    // Two ways to have no IP: family 0 with port 0, and a family number that is neither IPv4 nor
    // IPv6 with a real port, which must still be shown. The PDU is then 3 bytes of family and port
    // plus 12 of other fields, 15 in all.
    for (u8 family : {u8{0}, u8{9}}) {  // no address: family and port only
        MSP_UDP_Pdu_Binding_Req r;
        r.addr.ip_family = family;
        r.addr.port = family == 0 ? 0 : 1234;
        r.conf_id = 1;
        r.node_id = 2;
        r.client_tag = 3;
        r.send_seq = 4;
        Packet p = Builder::packet(MSPUDPPacket::MSP_UDP_Binding_Req, 0, 0, 0, Builder::encode(r));
        Frame& f = b.add(bytes_of(p), false, true);
        expect_header(f, header_of(p), true, 15);
        expect_binding_req(f, r);
        expect_common(f, req_info(r), "");
    }
}

void sbc_packets(Builder& b) {
    struct Case {
        const char* nat;
        bool ipv6;
    };
    for (const Case& c : {Case{"192.0.2.7", false}, Case{"2001:db8::7", true}}) {
        MSP_UDP_Pdu_Binding_Req r;
        make_transport_address("10.0.0.5", 6000, r.addr);
        r.conf_id = 7;
        r.node_id = 1;
        r.client_tag = 1;
        Packet p = Builder::packet(MSPUDPPacket::MSP_UDP_Binding_Req, 0, 0, 0, Builder::encode(r));
        // The outer header stays IPv4 in both cases, so the IPv6 case shows that the NAT address
        // is read by the SBC frame's own family and not by that of the datagram.
        Frame& f = b.add(concat(sbc_frame(c.nat), bytes_of(p)), false, true);
        expect_sbc(f, c.nat, c.ipv6);
        // The header expectations are the same as without an SBC frame: lengths and offsets count
        // from the packet behind it.
        expect_header(f, header_of(p), true, 19);
        expect_binding_req(f, r);
        expect_common(f, req_info(r) + " (SBC, NAT " + c.nat + ")", "");
    }
}

void data_packets(Builder& b) {
    const std::string text = "hello, world";
    const Bytes hello(text.begin(), text.end());
    {
        // Packet types from 32 up carry user data, and the data type is the packet type minus 32:
        // 37 on the wire is shown as type 5.
        Packet p = Builder::packet(32 + 5, 1, 2, 10, hello);
        Frame& f = b.add(bytes_of(p), false, true);
        expect_header(f, header_of(p), true, 12);
        f.expect("mspudp.data", "1");
        f.expect("mspudp.data.type", "5");
        f.expect("mspudp.data.plain", hex(hello));
        f.expect("mspudp.data.plain_len", "12");
        expect_common(f, "Data type=5 ch=1 tag=2 seq=10 (plain, 12 bytes)", "");
    }
    {  // an extension header, skipped by receivers
        Packet p = Packet::adopt(MSPUDPPacket::create());
        if (!p) fail("no packet could be had");
        // Flag and ext_len have to be in the buffer before header_length() is asked below, as it
        // can count the extension only from them. Here the header is 8 fixed bytes, the length
        // byte and 3 of extension, so the data starts at offset 12.
        p->buffer[0] = MSPUDPPacket::FLAG_EXTENSION;
        p->buffer[8] = 3;
        const Bytes ext = {0xaa, 0xbb, 0xcc};
        std::memcpy(p->buffer + 9, ext.data(), ext.size());
        const Bytes data = counting(5, 0x10);
        std::memcpy(p->buffer + p->header_length(), data.data(), data.size());
        p->set_data_len(static_cast<u16>(data.size()));
        p->set_packet_type(32);
        p->set_tag(1);
        p->set_seq(2);
        // The channel was never set, and the expected ch=0 relies on a fresh packet having a zero
        // header.
        Frame& f = b.add(bytes_of(p), false, false);
        // The payload length is 5: the 4 bytes that the extension takes belong to the header.
        expect_header(f, header_of(p), true, 5);
        f.expect("mspudp.data", "1");
        f.expect("mspudp.data.type", "0");
        f.expect("mspudp.data.plain", hex(data));
        f.expect("mspudp.data.plain_len", "5");
        expect_common(f, "Data type=0 ch=0 tag=1 seq=2 (plain, 5 bytes)", "");
    }
    struct Cipher_Case {
        u8 alg;
        u32 n;  // plain bytes
    };
    // One case for each layout. CBC of 32 bytes is whole blocks and nothing else, 32 in all. CBC
    // of 20 is padded to 32 and a trailer byte follows, 33. GCM keeps the length and adds a
    // 16-byte tag and the trailer, so 100 gives 117 and 1 gives 18.
    for (const Cipher_Case& c : {Cipher_Case{ENCRYPT_ALG_AES_256_CBC, 32}, Cipher_Case{ENCRYPT_ALG_AES_256_CBC, 20},
                                 Cipher_Case{ENCRYPT_ALG_AES_256_GCM, 100}, Cipher_Case{ENCRYPT_ALG_AES_256_GCM, 1}}) {
        Packet p = Builder::encrypted(32 + 7, 4, 9, 300, counting(c.n, 0x41), c.alg);
        // These packets have no extension, so the payload starts right behind the fixed header.
        const u8* pl = p->buffer + MSPUDPPacket::HEADER_SIZE;
        const u32 m = p->data_length - MSPUDPPacket::HEADER_SIZE;
        Frame& f = b.add(bytes_of(p), false, true);
        expect_header(f, header_of(p), true, m);
        f.expect("mspudp.data", "1");
        f.expect("mspudp.data.type", "7");
        // With a trailer, the dissector can get this without the key, as payload minus the trailer
        // byte minus its value: 33 - 1 - 12 = 20 for CBC, 117 - 1 - 16 = 100 for GCM. Without a
        // trailer it is the whole payload.
        f.expect("mspudp.data.plain_len", dec(c.n));
        if (c.alg == ENCRYPT_ALG_AES_256_GCM) {
            f.expect("mspudp.data.ciphertext", hex(pl, c.n));
            // The tag follows the ciphertext directly, and the trailer is the last byte of the
            // payload. Its value 16 tells GCM from CBC, whose padding is 1 to 15 bytes.
            f.expect("mspudp.data.gcm_tag", hex(pl + c.n, 16));
            f.expect("mspudp.data.trailer", "16");
            f.expect("mspudp.data.cipher_hint", "AES-256-GCM (16-byte tag, trailer 16)");
        } else if (c.n % 16 == 0) {
            // There is no trailer here, so neither mspudp.data.trailer nor a tag is listed, and
            // both must be absent.
            f.expect("mspudp.data.ciphertext", hex(pl, m));
            f.expect("mspudp.data.cipher_hint", "AES-256-CBC (whole blocks, no padding)");
        } else {
            // c.n is not a multiple of 16 here, so this is 1 to 15: for 20 bytes, 16 - 4 = 12.
            const u32 pad = 16 - c.n % 16;
            // The padding is inside the encrypted blocks and counts as ciphertext; only the
            // trailer byte behind them does not.
            f.expect("mspudp.data.ciphertext", hex(pl, m - 1));
            f.expect("mspudp.data.trailer", dec(pad));
            f.expect("mspudp.data.cipher_hint", "AES-256-CBC (" + dec(pad) + " padding bytes)");
        }
        expect_common(f, "Data type=7 ch=4 tag=9 seq=300 (encrypted, " + dec(m) + " bytes)", "");
    }
    {  // the largest header values, an odd one-byte payload
        Packet p = Builder::packet(255, 255, 65535, 65535, Bytes{0x5a});
        Frame& f = b.add(bytes_of(p), false, false);
        expect_header(f, header_of(p), true, 1);
        f.expect("mspudp.data", "1");
        // 255 - 32, the highest data type there can be.
        f.expect("mspudp.data.type", "223");
        f.expect("mspudp.data.plain", "5a");
        f.expect("mspudp.data.plain_len", "1");
        expect_common(f, "Data type=223 ch=255 tag=65535 seq=65535 (plain, 1 bytes)", "");
    }
    // Values below 32 that are not one of the control types, with 31 right under the first data
    // type. The payload is expected raw, with no PDU or data fields.
    for (u8 type : {u8{0}, u8{4}, u8{31}}) {
        const Bytes payload = counting(3, 0xe0);
        Packet p = Builder::packet(type, 0, 7, 8, payload);
        Frame& f = b.add(bytes_of(p), false, true);
        expect_header(f, header_of(p), true, 3);
        f.expect("mspudp.payload", hex(payload));
        f.expect("mspudp.expert.invalid_type", "1");
        expect_common(f, "Invalid type=" + dec(type) + " ch=0 tag=7 seq=8",
                      "packet_type " + dec(type) + ": receivers drop it");
    }
}

// Datagrams that receivers drop or that no sender writes.
void odd_packets(Builder& b) {
    const std::string text = "hello, world";
    Packet data = Builder::packet(32 + 5, 1, 2, 10, Bytes(text.begin(), text.end()));
    const Bytes full = bytes_of(data);
    // From one byte up to the bare header. At 8 bytes the header is complete, yet there is no
    // payload, so it still counts as short.
    for (u32 n = 1; n <= 8; ++n) {  // shorter than a header and a payload
        Frame& f = b.add(Bytes(full.begin(), full.begin() + n), false, true);
        const Header h = header_of(data);
        f.expect("mspudp.flags", hex8(h.flags));
        f.expect("mspudp.flags.even_length", "1");
        f.expect("mspudp.flags.encrypted", "0");
        f.expect("mspudp.flags.padding", "0");
        f.expect("mspudp.flags.extension", "0");
        f.expect("mspudp.flags.reserved", "0x00");
        // A field is expected only once its last byte is there: tag takes bytes 4 and 5, seq bytes
        // 6 and 7. At 5 and 7 bytes just the high byte of one of them is present; it is zero for
        // tag 2 and for seq 10, so both show "00" as the partial rest.
        if (n >= 2) f.expect("mspudp.type", "37");
        if (n >= 3) f.expect("mspudp.channel", "1");
        if (n >= 4) f.expect("mspudp.zero", "0x00");
        if (n >= 6) f.expect("mspudp.tag", "2");
        if (n >= 8) f.expect("mspudp.seq", "10");
        if (n == 5) f.expect("mspudp.partial", "00");
        if (n == 7) f.expect("mspudp.partial", "00");
        f.expect("mspudp.expert.short", "1");
        const std::string why = "Datagram of " + dec(n) + " bytes: receivers drop 8 bytes or fewer";
        // A malformed packet has the reason twice: in brackets at the end of the Info column and
        // as the expert message. One string feeds both.
        expect_common(f, "Short packet (" + dec(n) + " bytes) [Malformed: " + why + "]", why);
    }
    {  // parity: an even payload without FLAG_EVEN_LENGTH
        Packet p = Builder::packet(MSPUDPPacket::MSP_UDP_Keep_Alive, 0, 5, 2, Bytes{0, 0});
        // Must come after packet(), which sets the flag for this two-byte payload. Clearing it is
        // the only difference from a normal keep-alive, so the PDU is still expected to be read.
        p->buffer[0] = static_cast<u8>(p->buffer[0] & ~MSPUDPPacket::FLAG_EVEN_LENGTH);
        Frame& f = b.add(bytes_of(p), false, true);
        expect_header(f, header_of(p), true, 2);
        f.expect("mspudp.pdu", "1");
        f.expect("mspudp.pdu.reserved", "0x0000");
        f.expect("mspudp.expert.parity", "1");
        const std::string why = "FLAG_EVEN_LENGTH is clear but the payload length 2 is even";
        expect_common(f, "Keep_Alive tag=5 seq=2 [Malformed: " + why + "]", why);
    }
    {  // a Binding_Req cut inside conf_id (IPv4) and inside the address (IPv6)
        MSP_UDP_Pdu_Binding_Req r;
        make_transport_address("192.168.1.10", 5000, r.addr);
        r.conf_id = 0x01020304;
        const Bytes pdu = Builder::encode(r);
        // Ten bytes are the 7 of the address and the first 3 of conf_id. The odd value 0x01020304
        // makes those show up as 010203.
        Packet p = Builder::packet(MSPUDPPacket::MSP_UDP_Binding_Req, 0, 0, 0, Bytes(pdu.begin(), pdu.begin() + 10));
        Frame& f = b.add(bytes_of(p), false, true);
        expect_header(f, header_of(p), true, 10);
        f.expect("mspudp.pdu", "1");
        // The address lies wholly before the cut, so it is expected complete.
        expect_address(f, r.addr);
        f.expect("mspudp.partial", "010203");
        f.expect("mspudp.expert.truncated", "1");
        const std::string why = "Binding_Req of 10 bytes, 19 expected (receivers read the missing fields as 0)";
        expect_common(f, "Binding_Req conf=? node=? client_tag=? [Malformed: " + why + "]", why);

        MSP_UDP_Pdu_Binding_Req r6;
        make_transport_address(CLIENT_V6, CLIENT_PORT, r6.addr);
        const Bytes pdu6 = Builder::encode(r6);
        // Eight bytes are family, port and 5 of the 16 address bytes. Family and port are
        // expected, those 5 bytes only as the partial rest, with no address field.
        Packet q = Builder::packet(MSPUDPPacket::MSP_UDP_Binding_Req, 0, 0, 0, Bytes(pdu6.begin(), pdu6.begin() + 8));
        Frame& g = b.add(bytes_of(q), true, true);
        expect_header(g, header_of(q), true, 8);
        g.expect("mspudp.pdu", "1");
        g.expect("mspudp.addr", "1");
        g.expect("mspudp.addr.family", "2");
        g.expect("mspudp.addr.port", dec(CLIENT_PORT));
        g.expect("mspudp.partial", hex(pdu6.data() + 3, 5));
        g.expect("mspudp.expert.truncated", "1");
        const std::string why6 = "Binding_Req of 8 bytes, 31 expected (receivers read the missing fields as 0)";
        expect_common(g, "Binding_Req conf=? node=? client_tag=? [Malformed: " + why6 + "]", why6);
    }
    {  // ext_len beyond the datagram
        Bytes d = {MSPUDPPacket::FLAG_EXTENSION | MSPUDPPacket::FLAG_EVEN_LENGTH, 32, 0, 0, 0, 1, 0, 2, 200, 1, 2, 3};
        Frame& f = b.add(d, false, true);
        // Written by hand because header_of() would copy 200 bytes from a datagram that has 3
        // behind ext_len. The 209 in the message is 8 fixed bytes, the length byte and the 200
        // claimed.
        Header h;
        h.flags = d[0];
        h.type = 32;
        h.tag = 1;
        h.seq = 2;
        h.ext_len = 200;
        h.ext = {1, 2, 3};
        expect_header(f, h, false, 0);
        f.expect("mspudp.expert.ext_beyond", "1");
        const std::string why = "ext_len 200 reaches beyond the packet: a header of 209 bytes in 12";
        expect_common(f, "User data (data type 0) tag=1 seq=2 [Malformed: " + why + "]", why);
    }
    {  // an SBC marker in 20 bytes: no packet behind it
        Bytes d = sbc_frame("192.0.2.7");
        d.resize(20);
        Frame& f = b.add(d, false, true);
        f.expect("mspudp.sbc", "1");
        f.expect("mspudp.sbc.marker", "0xffcf0000");
        f.expect("mspudp.sbc.zero", "0x00");
        // Marker and first zero byte take 5 of the 20 bytes; the other 15 are shown undissected,
        // even though the frame's address would start among them. So expect_sbc() cannot be used
        // here.
        f.expect("mspudp.partial", hex(d.data() + 5, 15));
        f.expect("mspudp.expert.sbc_short", "1");
        const std::string why = "SBC-framed datagram of 20 bytes: no packet behind the frame";
        expect_common(f, "SBC frame [Malformed: " + why + "]", why);
    }
    {  // an SBC frame around a keep-alive, with unexpected header values
        Packet p = Builder::packet(MSPUDPPacket::MSP_UDP_Keep_Alive, 0, 5, 3, Bytes{0, 0});
        Frame& f = b.add(concat(sbc_frame("192.0.2.7", 0x0470, 1), bytes_of(p)), false, true);
        expect_sbc(f, "192.0.2.7", false, 0x0470, 1);
        expect_header(f, header_of(p), true, 2);
        f.expect("mspudp.pdu", "1");
        f.expect("mspudp.pdu.reserved", "0x0000");
        // One for the zero byte and one for the code, in the order of their messages below. The
        // third message belongs to the next field.
        f.expect("mspudp.expert.sbc_values", "1,1");
        f.expect("mspudp.expert.sbc_not_req", "1");
        expect_common(f, "Keep_Alive tag=5 seq=3 (SBC, NAT 192.0.2.7)",
                      "SBC zero byte is not 0,SBC code 0x0470, not 0x0469,"
                      "SBC frame around a Keep_Alive: receivers drop it");
    }
    struct Layout_Case {
        u8 flags;
        Bytes payload;
        // An empty string means that the field must not appear, so no line is written for it. A
        // non-empty malformed adds the reason to the Info column as well; layouts that only earn a
        // warning leave it empty.
        std::string ciphertext, gcm_tag, trailer, hint, plain_len, expert_field, why, malformed;
    };
    // constexpr, because ENC | PAD is an int and may initialise the u8 flags in braces only as a
    // constant that fits.
    constexpr u8 ENC = MSPUDPPacket::FLAG_ENCRYPTED, PAD = MSPUDPPacket::FLAG_PADDING;
    Bytes block16 = counting(16, 0x30);
    Bytes gcm_only = counting(17, 0x60);
    // The last byte is the trailer. With 16 before it all taken as the tag, nothing is left for
    // the ciphertext.
    gcm_only[16] = 16;
    // Whole blocks and a trailer of 0. The length still works out, 17 - 1 - 0 = 16, so this one is
    // a warning and not malformed.
    Bytes cbc_t0 = concat(block16, Bytes{0});
    const Layout_Case layouts[] = {
        {ENC | PAD,
         {1, 2, 3, 4, 50},
         "01020304",
         "",
         "50",
         "",
         "",
         "mspudp.expert.layout",
         "Trailer 50 reaches beyond the payload of 5 bytes",
         "y"},
        {ENC, counting(7, 1), "01020304050607", "", "", "", "", "mspudp.expert.layout",
         "Ciphertext of 7 bytes without a trailer: not whole AES blocks", "y"},
        {ENC | PAD, gcm_only, "", hex(gcm_only.data(), 16), "16", "", "", "mspudp.expert.layout",
         "GCM layout without ciphertext", "y"},
        {ENC | PAD, cbc_t0, hex(block16), "", "0", "AES-256-CBC (0 padding bytes)", "16", "mspudp.expert.trailer",
         "Trailer 0: no sender writes it (CBC pads 1 to 15 bytes, GCM writes 16)", ""},
        {ENC | PAD, concat(counting(15, 1), Bytes{3}), "0102030405060708090a0b0c0d0e0f", "", "3", "", "",
         "mspudp.expert.layout", "Ciphertext of 15 bytes before the trailer: not whole AES blocks", "y"},
        {PAD,
         {9, 8, 7},
         "",
         "",
         "",
         "",
         "3",
         "mspudp.expert.padding_plain",
         "FLAG_PADDING without FLAG_ENCRYPTED: receivers take the whole payload as data",
         ""},
    };
    for (const Layout_Case& c : layouts) {
        Packet p = Builder::packet(32 + 1, 2, 3, 4, c.payload);
        // The payload went in unencrypted and the flags are set afterwards, so the datagram holds
        // exactly the bytes of the table, with the parity flag right for their number. Just the
        // layout is wrong, and no parity warning is due.
        p->buffer[0] = static_cast<u8>(p->buffer[0] | c.flags);
        const u32 m = static_cast<u32>(c.payload.size());
        Frame& f = b.add(bytes_of(p), false, true);
        expect_header(f, header_of(p), true, m);
        f.expect("mspudp.data", "1");
        f.expect("mspudp.data.type", "1");
        const bool enc = c.flags & ENC;
        // Without FLAG_ENCRYPTED the payload is data to its last byte, whatever FLAG_PADDING says.
        if (!enc) f.expect("mspudp.data.plain", hex(c.payload));
        if (!c.ciphertext.empty()) f.expect("mspudp.data.ciphertext", c.ciphertext);
        if (!c.gcm_tag.empty()) f.expect("mspudp.data.gcm_tag", c.gcm_tag);
        if (!c.trailer.empty()) f.expect("mspudp.data.trailer", c.trailer);
        if (!c.hint.empty()) f.expect("mspudp.data.cipher_hint", c.hint);
        if (!c.plain_len.empty()) f.expect("mspudp.data.plain_len", c.plain_len);
        f.expect(c.expert_field, "1");
        std::string info =
            "Data type=1 ch=2 tag=3 seq=4 (" + std::string(enc ? "encrypted" : "plain") + ", " + dec(m) + " bytes)";
        if (!c.malformed.empty()) info += " [Malformed: " + c.why + "]";
        expect_common(f, info, c.why);
    }
    {  // a control packet marked encrypted, with reserved bits and byte 3 set
        Packet p = Builder::packet(MSPUDPPacket::MSP_UDP_Keep_Alive, 0, 5, 4, Bytes{0, 0});
        // 0x05 sets two of the four reserved bits; the message gives them as one value.
        p->buffer[0] = static_cast<u8>(p->buffer[0] | MSPUDPPacket::FLAG_ENCRYPTED | 0x05);
        p->buffer[3] = 0x7f;
        Frame& f = b.add(bytes_of(p), false, true);
        expect_header(f, header_of(p), true, 2);
        // Shown as raw payload and not as a PDU, since the flag says that the bytes are encrypted.
        // They are the two zeros from above.
        f.expect("mspudp.payload", "0000");
        // Two items share this field, the flag bits and byte 3, hence two values.
        f.expect("mspudp.expert.reserved", "1,1");
        f.expect("mspudp.expert.control_encrypted", "1");
        expect_common(f, "Keep_Alive (encrypted) tag=5 seq=4",
                      "Reserved flag bits 0x5 set,Byte 3 is 0x7f, not 0,"
                      "Keep_Alive with FLAG_ENCRYPTED: receivers read it as empty");
    }
    {  // a Binding_Rsp with three bytes after it
        MSP_UDP_Pdu_Binding_Rsp r;
        make_transport_address(CLIENT_V4, CLIENT_PORT, r.addr);
        r.server_tag = 6;
        Packet p = Builder::packet(MSPUDPPacket::MSP_UDP_Binding_Rsp, 0, 3, 1,
                                   concat(Builder::encode(r), Bytes{0xde, 0xad, 0x01}));
        Frame& f = b.add(bytes_of(p), false, false);
        // 11 bytes of Binding_Rsp and 3 more. These are a warning only: the PDU before them is
        // complete and expected in full.
        expect_header(f, header_of(p), true, 14);
        expect_binding_rsp(f, r);
        f.expect("mspudp.pdu.trailing", "dead01");
        f.expect("mspudp.expert.trailing", "1");
        expect_common(f, "Binding_Rsp server_tag=6 tag=3", "3 bytes after the Binding_Rsp (ignored by receivers)");
    }
}

// Every known datagram cut at each length and with bytes flipped, and random
// datagrams (some behind an SBC marker): none may trip the dissector.
std::vector<Bytes> mutations(const std::vector<Frame>& frames) {
    // A fixed seed, and plain remainders instead of the standard distributions, whose results
    // differ between library implementations.
    std::mt19937 rng(20240611u);
    std::vector<Bytes> out;
    for (const Frame& f : frames) {
        // Stops one short of the full length, since the whole datagram is already in the main
        // capture.
        for (size_t n = 1; n < f.bytes.size(); ++n) out.emplace_back(f.bytes.begin(), f.bytes.begin() + n);
        for (int i = 0; i < 40; ++i) {
            Bytes d = f.bytes;
            // One to three single-bit flips. The length does not change, so these reach checks
            // that the cut datagrams stop short of.
            const int flips = 1 + static_cast<int>(rng() % 3);
            for (int k = 0; k < flips; ++k) d[rng() % d.size()] ^= static_cast<u8>(1u << (rng() % 8));
            out.push_back(std::move(d));
        }
    }
    for (int i = 0; i < 400; ++i) {
        // 1 to 80 bytes and never empty, which the access to d[0] below needs.
        Bytes d(1 + rng() % 80);
        for (u8& x : d) x = static_cast<u8>(rng());
        if (i % 4 == 0 && d.size() >= 4) {
            // The marker in network byte order, highest byte first, over the first four random
            // bytes. The rest stays random, so the SBC fields behind it hold arbitrary values.
            for (int k = 0; k < 4; ++k) d[k] = static_cast<u8>(MSP_SBC_MARKER >> (24 - 8 * k));
        }
        if (i % 3 == 0) d[0] = static_cast<u8>(d[0] & 0xF0);  // mostly valid flag bits
        out.push_back(std::move(d));
    }
    return out;
}

// Called only with the address constants at the top, so the conversion result is not looked at.
sockaddr_storage address(const char* ip, u16 port) {
    sockaddr_storage a;
    mc::ip2sockaddr(ip, port, &a);
    return a;
}

// Writes the datagrams in two sessions, the second appending to the first as
// a relay server brought back on its port does, so that the check reads an
// appended file too.
bool write_capture(const std::string& path, u16 port, const std::vector<Bytes>& datagrams,
                   const std::vector<Frame>* frames) {
    // With an odd number the second session gets the extra datagram: 5 are written as 2 and 3.
    const size_t half = datagrams.size() / 2;
    for (int session = 0; session < 2; ++session) {
        Pcap_Writer w;
        std::string why;
        // The first session opens the file anew, so a capture left from an earlier run does not
        // stay in front; only the second appends.
        if (!w.open(path, session == 1, &why)) {
            std::fprintf(stderr, "make_test_capture: cannot write %s: %s\n", path.c_str(), why.c_str());
            return false;
        }
        const size_t first = session == 0 ? 0 : half;
        const size_t end = session == 0 ? half : datagrams.size();
        // i counts through both sessions. It indexes datagrams and frames alike, so the two must
        // be in the same order, and the times keep rising where the second session begins.
        for (size_t i = first; i < end; ++i) {
            const bool ipv6 = frames != nullptr && (*frames)[i].ipv6;
            // Without frames, as for the mutations, each datagram goes over IPv4 from client to
            // server.
            const bool to_server = frames == nullptr || (*frames)[i].to_server;
            const sockaddr_storage client = address(ipv6 ? CLIENT_V6 : CLIENT_V4, CLIENT_PORT);
            const sockaddr_storage server = address(ipv6 ? SERVER_V6 : SERVER_V4, port);
            // Fixed times, one millisecond apart: the file is the same on every run.
            const u64 t = 1700000000000000ull + 1000ull * i;
            const Bytes& d = datagrams[i];
            if (!w.write_udp_at(t, to_server ? client : server, to_server ? server : client, nullptr, 0, d.data(),
                                static_cast<u32>(d.size()))) {
                std::fprintf(stderr, "make_test_capture: writing %s failed\n", path.c_str());
                return false;
            }
        }
        // Closing can fail as well, and the second session may only start once the first is
        // written out.
        if (!w.close()) {
            std::fprintf(stderr, "make_test_capture: writing %s failed\n", path.c_str());
            return false;
        }
    }
    return true;
}

// The made-up IP and UDP headers and their checksums, which the check turns on.
void expect_transport(Frame& f, u16 port) {
    const char* client = f.ipv6 ? CLIENT_V6 : CLIENT_V4;
    const char* server = f.ipv6 ? SERVER_V6 : SERVER_V4;
    const std::string ip = f.ipv6 ? "ipv6" : "ip";
    f.expect(ip + ".src", f.to_server ? client : server);
    f.expect(ip + ".dst", f.to_server ? server : client);
    // Ports and addresses swap together with the direction, as write_capture() swaps the two
    // endpoints.
    f.expect("udp.srcport", dec(f.to_server ? CLIENT_PORT : port));
    f.expect("udp.dstport", dec(f.to_server ? port : CLIENT_PORT));
    // The UDP length includes its own header of 8 bytes: a keep-alive of 10 bytes gives 18.
    f.expect("udp.length", dec(8 + f.bytes.size()));
    f.expect("udp.checksum.status", "1");  // good
    // An IPv6 header has no checksum, so the field must be absent there.
    if (!f.ipv6) f.expect("ip.checksum.status", "1");
}

bool write_expected(const std::string& path, const std::vector<Frame>& frames) {
    // Binary: the same line ends (LF) on every platform.
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "make_test_capture: cannot write %s\n", path.c_str());
        return false;
    }
    // Frame numbers start at 1, as tshark counts them, and run on through both sessions of the
    // capture.
    for (size_t i = 0; i < frames.size(); ++i)
        for (const auto& fv : frames[i].fields)
            std::fprintf(out, "%zu\t%s\t%s\n", i + 1, fv.first.c_str(), fv.second.c_str());
    // Output is buffered, so a full disk may only show up here; the results of the single prints
    // are not checked.
    const bool ok = std::fclose(out) == 0;
    if (!ok) std::fprintf(stderr, "make_test_capture: writing %s failed\n", path.c_str());
    return ok;
}

int run(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: make_test_capture PORT CAPTURE EXPECTED [MUTATED]\n");
        return 2;
    }
    const long port = std::strtol(argv[1], nullptr, 10);
    // Text without a leading number makes strtol give 0 and is turned away here as well. Past this
    // check the casts to u16 below lose nothing.
    if (port < 1 || port > 65535) {
        std::fprintf(stderr, "make_test_capture: PORT must be 1 to 65535\n");
        return 2;
    }
    Builder b;
    // Before the first packet is built, because data_packets() encrypts with CBC.
    if (!b.init()) {
        std::fprintf(stderr, "make_test_capture: the CBC IV cannot be set\n");
        return 1;
    }
    // The order of these four calls settles the frame numbers in EXPECTED.
    control_packets(b);
    sbc_packets(b);
    data_packets(b);
    odd_packets(b);
    std::vector<Bytes> datagrams;
    for (Frame& f : b.frames) {
        // Done here for all frames together, when their bytes are final and the server port is
        // known.
        expect_transport(f, static_cast<u16>(port));
        datagrams.push_back(f.bytes);
    }
    // EXPECTED is written only after the capture succeeded. Both come from b.frames, which must
    // not change in between.
    if (!write_capture(argv[2], static_cast<u16>(port), datagrams, &b.frames) || !write_expected(argv[3], b.frames))
        return 1;
    // No expected values go with this capture: the frames are arbitrary, and what counts is that
    // the dissector gets through them.
    if (argc == 5 && !write_capture(argv[4], static_cast<u16>(port), mutations(b.frames), nullptr)) return 1;
    std::printf("make_test_capture: %zu known datagrams%s\n", b.frames.size(), argc == 5 ? ", and mutations" : "");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        // Printed with a constant text, as there may be no memory left to build a message.
        std::fprintf(stderr, "make_test_capture: out of memory\n");
        return 1;
    }
}
