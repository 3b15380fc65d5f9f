// The local UDP port: create, size, bind, reopen, and reset to a new address.
#include <cstring>

#include <vazerir/mc_net_util.h>
#include <vazerir/mc_safe.h>
#include <vazerir/mc_trace.h>
#include <vedave/mc_socket.h>

#include "mspudpsocket/msp_udp_socket.h"

namespace {
constexpr int RECEIVE_BUFFER_BYTES = 0x8FFFF;
constexpr int SEND_BUFFER_BYTES = 0x4FFFF;
}  // namespace

void MSPUDPSocket::release_raw_socket() {
    if (raw_socket == nullptr) return;
    raw_socket->release();
    raw_socket = nullptr;
}

void MSPUDPSocket::arm_rebind_timer(u32 period_ms) {
    if (rebind_timer == 0) rebind_timer = schedule(this, period_ms, nullptr, 0xFFFFFFFF);
}

void MSPUDPSocket::give_up_raw_socket(u32 rebind_period_ms) {
    release_raw_socket();
    arm_rebind_timer(rebind_period_ms);
}

// Called with local_lock held.
void MSPUDPSocket::create_raw_socket() {
    if (raw_socket != nullptr) return;
    int family = ipversion(local_ip);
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
    {
        // Held from choosing the address until the bound one is read back,
        // so a concurrent reset_local_ip lands before or after, never inside.
        MC_Auto_Lock lock(local_lock);
        create_raw_socket();
        if (raw_socket == nullptr) {
            counters.open_failures.add();
            return -1;
        }
        u16 port = local_port != 0 ? local_port : rand_udp_port();
        if (raw_socket->bind(local_ip, &port) != 0) {
            MC_TRACE(1, get_obj_key(), "bind failed ... ip = " << local_ip << " : " << port);
            local_port = 0;
            release_raw_socket();
            counters.open_failures.add();
            return -1;
        }
        raw_socket->get_local_address(local_ip, &local_port);
        counters.opens.add();
        MC_TRACE(2, get_obj_key(), "bind successed: " << MC_Text_Stream::IPAddress(local_ip) << ":" << local_port);
    }
    for (auto& entry : binding_map) udp_binding_request(entry.first);
    on_read(raw_socket);
    // The first read may fail and take the new socket down again (its error
    // path has then armed a reopen, unless one is armed): not open after all.
    return raw_socket != nullptr ? 0 : -1;
}

void MSPUDPSocket::on_open_socket() {
    MSP_DCHECK_NET_THREAD();
    if (open_socket() != 0) arm_rebind_timer(MSP_REBIND_AFTER_OPEN_FAILURE_MS);
}

void MSPUDPSocket::on_rebind_tick() {
    MSP_DCHECK_NET_THREAD();
    // The timer ends only with an open socket: at every moment there is one
    // or the other, or nothing would ever try again.
    if (open_socket() == 0) {
        schedule_cancel(rebind_timer);
        rebind_timer = 0;
    }
}

void MSPUDPSocket::reset_local_ip(const char* new_ip) {
    MC_Auto_Lock lock(local_lock);
    MC_TRACE(2, get_obj_key(),
             "reset_local_ip new ip=" << MC_Text_Stream::IPAddress(new_ip)
                                      << ", old ip=" << MC_Text_Stream::IPAddress(local_ip));
    if (ipversion(new_ip) == -1) return;
    mc::memset_s(local_ip, sizeof(local_ip), 0, sizeof(local_ip));
    mc::strncpy_s(local_ip, sizeof(local_ip), new_ip, sizeof(local_ip) - 1);
    local_port = 0;
    MC_Server_Engine::post_message(this, MSP_MSG_RESET_SOCKET, nullptr);
}

void MSPUDPSocket::on_reset_socket() {
    MSP_DCHECK_NET_THREAD();
    release_raw_socket();
    post_to_business(MSP_MSG_SOCKET_ERROR, nullptr);
    // A rebind still pending from an earlier failure would open the socket
    // again behind this reset's back; this reset takes over.
    if (rebind_timer != 0) {
        schedule_cancel(rebind_timer);
        rebind_timer = 0;
    }
    // A failed first read has armed its own reopen already; keep that one.
    if (open_socket() != 0) arm_rebind_timer(MSP_REBIND_AFTER_OPEN_FAILURE_MS);
    for (auto& entry : binding_map) {
        entry.second.last_send_tick = 0;
        udp_binding_request(entry.first);
    }
}
