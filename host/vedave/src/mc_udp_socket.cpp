// The socket object: life cycle, poller attachment and event dispatch.
#include "mc_udp_socket.h"

#include <cstdio>

#include <vazerir/mc_trace.h>

#include "mc_udp_platform.h"

MC_Udp_Socket::MC_Udp_Socket(MC_Server_Engine* engine, int family, mc_fd_t fd)
    : engine_(engine), family_(family), fd_(fd) {
    set_obj_class("MC_Udp_Socket");
    char key[MC_Object::KEY_SIZE];
    (void)snprintf(key, sizeof(key), "udp_%llu_%p", static_cast<unsigned long long>(fd), static_cast<void*>(this));
    set_obj_key(key);
}

MC_Udp_Socket::~MC_Udp_Socket() {
    // Only reached after release(), which closed the descriptor; closing here
    // too keeps a descriptor from leaking should that ever not hold.
    close_descriptor();
    delete[] coalesced_;
}

void MC_Udp_Socket::close_descriptor() {
    if (fd_ == MC_INVALID_FD) return;
    mc_close_fd(fd_);
    fd_ = MC_INVALID_FD;
    // After the close: the socket layer stops after the last socket is gone.
    mc_net_cleanup();
}

void MC_Udp_Socket::release() {
    if (fd_ != MC_INVALID_FD) {
        if (IMC_Net_Fault_Seam* seam = mc_net_fault_seam()) seam->on_release(this);
        if (attached_) engine_->detach_poller(fd_);
        attached_ = false;
        write_armed_ = false;
        close_descriptor();
        handler_ = nullptr;
    }
    // The owner's reference; a running callback or a queued message keeps
    // the object alive past this point with a reference of its own.
    release_reference();
}

void MC_Udp_Socket::set_event_handler(MC_Socket_Event_Handler* handler) {
    if (fd_ != MC_INVALID_FD) handler_ = handler;
}

int MC_Udp_Socket::prepare_step_1() {
    if (fd_ == MC_INVALID_FD) return -1;
    if (int e = mc_udp::make_non_blocking(fd_)) {
        MC_TRACE(1, get_obj_key(), "non-blocking mode failed, error " << e);
        return -1;
    }
    if (family_ == AF_INET6) {
        // Dual stack: IPv4 peers are reached through v4-mapped addresses.
        // Windows' default is on (IPv6 only), Linux's a system setting.
        int off = 0;
        if (setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof(off)) != 0) {
            int e = mc_net_error();
            MC_TRACE(1, get_obj_key(), "IPV6_V6ONLY=0 failed, " << mc_udp::error_name(e) << " (" << e << ")");
            return -1;
        }
    }
    return 0;
}

int MC_Udp_Socket::prepare_step_2() {
    if (fd_ == MC_INVALID_FD) return -1;
    u32 events = MC_POLL_IN | (write_armed_ ? MC_POLL_OUT : 0u);
    if (engine_->attach_poller(fd_, events, this) != 0) {
        MC_TRACE(1, get_obj_key(), "attach to the engine's poller failed");
        return -1;
    }
    attached_ = true;
    return 0;
}

void MC_Udp_Socket::arm_write() {
    if (write_armed_ || fd_ == MC_INVALID_FD) return;
    write_armed_ = true;
    // Not attached yet: prepare_step_2 attaches with MC_POLL_OUT included.
    if (attached_ && engine_->attach_poller(fd_, MC_POLL_IN | MC_POLL_OUT, this) != 0) {
        MC_TRACE(1, get_obj_key(), "watching for writability failed");
    }
}

void MC_Udp_Socket::disarm_write() {
    if (!write_armed_) return;
    write_armed_ = false;
    if (attached_ && fd_ != MC_INVALID_FD) engine_->attach_poller(fd_, MC_POLL_IN, this);
}

void MC_Udp_Socket::on_poller_event(mc_fd_t fd, u32 events) {
    if (fd_ == MC_INVALID_FD || fd != fd_) return;
    MC_Ref<MC_Udp_Socket> hold = MC_Ref<MC_Udp_Socket>::share(this);
    // Writability first: a send made by on_read below that has to wait then
    // re-arms for a later report instead of being answered by this one.
    if ((events & MC_POLL_OUT) && write_armed_) {
        disarm_write();
        if (handler_) handler_->on_write(this);
    }
    if (fd_ != MC_INVALID_FD && (events & MC_POLL_ERR)) drain_error_queue();
    if (fd_ != MC_INVALID_FD && (events & (MC_POLL_IN | MC_POLL_ERR | MC_POLL_HUP)) && handler_)
        handler_->on_read(this);
}

void MC_Udp_Socket::drain_error_queue() {
    int dropped = mc_udp::drain_error_reports(fd_, MAX_SKIPS_PER_RECV);
    if (dropped > 0) MC_TRACE(2, get_obj_key(), "dropped " << dropped << " queued network error reports");
}

void MC_Udp_Socket::on_post_message(u32 message, void*) {
    if (message != MSG_RAISE_READABLE) return;
    raise_posted_ = false;
    // The queued message holds a reference until this returns.
    if (fd_ != MC_INVALID_FD && handler_) handler_->on_read(this);
}

int MC_Udp_Socket::raise_readable() { return engine_->post_message(this, MSG_RAISE_READABLE, nullptr); }
