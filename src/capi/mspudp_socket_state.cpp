// The C interface's listener, state snapshot and statistics. The C structs
// are twins of the C++ ones (mspudp_listener.h, mspudp_stats.h): the same
// fields at the same offsets, checked here, so one fill serves both.
#include <cstddef>
#include <cstring>
#include <new>

#include "capi/mspudp_capi.h"
#include "mspudp_stats.h"

// Connects the C handle functions to the C++ socket behind them. Compile-time checks come first,
// because the copies below work on raw bytes and would silently misplace values if the two layouts
// drifted apart. Each function rejects bad arguments, takes a share of the handle, tests whether a
// destroy has begun, and only then reaches the inner socket. The three readers go through
// fill_twin, which builds a complete C++ struct and copies as much of it as the caller has room
// for. The macro compares offset and size but not type, so a signed field facing an unsigned one
// of equal width passes.
#define MSPC_SAME_FIELD(c, cpp, field)                                                                  \
    static_assert(offsetof(c, field) == offsetof(cpp, field) && sizeof(c::field) == sizeof(cpp::field), \
                  #c "." #field " is not where " #cpp " has it")

// Equal total size catches a field added to one struct only, which the checks by field name cannot
// notice.
static_assert(sizeof(mspudp_socket_state) == sizeof(MSPUDPSocketState), "mspudp_socket_state's size");
MSPC_SAME_FIELD(mspudp_socket_state, MSPUDPSocketState, struct_size);
MSPC_SAME_FIELD(mspudp_socket_state, MSPUDPSocketState, version);
MSPC_SAME_FIELD(mspudp_socket_state, MSPUDPSocketState, port_open);
MSPC_SAME_FIELD(mspudp_socket_state, MSPUDPSocketState, bound_port);
MSPC_SAME_FIELD(mspudp_socket_state, MSPUDPSocketState, reserved);
MSPC_SAME_FIELD(mspudp_socket_state, MSPUDPSocketState, bound_ip);
MSPC_SAME_FIELD(mspudp_socket_state, MSPUDPSocketState, last_error);
MSPC_SAME_FIELD(mspudp_socket_state, MSPUDPSocketState, last_error_text);
MSPC_SAME_FIELD(mspudp_socket_state, MSPUDPSocketState, last_close_reason);
MSPC_SAME_FIELD(mspudp_socket_state, MSPUDPSocketState, failed_opens_in_row);
// Raising the C++ version stops the build here until the C struct and the list above have been
// brought into line.
static_assert(MSPUDP_SOCKET_STATE_VERSION == 1, "the C twin follows the C++ layout version");

// The listener's codes reach the C callbacks as they are.
namespace {
// Both arguments convert to u32 at the call, so constants of two different types are compared by
// value alone.
constexpr bool same_code(u32 c, u32 cpp) { return c == cpp; }
}  // namespace
static_assert(same_code(MSPUDP_STATE_BOUND, MSPUDP_BINDING_BOUND) &&
                  same_code(MSPUDP_STATE_UNBOUND_RESET, MSPUDP_BINDING_UNBOUND_RESET) &&
                  same_code(MSPUDP_STATE_UNBOUND_REOPEN, MSPUDP_BINDING_UNBOUND_REOPEN) &&
                  same_code(MSPUDP_STATE_TIMED_OUT, MSPUDP_BINDING_TIMED_OUT) &&
                  same_code(MSPUDP_STATE_MOVED, MSPUDP_BINDING_MOVED),
              "the C binding states are the C++ ones");
static_assert(same_code(MSPUDP_CLOSED_READ_ERROR, MSPUDP_PORT_CLOSED_READ_ERROR) &&
                  same_code(MSPUDP_CLOSED_WRITE_ERROR, MSPUDP_PORT_CLOSED_WRITE_ERROR) &&
                  same_code(MSPUDP_CLOSED_RECEIVE_TIMEOUT, MSPUDP_PORT_CLOSED_RECEIVE_TIMEOUT) &&
                  same_code(MSPUDP_CLOSED_RESET, MSPUDP_PORT_CLOSED_RESET),
              "the C close reasons are the C++ ones");

static_assert(sizeof(mspudp_socket_stats) == sizeof(MSPUDPSocketStats), "mspudp_socket_stats's size");
MSPC_SAME_FIELD(mspudp_socket_stats, MSPUDPSocketStats, struct_size);
MSPC_SAME_FIELD(mspudp_socket_stats, MSPUDPSocketStats, version);
MSPC_SAME_FIELD(mspudp_socket_stats, MSPUDPSocketStats, datagrams_sent);
MSPC_SAME_FIELD(mspudp_socket_stats, MSPUDPSocketStats, bytes_sent);
MSPC_SAME_FIELD(mspudp_socket_stats, MSPUDPSocketStats, datagrams_received);
MSPC_SAME_FIELD(mspudp_socket_stats, MSPUDPSocketStats, bytes_received);
MSPC_SAME_FIELD(mspudp_socket_stats, MSPUDPSocketStats, send_gate_drops);
MSPC_SAME_FIELD(mspudp_socket_stats, MSPUDPSocketStats, queue_drops);
MSPC_SAME_FIELD(mspudp_socket_stats, MSPUDPSocketStats, send_refused);
MSPC_SAME_FIELD(mspudp_socket_stats, MSPUDPSocketStats, invalid_drops);
MSPC_SAME_FIELD(mspudp_socket_stats, MSPUDPSocketStats, foreign_drops);
MSPC_SAME_FIELD(mspudp_socket_stats, MSPUDPSocketStats, decrypt_failures);
MSPC_SAME_FIELD(mspudp_socket_stats, MSPUDPSocketStats, deliveries);
MSPC_SAME_FIELD(mspudp_socket_stats, MSPUDPSocketStats, binding_requests_sent);
MSPC_SAME_FIELD(mspudp_socket_stats, MSPUDPSocketStats, binding_responses_received);
MSPC_SAME_FIELD(mspudp_socket_stats, MSPUDPSocketStats, keep_alives_sent);
MSPC_SAME_FIELD(mspudp_socket_stats, MSPUDPSocketStats, keep_alives_received);
MSPC_SAME_FIELD(mspudp_socket_stats, MSPUDPSocketStats, timeouts);
MSPC_SAME_FIELD(mspudp_socket_stats, MSPUDPSocketStats, socket_errors);
MSPC_SAME_FIELD(mspudp_socket_stats, MSPUDPSocketStats, opens);
MSPC_SAME_FIELD(mspudp_socket_stats, MSPUDPSocketStats, open_failures);
MSPC_SAME_FIELD(mspudp_socket_stats, MSPUDPSocketStats, send_queue_length);
MSPC_SAME_FIELD(mspudp_socket_stats, MSPUDPSocketStats, users);
MSPC_SAME_FIELD(mspudp_socket_stats, MSPUDPSocketStats, delivery_drops);
MSPC_SAME_FIELD(mspudp_socket_stats, MSPUDPSocketStats, delivery_queue_length);
MSPC_SAME_FIELD(mspudp_socket_stats, MSPUDPSocketStats, reserved);
MSPC_SAME_FIELD(mspudp_socket_stats, MSPUDPSocketStats, binding_responses_dropped);
// Covers both statistics structs, the socket's above and the user's below.
static_assert(MSPUDP_STATS_VERSION == 3, "the C twins follow the C++ layout version");

static_assert(sizeof(mspudp_user_stats) == sizeof(MSPUDPUserStats), "mspudp_user_stats's size");
MSPC_SAME_FIELD(mspudp_user_stats, MSPUDPUserStats, struct_size);
MSPC_SAME_FIELD(mspudp_user_stats, MSPUDPUserStats, version);
MSPC_SAME_FIELD(mspudp_user_stats, MSPUDPUserStats, datagrams_sent);
MSPC_SAME_FIELD(mspudp_user_stats, MSPUDPUserStats, bytes_sent);
MSPC_SAME_FIELD(mspudp_user_stats, MSPUDPUserStats, datagrams_received);
MSPC_SAME_FIELD(mspudp_user_stats, MSPUDPUserStats, bytes_received);
MSPC_SAME_FIELD(mspudp_user_stats, MSPUDPUserStats, send_gate_drops);
MSPC_SAME_FIELD(mspudp_user_stats, MSPUDPUserStats, decrypt_failures);
MSPC_SAME_FIELD(mspudp_user_stats, MSPUDPUserStats, deliveries);
MSPC_SAME_FIELD(mspudp_user_stats, MSPUDPUserStats, binding_responses_received);
MSPC_SAME_FIELD(mspudp_user_stats, MSPUDPUserStats, timeouts);

namespace {

// Fills the C++ twin in full, then hands the caller the bytes its
// struct_size covers; the caller's struct_size stays as it was. Nothing is
// written when fill finds nothing to tell.
template <typename C, typename Cpp, typename Fill>
bool fill_twin(C* out, Fill fill) {
    Cpp full;
    // Clears padding as well as fields, so no leftover stack bytes reach the caller and whatever
    // fill leaves unset reads as zero.
    std::memset(&full, 0, sizeof(full));
    // fill sees the full C++ size here, not the caller's; the caller's limit applies only at the
    // copy.
    full.struct_size = sizeof(full);
    if (!fill(&full)) return false;
    // Read before the copy, which overwrites this field with sizeof(full).
    const u32 size = out->struct_size;
    // The smaller size wins. A caller that gives 8 gets the first 8 bytes and nothing after them
    // is touched; one that gives sizeof(full) + 16 gets the whole struct, and its last 16 bytes
    // keep their old content.
    std::memcpy(out, &full, size < sizeof(full) ? size : sizeof(full));
    out->struct_size = size;
    return true;
}

// Only a snapshot: a destroy can begin right after this returns false, so a caller of it must
// still cope with a socket that is closing.
bool closing(const mspudp_socket* s) { return s->destroying.load(std::memory_order_acquire); }

}  // namespace

// Builds a listener from a copy of the caller's table and passes it to the socket, which owns it
// once set_listener accepts. Null callbacks are valid and pass a null listener. The caller's
// struct is read only during this call.
extern "C" MSP_API int MSPUDP_CALL mspudp_socket_set_listener(mspudp_socket* socket,
                                                              const mspudp_listener_callbacks* callbacks) {
    if (socket == nullptr) return MSPUDP_ERR_INVALID;
    mspudp_listener_callbacks cb;
    if (callbacks != nullptr) {
        // The table must be there in full, unlike the readers' structs, since the next line copies
        // all of it. A larger struct_size is accepted and the excess ignored.
        if (callbacks->struct_size < sizeof(cb)) return MSPUDP_ERR_INVALID;
        std::memcpy(&cb, callbacks, sizeof(cb));
    }
    // Held until return on every path below, so the handle stays referenced while the inner socket
    // is in use. It must come before the first look at the handle's state.
    MC_Ref<mspudp_socket> hold = MC_Ref<mspudp_socket>::share(socket);
    if (closing(socket)) return MSPUDP_ERR_CLOSED;
    MSPCListener* l = nullptr;
    if (callbacks != nullptr) {
        // The nothrow form turns a failed allocation into an error code instead of an exception
        // crossing the C boundary.
        l = new (std::nothrow) MSPCListener(cb);
        if (l == nullptr) return MSPUDP_ERR_NO_MEMORY;
    }
    // The one it replaces comes back through listener_released. Refused
    // when a destroy on another thread began after the check above: never
    // handed to the socket, so freed here.
    if (!socket->socket->set_listener(l)) {
        // With null callbacks l is null here, and the delete does nothing.
        delete l;
        return MSPUDP_ERR_CLOSED;
    }
    return MSPUDP_OK;
}

extern "C" MSP_API int MSPUDP_CALL mspudp_socket_get_state(mspudp_socket* socket, mspudp_socket_state* state) {
    // The caller must set struct_size beforehand. A zeroed struct whose size was forgotten fails
    // here, before anything is written to it.
    if (socket == nullptr || state == nullptr || state->struct_size < 8) return MSPUDP_ERR_INVALID;
    MC_Ref<mspudp_socket> hold = MC_Ref<mspudp_socket>::share(socket);
    if (closing(socket)) return MSPUDP_ERR_CLOSED;
    // This fill cannot report failure, so the result is not looked at.
    fill_twin<mspudp_socket_state, MSPUDPSocketState>(state, [&](MSPUDPSocketState* s) {
        socket->socket->fill_state(s);
        return true;
    });
    return MSPUDP_OK;
}

// Takes the same steps as the state reader, and likewise leaves the struct untouched on any error
// return.
extern "C" MSP_API int MSPUDP_CALL mspudp_socket_get_stats(mspudp_socket* socket, mspudp_socket_stats* stats) {
    if (socket == nullptr || stats == nullptr || stats->struct_size < 8) return MSPUDP_ERR_INVALID;
    MC_Ref<mspudp_socket> hold = MC_Ref<mspudp_socket>::share(socket);
    if (closing(socket)) return MSPUDP_ERR_CLOSED;
    fill_twin<mspudp_socket_stats, MSPUDPSocketStats>(stats, [&](MSPUDPSocketStats* s) {
        socket->socket->fill_stats(s);
        return true;
    });
    return MSPUDP_OK;
}

// Unlike the other two readers, this one can fail after the closing test, when the socket has no
// statistics to give for local_tag.
extern "C" MSP_API int MSPUDP_CALL mspudp_socket_get_user_stats(mspudp_socket* socket, uint16_t local_tag,
                                                                mspudp_user_stats* stats) {
    if (socket == nullptr || stats == nullptr || stats->struct_size < 8) return MSPUDP_ERR_INVALID;
    MC_Ref<mspudp_socket> hold = MC_Ref<mspudp_socket>::share(socket);
    if (closing(socket)) return MSPUDP_ERR_CLOSED;
    // A false from fill_user_stats ends fill_twin before its copy, so on MSPUDP_ERR_NOT_FOUND the
    // caller's struct still holds what it held before.
    const bool found = fill_twin<mspudp_user_stats, MSPUDPUserStats>(
        stats, [&](MSPUDPUserStats* s) { return socket->socket->fill_user_stats(local_tag, s); });
    return found ? MSPUDP_OK : MSPUDP_ERR_NOT_FOUND;
}
