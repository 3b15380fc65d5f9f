/// @file
/// @brief The public face of zor_conf_rozivizaz: one UDP transport socket that
/// carries the traffic of many local conference users over one local UDP port
/// to a media server.
///
/// @par Threads
/// The caller creates the socket with mcmsp_create_socket() and calls its
/// operations on any of its own threads. The socket runs its network work on
/// an engine thread of its own (the net thread, named after the socket).
/// Everything it reports to a user (received data, binding and error events)
/// is posted to the business engine that the caller supplies, and every
/// IMSPUDPUserSink call runs on that engine's thread, while the socket holds
/// its user lock. A sink may call the socket's operations from inside a
/// callback, destroy included.
///
/// @par Ownership
/// The caller owns its sinks, its business engine and every buffer it hands
/// in. The socket keeps no pointer it is given past the call, except two
/// that it borrows: a user's sink (until the user is detached or the socket
/// is destroyed) and the business engine (until IMSPUDPSocket::destroy()
/// returns). Texts (addresses) are copied. The socket owns itself and is
/// ended only by IMSPUDPSocket::destroy().
///
/// @par Errors
/// No operation throws and, but for attach_user() and mcmsp_create_socket(),
/// none returns a result: what fails is traced (docs/configuration.md lists
/// every line) and counted (mspudp_stats.h).
#pragma once

#include <vazerir/mc_base.h>

#include "mspudp_config.h"
#include "mspudp_export.h"

class MC_Server_Engine;

