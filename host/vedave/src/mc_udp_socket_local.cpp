// The local side of the socket: binding, the bound address and options.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include <vazerir/mc_trace.h>

#include "mc_net_address.h"
#include "mc_udp_socket.h"

namespace {

// Largest UDP payload: 65535 less the IP and UDP headers (20 + 8 for IPv4;
// IPv6's 40-byte header is outside its payload length, so only 8 for UDP).
constexpr int MAX_UDP_PAYLOAD_V4 = 65507;
constexpr int MAX_UDP_PAYLOAD_V6 = 65527;

// The Linux option for a Winsock SOL_SOCKET buffer option; 0 for any other.
int map_buffer_option(int name) {
    switch (name) {
    case MC_SO_RCVBUF:
        return SO_RCVBUF;
    case MC_SO_SNDBUF:
        return SO_SNDBUF;
    default:
        return 0;
    }
}

}  // namespace

int MC_Udp_Socket::bind(const char* ip, u16* port) {
    if (fd_ < 0 || !port) return -1;
    if (IMC_Net_Fault_Seam* seam = mc_net_fault_seam()) {
        int result = 0;
        if (seam->on_bind(this, ip, port, &result)) return result;
    }
    return real_bind(ip, port);
}

int MC_Udp_Socket::real_bind(const char* ip, u16* port) {
    sockaddr_storage address;
    socklen_t length = 0;
    if (!mc_bind_address(family_, ip, *port, &address, &length)) {
        MC_TRACE(1, get_obj_key(), "bind refused: not an address of this family");
        return -1;
    }
    // No SO_REUSEADDR: a port that another socket holds must fail here, so
    // that the caller picks another one instead of sharing its traffic.
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        int e = errno;
        MC_TRACE(2, get_obj_key(), "bind failed, errno " << e << ", port " << static_cast<u32>(*port));
        return -1;
    }
    sockaddr_storage bound;
    memset(&bound, 0, sizeof(bound));
    socklen_t bound_len = sizeof(bound);
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) return -1;
    char text[MC_IP_TEXT_SIZE];
    mc_address_text(&bound, text, sizeof(text), port);
    return 0;
}

int MC_Udp_Socket::get_local_address(char* ip, u16* port) {
    if (ip) ip[0] = '\0';
    if (port) *port = 0;
    if (fd_ < 0 || !ip || !port) return -1;
    sockaddr_storage bound;
    memset(&bound, 0, sizeof(bound));
    socklen_t length = sizeof(bound);
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return -1;
    return mc_address_text(&bound, ip, MC_IP_TEXT_SIZE, port) ? 0 : -1;
}

int MC_Udp_Socket::set_option(int level, int name, const void* value, u32 length) {
    if (fd_ < 0 || !value) return -1;
    if (IMC_Net_Fault_Seam* seam = mc_net_fault_seam()) {
        int result = 0;
        if (seam->on_set_option(this, level, name, value, length, &result)) return result;
    }
    if (level == MC_SOL_SOCKET) {
        int linux_name = map_buffer_option(name);
        // SO_MAX_MSG_SIZE is a query; unknown names have no meaning here.
        if (linux_name == 0 || length != sizeof(int)) return -1;
        return setsockopt(fd_, SOL_SOCKET, linux_name, value, sizeof(int)) == 0 ? 0 : -1;
    }
    return setsockopt(fd_, level, name, value, static_cast<socklen_t>(length)) == 0 ? 0 : -1;
}

int MC_Udp_Socket::get_option(int level, int name, void* value, u32* length) {
    if (fd_ < 0 || !value || !length) return -1;
    if (level == MC_SOL_SOCKET) {
        if (*length < sizeof(int)) return -1;
        int result = 0;
        if (name == MC_SO_MAX_MSG_SIZE) {
            result = family_ == AF_INET6 ? MAX_UDP_PAYLOAD_V6 : MAX_UDP_PAYLOAD_V4;
        } else {
            int linux_name = map_buffer_option(name);
            if (linux_name == 0) return -1;
            socklen_t l = sizeof(result);
            // Linux reports what it granted: twice the request (its own
            // bookkeeping), capped by net.core.rmem_max / wmem_max.
            if (getsockopt(fd_, SOL_SOCKET, linux_name, &result, &l) != 0 || l != sizeof(result)) return -1;
        }
        memcpy(value, &result, sizeof(result));
        *length = sizeof(result);
        return 0;
    }
    socklen_t l = static_cast<socklen_t>(*length);
    if (getsockopt(fd_, level, name, value, &l) != 0) return -1;
    *length = static_cast<u32>(l);
    return 0;
}
