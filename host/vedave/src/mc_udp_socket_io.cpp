// Datagrams in and out. A negative result always means the socket itself
// failed: the caller tears it down and reopens its port for every user, so
// nothing that concerns one datagram or one destination may return < 0.
#include <sys/uio.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <vazerir/mc_trace.h>

#include "mc_net_address.h"
#include "mc_udp_socket.h"

namespace {

// Largest datagram length the IP layer can carry at all; anything longer
// is refused before the system is asked.
constexpr u64 MAX_DATAGRAM = 65535;

const char* errno_name(int e) {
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
    default:
        return "errno";
    }
}

// What a receive error means for the socket.
enum class Recv_Error { SKIP, NOTHING_NOW, FAILED };

Recv_Error classify_recv_error(int e) {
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
        return Recv_Error::SKIP;
    // The kernel is short of memory: nothing can be read now; the poller is
    // level-triggered and reports the socket again while datagrams wait.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ENOMEM:
    case ENOBUFS:
        return Recv_Error::NOTHING_NOW;
    // EBADF, ENOTSOCK, EFAULT, EINVAL and anything unforeseen.
    default:
        return Recv_Error::FAILED;
    }
}

// Errors that refuse one datagram for its destination; UDP loses it.
bool is_destination_error(int e) {
    switch (e) {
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
        return true;
    default:
        return false;
    }
}

int sent_result(u64 total) { return total > INT_MAX ? INT_MAX : static_cast<int>(total); }

void trace_dropped(const char* key, const sockaddr_storage* to, u64 total, int e) {
    char ip[MC_IP_TEXT_SIZE];
    u16 port = 0;
    u32 length = total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(total);
    if (mc_address_text(to, ip, sizeof(ip), &port)) {
        MC_TRACE_TEXT(1, "[" << key << "] udp datagram of " << length << " bytes to " << MC_Text_Stream::IPAddress(ip)
                             << ":" << static_cast<u32>(port) << " dropped: " << errno_name(e) << " (" << e << ")");
    } else {
        MC_TRACE_TEXT(1, "[" << key << "] udp datagram of " << length << " bytes to address family "
                             << static_cast<int>(to->ss_family) << " dropped: " << errno_name(e) << " (" << e << ")");
    }
}

}  // namespace

int MC_Udp_Socket::recv_from(u8* buffer, u32 capacity, sockaddr_storage* from) {
    if (from) memset(from, 0, sizeof(*from));
    if (fd_ < 0 || (!buffer && capacity > 0)) return -1;
    if (IMC_Net_Fault_Seam* seam = mc_net_fault_seam()) {
        int result = 0;
        if (seam->on_recv_from(this, buffer, capacity, from, &result)) return result;
    }
    return real_recv_from(buffer, capacity, from);
}

int MC_Udp_Socket::real_recv_from(u8* buffer, u32 capacity, sockaddr_storage* from) {
    sockaddr_storage source;
    // A datagram can never be longer than INT_MAX, so a larger capacity is
    // as good as unlimited and the length always fits the result.
    size_t room = capacity > static_cast<u32>(INT_MAX) ? static_cast<size_t>(INT_MAX) : capacity;
    for (int skips = 0; skips < MAX_SKIPS_PER_RECV;) {
        memset(&source, 0, sizeof(source));
        iovec iov;
        iov.iov_base = buffer;
        iov.iov_len = room;
        msghdr msg;
        memset(&msg, 0, sizeof(msg));
        msg.msg_name = &source;
        msg.msg_namelen = sizeof(source);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
        if (n < 0) {
            int e = errno;
            if (e == EINTR) continue;
            Recv_Error kind = classify_recv_error(e);
            if (kind == Recv_Error::NOTHING_NOW) return 0;
            if (kind == Recv_Error::FAILED) {
                MC_TRACE(1, get_obj_key(), "recv failed: " << errno_name(e) << " (" << e << ")");
                return -1;
            }
            MC_TRACE(2, get_obj_key(), "recv skipped a network report: " << errno_name(e) << " (" << e << ")");
            ++skips;
            continue;
        }
        if (msg.msg_flags & MSG_TRUNC) {
            // Never hand out a cut datagram: drop it and read the next.
            char ip[MC_IP_TEXT_SIZE];
            u16 port = 0;
            mc_address_text(&source, ip, sizeof(ip), &port);
            MC_TRACE(1, get_obj_key(),
                     "udp datagram from " << MC_Text_Stream::IPAddress(ip) << ":" << static_cast<u32>(port)
                                          << " larger than " << capacity << " bytes dropped");
            ++skips;
            continue;
        }
        if (n == 0) {
            // An empty datagram cannot be told from "nothing waiting": skip it.
            ++skips;
            continue;
        }
        mc_unmap_v4(&source);
        if (from) memcpy(from, &source, sizeof(source));
        return static_cast<int>(n);
    }
    return 0;
}

int MC_Udp_Socket::send_to(const sockaddr_storage* to, const u8* head, u32 head_len, const u8* data, u32 data_len) {
    if (fd_ < 0 || !to || (!head && head_len > 0) || (!data && data_len > 0)) return -1;
    int result = 0;
    IMC_Net_Fault_Seam* seam = mc_net_fault_seam();
    if (!seam || !seam->on_send_to(this, to, head, head_len, data, data_len, &result))
        result = real_send_to(to, head, head_len, data, data_len);
    // The system took nothing: hear when it can (a 0 from an empty datagram
    // means it went, and asks for nothing; a test's seam may keep it deaf).
    if (result == 0 && static_cast<u64>(head_len) + data_len > 0 && (!seam || seam->on_watch_write(this))) arm_write();
    return result;
}

int MC_Udp_Socket::real_send_to(const sockaddr_storage* to, const u8* head, u32 head_len, const u8* data,
                                u32 data_len) {
    u64 total = static_cast<u64>(head_len) + data_len;
    sockaddr_storage target;
    socklen_t target_len = 0;
    if (!mc_target_address(family_, to, &target, &target_len)) {
        trace_dropped(get_obj_key(), to, total, EAFNOSUPPORT);
        return sent_result(total);
    }
    if (total > MAX_DATAGRAM) {
        trace_dropped(get_obj_key(), to, total, EMSGSIZE);
        return sent_result(total);
    }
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
    msg.msg_name = &target;
    msg.msg_namelen = target_len;
    msg.msg_iov = parts > 0 ? iov : nullptr;
    msg.msg_iovlen = static_cast<size_t>(parts);
    for (;;) {
        // One block goes by sendto: the kernel then imports no message
        // header and no vector, a measurable part of a small datagram's cost.
        ssize_t n = parts == 1 ? sendto(fd_, iov[0].iov_base, iov[0].iov_len, MSG_DONTWAIT | MSG_NOSIGNAL,
                                        reinterpret_cast<const sockaddr*>(&target), target_len)
                               : sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) return 0;
        if (is_destination_error(e)) {
            trace_dropped(get_obj_key(), to, total, e);
            return sent_result(total);
        }
        MC_TRACE(1, get_obj_key(), "send failed: " << errno_name(e) << " (" << e << ")");
        return -1;
    }
}
