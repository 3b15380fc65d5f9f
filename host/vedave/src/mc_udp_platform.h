// The calls of the UDP socket that differ between BSD sockets and Winsock,
// each behind one small function (mc_udp_platform_posix.cpp,
// mc_udp_platform_win32.cpp). Results come back classified, so that the
// shared code decides what an error means for the socket without knowing
// the system's error numbers.
#pragma once

#include <cstddef>

#include <vazerir/mc_net_platform.h>

#include "vedave/mc_socket.h"

namespace mc_udp {

// A new non-blocking UDP socket that child processes do not inherit, set up
// as every socket of this library is (on Windows: no WSAECONNRESET from an
// earlier datagram's ICMP report). MC_INVALID_FD on failure, *error set.
mc_fd_t open_descriptor(int family, int* error);

// Makes fd non-blocking and not inherited (again: the caller may have been
// handed a descriptor made elsewhere). 0, or the system's error.
int make_non_blocking(mc_fd_t fd);

enum class Recv_Kind {
    DATAGRAM,        // *length bytes in the buffer, source in *source
    TOO_LARGE,       // a datagram did not fit and is gone (source in *source when known)
    EMPTY,           // a datagram of 0 bytes
    NETWORK_REPORT,  // a report about an earlier datagram or the network: one lost datagram
    NOTHING_NOW,     // nothing to read (or the system is short of memory): try later
    FAILED,          // the socket itself failed
};

struct Recv_Result {
    Recv_Kind kind;
    int length;  // DATAGRAM: its length
    int error;   // NETWORK_REPORT, NOTHING_NOW, FAILED: the system's error (0 for none)
};

// Reads one datagram into buffer[room] (room <= INT_MAX), retrying an
// interrupted call. *source is zero-filled beyond the address.
Recv_Result receive(mc_fd_t fd, u8* buffer, size_t room, sockaddr_storage* source);

enum class Send_Kind {
    SENT,         // *length bytes handed to the system
    FULL,         // the system takes nothing now: try later
    DESTINATION,  // refused for its destination (unreachable, refused, too large): lost as UDP loses it
    FAILED,       // the socket itself failed
};

struct Send_Result {
    Send_Kind kind;
    int length;  // SENT: bytes handed over
    int error;   // DESTINATION, FAILED: the system's error
};

// Sends head (may be empty) then data as one datagram to target, without
// copying them together; an interrupted call is retried.
Send_Result send_parts(mc_fd_t fd, const sockaddr_storage* target, socklen_t target_len, const u8* head, u32 head_len,
                       const u8* data, u32 data_len);

// Batches: Linux has sendmmsg, recvmmsg, UDP segmentation offload
// (UDP_SEGMENT) and receive coalescing (UDP_GRO), in mc_udp_batch_linux.cpp.
// Elsewhere the socket sends and reads one datagram per call.
#if defined(__linux__)
#define MC_UDP_BATCHES 1
#else
#define MC_UDP_BATCHES 0
#endif

#if MC_UDP_BATCHES
// Most datagrams one system call takes or gives (the kernel's limit of
// segments per segmented send is the same).
constexpr u32 MAX_BATCH = 64;

struct Out_Datagram {
    const sockaddr_storage* target;  // already in the socket's family (mc_target_address)
    socklen_t target_len;
    const u8* head;
    u32 head_len;
    const u8* data;
    u32 data_len;
};

// The datagrams d[0..count) (count <= MAX_BATCH), each data only, all
// segment bytes long but the last (which may be shorter), to d[0].target, as
// one segmented send: all of them go or none. SENT (length: the bytes of
// all), FULL, or DESTINATION / FAILED with the system's error.
Send_Result send_segmented(mc_fd_t fd, const Out_Datagram* d, u32 count, u32 segment);

// Sends d[0..count) (count <= MAX_BATCH) in one call. SENT with length: how
// many datagrams went, from the first (fewer than count when the next one
// met an error, which the caller learns by sending it alone); FULL,
// DESTINATION or FAILED when the first one could not go.
Send_Result send_vector(mc_fd_t fd, const Out_Datagram* d, u32 count);

// Errors of a segmented send that mean the system or device cannot segment
// (no checksum offload, no UDP_SEGMENT, a segment it will not cut).
bool is_segmentation_refused(int error);

struct In_Slot {
    u8* buffer;
    size_t room;
    sockaddr_storage source;  // zero-filled beyond the address
    int length;               // DATAGRAM: its length
    Recv_Kind kind;           // DATAGRAM, TOO_LARGE or EMPTY
};

// Reads up to count (<= MAX_BATCH) datagrams, one per slot. DATAGRAM with
// length: slots filled (each slot's kind tells what it holds); otherwise
// what receive returns when nothing could be read.
Recv_Result receive_vector(mc_fd_t fd, In_Slot* slots, u32 count);

// Asks the system to coalesce arriving datagrams of one flow (UDP_GRO).
// 0, or the system's error.
int enable_coalescing(mc_fd_t fd);

// Reads one datagram, or a train of coalesced ones, into buffer[room].
// *segment: the size of each coalesced datagram (the last may be shorter);
// the length itself when the system coalesced nothing.
Recv_Result receive_coalesced(mc_fd_t fd, u8* buffer, size_t room, sockaddr_storage* source, u32* segment);
#endif

#if !defined(_WIN32)
// What errno means for a read or a send (EINTR is the caller's to retry).
Recv_Result classify_receive_error(int error);
Send_Result classify_send_error(int error);
#endif

// Reads away the reports the system queues for a socket in an error state
// that would otherwise be reported again on every poll (Linux's error queue),
// at most max of them. Returns how many went; 0 where there is no such queue.
int drain_error_reports(mc_fd_t fd, int max);

// The system's name of an error number ("ECONNREFUSED", "WSAECONNRESET"), or
// a generic word for one it has no name for.
const char* error_name(int error);

// Error numbers of the system for a datagram refused before the system is
// asked: a target of a family the socket cannot reach, and a datagram
// longer than IP carries.
int error_family_not_supported();
int error_message_too_large();

// Options at level MC_SOL_SOCKET (Winsock numbers): native on Windows and
// passed straight through; mapped here elsewhere. 0 on success, -1 on failure.
int set_socket_level_option(mc_fd_t fd, int name, const void* value, u32 length);
int get_socket_level_option(mc_fd_t fd, int family, int name, void* value, u32* length);

// The index of a network interface by name ("eth0"); 0 when there is none.
u32 interface_index(const char* name);

}  // namespace mc_udp
