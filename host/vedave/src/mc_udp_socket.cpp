// The socket object: life cycle, poller attachment and event dispatch.
#include "mc_udp_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <vazerir/mc_trace.h>

MC_Udp_Socket::MC_Udp_Socket(MC_Server_Engine* engine, int family, int fd) : engine_(engine), family_(family), fd_(fd) {
    set_obj_class("MC_Udp_Socket");
    char key[MC_Object::KEY_SIZE];
    (void)snprintf(key, sizeof(key), "udp_%d_%p", fd, static_cast<void*>(this));
    set_obj_key(key);
}

MC_Udp_Socket::~MC_Udp_Socket() {
    // Only reached after release(), which closed the descriptor; closing here
    // too keeps a descriptor from leaking should that ever not hold.
    if (fd_ >= 0) ::close(fd_);
}

void MC_Udp_Socket::release() {
    if (fd_ >= 0) {
        if (IMC_Net_Fault_Seam* seam = mc_net_fault_seam()) seam->on_release(this);
        if (attached_) engine_->detach_poller(fd_);
        attached_ = false;
        write_armed_ = false;
        ::close(fd_);
        fd_ = -1;
        handler_ = nullptr;
    }
    // The owner's reference; a running callback or a queued message keeps
    // the object alive past this point with a reference of its own.
    release_reference();
}

void MC_Udp_Socket::set_event_handler(MC_Socket_Event_Handler* handler) {
    if (fd_ >= 0) handler_ = handler;
}

int MC_Udp_Socket::prepare_step_1() {
    if (fd_ < 0) return -1;
    int fl = fcntl(fd_, F_GETFL);
    if (fl < 0 || fcntl(fd_, F_SETFL, fl | O_NONBLOCK) < 0) return -1;
    int fdf = fcntl(fd_, F_GETFD);
    if (fdf < 0 || fcntl(fd_, F_SETFD, fdf | FD_CLOEXEC) < 0) return -1;
    if (family_ == AF_INET6) {
        // Dual stack: IPv4 peers are reached through v4-mapped addresses.
        int off = 0;
        if (setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) < 0) {
            int e = errno;
            MC_TRACE(1, get_obj_key(), "IPV6_V6ONLY=0 failed, errno " << e);
            return -1;
        }
    }
    return 0;
}

int MC_Udp_Socket::prepare_step_2() {
    if (fd_ < 0) return -1;
    u32 events = EPOLLIN | (write_armed_ ? static_cast<u32>(EPOLLOUT) : 0u);
    if (engine_->attach_poller(fd_, events, this) != 0) {
        MC_TRACE(1, get_obj_key(), "attach to the engine's poller failed");
        return -1;
    }
    attached_ = true;
    return 0;
}

void MC_Udp_Socket::arm_write() {
    if (write_armed_ || fd_ < 0) return;
    write_armed_ = true;
    // Not attached yet: prepare_step_2 attaches with EPOLLOUT included.
    if (attached_ && engine_->attach_poller(fd_, EPOLLIN | EPOLLOUT, this) != 0) {
        MC_TRACE(1, get_obj_key(), "watching for writability failed");
    }
}

void MC_Udp_Socket::disarm_write() {
    if (!write_armed_) return;
    write_armed_ = false;
    if (attached_ && fd_ >= 0) engine_->attach_poller(fd_, EPOLLIN, this);
}

void MC_Udp_Socket::on_poller_event(mc_fd_t fd, u32 events) {
    if (fd_ < 0 || fd != fd_) return;
    MC_Ref<MC_Udp_Socket> hold = MC_Ref<MC_Udp_Socket>::share(this);
    // Writability first: a send made by on_read below that has to wait then
    // re-arms for a later report instead of being answered by this one.
    if ((events & EPOLLOUT) && write_armed_) {
        disarm_write();
        if (handler_) handler_->on_write(this);
    }
    if (fd_ >= 0 && (events & EPOLLERR)) drain_error_queue();
    if (fd_ >= 0 && (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) && handler_) handler_->on_read(this);
}

void MC_Udp_Socket::drain_error_queue() {
    // Only a socket with IP_RECVERR / IPV6_RECVERR (set through set_option)
    // queues ICMP reports; while any is queued the poller reports EPOLLERR
    // on every turn. They concern single datagrams, so read and drop them.
    int dropped = 0;
    for (int i = 0; i < MAX_SKIPS_PER_RECV; ++i) {
        u8 data[64];
        u8 control[512];
        iovec iov;
        iov.iov_base = data;
        iov.iov_len = sizeof(data);
        msghdr msg;
        memset(&msg, 0, sizeof(msg));
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t n = recvmsg(fd_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        ++dropped;
    }
    if (dropped > 0) MC_TRACE(2, get_obj_key(), "dropped " << dropped << " queued network error reports");
}

void MC_Udp_Socket::on_post_message(u32 message, void*) {
    if (message != MSG_RAISE_READABLE) return;
    // The queued message holds a reference until this returns.
    if (fd_ >= 0 && handler_) handler_->on_read(this);
}

int MC_Udp_Socket::raise_readable() { return engine_->post_message(this, MSG_RAISE_READABLE, nullptr); }
