// The public face of zor_conf_rozivizaz: one UDP transport socket that carries
// the traffic of many local conference users over one local UDP port to a
// media server.
//
// Threads. The caller creates the socket with mcmsp_create_socket and calls
// its operations on any of its own threads. The socket runs its network work
// on an engine thread of its own. Everything it reports to a user (received
// data, binding and error events) is posted to the business engine that the
// caller supplies, and every IMSPUDPUserSink call runs on that engine's thread,
// while the socket holds its user lock. A sink may call the socket's
// operations from inside a callback, destroy included.
#pragma once

#include <vazerir/mc_base.h>

#include "mspudp_config.h"
#include "mspudp_export.h"

class MC_Server_Engine;

// Implemented by the caller, one object per user or shared. The socket never
// frees a sink and calls no destructor through it; a sink must stay valid
// until its user is detached or the socket is destroyed.
class IMSPUDPUserSink {
public:
    // User data arrived for local_tag, already decrypted. data is valid only
    // during the call; data_type is the sender's type (0 to 223).
    virtual void on_user_data(u16 local_tag, u32 site_num, u32 user_context, u8 channel_id, u8 data_type,
                              const u8* data, u32 data_len) = 0;
    // The server accepted the user's binding; data can now be sent for it.
    virtual void on_user_bound(u16 local_tag, u32 site_num) = 0;
    // reason 1: the server fell silent for this user (receive time-out); the
    // socket rebinds by itself. All three 0: the local UDP socket failed and is
    // being reopened (told to the user with the lowest tag only).
    virtual void on_user_error(u16 local_tag, u32 site_num, u32 reason) = 0;
    // The decryption parameters of a conference, asked for each data packet
    // in the order key, IV, algorithm. The socket copies none of them and uses
    // them only during the decryption that follows. A null key means the
    // conference's data travels unencrypted.
    virtual const u8* get_encrypt_key(u32 conf_id) = 0;
    // 0: AES-256-CBC (the IV is the aes_cbc_iv setting); 1: AES-256-GCM.
    virtual u8 get_encrypt_alg(u32 conf_id) = 0;
    // The 12-byte GCM IV.
    virtual const u8* get_encrypt_iv(u32 conf_id) = 0;

protected:
    // Never called by the socket. Virtual (and after the six operations, which
    // keep their slots) so that a caller's sink class gets a virtual destructor.
    virtual ~IMSPUDPUserSink() = default;
};

// Handed out by mcmsp_create_socket; ended only through destroy.
class IMSPUDPSocket {
public:
    // Ends the socket: no sink is called once it returns (but the one it is
    // called from), the network work stops, and the socket is freed once
    // nothing refers to it. It never blocks on the socket's thread, so it may
    // be called from inside a sink. The pointer is dead afterwards; a second
    // call does nothing.
    virtual void destroy() = 0;
    // Moves the socket to a new local IP address (numeric text), on a new
    // random port, and renews every binding. An invalid address changes nothing.
    virtual void reset_local_ip(const char* new_ip) = 0;
    // Registers a user and starts its binding with the server at
    // remote_addr:remote_port (numeric IPv4 or IPv6 text); remote_nat_ip, when
    // not empty, is the dotted IPv4 address that binding requests carry for a
    // session border controller at remote_addr. Returns the user's local tag
    // (1 to 65535), or 0 when no tag is free. Attaching the same conf_id and
    // node_id again returns the same tag and replaces only sink, user_context
    // and site_num. sink may be null (the user is then told nothing).
    virtual u16 attach_user(IMSPUDPUserSink* sink, u32 conf_id, u32 node_id, u32 site_num, u32 user_context,
                            const char* remote_addr, u16 remote_port, const char* remote_nat_ip) = 0;
    // Detaches the first user (lowest tag) of this conference and node.
    virtual void detach_user2(u32 conf_id, u32 node_id) = 0;
    // Detaches the user of this tag.
    virtual void detach_user(u16 local_tag) = 0;
    // Detaches every user of this conference.
    virtual void detach_conf(u32 conf_id) = 0;
    // Sends data_len bytes (1 to 1429) of type data_type (0 to 223) on channel
    // channel_id for the user of tag. The data is copied before the call
    // returns. With a key it is encrypted: alg 0 AES-256-CBC (32-byte key; the
    // IV is the aes_cbc_iv setting), alg 1 AES-256-GCM (32-byte key, 12-byte
    // iv). Data for a user whose binding is not accepted yet is dropped.
    virtual void send_data(u16 tag, u8 channel_id, u8 data_type, const u8* data, u16 data_len, u8 alg,
                           const u8* iv, const u8* key) = 0;

protected:
    ~IMSPUDPSocket() = default;
};

extern "C" {
// Creates and starts a socket. name: the socket's engine name and the suffix of
// its trace key "msp_<name>"; business_engine: the caller's engine that runs
// every sink call (must not be null); local_ip: the local address to bind
// (null or empty: any IPv4 address); local_port: the local port (0: a random
// one). Null when business_engine is null or the socket cannot be set up.
MSP_API IMSPUDPSocket* mcmsp_create_socket(const char* name, MC_Server_Engine* business_engine, const char* local_ip,
                                           u16 local_port);
}
