// The system's socket headers, and the few names in which Winsock and BSD
// sockets differ: the descriptor type, closing it, and the last error.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "mc_base.h"

#if defined(_WIN32)
static_assert(sizeof(SOCKET) == sizeof(mc_fd_t) && MC_INVALID_FD == INVALID_SOCKET, "mc_fd_t holds a SOCKET");
#endif

// A UDP socket of family (AF_INET, AF_INET6) that child processes do not
// inherit, non-blocking when asked. MC_INVALID_FD on failure (mc_net_error()).
MC_API mc_fd_t mc_open_udp_socket(int family, bool non_blocking);

// Closes a socket descriptor; 0 on success.
MC_API int mc_close_fd(mc_fd_t fd);

// Waits up to timeout_ms (-1: no limit) until fd has something to read:
// 1 when it has, 0 when the time ran out, -1 on an error. For programs and
// tests that wait on one socket without an engine.
MC_API int mc_wait_readable(mc_fd_t fd, int timeout_ms);

// The calling thread's last socket error: errno, or WSAGetLastError().
MC_API int mc_net_error();
// Sets it: 0 clears it before a call whose failure may leave no error, and
// a saved error is put back after work (a trace line) that may change it.
MC_API void mc_set_net_error(int error);

// True for the error of a non-blocking call that would have to wait
// (EAGAIN/EWOULDBLOCK, WSAEWOULDBLOCK) or was interrupted (EINTR, WSAEINTR).
MC_API bool mc_net_error_is_retry(int error);

// The system's text for a socket error, in buf: as much of it as fits,
// always terminated (UTF-8 on Windows, cut between characters).
MC_API const char* mc_net_error_text(int error, char* buf, u32 size);

// Sockets need the system's socket layer started in this process (WSAStartup
// on Windows; nothing elsewhere). Counted: every successful mc_net_startup
// is paired with one mc_net_cleanup, and the last one stops it. Any thread.
// 0 on success.
MC_API int mc_net_startup();
MC_API void mc_net_cleanup();
