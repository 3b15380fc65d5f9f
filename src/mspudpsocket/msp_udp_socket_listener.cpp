// The socket's listener: the events of the local port and of every binding
// (posted by the net thread), decryption failures under a rate limit
// (business thread), and the state snapshot that any thread reads.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <vazerir/mc_net_platform.h>
#include <vazerir/mc_safe.h>
#include <vazerir/mc_tick.h>

#include "mspudp_listener.h"
#include "mspudpsocket/msp_udp_socket.h"

namespace {
// Clears the whole field before copying, so a shorter text leaves no bytes of an earlier one
// behind; a null text gives an empty field.
void copy_text(char (&field)[MSP_TEXT_SIZE], const char* text) {
    mc::memset_s(field, sizeof(field), 0, sizeof(field));
    if (text != nullptr) mc::strncpy_s(field, sizeof(field), text, sizeof(field) - 1);
}

// Zero stands for a close that is no event: SHUTDOWN falls to the default, and tell_port_closed
// tests for it.
u32 close_reason_code(MSPUDPPortCloseReason reason) {
    switch (reason) {
    case MSPUDPPortCloseReason::READ_ERROR:
        return MSPUDP_PORT_CLOSED_READ_ERROR;
    case MSPUDPPortCloseReason::WRITE_ERROR:
        return MSPUDP_PORT_CLOSED_WRITE_ERROR;
    case MSPUDPPortCloseReason::RECEIVE_TIMEOUT:
        return MSPUDP_PORT_CLOSED_RECEIVE_TIMEOUT;
    case MSPUDPPortCloseReason::RESET:
        return MSPUDP_PORT_CLOSED_RESET;
    default:
        return 0;
    }
}

// Zeroed so that fields a kind does not use read as 0 or empty; tell_port_failed relies on this to
// see whether an error text was written.
MSPUDPListenerEvent blank_event(MSPUDPListenerEvent::Kind kind) {
    MSPUDPListenerEvent e;
    std::memset(&e, 0, sizeof(e));
    e.kind = kind;
    return e;
}
}  // namespace

bool MSPUDPSocket::set_listener(IMSPUDPSocketListener* l) {
    MSP_CALL_POINT(this, SET_LISTENER);
    // Waits for a listener call in progress on the business thread.
    MC_Auto_Lock lock(user_lock);
    // Once destroy has emptied the registry (or is about to, under this
    // lock), a listener taken now could still hear events that the net
    // thread posts before destroy clears the business engine.
    if (registry_closed) return false;
    IMSPUDPSocketListener* old = listener;
    listener = l;
    listener_generation.fetch_add(1);
    listening.store(l != nullptr);
    if (old != nullptr && old != l && callback_owner != nullptr) callback_owner->listener_released(old);
    return true;
}

void MSPUDPSocket::tell_listener(const MSPUDPListenerEvent& e) {
    if (!listening.load()) return;
    MSPUDPListenerEvent* p = new (std::nothrow) MSPUDPListenerEvent(e);
    if (p == nullptr) return;  // no memory: the event is lost, as an allocation failure drops work
    p->generation = listener_generation.load();
    if (!post_private_to_business(MSP_MSG_LISTENER_EVENT, p)) delete p;
}

void MSPUDPSocket::tell_binding(u16 tag, u32 state) {
    MSPUDPListenerEvent e = blank_event(MSPUDPListenerEvent::BINDING);
    e.tag = tag;
    e.value = state;
    tell_listener(e);
}

void MSPUDPSocket::tell_port_opened(const char* ip, u16 port) {
    {
        MC_Auto_Lock lock(local_lock);
        port_open = true;
        copy_text(bound_ip, ip);
        bound_port = port;
        failed_opens_in_row = 0;
        // The snapshot tells the state now: an open that worked leaves no error.
        last_error = 0;
        last_error_text[0] = '\0';
    }
    MSPUDPListenerEvent e = blank_event(MSPUDPListenerEvent::PORT_OPENED);
    copy_text(e.ip, ip);
    e.port = port;
    tell_listener(e);
}

