// BSD sockets: nothing to start, errno for errors.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include "vazerir/mc_net_platform.h"

// Opens and closes UDP sockets, waits for input and turns error numbers into text, each through a
// plain system call. A failed call leaves its reason in errno, so mc_net_error must be read before
// another call overwrites it. Startup and cleanup have nothing to count here.
mc_fd_t mc_open_udp_socket(int family, bool non_blocking) {
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
    return ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), 0);
#else
    // Systems without the flags (macOS): set them after the fact.
    int fd = ::socket(family, SOCK_DGRAM, 0);
    if (fd < 0) return MC_INVALID_FD;
    int ok = ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (ok == 0 && non_blocking) ok = ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (ok != 0) {
        // close may overwrite errno; the caller is to see why fcntl failed.
        int e = errno;
        ::close(fd);
        errno = e;
        return MC_INVALID_FD;
    }
    return fd;
#endif
}

int mc_close_fd(mc_fd_t fd) { return ::close(fd); }

int mc_wait_readable(mc_fd_t fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    // 0 is a timeout and -1 includes EINTR. POLLERR and POLLHUP also make n positive, so 1 does
    // not promise data.
    return n < 0 ? -1 : n > 0 ? 1 : 0;
}

int mc_net_error() { return errno; }

void mc_set_net_error(int error) { errno = error; }

bool mc_net_error_is_retry(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

const char* mc_net_error_text(int error, char* buf, u32 size) {
    if (buf == nullptr || size == 0) return "";
        // The XSI strerror_r fills buf; the GNU one may return a static text instead.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    const char* text = strerror_r(error, buf, size);
    // Copies at most size - 1 bytes: with size 8, a longer text keeps 7 and the terminator.
    if (text != buf) {
        size_t n = strnlen(text, size - 1);
        memcpy(buf, text, n);
        buf[n] = '\0';
    }
#else
    if (strerror_r(error, buf, size) != 0) buf[0] = '\0';
#endif
    buf[size - 1] = '\0';
    return buf;
}

int mc_net_startup() { return 0; }

void mc_net_cleanup() {}
