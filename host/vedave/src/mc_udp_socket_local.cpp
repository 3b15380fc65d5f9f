// The local side of the socket: binding, the bound address and options.
#include <cstring>

#include <vazerir/mc_trace.h>

#include "mc_net_address.h"
#include "mc_udp_platform.h"
#include "mc_udp_socket.h"

// The port works both ways: the caller puts the wanted port in, and on success real_bind()
// replaces it with the one the socket holds. When a fault seam is installed and takes the call,
// its result is returned and no system bind happens.
int MC_Udp_Socket::bind(const char* ip, u16* port) {
    if (fd_ == MC_INVALID_FD || !port) return -1;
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
        int e = mc_net_error();
        MC_TRACE(2, get_obj_key(),
                 "bind failed, " << mc_udp::error_name(e) << " (" << e << "), port " << static_cast<u32>(*port));
        // The trace may have written a file: the caller reads the bind's error.
        mc_set_net_error(e);
        return -1;
    }
    // Ask the system what was really bound. With port 0 it chooses a free port itself, so *port
    // may go in as 0 and come out as, say, 49731.
    sockaddr_storage bound;
    memset(&bound, 0, sizeof(bound));
    socklen_t bound_len = sizeof(bound);
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) return -1;
    char text[MC_IP_TEXT_SIZE];
    mc_address_text(&bound, text, sizeof(text), port);
    return 0;
}

// Both outputs are cleared before any check, so a failure of the checks or of getsockname() leaves
// an empty text and port 0. The buffer at ip must hold MC_IP_TEXT_SIZE bytes, since no size is
// passed in.
int MC_Udp_Socket::get_local_address(char* ip, u16* port) {
    if (ip) ip[0] = '\0';
    if (port) *port = 0;
    if (fd_ == MC_INVALID_FD || !ip || !port) return -1;
    sockaddr_storage bound;
    memset(&bound, 0, sizeof(bound));
    socklen_t length = sizeof(bound);
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return -1;
    return mc_address_text(&bound, ip, MC_IP_TEXT_SIZE, port) ? 0 : -1;
}

int MC_Udp_Socket::set_option(int level, int name, const void* value, u32 length) {
    if (fd_ == MC_INVALID_FD || !value) return -1;
    if (IMC_Net_Fault_Seam* seam = mc_net_fault_seam()) {
        int result = 0;
        if (seam->on_set_option(this, level, name, value, length, &result)) return result;
    }
    if (level == MC_SOL_SOCKET) return mc_udp::set_socket_level_option(fd_, name, value, length);
    // Winsock declares the value as const char*, POSIX as const void*; this cast suits both.
    return setsockopt(fd_, level, name, static_cast<const char*>(value), static_cast<socklen_t>(length)) == 0 ? 0 : -1;
}

// On entry *length is the room at value, on success the bytes written: an int option read into 16
// bytes turns 16 into 4.
int MC_Udp_Socket::get_option(int level, int name, void* value, u32* length) {
    if (fd_ == MC_INVALID_FD || !value || !length) return -1;
    if (level == MC_SOL_SOCKET) return mc_udp::get_socket_level_option(fd_, family_, name, value, length);
    // The system updates this copy, so outside MC_SOL_SOCKET a failed call leaves *length as it
    // was.
    socklen_t l = static_cast<socklen_t>(*length);
    if (getsockopt(fd_, level, name, static_cast<char*>(value), &l) != 0) return -1;
    *length = static_cast<u32>(l);
    return 0;
}
