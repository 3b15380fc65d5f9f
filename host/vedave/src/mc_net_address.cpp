/*
 * Turns IP text into socket addresses and back, and converts between IPv4 addresses and the
 * v4-mapped form an IPv6 socket uses. mc_bind_address and mc_target_address build an address in
 * the socket's own family; mc_unmap_v4 and mc_address_text undo the mapping for addresses read
 * back. No state is shared: results go through the caller's pointers, and a false return may leave
 * them partly filled. Ports stay in network order inside an address and are swapped only where
 * they enter or leave as plain numbers.
 */
#include "mc_net_address.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mc_udp_platform.h"

namespace {

// Copies ip into text[MC_IP_TEXT_SIZE]; false when no terminator is found
// within that many bytes (the text is then not an address anyway).
bool copy_ip_text(const char* ip, char* text) {
    // The longest text accepted is 127 characters, so that copying n + 1 bytes brings the
    // terminator along and fills text exactly.
    size_t n = strnlen(ip, MC_IP_TEXT_SIZE);
    if (n == MC_IP_TEXT_SIZE) return false;
    memcpy(text, ip, n + 1);
    return true;
}

// "%eth0" or "%3" after an IPv6 address; 0 means no valid scope.
u32 parse_scope(const char* scope) {
    if (*scope == '\0') return 0;
    char* end = nullptr;
    // Only an all-digit scope counts as an index: "3" gives 3, while "3a" stops at the "a" and is
    // looked up as an interface name. The upper bound matters where unsigned long is wider than 32
    // bits.
    unsigned long v = strtoul(scope, &end, 10);
    if (end && *end == '\0' && v > 0 && v <= 0xFFFFFFFFul) return static_cast<u32>(v);
    return mc_udp::interface_index(scope);
}

// ::ffff:a.b.c.d
bool is_v4_mapped(const in6_addr& a) {
    static const u8 prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return memcmp(a.s6_addr, prefix, sizeof(prefix)) == 0;
}

// Writes all 16 bytes, so earlier contents do not matter. The IPv4 bytes are already in network
// order and are copied unswapped.
void set_v4_mapped(sockaddr_in6* sin6, const in_addr& v4) {
    u8* b = sin6->sin6_addr.s6_addr;
    memset(b, 0, 10);
    b[10] = 0xFF;
    b[11] = 0xFF;
    memcpy(b + 12, &v4, 4);
}

}  // namespace

bool mc_bind_address(int family, const char* ip, u16 port, sockaddr_storage* out, socklen_t* out_len) {
    memset(out, 0, sizeof(*out));
    char text[MC_IP_TEXT_SIZE] = {0};
    // A null ip leaves text empty and so takes the same any-address path as "".
    if (ip && !copy_ip_text(ip, text)) return false;

    if (family == AF_INET) {
        sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(out);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        *out_len = sizeof(sockaddr_in);
        if (text[0] == '\0') {
            sin->sin_addr.s_addr = htonl(INADDR_ANY);
            return true;
        }
        return inet_pton(AF_INET, text, &sin->sin_addr) == 1;
    }
    if (family == AF_INET6) {
        sockaddr_in6* sin6 = reinterpret_cast<sockaddr_in6*>(out);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        *out_len = sizeof(sockaddr_in6);
        // The any-address "::" is all zeros, as memset left it.
        if (text[0] == '\0') return true;
        // "[::1]" as well as "::1": the form URLs and the address helpers use.
        char* bare = text;
        // For "[::1]" n is 5: the bracket at text[4] becomes the terminator and bare starts at
        // text + 1. Stripping comes before the search for "%", so "[fe80::1%3]" works too. "[]"
        // leaves an empty bare, which inet_pton refuses; it does not mean the any-address.
        size_t n = strlen(text);
        if (n >= 2 && text[0] == '[' && text[n - 1] == ']') {
            text[n - 1] = '\0';
            bare = text + 1;
        }
        in_addr v4;
        if (bare == text && inet_pton(AF_INET, text, &v4) == 1) {
            set_v4_mapped(sin6, v4);
            return true;
        }
        char* percent = strchr(bare, '%');
        if (percent) {
            *percent = '\0';
            // inet_pton takes no scope, so the text was cut at "%" first. An empty or unknown
            // scope gives 0 and fails the call rather than binding without the scope asked for.
            sin6->sin6_scope_id = parse_scope(percent + 1);
            if (sin6->sin6_scope_id == 0) return false;
        }
        return inet_pton(AF_INET6, bare, &sin6->sin6_addr) == 1;
    }
    return false;
}

