// The SBC header: 24 bytes in front of a binding request that travels
// through a session border controller, naming the user's NAT address.
//
// Layout (big-endian):
//   0 marker FF CF 00 00 | 4 zero | 5-20 NAT address | 21-22 code 04 69 | 23 zero
// The address is an IPv6 text's 16 bytes, or twelve zero bytes and the four
// numbers of a dotted text.
//
// Pure functions of their arguments: the socket writes the trace lines, the
// relay server, the tests and the capture generator use the same bytes.
// The Wireshark dissector (tools/wireshark/mspudp.lua) mirrors these values.
#pragma once

#include <cstddef>

#include <vazerir/mc_base.h>
#include <vazerir/mc_byte_stream.h>

constexpr u32 MSP_SBC_HEADER_SIZE = 24;
constexpr u32 MSP_SBC_MARKER = 0xFFCF0000u;  // bytes 0-3
constexpr u32 MSP_SBC_ADDRESS_SIZE = 16;
constexpr u32 MSP_SBC_CODE_OFFSET = 21;
constexpr u16 MSP_SBC_CODE = 0x0469;

// Appends the header for nat_ip to stream. Returns MSP_SBC_HEADER_SIZE, or 0
// when nat_ip is null or empty (nothing written) or the stream took not all
// of it. Any text that is no IPv6 address is read as dotted numbers: each of
// the first four parts through atoi, low 8 bits kept, missing parts 0, so
// "10.1" gives 10.1.0.0 and a name gives 0.0.0.0.
u32 encode_sbc_header(MC_Byte_Stream& stream, const char* nat_ip);

// True when the datagram of len bytes begins with the marker. Whether a
// packet follows is strip_sbc_header's question.
bool is_sbc_framed(const u8* datagram, size_t len);

// Moves the packet behind the header of a framed datagram of len bytes to
// the datagram's start and returns its length; 0, with nothing moved, when
// len leaves no byte behind the header.
u32 strip_sbc_header(u8* datagram, u32 len);
