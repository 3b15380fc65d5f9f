// Address texts to socket addresses and back, a random UDP port, and byte order.
#pragma once

#include "mc_base.h"
#include "mc_net_platform.h"

// In namespace mc, so that an application's functions of the same names
// neither clash with these nor take them over.
namespace mc {

// Fills *out (zeroed first) from a numeric address and a host-order port:
// dotted IPv4 text gives AF_INET, IPv6 text (bare or in [brackets]) AF_INET6.
// Names are never resolved. 0 on success; -1 for a null, empty or
// unparseable text or a null out, in which case *out is all zero.
MC_API int ip2sockaddr(const char* ip, u16 port, sockaddr_storage* out);

// Writes the address's IP text (terminated; 128 bytes always suffice) to ip
// and its host-order port to *port. -1 with ip "" and port 0 for a null or
// non-IP address, or an ip buffer too small for the text (the text is never
// cut). ip and port may each be null when the caller needs only the other.
MC_API int sockaddr2ip(const sockaddr_storage* addr, char* ip, u32 ip_size, u16* port);

// AF_INET or AF_INET6 for the family ip2sockaddr would give the text; -1 when
// it is no numeric address (null, empty, a host name).
MC_API int ipversion(const char* ip);

// A random port in [10000, 60000) that no UDP socket of the host holds at the
// time of the call (it may still be taken before the caller binds it), after
// at most 16 draws. Any thread; seeded once per process.
MC_API u16 rand_udp_port();

// Converts the 2- or 4-byte value at p in place between host and network
// order (a swap on a little-endian host). Other sizes and a null p: nothing.
MC_API void byte_stream_swap(void* p, int n);

}  // namespace mc