/// @brief Receives one user's events and answers the socket's questions about
/// the user's conference; implemented by the caller.
///
/// One object per user, or one shared by several: the local tag and the
/// conf_id of each call tell them apart. The socket never frees a sink and
/// calls no destructor through it; a sink must stay valid until its user is
/// detached or the socket is destroyed.
///
/// @par Threads and locks
/// Every call runs on the thread of the business engine given to
/// mcmsp_create_socket(), one call at a time, while the socket holds its
/// user lock (a recursive lock). So a sink may call any IMSPUDPSocket
/// operation from inside a call, IMSPUDPSocket::destroy() included, and a
/// detach or destroy on another thread waits until a call in progress has
/// returned. Once a detach of a user (or destroy) has returned, no call for
/// that user starts any more. A sink should return quickly: the net thread
/// takes the same lock for each binding request it makes. A sink must not
/// wait for another thread that is calling the socket, since that thread may
/// be waiting for the user lock.
class IMSPUDPUserSink {
public:
    /// @brief User data arrived for @p local_tag, already decrypted.
    ///
    /// Called once for each data packet that came from the address that
    /// accepted the user's binding and that decrypted with what
    /// get_encrypt_key(), get_encrypt_iv() and get_encrypt_alg() returned just
    /// before. A packet whose decryption fails reaches no sink ("decrypt_user_data
    /// failed.", level 2; a listener hears it, mspudp_listener.h). A packet
    /// sent without encryption is delivered as it came only in a conference
    /// without a key (get_encrypt_key() null); in a conference with a key it
    /// is dropped as a decryption failure.
    ///
    /// Data that waits for the business engine is bounded: 4096 packets and
    /// 4 MiB, shared by the users with data waiting. A user's packet that
    /// comes while the user has its share waiting (the bound divided by the
    /// number of those users) is dropped ("deliver queue full, drop
    /// packet.", MSPUDPSocketStats::delivery_drops), so a sink slower than
    /// its data loses the newest, and data flooding one user does not take
    /// the other users' shares.
    ///
    /// @param local_tag    the user's tag, as attach_user() returned it.
    /// @param site_num     the user's site_num, as last attached.
    /// @param user_context the user's user_context, as last attached.
    /// @param channel_id   the channel the sender gave.
    /// @param data_type    the sender's type (0 to 223).
    /// @param data         the plain data, inside the socket's packet: valid
    ///                     only during the call (copy what is kept).
    /// @param data_len     the number of bytes at @p data (0 for an empty payload).
    virtual void on_user_data(u16 local_tag, u32 site_num, u32 user_context, u8 channel_id, u8 data_type,
                              const u8* data, u32 data_len) = 0;
    /// @brief The server accepted the user's binding; data can now be sent for it.
    ///
    /// Called for every accepted binding response, so again after each
    /// rebind (a receive time-out, a socket error and reset_local_ip() renew
    /// every binding). A response is accepted only as the first answer to
    /// the binding's requests that went out since the last one accepted
    /// (within 15 s of the latest): a second answer, the server's to a
    /// repeated request or anyone else's, is dropped
    /// (MSPUDPSocketStats::binding_responses_dropped) and calls nothing.
    ///
    /// @param local_tag the user's tag.
    /// @param site_num  the user's site_num, as last attached.
    virtual void on_user_bound(u16 local_tag, u32 site_num) = 0;
    /// @brief The user's binding or the whole local socket was interrupted.
    ///
    /// reason 1: the server fell silent for this user (receive time-out); the
    /// socket rebinds by itself. All three 0: the local UDP socket failed and is
    /// being reopened (told to the user with the lowest tag only).
    ///
    /// In detail: after 15 s without any packet from the server for a bound
    /// user, the socket closes its local port, opens a new one on a random
    /// port 500 ms later and renews every binding; only the first binding
    /// that timed out in one check (once a second) is told, and none while the
    /// port is still being reopened. A receive or send error of the local
    /// socket gives the (0, 0, 0) call; the same port is reopened 500 ms later
    /// and every binding renewed. reset_local_ip() gives it too. Nothing is
    /// asked of the sink: each renewed binding ends in on_user_bound().
    ///
    /// @param local_tag the user's tag; 0 for a failure of the local socket.
    /// @param site_num  the user's site_num; 0 for a failure of the local socket.
    /// @param reason    1 for a receive time-out; 0 for a failure of the local socket.
    virtual void on_user_error(u16 local_tag, u32 site_num, u32 reason) = 0;
    /// @brief The key of a conference.
    ///
    /// The decryption parameters of a conference, asked for each data packet
    /// in the order key, IV, algorithm. The socket copies none of them and uses
    /// them only during the decryption that follows. A null key means the
    /// conference's data travels unencrypted.
    ///
    /// The three questions and the decryption run in one call of the business
    /// thread, before on_user_data() for the packet; the pointers must stay
    /// valid until then. With a null key an encrypted packet fails to
    /// decrypt and is dropped. With a key a packet that came unencrypted is
    /// dropped too (counted as a decryption failure): otherwise anyone who
    /// can forge the server's address could inject data without the key.
    ///
    /// @param conf_id the user's conference.
    /// @return the 32-byte AES-256 key, or null.
    virtual const u8* get_encrypt_key(u32 conf_id) = 0;
    /// @brief The payload algorithm of a conference.
    ///
    /// 0: AES-256-CBC (the IV is the aes_cbc_iv setting); 1: AES-256-GCM.
    /// Any other value makes the decryption of an encrypted packet fail.
    ///
    /// @param conf_id the user's conference.
    /// @return ENCRYPT_ALG_AES_256_CBC or ENCRYPT_ALG_AES_256_GCM.
    virtual u8 get_encrypt_alg(u32 conf_id) = 0;
    /// @brief The 12-byte GCM IV of a conference.
    ///
    /// Asked for every packet, but used only with AES-256-GCM (CBC takes the
    /// aes_cbc_iv setting); null with GCM makes the decryption fail.
    ///
    /// @param conf_id the user's conference.
    /// @return the 12 IV bytes, or null.
    virtual const u8* get_encrypt_iv(u32 conf_id) = 0;

protected:
    /// @brief Never called by the socket.
    ///
    /// Virtual (and after the six operations, which keep their slots) so that
    /// a caller's sink class gets a virtual destructor.
    virtual ~IMSPUDPUserSink() = default;
};

