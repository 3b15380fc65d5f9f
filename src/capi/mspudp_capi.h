// The C interface's handles. Each is a reference-counted object around the
// C++ object it drives: a C call holds a reference on its handle for as long
// as it runs, so a destroy on another thread never frees what a call in
// progress uses.
#pragma once

#include <atomic>

#include <vazerir/mc_critical_section.h>
#include <vazerir/mc_engine.h>
#include <vazerir/mc_object.h>
#include <vazerir/mc_thread_annotations.h>

#include "imspudpsocket.h"
#include "mspudp.h"
#include "mspudp_listener.h"
#include "mspudpsocket/msp_udp_socket.h"

struct mspudp_engine final : public MC_Object {
    mspudp_engine(MC_Server_Engine* e, int m);
    // Ends the engine (a threaded one's thread is joined unless this runs
    // on it) and frees it: when the last reference goes, so never under a
    // turn of mspudp_engine_run, which holds one.
    ~mspudp_engine() override;

    MC_Server_Engine* const engine;  // owned
    const int mode;                  // MSPUDP_ENGINE_*
    // A socket is made only on an engine that is not closing, and an engine
    // closes only when no socket uses it.
    MC_Critical_Section lock;
    u32 sockets MC_GUARDED_BY(lock) = 0;
    bool closing MC_GUARDED_BY(lock) = false;
};

// What the socket borrows from the C interface as a sink or a listener:
// the caller's callbacks, copied. Freed once the socket has let it go and
// no callback of the engine can still be inside it.
struct MSPCAdapter {
    MSPCAdapter() = default;
    MSPCAdapter(const MSPCAdapter&) = delete;
    MSPCAdapter& operator=(const MSPCAdapter&) = delete;
    virtual ~MSPCAdapter() = default;
    MSPCAdapter* next_retired = nullptr;  // in mspudp_socket::retired
};

class MSPCUserSink final : public IMSPUDPUserSink, public MSPCAdapter {
public:
    explicit MSPCUserSink(const mspudp_user_callbacks& cb) : cb_(cb) {}

    void on_user_data(u16 local_tag, u32 site_num, u32 user_context, u8 channel_id, u8 data_type, const u8* data,
                      u32 data_len) override;
    void on_user_bound(u16 local_tag, u32 site_num) override;
    void on_user_error(u16 local_tag, u32 site_num, u32 reason) override;
    const u8* get_encrypt_key(u32 conf_id) override;
    u8 get_encrypt_alg(u32 conf_id) override;
    const u8* get_encrypt_iv(u32 conf_id) override;

private:
    const mspudp_user_callbacks cb_;
};

class MSPCListener final : public IMSPUDPSocketListener, public MSPCAdapter {
public:
    explicit MSPCListener(const mspudp_listener_callbacks& cb) : cb_(cb) {}

    void on_port_opened(const char* local_ip, u16 local_port) override;
    void on_port_failed(const char* local_ip, u16 local_port, int error, const char* error_text) override;
    void on_port_closed(u32 reason) override;
    void on_user_binding(u16 local_tag, u32 site_num, u32 state) override;
    void on_decrypt_failures(u16 local_tag, u32 site_num, u32 count) override;

private:
    const mspudp_listener_callbacks cb_;
};

struct mspudp_socket final : public MC_Object, public IMSPUDPCallbackOwner {
    mspudp_socket(mspudp_engine* e);
    // Lets go of what a call racing destroy registered, frees every adapter
    // and gives back the socket's reference. No callback of the socket can
    // run by then: its destroy has returned.
    ~mspudp_socket() override;

    // IMSPUDPCallbackOwner: the socket's user lock is held.
    void sink_released(IMSPUDPUserSink* sink) override;
    void listener_released(IMSPUDPSocketListener* listener) override;
    // MSPC_MSG_RECLAIM on the business thread, or dropped with its engine.
    void on_post_message(u32 message, void* param) override;
    void on_message_dropped(u32 message, void* param) override;

    // An adapter the socket let go. On the business thread a callback may
    // still be inside it (the one that detached its user, or a sink call
    // that goes on with the same sink), so it is freed by a message that
    // runs after that callback; elsewhere the socket waited for any
    // callback in progress, and it is freed at once.
    void retire(MSPCAdapter* a);
    // Frees every adapter retired so far.
    void reclaim();

    static constexpr u32 MSPC_MSG_RECLAIM = 1;

    MSPUDPSocket* socket = nullptr;  // a reference of its own, given back by the destructor
    // A reference until destroy, which counts the socket off it.
    mspudp_engine* engine;
    // The engine's loop and the engine the reclaim message goes to; both
    // outlive every callback of the socket.
    MC_Server_Engine* const business;
    const void* const business_loop;
    // Set by the first destroy: later calls are refused.
    std::atomic<bool> destroying{false};
    // Adapters waiting for MSPC_MSG_RECLAIM, which is posted once until it runs.
    MC_Critical_Section retired_lock;
    MSPCAdapter* retired MC_GUARDED_BY(retired_lock) = nullptr;
    bool reclaim_posted MC_GUARDED_BY(retired_lock) = false;
    // Set by the destructor: nothing can be inside an adapter any more.
    bool ending = false;
};
