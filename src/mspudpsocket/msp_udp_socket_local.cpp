// The local UDP port: create, size, bind, reopen, reset to a new address, and
// the one way down (close_port).
#include <cstdio>
#include <cstring>

#include <vazerir/mc_net_util.h>
#include <vazerir/mc_safe.h>
#include <vazerir/mc_trace.h>
#include <vedave/mc_socket.h>

#include "mspudpsocket/msp_udp_socket.h"

namespace {
constexpr int RECEIVE_BUFFER_BYTES = 0x8FFFF;
constexpr int SEND_BUFFER_BYTES = 0x4FFFF;

const char* const PORT_STATE_NAMES[] = {"UNOPENED", "OPEN", "CLOSED", "SHUT_DOWN"};

// What a teardown does besides releasing raw_socket. The five ways down
// differ only in these fields.
struct Close_Rule {
    const char* trace;         // level-1 line, or null
    bool counts_socket_error;  // counters.socket_errors
    bool only_without_rebind;  // an armed rebind_timer means a new port is coming already: do nothing
    bool cancels_rebind;       // an armed rebind_timer would reopen behind this close's back
    bool new_port;             // local_port cleared: the next open binds a fresh port
    bool reopens_now;          // opens again at once; retry_ms only when that fails
    u32 retry_ms;              // rebind_timer period (kept if one is armed); 0: none
    u32 notify;                // message to business_engine; 0: none
};

// Indexed by MSPUDPPortCloseReason.
constexpr Close_Rule CLOSE_RULES[] = {
    // READ_ERROR, WRITE_ERROR: the system took the port away; the same port
    // is tried again soon.
    {"read error...", true, false, false, false, false, MSP_REBIND_AFTER_ERROR_MS, MSP_MSG_SOCKET_ERROR},
    {"write error...", true, false, false, false, false, MSP_REBIND_AFTER_ERROR_MS, MSP_MSG_SOCKET_ERROR},
    // RECEIVE_TIMEOUT: the server fell silent; start over on a fresh port,
    // once for all the bindings that time out together.
    {nullptr, false, true, false, true, false, MSP_REBIND_AFTER_ERROR_MS, MSP_MSG_USER_TIMEOUT},
    // RESET: reset_local_ip cleared local_port already; the new address is
    // opened now, and retried like a failed first open.
    {nullptr, false, false, true, false, true, MSP_REBIND_AFTER_OPEN_FAILURE_MS, MSP_MSG_SOCKET_ERROR},
    // SHUTDOWN: nothing opens again.
    {nullptr, false, false, true, false, false, 0, 0},
};
}  // namespace

const char* msp_port_state_name(MSPUDPPortState state) {
    const auto i = static_cast<size_t>(state);
    return i < sizeof(PORT_STATE_NAMES) / sizeof(PORT_STATE_NAMES[0]) ? PORT_STATE_NAMES[i] : "?";
}

void MSPUDPSocket::set_port_state(MSPUDPPortState next) {
    if (port_state == next) return;
    // Nothing leaves SHUT_DOWN: messages behind the shutdown are dropped unrun.
    MC_DCHECK(port_state != MSPUDPPortState::SHUT_DOWN, "a shut-down port stays shut down");
    port_state = next;
}

void MSPUDPSocket::release_raw_socket() {
    if (raw_socket == nullptr) return;
    raw_socket->release();
    raw_socket = nullptr;
    // Nothing reads until a port opens again.
    for (MC_Ref<MSPUDPPacket>& p : rx_spares) p.reset();
}

void MSPUDPSocket::arm_rebind_timer(u32 period_ms) {
    if (rebind_timer == 0) rebind_timer = schedule(this, period_ms, nullptr, 0xFFFFFFFF);
}

void MSPUDPSocket::cancel_rebind_timer() {
    if (rebind_timer == 0) return;
    schedule_cancel(rebind_timer);
    rebind_timer = 0;
}

