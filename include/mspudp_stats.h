/// @file
/// @brief Counters of a transport socket that a client polls, from any
/// thread, for its own statistics and health checks.
///
/// Every counter counts from the socket's creation (a user's counters from
/// its attach_user) and only grows. A counter is written by the one thread
/// that owns its event and read without a lock, so a snapshot is not atomic
/// as a whole: two counters read together may be one event apart.
/// docs/statistics.md describes each counter.
#pragma once

#include <vazerir/mc_base.h>

#include "mspudp_export.h"

class IMSPUDPSocket;

/// @brief The layout version that this library fills.
///
/// Later versions only append fields; a caller built against an older layout
/// gets the fields it knows.
#define MSPUDP_STATS_VERSION 3

/// @brief One socket's counters, filled by mcmsp_get_socket_stats().
///
/// Set struct_size to sizeof(MSPUDPSocketStats) before the call.
struct MSPUDPSocketStats {
    u32 struct_size;  ///< in: the size of the caller's struct; no byte past it is written
    u32 version;      ///< out: the layout version the library filled (MSPUDP_STATS_VERSION)

    u64 datagrams_sent;      ///< handed to the system, of every packet type
    u64 bytes_sent;          ///< their bytes, SBC headers included
    u64 datagrams_received;  ///< read from the system, every datagram whatever it held
    u64 bytes_received;      ///< their bytes
    /// Packets dropped before the system: the user had no accepted binding
    /// yet (or was detached) when its packet's turn came.
    u64 send_gate_drops;
    /// Packets dropped because the send queue was full (the system took
    /// nothing, or the local socket was being reopened).
    u64 queue_drops;
    /// send_data calls that made no packet: bad arguments (a data type above
    /// 223 among them), no memory, or the encryption failed.
    u64 send_refused;
    /// Received datagrams dropped as invalid: too short, a bad SBC frame, a
    /// failed header check, or a packet type the client does not take.
    u64 invalid_drops;
    /// Received packets dropped for their source: no binding has their tag,
    /// or a keep-alive or data came from another address than the one that
    /// accepted the binding.
    u64 foreign_drops;
    /// Data packets whose decryption failed (wrong key, IV or algorithm, a
    /// failed GCM tag, a malformed layout, or a plain packet in a conference
    /// with a key); nothing was delivered.
    u64 decrypt_failures;
    u64 deliveries;                  ///< on_user_data calls
    u64 binding_requests_sent;       ///< every repetition counted
    u64 binding_responses_received;  ///< accepted for a binding
    u64 keep_alives_sent;            ///< keep-alives handed to the system
    u64 keep_alives_received;        ///< answers accepted for a binding
    /// Bindings that heard nothing for 15 s (each one, not only the one told).
    u64 timeouts;
    /// Receive and send errors of the local socket (each gives it up).
    u64 socket_errors;
    u64 opens;          ///< local sockets opened and bound, the first one included
    u64 open_failures;  ///< attempts whose address could not be bound

    u32 send_queue_length;  ///< gauge: packets waiting on the net thread now
    u32 users;              ///< gauge: users attached now

    // Version 2.
    /// Data packets dropped because their user already had its share of the
    /// delivery bound waiting for the business engine (4096 packets and
    /// 4 MiB, divided among the users with data waiting; the socket holds
    /// twice that at most): the application takes data more slowly than it
    /// arrives.
    u64 delivery_drops;
    u32 delivery_queue_length;  ///< gauge: data packets waiting for the business engine now
    u32 reserved;               ///< 0

    // Version 3.
    /// Binding responses for a binding of the socket dropped because no
    /// request of it was outstanding: a second answer to a request already
    /// answered, one more than 15 s after the request, or one nobody asked
    /// for (forged). Responses for a tag with no binding count in
    /// foreign_drops.
    u64 binding_responses_dropped;
};

/// @brief One user's counters, by its local tag, filled by
/// mcmsp_get_user_stats().
///
/// Set struct_size to sizeof(MSPUDPUserStats) before the call. The
/// net-thread counters restart when a new user's binding starts under the
/// tag, the others at its attach_user.
struct MSPUDPUserStats {
    u32 struct_size;  ///< in: the size of the caller's struct; no byte past it is written
    u32 version;      ///< out: the layout version the library filled

    u64 datagrams_sent;  ///< on the user's binding, every packet type
    u64 bytes_sent;      ///< their bytes
    /// Accepted for the user's binding: responses, keep-alives and data from
    /// the bound address.
    u64 datagrams_received;
    u64 bytes_received;              ///< their bytes
    u64 send_gate_drops;             ///< the user's packets dropped while unbound
    u64 decrypt_failures;            ///< the user's data that failed to decrypt
    u64 deliveries;                  ///< on_user_data calls for the user
    u64 binding_responses_received;  ///< accepted for the user's binding
    u64 timeouts;                    ///< the user's binding heard nothing for 15 s
};

extern "C" {
/// @brief Fills *stats with the counters of a socket.
///
/// Any thread; it waits for none of the socket's threads.
/// @param socket a socket from mcmsp_create_socket(), not destroyed yet.
/// @param stats  the caller's struct, struct_size set; at most struct_size
///               bytes are written.
/// @return 0 on success; -1 when socket or stats is null or
///         stats->struct_size is below 8 (nothing is written then).
MSP_API int mcmsp_get_socket_stats(IMSPUDPSocket* socket, MSPUDPSocketStats* stats);

/// @brief Fills *stats with the counters of the user attached under a tag.
///
/// Any thread.
/// @param socket    a socket from mcmsp_create_socket(), not destroyed yet.
/// @param local_tag the user's tag, as attach_user() returned it.
/// @param stats     the caller's struct, struct_size set.
/// @return 0 on success; -1 when socket or stats is null, struct_size is
///         below 8, or no user is attached under the tag (nothing is written
///         then).
MSP_API int mcmsp_get_user_stats(IMSPUDPSocket* socket, u16 local_tag, MSPUDPUserStats* stats);
}
