// BSD sockets: nothing to start, errno for errors.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "vazerir/mc_net_platform.h"

int mc_close_fd(mc_fd_t fd) { return ::close(fd); }

int mc_net_error() { return errno; }

bool mc_net_error_is_retry(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

const char* mc_net_error_text(int error, char* buf, u32 size) {
    if (buf == nullptr || size == 0) return "";
        // The XSI strerror_r fills buf; the GNU one may return a static text instead.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    const char* text = strerror_r(error, buf, size);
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
