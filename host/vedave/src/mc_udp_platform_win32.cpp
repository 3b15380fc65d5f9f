// Winsock: recvfrom/WSASendTo, WSAGetLastError, and the option numbers,
// which are this system's own.

// First: it brings winsock2.h, which must come before windows.h.
#include "mc_udp_platform.h"

#include <iphlpapi.h>
#include <mswsock.h>

#include <climits>
#include <cstring>

#include <vazerir/mc_trace.h>

// The numbers callers use are Winsock's: passed through unchanged.
static_assert(MC_SOL_SOCKET == SOL_SOCKET && MC_SO_SNDBUF == SO_SNDBUF && MC_SO_RCVBUF == SO_RCVBUF &&
                  MC_SO_MAX_MSG_SIZE == SO_MAX_MSG_SIZE,
              "the option numbers of the interface are Winsock's");

#ifndef SIO_UDP_NETRESET
// Not in every SDK's headers: _WSAIOW(IOC_VENDOR, 15).
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

namespace mc_udp {

namespace {

// Turns off one of the ioctls by which Windows reports an ICMP message about
// an earlier datagram as an error of the next recvfrom (WSAECONNRESET for
// port unreachable, WSAENETRESET for time exceeded). Such an error would look
// like a failure of the socket; reads treat it as one lost datagram anyway,
// so a system that does not know the ioctl (wine knows no SIO_UDP_NETRESET)
// loses nothing; level is that of the trace line then.
void report_off(mc_fd_t fd, DWORD code, const char* name, int level) {
    BOOL off = FALSE;
    DWORD returned = 0;
    if (::WSAIoctl(fd, code, &off, sizeof(off), nullptr, 0, &returned, nullptr, nullptr) != 0) {
        int e = ::WSAGetLastError();
        MC_TRACE_TEXT(level, "udp socket: " << name << " off failed, " << error_name(e) << " (" << e << ")");
    }
}

}  // namespace

mc_fd_t open_descriptor(int family, int* error) {
    mc_fd_t fd = mc_open_udp_socket(family, true);
    if (fd == MC_INVALID_FD) {
        *error = ::WSAGetLastError();
        return fd;
    }
    report_off(fd, SIO_UDP_CONNRESET, "SIO_UDP_CONNRESET", 2);
    report_off(fd, SIO_UDP_NETRESET, "SIO_UDP_NETRESET", 3);
    // Windows lets a later socket with SO_REUSEADDR bind over a port in use
    // and take its datagrams; with this, a bound port stays ours alone, as
    // it does on Linux.
    BOOL exclusive = TRUE;
    if (::setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                     sizeof(exclusive)) != 0) {
        int e = ::WSAGetLastError();
        MC_TRACE_TEXT(2, "udp socket: SO_EXCLUSIVEADDRUSE failed, " << error_name(e) << " (" << e << ")");
    }
    return fd;
}

int make_non_blocking(mc_fd_t fd) {
    u_long on = 1;
    if (::ioctlsocket(fd, FIONBIO, &on) != 0) return ::WSAGetLastError();
    // The socket is non-inheritable from its creation (WSA_FLAG_NO_HANDLE_INHERIT);
    // this only asserts it again. Behind a layered provider that is not an
    // IFS one the call is known to fail on a socket: that costs nothing.
    if (!::SetHandleInformation(reinterpret_cast<HANDLE>(fd), HANDLE_FLAG_INHERIT, 0)) {
        const DWORD e = ::GetLastError();
        MC_TRACE_TEXT(2, "udp socket: SetHandleInformation(HANDLE_FLAG_INHERIT) failed, error "
                             << static_cast<u32>(e) << "; not inherited all the same");
    }
    return 0;
}

Recv_Result receive(mc_fd_t fd, u8* buffer, size_t room, sockaddr_storage* source) {
    u8 none[1];
    char* into = reinterpret_cast<char*>(buffer != nullptr ? buffer : none);
    const int length = room > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(room);
    for (;;) {
        memset(source, 0, sizeof(*source));
        int source_len = static_cast<int>(sizeof(*source));
        const int n = ::recvfrom(fd, into, length, 0, reinterpret_cast<sockaddr*>(source), &source_len);
        if (n > 0) return {Recv_Kind::DATAGRAM, n, 0};
        if (n == 0) return {Recv_Kind::EMPTY, 0, 0};
        const int e = ::WSAGetLastError();
        switch (e) {
        case WSAEINTR:
            continue;
        // The datagram was longer than the buffer: Winsock hands out its first
        // part and discards the rest. Never used: it is one dropped datagram.
        case WSAEMSGSIZE:
            return {Recv_Kind::TOO_LARGE, 0, e};
        // An ICMP report about an earlier datagram of ours (port unreachable,
        // time exceeded) or the network going away for a while: the socket
        // is fine, read the next datagram.
        case WSAECONNRESET:
        case WSAENETRESET:
        case WSAECONNREFUSED:
        case WSAEHOSTUNREACH:
        case WSAENETUNREACH:
        case WSAEHOSTDOWN:
        case WSAENETDOWN:
        case WSAETIMEDOUT:
            return {Recv_Kind::NETWORK_REPORT, 0, e};
        case WSAEWOULDBLOCK:
        case WSAENOBUFS:
            return {Recv_Kind::NOTHING_NOW, 0, e};
        // WSAENOTSOCK, WSAEFAULT, WSAEINVAL, WSANOTINITIALISED and anything unforeseen.
        default:
            return {Recv_Kind::FAILED, 0, e};
        }
    }
}

