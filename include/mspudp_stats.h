// Counters of a transport socket that a client polls, from any thread, for
// its own statistics and health checks.
//
// Every counter counts from the socket's creation (a user's counters from its
// attach_user) and only grows. A counter is written by the one thread that
// owns its event and read without a lock, so a snapshot is not atomic as a
// whole: two counters read together may be one event apart.
#pragma once

#include <vazerir/mc_base.h>

#include "mspudp_export.h"

class IMSPUDPSocket;

// The layout version that this library fills. Later versions only append
// fields; a caller built against an older layout gets the fields it knows.
#define MSPUDP_STATS_VERSION 1

// One socket's counters. Set struct_size to sizeof(MSPUDPSocketStats) before
// the call.
struct MSPUDPSocketStats {
    u32 struct_size;  // in: the size of the caller's struct; no byte past it is written
    u32 version;      // out: the layout version the library filled (MSPUDP_STATS_VERSION)

    // Handed to the system, of every packet type (SBC headers included in the bytes).
    u64 datagrams_sent;
    u64 bytes_sent;
    // Read from the system, every datagram whatever it held.
    u64 datagrams_received;
    u64 bytes_received;
    // Packets dropped before the system: the user had no accepted binding yet
    // (or was detached) when its packet's turn came.
    u64 send_gate_drops;
    // Packets dropped because the send queue was full (the system took
    // nothing, or the local socket was being reopened).
    u64 queue_drops;
    // send_data calls that made no packet: bad arguments, no memory, or the
    // encryption failed.
    u64 send_refused;
    // Received datagrams dropped as invalid: too short, a bad SBC frame, a
    // failed header check, or a packet type the client does not take.
    u64 invalid_drops;
    // Received data dropped for its source: no binding has its tag, or it came
    // from another address than the one that accepted the binding.
    u64 foreign_drops;
    // Data packets whose decryption failed (wrong key, IV or algorithm, a
    // failed GCM tag, a malformed layout); nothing was delivered.
    u64 decrypt_failures;
    // on_user_data calls.
    u64 deliveries;
    u64 binding_requests_sent;
    u64 binding_responses_received;
    u64 keep_alives_sent;
    u64 keep_alives_received;
    // Bindings that heard nothing for 15 s (each one, not only the one told).
    u64 timeouts;
    // Receive and send errors of the local socket (each gives it up).
    u64 socket_errors;
    // Local sockets opened, the first one included, and attempts that failed
    // (the address could not be bound).
    u64 opens;
    u64 open_failures;

    // Gauges at the time of the call.
    u32 send_queue_length;  // packets waiting on the net thread
    u32 users;              // attached users
};

// One user's counters, by its local tag. Set struct_size to
// sizeof(MSPUDPUserStats) before the call.
struct MSPUDPUserStats {
    u32 struct_size;  // in: the size of the caller's struct; no byte past it is written
    u32 version;      // out: the layout version the library filled

    // On the user's binding, every packet type.
    u64 datagrams_sent;
    u64 bytes_sent;
    // Accepted for the user's binding: responses, keep-alives and data from
    // the bound address.
    u64 datagrams_received;
    u64 bytes_received;
    u64 send_gate_drops;
    u64 decrypt_failures;
    u64 deliveries;
    u64 binding_responses_received;
    u64 timeouts;
};

extern "C" {
// Fills *stats with the counters of socket, which must come from
// mcmsp_create_socket and not be destroyed yet. Any thread, no wait for the
// socket's threads. 0 on success; -1 when socket or stats is null or
// stats->struct_size is below 8 (nothing is written then).
MSP_API int mcmsp_get_socket_stats(IMSPUDPSocket* socket, MSPUDPSocketStats* stats);

// Fills *stats with the counters of the user attached under local_tag. Any
// thread. 0 on success; -1 when socket or stats is null, struct_size is below
// 8, or no user is attached under the tag (nothing is written then).
MSP_API int mcmsp_get_user_stats(IMSPUDPSocket* socket, u16 local_tag, MSPUDPUserStats* stats);
}
