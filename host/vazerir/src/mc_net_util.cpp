// Numeric address conversion only: nothing here may block on a name lookup.
#include "vazerir/mc_net_util.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "mc_platform.h"

namespace {

// Parses ip into *out (already zeroed). Returns the family, or -1.
int parse_ip(const char* ip, u16 port, sockaddr_storage* out) {
    if (ip == nullptr || *ip == '\0') return -1;
    sockaddr_storage tmp;
    std::memset(&tmp, 0, sizeof(tmp));
    sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&tmp);
    if (inet_pton(AF_INET, ip, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        if (out) std::memcpy(out, &tmp, sizeof(tmp));
        return AF_INET;
    }
    // Longest IPv6 text (with an embedded IPv4 part) plus the brackets.
    char text[INET6_ADDRSTRLEN + 2];
    size_t len = strnlen(ip, sizeof(text));
    if (len == sizeof(text)) return -1;
    const char* v6_text = ip;
    if (ip[0] == '[') {
        if (len < 3 || ip[len - 1] != ']') return -1;
        std::memcpy(text, ip + 1, len - 2);
        text[len - 2] = '\0';
        v6_text = text;
    }
    sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&tmp);
    if (inet_pton(AF_INET6, v6_text, &v6->sin6_addr) != 1) return -1;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    if (out) std::memcpy(out, &tmp, sizeof(tmp));
    return AF_INET6;
}

u64 splitmix64(u64 x) {
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

u64 process_seed() {
    using namespace std::chrono;
    u64 s = static_cast<u64>(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
    const u64 mono = static_cast<u64>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
    s ^= splitmix64(mono ^ (mc_platform::process_id() << 32));
    s ^= reinterpret_cast<uintptr_t>(&s);  // address-space randomisation adds a little more
    return splitmix64(s);
}

}  // namespace

int mc::ip2sockaddr(const char* ip, u16 port, sockaddr_storage* out) {
    if (out == nullptr) return -1;
    std::memset(out, 0, sizeof(*out));
    return parse_ip(ip, port, out) < 0 ? -1 : 0;
}

int mc::sockaddr2ip(const sockaddr_storage* addr, char* ip, u32 ip_size, u16* port) {
    if (ip && ip_size > 0) ip[0] = '\0';
    if (port) *port = 0;
    if (addr == nullptr) return -1;
    char text[INET6_ADDRSTRLEN];
    u16 p = 0;
    if (addr->ss_family == AF_INET) {
        const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(addr);
        if (!inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text))) return -1;
        p = ntohs(v4->sin_port);
    } else if (addr->ss_family == AF_INET6) {
        const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(addr);
        if (!inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text))) return -1;
        p = ntohs(v6->sin6_port);
    } else {
        return -1;
    }
    if (ip) {
        size_t len = std::strlen(text);
        if (len >= ip_size) return -1;
        std::memcpy(ip, text, len + 1);
    }
    if (port) *port = p;
    return 0;
}

int mc::ipversion(const char* ip) { return parse_ip(ip, 0, nullptr); }

namespace {

// False when some UDP socket of this host holds port, on any address: a
// wildcard bind conflicts with every bind of the port, and a dual-stack one
// sees IPv4 and IPv6 holders alike. True when it cannot tell.
bool udp_port_unheld(u16 port) {
    mc_fd_t fd = mc_open_udp_socket(AF_INET6, false);
    if (fd != MC_INVALID_FD) {
        int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof(off));
        sockaddr_in6 a;
        std::memset(&a, 0, sizeof(a));
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_any;
        const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
        mc_close_fd(fd);
        return ok;
    }
    fd = mc_open_udp_socket(AF_INET, false);
    if (fd == MC_INVALID_FD) return true;
    sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
    mc_close_fd(fd);
    return ok;
}

constexpr int PORT_DRAWS = 16;

}  // namespace

u16 mc::rand_udp_port() {
    // Weyl sequence through a mixer: lock-free, and distinct for concurrent callers.
    static std::atomic<u64> state{process_seed()};
    // A port another socket holds would fail the caller's bind and cost it a
    // retry seconds later: draw again while the port is taken.
    u16 port = 0;
    const bool net_started = mc_net_startup() == 0;
    for (int i = 0; i < PORT_DRAWS; ++i) {
        u64 x = state.fetch_add(0x9e3779b97f4a7c15ULL, std::memory_order_relaxed);
        port = static_cast<u16>(10000 + splitmix64(x) % 50000);
        if (!net_started || udp_port_unheld(port)) break;
    }
    if (net_started) mc_net_cleanup();
    return port;
}

void mc::byte_stream_swap(void* p, int n) {
    if (p == nullptr) return;
    if (n == 2) {
        u16 v;
        std::memcpy(&v, p, 2);
        v = htons(v);
        std::memcpy(p, &v, 2);
    } else if (n == 4) {
        u32 v;
        std::memcpy(&v, p, 4);
        v = htonl(v);
        std::memcpy(p, &v, 4);
    }
}