Send_Result send_parts(mc_fd_t fd, const sockaddr_storage* target, socklen_t target_len, const u8* head, u32 head_len,
                       const u8* data, u32 data_len) {
    WSABUF parts[2];
    DWORD count = 0;
    if (head_len > 0) {
        parts[count].buf = reinterpret_cast<CHAR*>(const_cast<u8*>(head));
        parts[count].len = head_len;
        ++count;
    }
    if (data_len > 0) {
        parts[count].buf = reinterpret_cast<CHAR*>(const_cast<u8*>(data));
        parts[count].len = data_len;
        ++count;
    }
    // An empty datagram still goes: one buffer of length 0.
    char nothing = 0;
    if (count == 0) {
        parts[0].buf = &nothing;
        parts[0].len = 0;
        count = 1;
    }
    for (;;) {
        DWORD sent = 0;
        if (::WSASendTo(fd, parts, count, &sent, 0, reinterpret_cast<const sockaddr*>(target), target_len, nullptr,
                        nullptr) == 0) {
            return {Send_Kind::SENT, sent > static_cast<DWORD>(INT_MAX) ? INT_MAX : static_cast<int>(sent), 0};
        }
        const int e = ::WSAGetLastError();
        switch (e) {
        case WSAEINTR:
            continue;
        case WSAEWOULDBLOCK:
        case WSAENOBUFS:
            return {Send_Kind::FULL, 0, e};
        // Refused for its destination; UDP loses it. WSAECONNRESET and
        // WSAENETRESET report an ICMP message about an earlier datagram to
        // the same place.
        case WSAECONNREFUSED:
        case WSAECONNRESET:
        case WSAENETRESET:
        case WSAEHOSTUNREACH:
        case WSAENETUNREACH:
        case WSAEHOSTDOWN:
        case WSAENETDOWN:
        case WSAEACCES:
        case WSAEMSGSIZE:
        case WSAEAFNOSUPPORT:
        case WSAEADDRNOTAVAIL:
        case WSAEINVAL:
            return {Send_Kind::DESTINATION, 0, e};
        default:
            return {Send_Kind::FAILED, 0, e};
        }
    }
}

int drain_error_reports(mc_fd_t, int) {
    // Winsock keeps no error queue: a report is one error of the next recvfrom.
    return 0;
}

const char* error_name(int e) {
    switch (e) {
    case WSAECONNREFUSED:
        return "WSAECONNREFUSED";
    case WSAECONNRESET:
        return "WSAECONNRESET";
    case WSAENETRESET:
        return "WSAENETRESET";
    case WSAEHOSTUNREACH:
        return "WSAEHOSTUNREACH";
    case WSAENETUNREACH:
        return "WSAENETUNREACH";
    case WSAEHOSTDOWN:
        return "WSAEHOSTDOWN";
    case WSAENETDOWN:
        return "WSAENETDOWN";
    case WSAEACCES:
        return "WSAEACCES";
    case WSAEMSGSIZE:
        return "WSAEMSGSIZE";
    case WSAEAFNOSUPPORT:
        return "WSAEAFNOSUPPORT";
    case WSAEADDRNOTAVAIL:
        return "WSAEADDRNOTAVAIL";
    case WSAEADDRINUSE:
        return "WSAEADDRINUSE";
    case WSAEINVAL:
        return "WSAEINVAL";
    case WSAETIMEDOUT:
        return "WSAETIMEDOUT";
    case WSAENOBUFS:
        return "WSAENOBUFS";
    case WSAEWOULDBLOCK:
        return "WSAEWOULDBLOCK";
    case WSAENOTSOCK:
        return "WSAENOTSOCK";
    case WSAEFAULT:
        return "WSAEFAULT";
    case WSAENOPROTOOPT:
        return "WSAENOPROTOOPT";
    case WSANOTINITIALISED:
        return "WSANOTINITIALISED";
    case WSAEOPNOTSUPP:
        return "WSAEOPNOTSUPP";
    case WSAEMFILE:
        return "WSAEMFILE";
    default:
        return "WSA error";
    }
}

int error_family_not_supported() { return WSAEAFNOSUPPORT; }
int error_message_too_large() { return WSAEMSGSIZE; }

int set_socket_level_option(mc_fd_t fd, int name, const void* value, u32 length) {
    if (length > static_cast<u32>(INT_MAX)) return -1;
    return ::setsockopt(fd, SOL_SOCKET, name, static_cast<const char*>(value), static_cast<int>(length)) == 0 ? 0 : -1;
}

int get_socket_level_option(mc_fd_t fd, int, int name, void* value, u32* length) {
    int l = *length > static_cast<u32>(INT_MAX) ? INT_MAX : static_cast<int>(*length);
    if (::getsockopt(fd, SOL_SOCKET, name, static_cast<char*>(value), &l) != 0 || l < 0) return -1;
    *length = static_cast<u32>(l);
    return 0;
}

u32 interface_index(const char* name) { return ::if_nametoindex(name); }

}  // namespace mc_udp