bool mc_target_address(int family, const sockaddr_storage* to, sockaddr_storage* out, socklen_t* out_len) {
    // This clears out before to is read, so the two must not be the same object.
    memset(out, 0, sizeof(*out));
    if (to->ss_family == AF_INET) {
        const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(to);
        if (family == AF_INET) {
            memcpy(out, sin, sizeof(sockaddr_in));
            *out_len = sizeof(sockaddr_in);
            return true;
        }
        if (family == AF_INET6) {
            sockaddr_in6* sin6 = reinterpret_cast<sockaddr_in6*>(out);
            sin6->sin6_family = AF_INET6;
            // Both ports are in network order, so no swap.
            sin6->sin6_port = sin->sin_port;
            set_v4_mapped(sin6, sin->sin_addr);
            *out_len = sizeof(sockaddr_in6);
            return true;
        }
        return false;
    }
    if (to->ss_family == AF_INET6 && family == AF_INET6) {
        memcpy(out, to, sizeof(sockaddr_in6));
        *out_len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

void mc_unmap_v4(sockaddr_storage* address) {
    if (address->ss_family != AF_INET6) return;
    const sockaddr_in6* sin6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (!is_v4_mapped(sin6->sin6_addr)) return;
    // Source and destination share the same storage, so the IPv4 address is assembled in a local
    // before the storage is cleared and overwritten.
    sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = sin6->sin6_port;
    memcpy(&sin.sin_addr, sin6->sin6_addr.s6_addr + 12, 4);
    memset(address, 0, sizeof(*address));
    memcpy(address, &sin, sizeof(sin));
}

bool mc_address_text(const sockaddr_storage* address, char* ip, size_t cap, u16* port) {
    if (cap == 0) return false;
    ip[0] = '\0';
    // The unmapping works in place, so it is done on a copy and the caller's address stays as it
    // was.
    sockaddr_storage plain;
    memcpy(&plain, address, sizeof(plain));
    mc_unmap_v4(&plain);
    if (plain.ss_family == AF_INET) {
        const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(&plain);
        if (port) *port = ntohs(sin->sin_port);
        // Fails when cap is too small for the text. By then *port has already been written.
        if (!inet_ntop(AF_INET, &sin->sin_addr, ip, static_cast<socklen_t>(cap))) {
            ip[0] = '\0';
            return false;
        }
        return true;
    }
    if (plain.ss_family == AF_INET6) {
        const sockaddr_in6* sin6 = reinterpret_cast<const sockaddr_in6*>(&plain);
        if (port) *port = ntohs(sin6->sin6_port);
        if (!inet_ntop(AF_INET6, &sin6->sin6_addr, ip, static_cast<socklen_t>(cap))) {
            ip[0] = '\0';
            return false;
        }
        if (sin6->sin6_scope_id != 0) {
            size_t n = strlen(ip);
            int w = snprintf(ip + n, cap - n, "%%%u", static_cast<unsigned>(sin6->sin6_scope_id));
            // snprintf returns the length it wanted, without the terminator. With "fe80::1" (n =
            // 7), cap 10 and scope 12, "%12" needs 4 bytes but 3 are left: w is 3, and the whole
            // text is dropped, since a cut scope would name another interface.
            if (w < 0 || static_cast<size_t>(w) >= cap - n) {
                ip[0] = '\0';
                return false;
            }
        }
        return true;
    }
    if (port) *port = 0;
    return false;
}
