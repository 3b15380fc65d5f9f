// Address conversions of the UDP socket: IP text to a bindable address, the
// v4-mapped form a dual-stack socket uses, and back to text.
#pragma once

#include <cstddef>

#include <vazerir/mc_base.h>
#include <vazerir/mc_net_platform.h>

// Longest IP text, terminator included (IPv6 with a "%scope" fits easily).
constexpr size_t MC_IP_TEXT_SIZE = 128;

// Fills *out for a socket of family (AF_INET, AF_INET6) from ip and port.
// Null or "" is the family's any-address; IPv4 text on an IPv6 socket becomes
// ::ffff:a.b.c.d; IPv6 text may be in [brackets] and carry "%interface" or
// "%index". The text is read up to MC_IP_TEXT_SIZE bytes only. False when it
// is not an address this family can bind.
bool mc_bind_address(int family, const char* ip, u16 port, sockaddr_storage* out, socklen_t* out_len);

// The address to hand the kernel for a datagram to *to on a socket of family:
// AF_INET on an IPv6 socket is sent to its v4-mapped address. False when the
// target's family cannot be reached from this socket (the caller drops it).
bool mc_target_address(int family, const sockaddr_storage* to, sockaddr_storage* out, socklen_t* out_len);

// Rewrites a v4-mapped IPv6 address as the plain AF_INET address, with every
// byte past it zero, so an IPv4 peer looks the same on either socket family.
void mc_unmap_v4(sockaddr_storage* address);

// IP text (v4-mapped shown as IPv4, a scope as "%index") into ip[cap] and the
// port. False for a family other than AF_INET/AF_INET6; ip is then "".
bool mc_address_text(const sockaddr_storage* address, char* ip, size_t cap, u16* port);
