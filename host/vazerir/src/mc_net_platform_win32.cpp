// Winsock: started once per process while anyone needs it, and its own errors.
#include <mutex>

#include "vazerir/mc_net_platform.h"
#include "vazerir/mc_trace.h"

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

namespace {
// Bytes of the UTF-8 form of the UTF-16 code unit at text[i] (a surrogate
// pair counts once, at its first unit, as 4); *units: how many it takes.
u32 utf8_length(const wchar_t* text, DWORD n, DWORD i, DWORD* units) {
    const wchar_t c = text[i];
    *units = 1;
    if (c < 0x80) return 1;
    if (c < 0x800) return 2;
    if (IS_HIGH_SURROGATE(c) && i + 1 < n && IS_LOW_SURROGATE(text[i + 1])) {
        *units = 2;
        return 4;
    }
    return 3;  // a lone surrogate comes out as U+FFFD, 3 bytes too
}
}  // namespace

const char* mc_net_error_text(int error, char* buf, u32 size) {
    if (buf == nullptr || size == 0) return "";
    buf[0] = '\0';
    // The whole text, in the system's own characters: into a caller's buffer
    // FormatMessage writes nothing at all when the text does not fit.
    wchar_t* text = nullptr;
    DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    if (text == nullptr) return buf;
    // The system's texts end in CR LF, which would break a trace line.
    while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ' || text[n - 1] == L'.')) --n;
    // As much as fits, in UTF-8, cut between characters, as the POSIX text is cut.
    DWORD units = 0;
    u32 bytes = 0;
    while (units < n) {
        DWORD step = 1;
        const u32 more = utf8_length(text, n, units, &step);
        if (bytes + more > size - 1) break;
        bytes += more;
        units += step;
    }
    const int written = units == 0 ? 0
                                   : ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), buf,
                                                           static_cast<int>(size - 1), nullptr, nullptr);
    buf[written > 0 ? written : 0] = '\0';
    ::LocalFree(text);
    return buf;
}

int mc_net_startup() {
    int error = 0;
    {
        std::lock_guard<std::mutex> guard(startup_lock);
        if (users == 0) {
            WSADATA data;
            // WSAStartup returns its error; WSAGetLastError does not hold it.
            error = ::WSAStartup(MAKEWORD(2, 2), &data);
        }
        if (error == 0) ++users;
    }
    if (error == 0) return 0;
    char text[128];
    MC_TRACE_TEXT(1, "WSAStartup failed, error " << error << ": " << mc_net_error_text(error, text, sizeof(text)));
    // Callers read a failure's reason as the thread's last socket error.
    ::WSASetLastError(error);
    return -1;
}

// After two startups the first cleanup only lowers users to 1; the second ends Winsock. A surplus
// call returns early, so the count cannot go negative.
void mc_net_cleanup() {
    std::lock_guard<std::mutex> guard(startup_lock);
    if (users == 0) return;
    if (--users == 0) ::WSACleanup();
}