/// @brief One transport socket: one local UDP port shared by many local
/// conference users, each bound to its media server.
///
/// Handed out by mcmsp_create_socket(); ended only through destroy().
///
/// @par Threads
/// Every operation may be called on any thread, concurrently, and from
/// inside an IMSPUDPUserSink call. None waits for the net thread: attach,
/// detach and destroy change the user registry under the user lock (on a
/// thread other than the business thread they wait for a sink call in
/// progress), send_data() and reset_local_ip() take no lock that a sink
/// holds, and each posts the rest of its work to the net thread, where it
/// runs after the call has returned.
///
/// @par Calls racing destroy()
/// A call that has begun when destroy() begins on another thread finishes
/// safely: every operation, and every mcmsp_* function that takes the
/// socket, holds a reference on it from its first statement to its last, so
/// the socket is freed only after such a call has returned, and the call
/// leaves nothing behind (attach_user() registers nobody then and returns 0,
/// mcmsp_set_socket_listener() registers nothing and returns -1). A call
/// that begins after destroy() has begun is the caller's error, as with
/// libuv's handles: by then the pointer may already be freed. A caller that
/// destroys a socket while other threads use it makes sure that they begin
/// no call on it from that moment on.
class IMSPUDPSocket {
public:
    /// @brief Ends the socket.
    ///
    /// Ends the socket: no sink is called once it returns (but the one it is
    /// called from), the network work stops, and the socket is freed once
    /// nothing refers to it. It never blocks on the socket's thread, so it may
    /// be called from inside a sink. The pointer is dead afterwards; a second
    /// call does nothing.
    ///
    /// The second call meant is one that races with the first on another
    /// thread, or one made by code that still holds the pointer while the
    /// first has not returned: once destroy() has returned, nothing may be
    /// called through the pointer any more. Called on another thread than the
    /// business thread, it waits for a sink call in progress to return. The
    /// business engine must stay valid until it returns; messages for the
    /// socket still queued there find no user and are released as that
    /// engine runs them, or with their packets when the engine is destroyed
    /// without running them. Nothing is sent to the servers: the port closes
    /// and the servers time the bindings out.
    virtual void destroy() = 0;
    /// @brief Moves the socket to another local address.
    ///
    /// Moves the socket to a new local IP address (numeric text), on a new
    /// random port, and renews every binding. An invalid address changes
    /// nothing.
    ///
    /// The text is copied at once; the move runs on the net thread after the
    /// call: the old port is closed, the user with the lowest tag gets
    /// on_user_error(0, 0, 0), the new address is bound on a random port in
    /// [10000, 60000) (retried every 3 s while it cannot be bound) and every
    /// binding is requested again, each ending in on_user_bound().
    ///
    /// @param new_ip numeric IPv4 or IPv6 text (IPv6 may be in brackets); null,
    ///               empty or anything else is ignored.
    virtual void reset_local_ip(const char* new_ip) = 0;
    /// @brief Registers a user and starts its binding.
    ///
    /// Registers a user and starts its binding with the server at
    /// remote_addr:remote_port (numeric IPv4 or IPv6 text); remote_nat_ip, when
    /// not empty, is the dotted IPv4 address that binding requests carry for a
    /// session border controller at remote_addr. Returns the user's local tag
    /// (1 to 65535), or 0 when no tag is free. Attaching the same conf_id and
    /// node_id again returns the same tag and replaces only sink, user_context
    /// and site_num. sink may be null (the user is then told nothing).
    ///
    /// The user is registered when the call returns; the binding request is
    /// made on the net thread and repeated about every 3 s until the server
    /// answers (on_user_bound()). A re-attach keeps the binding and its server
    /// address. A server address that is not numeric text, or whose family
    /// the local socket cannot reach (an IPv6 server from an IPv4 socket, an
    /// IPv4 server from an IPv6 socket not on "::"), registers the user but
    /// does not bind it while that lasts ("udp_binding_request unusable
    /// remote_addr=…", level 1, once); an empty address or port 0 never binds it
    /// either, silently. Tags are handed out in increasing order and wrap
    /// around, so a detached user's tag is not reused soon.
    ///
    /// @param sink          the user's callbacks, borrowed until the user is
    ///                      detached or the socket destroyed; may be null.
    /// @param conf_id       the user's conference.
    /// @param node_id       the user's node in the conference; with
    ///                      @p conf_id it names the user.
    /// @param site_num      handed back in every sink call for the user.
    /// @param user_context  handed back in on_user_data().
    /// @param remote_addr   the server's numeric IP text (at most 127
    ///                      characters are kept; copied).
    /// @param remote_port   the server's UDP port.
    /// @param remote_nat_ip the user's NAT address for an SBC, or null or
    ///                      empty for none (copied).
    /// @return the local tag, 1 to 65535; 0 when no tag is free, memory ran
    ///         out or destroy() has begun (nothing is registered then).
    virtual u16 attach_user(IMSPUDPUserSink* sink, u32 conf_id, u32 node_id, u32 site_num, u32 user_context,
                            const char* remote_addr, u16 remote_port, const char* remote_nat_ip) = 0;
    /// @brief Detaches a user by conference and node.
    ///
    /// Detaches the first user (lowest tag) of this conference and node.
    /// (Since a second attach of the same pair returns the first tag, there
    /// is at most one.) An unknown pair changes nothing. Like detach_user().
    ///
    /// @param conf_id the user's conference.
    /// @param node_id the user's node.
    virtual void detach_user2(u32 conf_id, u32 node_id) = 0;
    /// @brief Detaches a user by tag.
    ///
    /// Detaches the user of this tag. Once it returns no sink call starts for
    /// the user; its binding is dropped on the net thread afterwards, and its
    /// packets still queued there are dropped ("send loss packet, wait udp
    /// binding.", level 1). Nothing is sent to the server. An unknown tag
    /// changes nothing.
    ///
    /// @param local_tag the tag attach_user() returned.
    virtual void detach_user(u16 local_tag) = 0;
    /// @brief Detaches every user of a conference.
    ///
    /// Detaches every user of this conference, each as detach_user() does.
    ///
    /// @param conf_id the conference.
    virtual void detach_conf(u32 conf_id) = 0;
    /// @brief Sends data for a user.
    ///
    /// Sends data_len bytes (1 to 1429) of type data_type (0 to 223) on channel
    /// channel_id for the user of tag. The data is copied before the call
    /// returns. With a key it is encrypted: alg 0 AES-256-CBC (32-byte key; the
    /// IV is the aes_cbc_iv setting), alg 1 AES-256-GCM (32-byte key, 12-byte
    /// iv). Data for a user whose binding is not accepted yet is dropped.
    ///
    /// The packet is made and encrypted on the calling thread, so @p data,
    /// @p iv and @p key are free again when the call returns. It is sent on
    /// the net thread, in the order in which the calls were made (on one
    /// thread, or ordered between threads). Whether the binding is
    /// accepted is decided there, when the packet's turn comes: data for a
    /// user that is not bound (not yet, or no longer: a rebind is under way,
    /// or the user was detached) is dropped ("send loss packet, wait udp
    /// binding.", level 1). While the system takes nothing or the local port
    /// is being reopened, packets wait, at most 4096 of them; past that the
    /// oldest data packet is dropped. A call that makes no packet (tag 0,
    /// null data, length 0 or above 1429, a data_type above 223 (it would
    /// wrap into a control packet type), no memory, an encryption that fails
    /// or an unknown alg with a key) sends nothing and is counted as
    /// send_refused.
    ///
    /// @param tag        the user's local tag.
    /// @param channel_id the channel, passed to the receivers as it is.
    /// @param data_type  the data type, 0 to 223.
    /// @param data       the bytes to send; read during the call only.
    /// @param data_len   1 to 1429.
    /// @param alg        ENCRYPT_ALG_AES_256_CBC or ENCRYPT_ALG_AES_256_GCM;
    ///                   ignored without a key.
    /// @param iv         the 12-byte GCM IV; read during the call only; not
    ///                   used by CBC.
    /// @param key        the 32-byte key, or null to send the data
    ///                   unencrypted; read during the call only.
    virtual void send_data(u16 tag, u8 channel_id, u8 data_type, const u8* data, u16 data_len, u8 alg, const u8* iv,
                           const u8* key) = 0;

protected:
    /// @brief Not for the caller: a socket is ended only by destroy().
    ~IMSPUDPSocket() = default;
};