bool MSPUDPSocket::port_invariant_holds() const {
    if ((port_state == MSPUDPPortState::OPEN) != (raw_socket != nullptr)) return false;
    switch (port_state) {
    case MSPUDPPortState::CLOSED:
        // A stopping engine arms no timer; its queued shutdown ends the port.
        return rebind_timer != 0 || is_stopped();
    case MSPUDPPortState::SHUT_DOWN:
        return rebind_timer == 0;
    default:
        return true;
    }
}

void MSPUDPSocket::check_port_invariant() const {
#if MC_DCHECK_IS_ON
    if (port_invariant_holds()) return;
    (void)std::fprintf(stderr, "%s: port %s with raw_socket %s and rebind_timer %u\n", get_obj_key(),
                       msp_port_state_name(port_state), raw_socket != nullptr ? "open" : "none", rebind_timer);
    MC_DCHECK(false, "an open raw socket or an armed rebind_timer, unless shut down");
#endif
}

void MSPUDPSocket::close_port(MSPUDPPortCloseReason reason, u16 tag) {
    MSP_DCHECK_NET_THREAD();
    const Close_Rule& rule = CLOSE_RULES[static_cast<size_t>(reason)];
    if (rule.only_without_rebind && rebind_timer != 0) return;
    if (rule.counts_socket_error) counters.socket_errors.add();
    if (rule.trace != nullptr) MC_TRACE(1, get_obj_key(), rule.trace);
    release_raw_socket();
    set_port_state(reason == MSPUDPPortCloseReason::SHUTDOWN ? MSPUDPPortState::SHUT_DOWN : MSPUDPPortState::CLOSED);
    tell_port_closed(reason);
    if (rule.new_port) {
        MC_Auto_Lock lock(local_lock);
        local_port = 0;
    }
    if (rule.notify != 0) {
        // A time-out names the binding that fell silent; a socket error names none.
        post_to_business(rule.notify, rule.notify == MSP_MSG_USER_TIMEOUT ? tag_param(tag) : nullptr);
    }
    if (rule.cancels_rebind) cancel_rebind_timer();
    // A failed first read inside the reopen arms its own retry; that one is kept.
    const bool reopened = rule.reopens_now && open_socket() == 0;
    if (!reopened && rule.retry_ms != 0) arm_rebind_timer(rule.retry_ms);
    check_port_invariant();
}

// Called with local_lock held.
void MSPUDPSocket::create_raw_socket() {
    if (raw_socket != nullptr) return;
    int family = mc::ipversion(local_ip);
    if (family == -1) family = AF_INET;
    u8 mode = MC_Server_Engine::s_engine_mode == 1 ? 4 : 0;
    raw_socket = mcnet_create_socket(2, 0, this, family, 1, &mode);
    if (raw_socket == nullptr) return;
    raw_socket->set_event_handler(this);
    raw_socket->prepare_step_1();
    raw_socket->prepare_step_2();
    if (mode != 0) return;

    int max_msg = 0, rcv = RECEIVE_BUFFER_BYTES, snd = SEND_BUFFER_BYTES;
    u32 length = sizeof(int);
    raw_socket->get_option(MC_SOL_SOCKET, MC_SO_MAX_MSG_SIZE, &max_msg, &length);
    length = sizeof(int);
    raw_socket->set_option(MC_SOL_SOCKET, MC_SO_RCVBUF, &rcv, length);
    raw_socket->get_option(MC_SOL_SOCKET, MC_SO_RCVBUF, &rcv, &length);
    length = sizeof(int);
    raw_socket->set_option(MC_SOL_SOCKET, MC_SO_SNDBUF, &snd, length);
    raw_socket->get_option(MC_SOL_SOCKET, MC_SO_SNDBUF, &snd, &length);
    MC_TRACE(2, get_obj_key(),
             "max_msg_size = " << max_msg << ", max_rcv_buf_size = " << rcv << ", max_send_buf_size = " << snd);
}

