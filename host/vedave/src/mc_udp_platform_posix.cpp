// BSD sockets: recvmsg/sendmsg, errno, and the Winsock option numbers
// mapped onto this system's.
#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "mc_udp_platform.h"

namespace mc_udp {

namespace {

// Largest UDP payload: 65535 less the IP and UDP headers (20 + 8 for IPv4;
// IPv6's 40-byte header is outside its payload length, so only 8 for UDP).
constexpr int MAX_UDP_PAYLOAD_V4 = 65507;
constexpr int MAX_UDP_PAYLOAD_V6 = 65527;

#if defined(MSG_NOSIGNAL)
constexpr int SEND_FLAGS = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
// No SIGPIPE from a datagram socket where the flag is missing (macOS).
constexpr int SEND_FLAGS = MSG_DONTWAIT;
#endif

// The system's option for a Winsock SOL_SOCKET buffer option; 0 for any other.
int map_buffer_option(int name) {
    switch (name) {
    case MC_SO_RCVBUF:
        return SO_RCVBUF;
    case MC_SO_SNDBUF:
        return SO_SNDBUF;
    default:
        return 0;
    }
}

}  // namespace

mc_fd_t open_descriptor(int family, int* error) {
    mc_fd_t fd = mc_open_udp_socket(family, true);
    if (fd == MC_INVALID_FD) *error = errno;
    return fd;
}

int make_non_blocking(mc_fd_t fd) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return errno;
    int fdf = fcntl(fd, F_GETFD);
    if (fdf < 0 || fcntl(fd, F_SETFD, fdf | FD_CLOEXEC) < 0) return errno;
    return 0;
}

Recv_Result receive(mc_fd_t fd, u8* buffer, size_t room, sockaddr_storage* source) {
    for (;;) {
        memset(source, 0, sizeof(*source));
        iovec iov;
        iov.iov_base = buffer;
        iov.iov_len = room;
        msghdr msg;
        memset(&msg, 0, sizeof(msg));
        msg.msg_name = source;
        msg.msg_namelen = sizeof(*source);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        auto n = recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n >= 0) {
            // MSG_TRUNC: the kernel cut the datagram to room and dropped the rest.
            if (msg.msg_flags & MSG_TRUNC) return {Recv_Kind::TOO_LARGE, 0, 0};
            if (n == 0) return {Recv_Kind::EMPTY, 0, 0};
            return {Recv_Kind::DATAGRAM, static_cast<int>(n), 0};
        }
        int e = errno;
        if (e == EINTR) continue;
        return classify_receive_error(e);
    }
}

Recv_Result classify_receive_error(int e) {
    switch (e) {
    // An ICMP report about an earlier datagram of ours, or the network
    // going away for a while: the socket is fine, read the next datagram.
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case EPROTO:
    case ETIMEDOUT:
        return {Recv_Kind::NETWORK_REPORT, 0, e};
    // The kernel is short of memory: nothing can be read now; the poller is
    // level-triggered and reports the socket again while datagrams wait.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ENOMEM:
    case ENOBUFS:
        return {Recv_Kind::NOTHING_NOW, 0, e};
    // EBADF, ENOTSOCK, EFAULT, EINVAL and anything unforeseen.
    default:
        return {Recv_Kind::FAILED, 0, e};
    }
}

Send_Result send_parts(mc_fd_t fd, const sockaddr_storage* target, socklen_t target_len, const u8* head, u32 head_len,
                       const u8* data, u32 data_len) {
    iovec iov[2];
    int parts = 0;
    if (head_len > 0) {
        iov[parts].iov_base = const_cast<u8*>(head);
        iov[parts].iov_len = head_len;
        ++parts;
    }
    if (data_len > 0) {
        iov[parts].iov_base = const_cast<u8*>(data);
        iov[parts].iov_len = data_len;
        ++parts;
    }
    msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = const_cast<sockaddr_storage*>(target);
    msg.msg_namelen = target_len;
    msg.msg_iov = parts > 0 ? iov : nullptr;
    msg.msg_iovlen = static_cast<size_t>(parts);
    for (;;) {
        // One block goes by sendto: the kernel then imports no message
        // header and no vector, a measurable part of a small datagram's cost.
        auto n = parts == 1 ? sendto(fd, iov[0].iov_base, iov[0].iov_len, SEND_FLAGS,
                                     reinterpret_cast<const sockaddr*>(target), target_len)
                            : sendmsg(fd, &msg, SEND_FLAGS);
        if (n >= 0) return {Send_Kind::SENT, static_cast<int>(n), 0};
        int e = errno;
        if (e == EINTR) continue;
        return classify_send_error(e);
    }
}