extern "C" {
/// @brief Creates and starts a socket.
///
/// Creates and starts a socket. name: the socket's engine name and the suffix
/// of its trace key "msp_<name>"; business_engine: the caller's engine that
/// runs every sink call (must not be null); local_ip: the local address to
/// bind (null or empty: any IPv4 address); local_port: the local port (0: a
/// random one). Null when business_engine is null or the socket cannot be set
/// up.
///
/// Any thread. The socket's engine thread is started before the call returns
/// and opens the local port right after; when that fails ("bind failed ...",
/// level 1) it tries again every 3 s, on a random port from then on, so a
/// socket is returned even while its port cannot be opened. Texts are
/// copied.
///
/// @param name            the engine's name and the trace key's suffix;
///                        both keep 63 characters, and the socket's thread
///                        is named after it: POSIX systems show the first
///                        15 characters, Windows (10 1607 and later) all of
///                        them; null counts as "".
/// @param business_engine the caller's engine that runs every sink call:
///                        initialised (MC_Server_Engine::init()) and run by
///                        the caller, pumped on a thread of its own or an
///                        engine with its own thread; it must stay valid
///                        until destroy() has returned. Several sockets may
///                        share one.
/// @param local_ip        numeric IPv4 or IPv6 text of the local address;
///                        "::" opens a dual-stack socket that reaches IPv4
///                        servers too, any other IPv6 address (::1 among
///                        them) reaches IPv6 servers only.
/// @param local_port      the local port; 0 or a port that cannot be bound
///                        gives a random one in [10000, 60000). The port is
///                        kept across errors of the local socket; a receive
///                        time-out and reset_local_ip() move the socket to a
///                        random one.
/// @return the socket, owned by itself until destroy(); null when
///         business_engine is null or the socket's engine cannot be set up.
MSP_API IMSPUDPSocket* mcmsp_create_socket(const char* name, MC_Server_Engine* business_engine, const char* local_ip,
                                           u16 local_port);
}