void MSPUDPSocket::tell_port_failed(const char* ip, u16 port, int error) {
    MSPUDPListenerEvent e = blank_event(MSPUDPListenerEvent::PORT_FAILED);
    copy_text(e.ip, ip);
    e.port = port;
    e.error = error;
    // With error 0 there is no system text to look up; error_text stays empty and the fixed text
    // below is used.
    if (error != 0) (void)mc_net_error_text(error, e.error_text, sizeof(e.error_text));
    if (e.error_text[0] == '\0') copy_text(e.error_text, "the local address could not be bound");
    {
        MC_Auto_Lock lock(local_lock);
        last_error = error;
        copy_text(last_error_text, e.error_text);
        // Counts failures since the last successful open: three failures read 3, and
        // tell_port_opened sets it back to 0.
        ++failed_opens_in_row;
    }
    tell_listener(e);
}

void MSPUDPSocket::tell_port_closed(MSPUDPPortCloseReason reason) {
    const u32 code = close_reason_code(reason);
    {
        // Updated before the early return below, so the snapshot shows the port closed even with
        // no listener or on shutdown.
        MC_Auto_Lock lock(local_lock);
        port_open = false;
        bound_ip[0] = '\0';
        bound_port = 0;
        // A shutdown keeps the reason of the close before it.
        if (code != 0) last_close_reason = code;
    }
    // The socket going away is no event: nobody may listen past destroy.
    if (code == 0 || !listening.load()) return;
    MSPUDPListenerEvent e = blank_event(MSPUDPListenerEvent::PORT_CLOSED);
    e.value = code;
    tell_listener(e);
    // Every binding is lost with the port, whatever its state: each user
    // hears it, not only the one the sinks' (0, 0, 0) call goes to.
    const u32 state =
        reason == MSPUDPPortCloseReason::RESET ? MSPUDP_BINDING_UNBOUND_RESET : MSPUDP_BINDING_UNBOUND_REOPEN;
    // On a receive timeout, udp_binding_check has erased the silent binding before closing the
    // port, so that tag hears TIMED_OUT and not this state as well.
    for (auto& entry : binding_map) tell_binding(entry.first, state);
}

void MSPUDPSocket::on_listener_event(MSPUDPListenerEvent* e) {
    MSP_DCHECK_BUSINESS_THREAD();
    if (e == nullptr) return;
    // Frees the event on each return below, dropped events included.
    const std::unique_ptr<MSPUDPListenerEvent> hold(e);
    MC_Auto_Lock lock(user_lock);
    if (listener == nullptr || e->generation != listener_generation.load()) return;
    IMSPUDPSocketListener* l = listener;
    switch (e->kind) {
    case MSPUDPListenerEvent::PORT_OPENED:
        l->on_port_opened(e->ip, e->port);
        return;
    case MSPUDPListenerEvent::PORT_FAILED:
        l->on_port_failed(e->ip, e->port, e->error, e->error_text);
        return;
    case MSPUDPListenerEvent::PORT_CLOSED:
        l->on_port_closed(e->value);
        return;
    case MSPUDPListenerEvent::BINDING: {
        // A detached user is told nothing more, as with the sinks.
        auto it = user_map.find(e->tag);
        if (it == user_map.end()) return;
        l->on_user_binding(e->tag, it->second.site_num, e->value);
        return;
    }
    }
}

void MSPUDPSocket::note_decrypt_failure(u16 tag) {
    auto it = user_map.find(tag);
    if (listener == nullptr || it == user_map.end()) return;
    MSPUDPUser& u = it->second;
    // What was counted for an earlier registration is not this listener's.
    const u32 generation = listener_generation.load();
    if (u.decrypt_generation != generation) {
        u.decrypt_generation = generation;
        u.decrypt_unreported = 0;
        u.decrypt_reported = false;
    }
    const u32 now = mc::get_tick_count();
    if (u.decrypt_reported && static_cast<u32>(now - u.decrypt_report_tick) < MSP_DECRYPT_REPORT_MS) {
        ++u.decrypt_unreported;
        decrypt_reports_due.store(true);
        return;
    }
    const u32 count = u.decrypt_unreported + 1;
    u.decrypt_unreported = 0;
    u.decrypt_reported = true;
    u.decrypt_report_tick = now;
    listener->on_decrypt_failures(tag, u.site_num, count);
}

