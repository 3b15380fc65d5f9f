/// @file
/// @brief What a client needs to tell its user that the transport is not
/// working: one listener per socket for the local port, each user's binding
/// and decryption failures, and a snapshot of the socket's state.
///
/// The user sinks (imspudpsocket.h) stay as they are; the listener is the
/// complete channel beside them: every user hears every change of its
/// binding, and a port that cannot be opened is reported with the system's
/// error at once.
#pragma once

#include <vazerir/mc_base.h>

#include "mspudp_export.h"

class IMSPUDPSocket;

/// @brief Why the local port closed (IMSPUDPSocketListener::on_port_closed()).
enum : u32 {
    MSPUDP_PORT_CLOSED_READ_ERROR = 1,       ///< a receive error: the same port is reopened 500 ms later
    MSPUDP_PORT_CLOSED_WRITE_ERROR = 2,      ///< a send error: the same port is reopened 500 ms later
    MSPUDP_PORT_CLOSED_RECEIVE_TIMEOUT = 3,  ///< a server fell silent: a random port 500 ms later
    MSPUDP_PORT_CLOSED_RESET = 4,            ///< reset_local_ip(): the new address at once
};

/// @brief A user's binding state (IMSPUDPSocketListener::on_user_binding()).
enum : u32 {
    MSPUDP_BINDING_BOUND = 1,           ///< the server accepted the binding: data can go out
    MSPUDP_BINDING_UNBOUND_RESET = 2,   ///< reset_local_ip() closed the port; the binding is being renewed
    MSPUDP_BINDING_UNBOUND_REOPEN = 3,  ///< the port closed after an error or another user's time-out
    MSPUDP_BINDING_TIMED_OUT = 4,       ///< this user's server was silent for 15 s; the binding is being renewed
    /// An accepted answer came from another address than the one the binding
    /// had: data and keep-alives are taken from the new address only. BOUND
    /// follows at once, so the last state told stays the binding's. A server
    /// behind a load balancer may do that; so does a forged answer
    /// (docs/security.md).
    MSPUDP_BINDING_MOVED = 5,
};

/// @brief Hears the state of one socket's local port and of every user's
/// binding; implemented by the caller, registered with
/// mcmsp_set_socket_listener().
///
/// @par Threads and locks
/// As for IMSPUDPUserSink: every call runs on the thread of the socket's
/// business engine, one call at a time (sink and listener calls never
/// overlap), while the socket holds its user lock. A listener may call the
/// socket's operations, mcmsp_set_socket_listener() and destroy included.
/// Events are posted by the net thread in the order in which they happened;
/// what happened before the listener was registered is not told (read it
/// with mcmsp_get_socket_state() after registering).
///
/// @par What is told
/// Changes, not repetitions: on_user_binding(BOUND) comes once per binding
/// that the server accepts after it was unbound, and MOVED, then BOUND,
/// whenever an accepted answer came from another address than the binding
/// had. When the port closes, every user with a server address hears an
/// UNBOUND state, bound or not at that moment (a user whose own time-out
/// closed it hears TIMED_OUT instead), so a per-user flag can be kept from
/// the listener alone. An event for a user detached before it runs is
/// dropped.
class IMSPUDPSocketListener {
public:
    /// @brief The local port was opened and bound.
    /// @param local_ip   the bound address, numeric text.
    /// @param local_port the bound port.
    virtual void on_port_opened(const char* local_ip, u16 local_port) = 0;
    /// @brief An attempt to open the local port failed; it is tried again
    /// every 3 s (on a random port), and each failed attempt is told.
    /// @param local_ip   the address that could not be bound.
    /// @param local_port the port that was tried.
    /// @param error      the system's error number (errno, or the Winsock
    ///                   error), 0 when the system gave none.
    /// @param error_text the system's text for it.
    virtual void on_port_failed(const char* local_ip, u16 local_port, int error, const char* error_text) = 0;
    /// @brief The local port was closed; it is reopened by itself.
    /// @param reason one of MSPUDP_PORT_CLOSED_*.
    virtual void on_port_closed(u32 reason) = 0;
    /// @brief A user's binding changed.
    /// @param local_tag the user's tag.
    /// @param site_num  the user's site_num, as last attached.
    /// @param state     one of MSPUDP_BINDING_*.
    virtual void on_user_binding(u16 local_tag, u32 site_num, u32 state) = 0;
    /// @brief Data for a user failed to decrypt (a key, IV or algorithm that
    /// differs from the sender's, or plain data in a conference with a key).
    ///
    /// At most once a second per user: the first failure after a quiet
    /// second is told at once; the ones that follow within the second are
    /// counted and told together by the socket's next check (once a second)
    /// after the second has passed, so within two seconds, also when no
    /// further failure comes.
    /// @param local_tag the user's tag.
    /// @param site_num  the user's site_num.
    /// @param count     failures since the previous call for the user.
    virtual void on_decrypt_failures(u16 local_tag, u32 site_num, u32 count) = 0;

protected:
    /// @brief Never called by the socket: the caller owns its listener.
    ~IMSPUDPSocketListener() = default;
};

/// @brief The layout version that mcmsp_get_socket_state() fills.
///
/// Later versions only append fields.
#define MSPUDP_SOCKET_STATE_VERSION 1

/// @brief A snapshot of a socket's local port, filled by
/// mcmsp_get_socket_state().
///
/// Set struct_size to sizeof(MSPUDPSocketState) before the call.
struct MSPUDPSocketState {
    u32 struct_size;  ///< in: the size of the caller's struct; no byte past it is written
    u32 version;      ///< out: the layout version the library filled (MSPUDP_SOCKET_STATE_VERSION)

    u32 port_open;              ///< 1 while the local port is open and bound, else 0
    u16 bound_port;             ///< the bound port; 0 while not open
    u16 reserved;               ///< 0
    char bound_ip[128];         ///< the bound address, numeric text; empty while not open
    int last_error;             ///< the system's error of the last failed open; 0 when the last open succeeded
    char last_error_text[128];  ///< its text; empty when the last open succeeded
    u32 last_close_reason;      ///< MSPUDP_PORT_CLOSED_* of the last close; 0 before any
    u32 failed_opens_in_row;    ///< failed attempts since the port was last open
};

extern "C" {
/// @brief Registers the socket's listener, replacing any; null unregisters.
///
/// Any thread, inside a sink or listener call too. Once it returns, the
/// previous listener is called no more: on another thread than the business
/// thread it waits for a call in progress, as a detach does; events that
/// were already on their way are dropped, not handed to the new listener.
/// IMSPUDPSocket::destroy() unregisters too: no listener call starts once it
/// has returned. The listener is borrowed until then. Once destroy() has
/// begun (on another thread: a call racing it) nothing is registered any
/// more, so that no listener can hear the socket after its destroy.
/// @return 0; -1 when socket is null, or when destroy() has begun (nothing
///         is registered then).
MSP_API int mcmsp_set_socket_listener(IMSPUDPSocket* socket, IMSPUDPSocketListener* listener);

/// @brief Fills *state with the socket's local port state.
///
/// Any thread; it waits for none of the socket's threads.
/// @return 0; -1 when socket or state is null or state->struct_size is below
///         8 (nothing is written then).
MSP_API int mcmsp_get_socket_state(IMSPUDPSocket* socket, MSPUDPSocketState* state);
}