int MSPUDPSocket::open_socket() {
    MSP_DCHECK_NET_THREAD();
    // What the listener is told, once local_lock is given back (a leaf lock).
    char ip[MSP_TEXT_SIZE];
    u16 port = 0;
    int error = 0;
    bool bound = false;
    {
        // Held from choosing the address until the bound one is read back,
        // so a concurrent reset_local_ip lands before or after, never inside.
        MC_Auto_Lock lock(local_lock);
        // Cleared first, so that a failure the system gives no number for
        // is not told with a stale one.
        mc_set_net_error(0);
        create_raw_socket();
        if (raw_socket == nullptr) {
            error = mc_net_error();
            counters.open_failures.add();
            port = local_port;
        } else {
            port = local_port != 0 ? local_port : mc::rand_udp_port();
            mc_set_net_error(0);
            if (raw_socket->bind(local_ip, &port) != 0) {
                error = mc_net_error();
                MC_TRACE(1, get_obj_key(), "bind failed ... ip = " << local_ip << " : " << port << ", error " << error);
                local_port = 0;
                release_raw_socket();
                set_port_state(MSPUDPPortState::CLOSED);
                counters.open_failures.add();
            } else {
                raw_socket->get_local_address(local_ip, &local_port);
                set_port_state(MSPUDPPortState::OPEN);
                counters.opens.add();
                MC_TRACE(2, get_obj_key(),
                         "bind successed: " << MC_Text_Stream::IPAddress(local_ip) << ":" << local_port);
                port = local_port;
                bound = true;
            }
        }
        std::memcpy(ip, local_ip, sizeof(ip));
    }
    if (!bound) {
        tell_port_failed(ip, port, error);
        return -1;
    }
    tell_port_opened(ip, port);
    for (auto& entry : binding_map) udp_binding_request(entry.first);
    on_read(raw_socket);
    // The first read may fail and take the new socket down again (its error
    // path has then armed a reopen, unless one is armed): not open after all.
    return raw_socket != nullptr ? 0 : -1;
}

void MSPUDPSocket::on_open_socket() {
    MSP_DCHECK_NET_THREAD();
    if (open_socket() != 0) {
        set_port_state(MSPUDPPortState::CLOSED);
        arm_rebind_timer(MSP_REBIND_AFTER_OPEN_FAILURE_MS);
    }
    check_port_invariant();
}

void MSPUDPSocket::on_rebind_tick() {
    MSP_DCHECK_NET_THREAD();
    // The timer ends only with an open socket: at every moment there is one
    // or the other, or nothing would ever try again.
    if (open_socket() == 0) cancel_rebind_timer();
    check_port_invariant();
}

void MSPUDPSocket::reset_local_ip(const char* new_ip) {
    const MC_Ref<MSPUDPSocket> hold = MC_Ref<MSPUDPSocket>::share(this);
    MSP_CALL_POINT(this, RESET_LOCAL_IP);
    MC_Auto_Lock lock(local_lock);
    MC_TRACE(2, get_obj_key(),
             "reset_local_ip new ip=" << MC_Text_Stream::IPAddress(new_ip)
                                      << ", old ip=" << MC_Text_Stream::IPAddress(local_ip));
    if (mc::ipversion(new_ip) == -1) return;
    mc::memset_s(local_ip, sizeof(local_ip), 0, sizeof(local_ip));
    mc::strncpy_s(local_ip, sizeof(local_ip), new_ip, sizeof(local_ip) - 1);
    local_port = 0;
    post_to_self(MSP_MSG_RESET_SOCKET, nullptr);
}

void MSPUDPSocket::on_reset_socket() {
    MSP_DCHECK_NET_THREAD();
    close_port(MSPUDPPortCloseReason::RESET);
    for (auto& entry : binding_map) {
        entry.second.last_send_tick = 0;
        udp_binding_request(entry.first);
    }
}
