// SBC header: encode, recognise, strip.
#include "mspudppacket/msp_sbc_header.h"

#include <cstdlib>
#include <cstring>

#include <vazerir/mc_net_platform.h>
#include <vazerir/mc_split.h>

u32 encode_sbc_header(MC_Byte_Stream& stream, const char* nat_ip) {
    if (nat_ip == nullptr || nat_ip[0] == '\0') return 0;
    // The single zero byte puts the address at offset 5, so the code written after it starts at 4
    // + 1 + 16 = 21.
    stream << MSP_SBC_MARKER << static_cast<u8>(0);
    u8 addr[MSP_SBC_ADDRESS_SIZE] = {};
    if (inet_pton(AF_INET6, nat_ip, addr) != 1) {
        // Dotted IPv4 text: twelve zero bytes, then its four numbers.
        std::memset(addr, 0, sizeof(addr));
        mc::Split_Util parts(nat_ip, '.');
        for (u32 i = 0; i < 4; ++i) addr[12 + i] = static_cast<u8>(std::atoi(parts.at(i)));
    }
    stream.write(addr, sizeof(addr));
    stream << MSP_SBC_CODE << static_cast<u8>(0);
    // On 0 the stream may already hold part of the header.
    return stream.failed() ? 0 : MSP_SBC_HEADER_SIZE;
}

bool is_sbc_framed(const u8* datagram, size_t len) {
    if (datagram == nullptr || len < 4) return false;
    // Each byte is widened before its shift, since 0xFF promoted to int and shifted by 24 would
    // not fit a signed int.
    const u32 first = (static_cast<u32>(datagram[0]) << 24) | (static_cast<u32>(datagram[1]) << 16) |
                      (static_cast<u32>(datagram[2]) << 8) | datagram[3];
    return first == MSP_SBC_MARKER;
}

u32 strip_sbc_header(u8* datagram, u32 len) {
    // This also keeps the unsigned subtraction below from wrapping.
    if (len <= MSP_SBC_HEADER_SIZE) return 0;
    const u32 packet_len = len - MSP_SBC_HEADER_SIZE;
    // Source and target overlap once the packet is longer than 24 bytes, hence memmove.
    std::memmove(datagram, datagram + MSP_SBC_HEADER_SIZE, packet_len);
    return packet_len;
}
