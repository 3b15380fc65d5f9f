// The factory and the defaults of the public interfaces.
#include <new>

#include <vazerir/mc_trace.h>

#include "mc_udp_platform.h"
#include "mc_udp_socket.h"

MC_Socket_Event_Handler::~MC_Socket_Event_Handler() = default;
int MC_Socket_Event_Handler::on_event_a(void*) { return 0; }
int MC_Socket_Event_Handler::on_event_b(void*, void*) { return 0; }
int MC_Socket_Event_Handler::on_event_c(void*, void*) { return 0; }

IMC_Socket::~IMC_Socket() = default;

namespace {
constexpr int SOCKET_KIND_DATAGRAM = 2;
}  // namespace

extern "C" IMC_Socket* mcnet_create_socket(int kind, int reserved, MC_Server_Engine* engine, int family, int flags,
                                           u8* mode) {
    // mode stays as the caller set it: 4 (keep the system's buffer sizes)
    // remains non-zero, 0 remains 0 and the caller sizes the buffers itself.
    (void)reserved;
    (void)flags;
    (void)mode;
    if (kind != SOCKET_KIND_DATAGRAM || !engine) return nullptr;
    if (family != AF_INET && family != AF_INET6) {
        MC_TRACE_TEXT(1, "mcnet_create_socket: address family " << family << " refused");
        return nullptr;
    }
    // Each socket holds the socket layer started (WSAStartup on Windows)
    // from before it exists until after it is closed.
    if (mc_net_startup() != 0) {
        MC_TRACE_TEXT(1, "mcnet_create_socket: the socket layer did not start");
        return nullptr;
    }
    int e = 0;
    mc_fd_t fd = mc_udp::open_descriptor(family, &e);
    if (fd == MC_INVALID_FD) {
        MC_TRACE_TEXT(1, "mcnet_create_socket: socket() failed, " << mc_udp::error_name(e) << " (" << e << ")");
        mc_net_cleanup();
        return nullptr;
    }
    MC_Udp_Socket* socket = new (std::nothrow) MC_Udp_Socket(engine, family, fd);
    if (!socket) {
        mc_close_fd(fd);
        mc_net_cleanup();
        MC_TRACE_TEXT(1, "mcnet_create_socket: out of memory");
        return nullptr;
    }
    if (IMC_Net_Fault_Seam* seam = mc_net_fault_seam()) {
        if (!seam->on_create(socket)) {
            socket->release();
            return nullptr;
        }
    }
    return socket;
}
