// The UDP socket behind IMC_Socket: one non-blocking datagram descriptor
// attached to an engine's poller.
#pragma once

#include <vazerir/mc_engine.h>
#include <vazerir/mc_net_platform.h>
#include <vazerir/mc_object.h>

#include "vedave/mc_net_fault.h"
#include "vedave/mc_socket.h"

// Threads: every member below except engine_ and family_ is owned by the
// loop thread of engine_ (or by whichever thread uses the socket while no
// thread runs that loop), and is used there without a lock. engine_ and
// family_ are fixed at construction and read from any thread (posting to the
// engine is thread-safe). The reference count of the MC_Object base is the
// only state that other threads change.
//
// Lifetime: the owner's reference is the one the object is born with and
// release() gives it back. Each poller callback and each posted message holds
// a reference of its own, so the object outlives release() while one of them
// runs, and finds itself closed.
class MC_Udp_Socket final : public IMC_Socket, public MC_Object, public MC_Poller_Handler {
public:
    // Takes ownership of fd (a UDP socket, non-blocking, not inherited) and
    // of one mc_net_startup() count, given back once fd is closed.
    MC_Udp_Socket(MC_Server_Engine* engine, int family, mc_fd_t fd);
    ~MC_Udp_Socket() override;

    // IMC_Socket
    void release() override;
    void set_event_handler(MC_Socket_Event_Handler* handler) override;
    int bind(const char* ip, u16* port) override;
    int recv_from(u8* buffer, u32 capacity, sockaddr_storage* from) override;
    int send_to(const sockaddr_storage* to, const u8* head, u32 head_len, const u8* data, u32 data_len) override;
    int set_option(int level, int name, const void* value, u32 length) override;
    int get_option(int level, int name, void* value, u32* length) override;
    int get_local_address(char* ip, u16* port) override;
    int prepare_step_1() override;
    int prepare_step_2() override;
    int send_batch(const MC_Udp_Datagram* d, u32 count, u32* sent) override;
    int recv_batch(MC_Udp_Received* slots, u32 count) override;

    // MC_Object: the messages this socket posts to itself.
    void on_post_message(u32 message, void* param) override;
    // MC_Poller_Handler
    void on_poller_event(mc_fd_t fd, u32 events) override;

    // Posts MSG_RAISE_READABLE to the socket's engine. Any thread.
    int raise_readable();

    bool is_open() const { return fd_ != MC_INVALID_FD; }
    int family() const { return family_; }

    // Posted by raise_readable: call on_read if still open.
    static constexpr u32 MSG_RAISE_READABLE = 1;
    // Skipped datagrams (too large, empty) and network errors that one
    // recv_from call reads past before it reports "nothing now", so that a
    // flood of them cannot hold the loop; level-triggered polling calls on_read
    // again for what is left.
    static constexpr int MAX_SKIPS_PER_RECV = 256;

private:
    int real_recv_from(u8* buffer, u32 capacity, sockaddr_storage* from);
    int real_send_to(const sockaddr_storage* to, const u8* head, u32 head_len, const u8* data, u32 data_len);
    int real_bind(const char* ip, u16* port);
    // Watches MC_POLL_OUT too while a send waits for room.
    void arm_write();
    void disarm_write();
    // Reads away queued ICMP reports (MC_POLL_ERR), which would otherwise be
    // reported again on every turn of the loop.
    void drain_error_queue();
    // Closes fd_ and gives back the socket layer's count.
    void close_descriptor();

    // Batches (mc_udp_socket_batch.cpp).
    int send_each(const MC_Udp_Datagram* d, u32 count, u32* sent);
    int recv_each(MC_Udp_Received* slots, u32 count);
    int send_batched(const MC_Udp_Datagram* d, u32 count, u32* sent);
    int recv_batched(MC_Udp_Received* slots, u32 count);
    // d[i..) that can go as one segmented send: its length (0 or 1: none).
    u32 segment_run(const MC_Udp_Datagram* d, u32 i, u32 count) const;
    // Hands out what waits in the coalescing buffer, one datagram per slot.
    u32 take_coalesced(MC_Udp_Received* slots, u32 count);
    // One datagram (or train) from the system into the coalescing buffer.
    int fill_coalesced();
    void stop_segmenting(int error);
    void trace_too_large(const sockaddr_storage* source, u32 capacity);
    // raise_readable, unless one is on its way already.
    void raise_once();

    MC_Server_Engine* const engine_;              // borrowed; outlives the socket's release()
    const int family_;                            // AF_INET or AF_INET6
    mc_fd_t fd_;                                  // MC_INVALID_FD once released
    bool attached_ = false;                       // fd_ is on engine_'s poller
    bool write_armed_ = false;                    // MC_POLL_OUT is watched: a send returned 0
    MC_Socket_Event_Handler* handler_ = nullptr;  // borrowed

    // Batches: segmented sends until the system refuses one; receive
    // coalescing from the first recv_batch (recv_from then reads through the
    // same buffer, so that no train is ever cut to one datagram).
    bool segmenting_ = true;
    bool coalescing_tried_ = false;
    bool coalescing_ = false;
    // A train the system handed over: datagrams of coalesced_segment_ bytes
    // (the last may be shorter) in coalesced_[coalesced_next_..coalesced_end_).
    u8* coalesced_ = nullptr;  // owned, COALESCED_ROOM bytes, from the first coalesced read
    u32 coalesced_next_ = 0;
    u32 coalesced_end_ = 0;
    u32 coalesced_segment_ = 0;
    sockaddr_storage coalesced_from_{};
    // A failure met after some datagrams of a batch were handed out: the
    // next read reports it.
    bool failure_pending_ = false;
    bool raise_posted_ = false;  // a MSG_RAISE_READABLE of raise_once is queued
    static constexpr u32 COALESCED_ROOM = 65536;
};

#if defined(MC_NET_FAULT_SEAM)
// The installed fault seam, or null (production). One acquire load.
IMC_Net_Fault_Seam* mc_net_fault_seam();
#else
// Built without the seam: there is none, and the compiler drops every hook.
inline IMC_Net_Fault_Seam* mc_net_fault_seam() { return nullptr; }
#endif
