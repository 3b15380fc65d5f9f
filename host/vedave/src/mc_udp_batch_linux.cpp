// Linux's batch calls: sendmmsg and recvmmsg, UDP segmentation offload
// (one sendmsg carries a train of equal datagrams, cut by the kernel or the
// device) and UDP receive coalescing (one recvmsg gives a train back).
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "mc_udp_platform.h"

namespace mc_udp {

namespace {

// MSG_DONTWAIT keeps a call from blocking the engine's thread whatever the descriptor's mode;
// MSG_NOSIGNAL turns a would-be SIGPIPE into an error return.
constexpr int SEND_FLAGS = MSG_DONTWAIT | MSG_NOSIGNAL;

// The vector of one datagram (head, then data) into iov[0..2); its count.
size_t fill_parts(const Out_Datagram& d, iovec* iov) {
    // Empty parts are skipped, so a datagram with neither head nor data gives 0. The casts are
    // needed because iovec has no const form; a send only reads the bytes.
    size_t parts = 0;
    if (d.head_len > 0) iov[parts++] = iovec{const_cast<u8*>(d.head), d.head_len};
    if (d.data_len > 0) iov[parts++] = iovec{const_cast<u8*>(d.data), d.data_len};
    return parts;
}

}  // namespace

// The pieces are gathered through one iovec per datagram and the kernel cuts the joined bytes
// again by size alone. Sizes 1200, 1200 and 500 with segment 1200 make 2900 bytes, cut at 1200 and
// 2400. A shorter datagram before the last would therefore shift every later boundary.
Send_Result send_segmented(mc_fd_t fd, const Out_Datagram* d, u32 count, u32 segment) {
    iovec iov[MAX_BATCH];
    size_t total = 0;
    for (u32 i = 0; i < count; ++i) {
        iov[i] = iovec{const_cast<u8*>(d[i].data), d[i].data_len};
        total += d[i].data_len;
    }
    // The CMSG macros treat this buffer as a cmsghdr, hence the alignment.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(u16))];
    memset(control, 0, sizeof(control));
    msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = const_cast<sockaddr_storage*>(d[0].target);
    msg.msg_namelen = d[0].target_len;
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(u16));
    // The kernel expects a 16-bit segment size, so segment must fit in a u16.
    const u16 size = static_cast<u16>(segment);
    memcpy(CMSG_DATA(c), &size, sizeof(size));
    for (;;) {
        auto n = sendmsg(fd, &msg, SEND_FLAGS);
        if (n >= 0) return {Send_Kind::SENT, static_cast<int>(total), 0};
        const int e = errno;
        if (e == EINTR) continue;
        return classify_send_error(e);
    }
}

Send_Result send_vector(mc_fd_t fd, const Out_Datagram* d, u32 count) {
    mmsghdr msgs[MAX_BATCH];
    iovec iov[MAX_BATCH][2];
    // Only the first count entries are cleared and used.
    memset(msgs, 0, sizeof(mmsghdr) * count);
    for (u32 i = 0; i < count; ++i) {
        msghdr& m = msgs[i].msg_hdr;
        m.msg_name = const_cast<sockaddr_storage*>(d[i].target);
        m.msg_namelen = d[i].target_len;
        // Without parts the message has no vector but is still sent, as a datagram of 0 bytes.
        m.msg_iovlen = fill_parts(d[i], iov[i]);
        m.msg_iov = m.msg_iovlen > 0 ? iov[i] : nullptr;
    }
    for (;;) {
        const int n = sendmmsg(fd, msgs, count, SEND_FLAGS);
        // n counts datagrams, not bytes as in send_segmented. If the third of five meets an error,
        // this returns 2, and the error shows only when that datagram comes first in a later send.
        if (n > 0) return {Send_Kind::SENT, n, 0};
        // errno is not set when the call returns 0, so that case is treated as "nothing now".
        const int e = n == 0 ? EAGAIN : errno;
        if (e == EINTR) continue;
        return classify_send_error(e);
    }
}

