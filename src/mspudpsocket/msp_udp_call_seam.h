// A test seam inside the socket's operations: a test holds a call at a named
// point, after the call has taken its reference on the socket, while another
// thread destroys the socket. Only the builds with the network fault seam
// (ZOR_NET_FAULT_SEAM, the test and fuzz builds, which define MSP_CALL_SEAM)
// have it; elsewhere every point compiles to nothing.
#pragma once

#include <vazerir/mc_base.h>

class MSPUDPSocket;

// Where a call passes the seam: the first statement of each operation's work
// once the call holds its reference (the internal function where the C
// interface calls one directly), and one point inside destroy.
enum class MSPUDPCallPoint : u8 {
    DESTROY,
    DESTROY_RELEASED,  // inside destroy: the registry has let go, the business engine is still set
    RESET_LOCAL_IP,
    ATTACH_USER,   // attach_user_checked
    DETACH_USER,   // remove_user
    DETACH_USER2,  // remove_user2
    DETACH_CONF,   // remove_conf
    SEND_DATA,     // submit_data
    SOCKET_STATS,  // fill_stats
    USER_STATS,    // fill_user_stats
    SET_LISTENER,
    SOCKET_STATE,  // fill_state
};

#if defined(MSP_CALL_SEAM)
// Called on the calling thread at every point of every socket while it is set.
using MSPUDPCallHook = void (*)(MSPUDPSocket* socket, MSPUDPCallPoint point);
// Sets the hook (null removes it): before the calls it is meant for begin,
// and removed after they have returned.
void msp_set_call_hook(MSPUDPCallHook hook);
void msp_call_point(MSPUDPSocket* socket, MSPUDPCallPoint point);
#define MSP_CALL_POINT(socket, point) msp_call_point(socket, MSPUDPCallPoint::point)
#else
#define MSP_CALL_POINT(socket, point) static_cast<void>(0)
#endif
