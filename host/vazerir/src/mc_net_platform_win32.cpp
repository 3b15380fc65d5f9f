// Winsock: started once per process while anyone needs it, and its own errors.
#include <mutex>

#include "vazerir/mc_net_platform.h"

namespace {
// Guards users and the WSAStartup/WSACleanup calls, which must pair up.
std::mutex startup_lock;
// Successful startups not yet matched by a cleanup; Winsock is up while this is above 0.
int users = 0;
}  // namespace

mc_fd_t mc_open_udp_socket(int family, bool non_blocking) {
    SOCKET s =
        ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return MC_INVALID_FD;
    if (non_blocking) {
        u_long on = 1;
        if (::ioctlsocket(s, FIONBIO, &on) != 0) {
            // closesocket may replace the thread's last error, so the reason ioctlsocket failed is
            // kept across it.
            int e = ::WSAGetLastError();
            ::closesocket(s);
            ::WSASetLastError(e);
            return MC_INVALID_FD;
        }
    }
    return s;
}

int mc_close_fd(mc_fd_t fd) { return ::closesocket(fd); }

int mc_wait_readable(mc_fd_t fd, int timeout_ms) {
    WSAPOLLFD p{fd, POLLRDNORM, 0};
    const int n = ::WSAPoll(&p, 1, timeout_ms);
    // An error or hang-up on the socket also makes n positive, so 1 means that a read will not
    // block, not that data is there.
    return n < 0 ? -1 : n > 0 ? 1 : 0;
}

int mc_net_error() { return ::WSAGetLastError(); }

void mc_set_net_error(int error) { ::WSASetLastError(error); }

bool mc_net_error_is_retry(int error) { return error == WSAEWOULDBLOCK || error == WSAEINTR; }

const char* mc_net_error_text(int error, char* buf, u32 size) {
    if (buf == nullptr || size == 0) return "";
    DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               static_cast<DWORD>(error), 0, buf, size, nullptr);
    // The system's texts end in CR LF, which would break a trace line.
    while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' ' || buf[n - 1] == '.')) --n;
    // "Access is denied." with CR LF is 19 characters and ends here at 16. When FormatMessageA
    // fails, n is 0 and the text is empty.
    buf[n < size ? n : size - 1] = '\0';
    return buf;
}

int mc_net_startup() {
    std::lock_guard<std::mutex> guard(startup_lock);
    if (users == 0) {
        WSADATA data;
        // A failure leaves users at 0: no cleanup is owed and the next call tries again.
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return -1;
    }
    ++users;
    return 0;
}

// After two startups the first cleanup only lowers users to 1; the second ends Winsock. A surplus
// call returns early, so the count cannot go negative.
void mc_net_cleanup() {
    std::lock_guard<std::mutex> guard(startup_lock);
    if (users == 0) return;
    if (--users == 0) ::WSACleanup();
}