bool is_segmentation_refused(int error) {
    // EIO: a device without checksum offload; EINVAL: a segment the device
    // will not cut (larger than its MTU); the others: no UDP_SEGMENT at all.
    return error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP;
}

Recv_Result receive_vector(mc_fd_t fd, In_Slot* slots, u32 count) {
    mmsghdr msgs[MAX_BATCH];
    iovec iov[MAX_BATCH];
    memset(msgs, 0, sizeof(mmsghdr) * count);
    for (u32 i = 0; i < count; ++i) {
        memset(&slots[i].source, 0, sizeof(slots[i].source));
        iov[i] = iovec{slots[i].buffer, slots[i].room};
        msghdr& m = msgs[i].msg_hdr;
        m.msg_name = &slots[i].source;
        // The kernel overwrites this length with that of the address it stored, so it must hold
        // the full room before the call.
        m.msg_namelen = sizeof(slots[i].source);
        m.msg_iov = &iov[i];
        m.msg_iovlen = 1;
    }
    for (;;) {
        const int n = recvmmsg(fd, msgs, count, MSG_DONTWAIT, nullptr);
        if (n > 0) {
            for (int i = 0; i < n; ++i) {
                In_Slot& s = slots[i];
                // msg_len counts the bytes copied into the slot. Truncation is tested before
                // length 0, because a datagram cut to a slot without room also has length 0 and
                // must not pass for an empty one.
                s.length = static_cast<int>(msgs[i].msg_len);
                // MSG_TRUNC: the kernel cut the datagram to room and dropped the rest.
                s.kind = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) ? Recv_Kind::TOO_LARGE
                         : s.length == 0                         ? Recv_Kind::EMPTY
                                                                 : Recv_Kind::DATAGRAM;
            }
            return {Recv_Kind::DATAGRAM, n, 0};
        }
        // As in send_vector, a return of 0 leaves errno unset.
        const int e = n == 0 ? EAGAIN : errno;
        if (e == EINTR) continue;
        return classify_receive_error(e);
    }
}

int enable_coalescing(mc_fd_t fd) {
    const int on = 1;
    return setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0 ? 0 : errno;
}

Recv_Result receive_coalesced(mc_fd_t fd, u8* buffer, size_t room, sockaddr_storage* source, u32* segment) {
    for (;;) {
        // The message is rebuilt for each attempt, because recvmsg uses the name and control
        // lengths both as input and as output.
        memset(source, 0, sizeof(*source));
        iovec iov{buffer, room};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg;
        memset(&msg, 0, sizeof(msg));
        msg.msg_name = source;
        msg.msg_namelen = sizeof(*source);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        auto n = recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n >= 0) {
            // Truncation discards everything this call read, a whole train included. *segment is
            // written only when DATAGRAM is returned.
            if (msg.msg_flags & MSG_TRUNC) return {Recv_Kind::TOO_LARGE, 0, 0};
            if (n == 0) return {Recv_Kind::EMPTY, 0, 0};
            *segment = static_cast<u32>(n);
            // Without a UDP_GRO message the segment stays n, one single datagram. With n = 2900
            // and a reported size of 1200, the caller can split the buffer into 1200, 1200 and
            // 500.
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                // The length check ensures the message really holds an int before one is copied
                // out of it.
                if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO || c->cmsg_len < CMSG_LEN(sizeof(int)))
                    continue;
                int size = 0;
                memcpy(&size, CMSG_DATA(c), sizeof(size));
                // A size of n or more describes a single datagram, and 0 or less could not be used
                // to step through the buffer, so both leave the segment at n.
                if (size > 0 && size < n) *segment = static_cast<u32>(size);
            }
            return {Recv_Kind::DATAGRAM, static_cast<int>(n), 0};
        }
        const int e = errno;
        if (e == EINTR) continue;
        return classify_receive_error(e);
    }
}

}  // namespace mc_udp
