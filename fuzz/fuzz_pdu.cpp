// The transport address and the three control PDUs, decoded from arbitrary
// bytes. Byte 0 picks the decoder; the rest is the payload, held in a heap
// block of exactly its size so that any read past it is reported. What
// decodes cleanly must encode back to bytes that decode to the same fields.
#include <cstdlib>
#include <cstring>

#include <vazerir/mc_byte_stream.h>

#include "fuzz_common.h"
#include "mspudppacket/msp_udp_pdu.h"

namespace {

bool same(const MSP_UDP_Transport_Address& a, const MSP_UDP_Transport_Address& b) {
    if (a.ip_family != b.ip_family || a.port != b.port) return false;
    const size_t n = a.ip_family == MSP_UDP_Transport_Address::FAMILY_IPV6   ? 16
                     : a.ip_family == MSP_UDP_Transport_Address::FAMILY_IPV4 ? 4
                                                                             : 0;
    return std::memcmp(a.ip, b.ip, n) == 0;
}

template <class Pdu, class Same>
void round_trip(const u8* data, u32 len, Same same_fields) {
    MC_Byte_Stream in(data, len);
    Pdu pdu;
    pdu.decode(in);
    if (in.failed()) return;
    MC_Byte_Stream out(64);
    pdu.encode(out);
    if (out.failed()) abort();
    MC_Byte_Stream again_in(out.data(), out.length());
    Pdu again;
    again.decode(again_in);
    if (again_in.failed() || !same_fields(pdu, again)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    fuzz_setup();
    if (size < 1 || size > 4096) return 0;
    const u8 which = data[0] % 4;
    const u32 len = static_cast<u32>(size - 1);
    u8* exact = static_cast<u8*>(std::malloc(len > 0 ? len : 1));
    if (exact == nullptr) return 0;
    if (len > 0) std::memcpy(exact, data + 1, len);
    switch (which) {
    case 0: {
        MC_Byte_Stream in(exact, len);
        MSP_UDP_Transport_Address a;
        in >> a;
        if (!in.failed()) {
            MC_Byte_Stream out(32);
            out << a;
            MC_Byte_Stream again_in(out.data(), out.length());
            MSP_UDP_Transport_Address b;
            again_in >> b;
            if (out.failed() || again_in.failed() || !same(a, b)) abort();
        }
        break;
    }
    case 1:
        round_trip<MSP_UDP_Pdu_Binding_Req>(exact, len, [](const auto& a, const auto& b) {
            return same(a.addr, b.addr) && a.conf_id == b.conf_id && a.node_id == b.node_id &&
                   a.client_tag == b.client_tag && a.send_seq == b.send_seq;
        });
        break;
    case 2:
        round_trip<MSP_UDP_Pdu_Binding_Rsp>(exact, len, [](const auto& a, const auto& b) {
            return same(a.addr, b.addr) && a.server_tag == b.server_tag && a.reserved == b.reserved;
        });
        break;
    default:
        round_trip<MSP_UDP_Pdu_Keep_Alive>(exact, len,
                                           [](const auto& a, const auto& b) { return a.reserved == b.reserved; });
        break;
    }
    std::free(exact);
    return 0;
}