Send_Result classify_send_error(int e) {
    switch (e) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ENOBUFS:
        return {Send_Kind::FULL, 0, e};
    // Errors that refuse one datagram for its destination; UDP loses it.
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case EACCES:
    case EPERM:
    case EMSGSIZE:
    case EAFNOSUPPORT:
    case EADDRNOTAVAIL:
    case EINVAL:
        return {Send_Kind::DESTINATION, 0, e};
    default:
        return {Send_Kind::FAILED, 0, e};
    }
}

int drain_error_reports(mc_fd_t fd, int max) {
#if defined(MSG_ERRQUEUE)
    // Only a socket with IP_RECVERR / IPV6_RECVERR (set through set_option)
    // queues ICMP reports; while any is queued the poller reports an error
    // on every turn. They concern single datagrams, so read and drop them.
    int dropped = 0;
    for (int i = 0; i < max; ++i) {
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
        auto n = recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        ++dropped;
    }
    return dropped;
#else
    (void)fd;
    (void)max;
    return 0;
#endif
}

const char* error_name(int e) {
    switch (e) {
    case ECONNREFUSED:
        return "ECONNREFUSED";
    case EHOSTUNREACH:
        return "EHOSTUNREACH";
    case ENETUNREACH:
        return "ENETUNREACH";
    case EHOSTDOWN:
        return "EHOSTDOWN";
    case ENETDOWN:
        return "ENETDOWN";
    case EACCES:
        return "EACCES";
    case EPERM:
        return "EPERM";
    case EMSGSIZE:
        return "EMSGSIZE";
    case EAFNOSUPPORT:
        return "EAFNOSUPPORT";
    case EADDRNOTAVAIL:
        return "EADDRNOTAVAIL";
    case EADDRINUSE:
        return "EADDRINUSE";
    case EMFILE:
        return "EMFILE";
    case ENFILE:
        return "ENFILE";
    case EINVAL:
        return "EINVAL";
    case EPROTO:
        return "EPROTO";
    case ETIMEDOUT:
        return "ETIMEDOUT";
    case ENOMEM:
        return "ENOMEM";
    case ENOBUFS:
        return "ENOBUFS";
    case EBADF:
        return "EBADF";
    case ENOTSOCK:
        return "ENOTSOCK";
    case EFAULT:
        return "EFAULT";
    // What a segmented send meets where the system or the device cannot segment.
    case EIO:
        return "EIO";
    case ENOPROTOOPT:
        return "ENOPROTOOPT";
    case EOPNOTSUPP:
        return "EOPNOTSUPP";
    default:
        return "errno";
    }
}

int error_family_not_supported() { return EAFNOSUPPORT; }
int error_message_too_large() { return EMSGSIZE; }

int set_socket_level_option(mc_fd_t fd, int name, const void* value, u32 length) {
    int native = map_buffer_option(name);
    // SO_MAX_MSG_SIZE is a query; unknown names have no meaning here.
    if (native == 0 || length != sizeof(int)) return -1;
    return setsockopt(fd, SOL_SOCKET, native, value, sizeof(int)) == 0 ? 0 : -1;
}

int get_socket_level_option(mc_fd_t fd, int family, int name, void* value, u32* length) {
    if (*length < sizeof(int)) return -1;
    int result = 0;
    if (name == MC_SO_MAX_MSG_SIZE) {
        // No such query here: the largest payload UDP carries in the family.
        result = family == AF_INET6 ? MAX_UDP_PAYLOAD_V6 : MAX_UDP_PAYLOAD_V4;
    } else {
        int native = map_buffer_option(name);
        if (native == 0) return -1;
        socklen_t l = sizeof(result);
        // Linux reports what it granted: twice the request (its own
        // bookkeeping), capped by net.core.rmem_max / wmem_max.
        if (getsockopt(fd, SOL_SOCKET, native, &result, &l) != 0 || l != sizeof(result)) return -1;
    }
    memcpy(value, &result, sizeof(result));
    *length = sizeof(result);
    return 0;
}

u32 interface_index(const char* name) { return if_nametoindex(name); }

}  // namespace mc_udp