void MSPUDPSocket::on_decrypt_report() {
    MSP_DCHECK_BUSINESS_THREAD();
    MC_Auto_Lock lock(user_lock);
    if (listener == nullptr) return;
    // Tags first: a listener call may detach users, which ends an iteration.
    std::vector<u16> tags;
    try {
        for (const auto& entry : user_map)
            if (entry.second.decrypt_unreported != 0) tags.push_back(entry.first);
    } catch (const std::bad_alloc&) {
        decrypt_reports_due.store(true);  // the next check tries again
        return;
    }
    const u32 now = mc::get_tick_count();
    for (u16 tag : tags) {
        auto it = user_map.find(tag);
        if (listener == nullptr) return;
        if (it == user_map.end() || it->second.decrypt_unreported == 0) continue;
        MSPUDPUser& u = it->second;
        // Held back for a listener that has gone (or was registered again,
        // also by a call of this loop): the one now hears only what failed
        // since its registration.
        if (u.decrypt_generation != listener_generation.load()) {
            u.decrypt_unreported = 0;
            continue;
        }
        if (static_cast<u32>(now - u.decrypt_report_tick) < MSP_DECRYPT_REPORT_MS) {
            decrypt_reports_due.store(true);
            continue;
        }
        const u32 count = u.decrypt_unreported;
        u.decrypt_unreported = 0;
        u.decrypt_report_tick = now;
        listener->on_decrypt_failures(tag, u.site_num, count);
    }
}

void MSPUDPSocket::fill_state(MSPUDPSocketState* out) {
    MSP_CALL_POINT(this, SOCKET_STATE);
    MSPUDPSocketState s;
    std::memset(&s, 0, sizeof(s));
    s.version = MSPUDP_SOCKET_STATE_VERSION;
    {
        MC_Auto_Lock lock(local_lock);
        s.port_open = port_open ? 1 : 0;
        s.bound_port = bound_port;
        std::memcpy(s.bound_ip, bound_ip, sizeof(s.bound_ip));
        s.last_error = last_error;
        std::memcpy(s.last_error_text, last_error_text, sizeof(s.last_error_text));
        s.last_close_reason = last_close_reason;
        s.failed_opens_in_row = failed_opens_in_row;
    }
    const u32 size = out->struct_size;
    std::memcpy(out, &s, size < sizeof(s) ? size : sizeof(s));
    out->struct_size = size;
}

static_assert(offsetof(MSPUDPSocketState, version) == 4, "struct_size and version lead the state struct");
static_assert(sizeof(MSPUDPListenerEvent) <= 512, "an event stays small");

extern "C" MSP_API int mcmsp_set_socket_listener(IMSPUDPSocket* socket, IMSPUDPSocketListener* listener) {
    if (socket == nullptr) return -1;
    // Every IMSPUDPSocket the library hands out is an MSPUDPSocket.
    const MC_Ref<MSPUDPSocket> hold = MC_Ref<MSPUDPSocket>::share(static_cast<MSPUDPSocket*>(socket));
    return hold->set_listener(listener) ? 0 : -1;
}

extern "C" MSP_API int mcmsp_get_socket_state(IMSPUDPSocket* socket, MSPUDPSocketState* state) {
    if (socket == nullptr || state == nullptr || state->struct_size < 8) return -1;
    const MC_Ref<MSPUDPSocket> hold = MC_Ref<MSPUDPSocket>::share(static_cast<MSPUDPSocket*>(socket));
    hold->fill_state(state);
    return 0;
}
