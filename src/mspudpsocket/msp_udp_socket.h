// MSPUDPSocket: the transport socket behind IMSPUDPSocket.
//
// The socket is its own engine (the net thread). Its member functions are
// split by concern:
//   msp_udp_socket.cpp           object, factory, life cycle and dispatch
//   msp_udp_socket_registry.cpp  users, tags and user notifications
//   msp_udp_socket_binding.cpp   binding handshake, keep-alive, time-out
//   msp_udp_socket_send.cpp      send path
//   msp_udp_socket_receive.cpp   receive loop and delivery
//   msp_udp_socket_local.cpp     local port: open, rebind, reset, close_port
//   msp_udp_socket_listener.cpp  the socket's listener and its state snapshot
//   msp_udp_send_queue.cpp       the send queue (MSPUDPSendQueue)
#pragma once

#include <atomic>
#include <map>
#include <utility>

#include <vazerir/mc_byte_stream.h>
#include <vazerir/mc_critical_section.h>
#include <vazerir/mc_engine.h>
#include <vazerir/mc_net_platform.h>
#include <vazerir/mc_object.h>
#include <vazerir/mc_thread_annotations.h>
#include <vazerir/mc_thread_checker.h>
#include <vazerir/mc_tick.h>
#include <vedave/mc_socket.h>

#include "imspudpsocket.h"
#include "mspudp_listener.h"
#include "mspudppacket/msp_sbc_header.h"
#include "mspudppacket/msp_udp_packet.h"
#include "mspudpsocket/msp_tag_table.h"
#include "mspudpsocket/msp_udp_call_seam.h"
#include "mspudpsocket/msp_udp_send_queue.h"
#include "mspudpsocket/msp_udp_socket_stats.h"

// Messages. Posted to: own = the net thread, business = business_engine.
// 1 to 10 are posted to the socket itself, where anyone who holds it may post
// too; 11 to 15 are private: posted to the socket's private_target, which
// nobody outside the socket knows, so a foreign post never reaches them (the
// socket ignores every id but 1 to 10).
enum : u32 {
    MSP_MSG_SEND_PACKET = 1,     // own; MSPUDPPacket*
    MSP_MSG_DELIVER_DATA = 2,    // business; MSPUDPPacket*
    MSP_MSG_REMOVE_BINDING = 3,  // own; tag
    MSP_MSG_SHUTDOWN = 4,        // own
    MSP_MSG_BIND_USER = 5,       // own; tag
    MSP_MSG_USER_BOUND = 6,      // business; tag
    MSP_MSG_OPEN_SOCKET = 7,     // own
    MSP_MSG_RESET_SOCKET = 8,    // own
    MSP_MSG_SOCKET_ERROR = 9,    // business
    MSP_MSG_USER_TIMEOUT = 10,   // business; tag
    // Private. Only while a listener is registered:
    MSP_MSG_LISTENER_EVENT = 11,  // business; MSPUDPListenerEvent*, owned by the message
    MSP_MSG_DECRYPT_REPORT = 12,  // business; reports decryption failures held back by the rate limit
    // Private:
    MSP_MSG_FLUSH_SENDS = 13,   // own, at the end of a turn (at_turn_end): sends what the turn queued
    MSP_MSG_GIVE_BACK = 14,     // business, at the end of a turn: gives back the bound that its deliveries held
    MSP_MSG_SEND_CONTROL = 15,  // own; tag | type << 16: makes and queues a binding request or keep-alive
};

// Start of every function that owns the net thread's state, and of every
// handler of a message posted to business_engine; checked where MC_DCHECK is
// on (debug, sanitizer and fuzz builds).
#define MSP_DCHECK_NET_THREAD() MC_DCHECK(overlap(), "runs on the socket's own engine thread only")
#define MSP_DCHECK_BUSINESS_THREAD() \
    MC_DCHECK(MC_Server_Engine::running_loop_id() == business_loop, "runs on the business engine's thread only")

constexpr u32 MSP_TEXT_SIZE = 128;  // IP texts: at most 127 characters and a terminator

// Timer periods and thresholds, in milliseconds.
constexpr u32 MSP_SEND_TIMER_MS = 10;
constexpr u32 MSP_CHECK_TIMER_MS = 1000;
constexpr u32 MSP_REBIND_AFTER_ERROR_MS = 500;
constexpr u32 MSP_REBIND_AFTER_OPEN_FAILURE_MS = 3000;
constexpr u32 MSP_REQUEST_IDLE_MS = 3000;  // a request or keep-alive falls due after more than this
constexpr u32 MSP_RECEIVE_TIMEOUT_MS = 15000;
constexpr u32 MSP_DECRYPT_REPORT_MS = 1000;  // at most one decryption report per user this often

// Entries that send_queue and sending_list hold together before the oldest
// data packets are dropped (binding requests last): a burst of a few
// megabytes, while the socket is closed or the system takes nothing.
constexpr u32 MSP_SEND_QUEUE_LIMIT = 4096;

// Data packets that may wait for the business engine, by count and by
// datagram bytes. Real-time data that the application cannot take in time
// is worth nothing later, and a slow sink (or a flood) must not grow the
// process without bound. The bound is shared by the users with data
// waiting: each takes a new packet while it has less than its fair share
// waiting (the limits divided by their number, itself included), so that a
// flooded user cannot starve the others. A user that filled it before others
// had data waiting keeps what it took, so the socket as a whole holds up to
// twice the limits (MSP_DELIVERY_QUEUE_CAP*), past which anything is dropped.
constexpr u32 MSP_DELIVERY_QUEUE_LIMIT = 4096;
constexpr u32 MSP_DELIVERY_QUEUE_BYTES = 4u << 20;
constexpr u32 MSP_DELIVERY_QUEUE_CAP = 2 * MSP_DELIVERY_QUEUE_LIMIT;
constexpr u32 MSP_DELIVERY_QUEUE_CAP_BYTES = 2 * MSP_DELIVERY_QUEUE_BYTES;

// Datagrams read per readable event before timers and messages get their
// turn; the poller reports the socket again while more wait. As many as the
// engine dispatches messages per turn: reads and sends (one message each)
// then keep pace, and answers to a burst of requests do not overflow the
// kernel's receive buffer while the sends go out.
constexpr int MSP_READS_PER_EVENT = 256;

// Datagrams handed to the network in one batch at most, each way.
constexpr u32 MSP_BATCH = 64;

// Data types travel as packet_type - 32 in one byte.
constexpr u8 MSP_MAX_DATA_TYPE = 255 - MSPUDPPacket::USER_DATA_TYPE_OFFSET;

struct MSPUDPUser {
    u32 conf_id;
    u32 node_id;
    u32 site_num;
    u32 user_context;
    IMSPUDPUserSink* sink;  // borrowed; may be null
    u16 local_tag;
    char remote_addr[MSP_TEXT_SIZE];
    u16 remote_port;
    char remote_nat_ip[MSP_TEXT_SIZE];
    // Decryption failures not yet told to the listener, and when the user's
    // last report went out (reported: there was one), all counted for the
    // listener registration decrypt_generation (listener_generation then):
    // a later registration starts them over. Business thread, under
    // user_lock.
    u32 decrypt_unreported;
    u32 decrypt_report_tick;
    u32 decrypt_generation;
    bool decrypt_reported;
};

// One event for the listener, made on the net thread and handed over with
// MSP_MSG_LISTENER_EVENT: the texts travel with it, since the state may have
// moved on by the time the business thread runs it.
struct MSPUDPListenerEvent {
    enum Kind : u8 { PORT_OPENED, PORT_FAILED, PORT_CLOSED, BINDING };
    Kind kind;
    u32 generation;  // listener_generation at the post: a later (re)registration drops it
    u16 tag;         // BINDING
    u16 port;        // PORT_OPENED, PORT_FAILED
    u32 value;       // BINDING: MSPUDP_BINDING_*; PORT_CLOSED: MSPUDP_PORT_CLOSED_*
    int error;       // PORT_FAILED
    char ip[MSP_TEXT_SIZE];
    char error_text[MSP_TEXT_SIZE];
};

// A user's share of the delivery bound that the batch being gathered took
// (net thread; see MSPUDPSocket::delivery_shares).
struct MSPUDPDeliveryShare {
    u16 tag;
    std::atomic<u64>* waiting;  // the tag's share in use (MSPUDPTagCounterTable::find_waiting)
    u64 seen;                   // *waiting when the batch met the tag
    u32 count;
    u32 bytes;
};

// What the business thread's handled deliveries of one tag hold of the bound,
// not given back yet (see MSPUDPSocket::given_back).
struct MSPUDPHandledShare {
    std::atomic<u64>* waiting;
    u32 count;
    u32 bytes;
};

struct MSPUDPBinding {
    // Bound once a Binding_Rsp with a nonzero server_tag was taken: a server
    // tag of 0 means "not bound" on the wire too.
    bool is_bound() const { return server_tag != 0; }
    // A Binding_Rsp was ever taken: from_sockaddr is its source.
    bool has_server() const { return from_sockaddr.ss_family != 0; }
    // Starts the handshake over. from_sockaddr stays: until the next answer,
    // data from the server that last answered is still taken.
    void mark_unbound() { server_tag = 0; }
    // The answer of the server at from: every later packet of the binding
    // must come from there.
    void mark_bound(u16 tag, const sockaddr_storage& from) {
        server_tag = tag;
        from_sockaddr = from;
    }

    u16 local_tag;
    u16 server_tag;  // 0: not bound; written through mark_bound and mark_unbound
    u16 send_seq;
    u32 last_recv_tick;
    u32 last_send_tick;
    u32 send_packet_count;
    char remote_nat_ip[MSP_TEXT_SIZE];
    sockaddr_storage remote_sockaddr;  // where every packet of the binding goes
    sockaddr_storage from_sockaddr;    // source of the accepted Binding_Rsp; data and keep-alives only from here
    // A Binding_Req went out at request_tick and no answer to it has been
    // taken yet. A Binding_Rsp is taken only while one is outstanding, within
    // the receive time-out after it, and the first one taken closes the
    // window: nobody can move a user to an address of their choosing without
    // a request to answer, nor with a second answer to one already answered.
    // Every request that goes out opens it again.
    bool request_outstanding;
    u32 request_tick;
    // The server address was found unusable (not an address, or a family the
    // local socket cannot reach); its trace line is written once per change.
    bool address_unusable;
};

// Bindings by local tag, walked in tag order by every check tick.
using MSPUDPBindingMap = MSPUDPTagTable<MSPUDPBinding>;

struct MSPUDPSocketStats;
struct MSPUDPUserStats;

// Told whenever the registry stops using a sink or listener it was given: a
// user's record goes (detach, destroy, a re-attach with another sink) or a
// listener is replaced. The C interface owns the adapters it hands the
// socket as sinks and listeners, and frees them from here. Called while the
// socket holds user_lock, on the thread that made the change.
class IMSPUDPCallbackOwner {
public:
    virtual void sink_released(IMSPUDPUserSink* sink) = 0;
    virtual void listener_released(IMSPUDPSocketListener* listener) = 0;

protected:
    ~IMSPUDPCallbackOwner() = default;
};

// What attach_user_checked did.
enum class MSPUDPAttachResult : u8 {
    ATTACHED,   // a new user, under *tag
    REPLACED,   // the pair was attached already: its sink, site_num and user_context were replaced
    KNOWN,      // the pair was attached already and replacing was not asked for: nothing changed
    FULL,       // no tag is free
    NO_MEMORY,  // nothing was registered
    CLOSED,     // destroy has begun: the registry takes no more users
};

// Why submit_data made no packet (POSTED: it was handed to the net thread).
enum class MSPUDPSendResult : u8 {
    POSTED,
    INVALID,      // tag 0, no data, a length or data type out of range
    UNKNOWN_TAG,  // no user is attached under the tag (asked for only)
    NO_MEMORY,
    CIPHER,  // an unknown algorithm with a key, no IV for GCM, no aes_cbc_iv for CBC, or the cipher failed
    CLOSED,  // the socket's engine takes no more messages: it is being destroyed
};

// One bit per local tag: which tags have a user now. Written under user_lock
// by the registry, read by any thread without a lock (send_data's caller
// threads), so a sender learns of an unknown tag without the user lock.
class MSPUDPTagSet {
public:
    void insert(u16 tag) { word(tag).fetch_or(bit(tag), std::memory_order_relaxed); }
    void erase(u16 tag) { word(tag).fetch_and(~bit(tag), std::memory_order_relaxed); }
    bool contains(u16 tag) const { return (word(tag).load(std::memory_order_relaxed) & bit(tag)) != 0; }

private:
    static u32 bit(u16 tag) { return 1u << (tag & 31u); }
    std::atomic<u32>& word(u16 tag) { return words_[tag >> 5]; }
    const std::atomic<u32>& word(u16 tag) const { return words_[tag >> 5]; }
    std::atomic<u32> words_[65536 / 32] = {};
};

// The local port's life cycle. set_port_state is the only writer of
// port_state, and close_port the only way from OPEN down.
enum class MSPUDPPortState : u8 {
    UNOPENED,   // before the first MSP_MSG_OPEN_SOCKET
    OPEN,       // raw_socket is bound
    CLOSED,     // no raw_socket: rebind_timer will bring one back
    SHUT_DOWN,  // after MSP_MSG_SHUTDOWN: never opens again
};
const char* msp_port_state_name(MSPUDPPortState state);

// Why close_port runs; each reason carries its own rule (see close_port).
enum class MSPUDPPortCloseReason : u8 {
    READ_ERROR,       // recv_from failed
    WRITE_ERROR,      // send_to failed
    RECEIVE_TIMEOUT,  // a bound server fell silent
    RESET,            // reset_local_ip: a new local address
    SHUTDOWN,         // the socket is going away
};

class MSPUDPSocket : public IMSPUDPSocket,
                     public MC_Object,
                     public MC_Detached_Server_EngineEx,
                     public MC_Socket_Event_Handler {
public:
    // Constructs and starts a socket; null when it cannot be set up.
    static MSPUDPSocket* create(const char* name, MC_Server_Engine* business_engine, const char* local_ip,
                                u16 local_port);

    // IMSPUDPSocket (caller threads). Each holds a reference on the socket
    // from its first statement to its last, so that a call in progress when
    // destroy begins (on another thread) finishes on live memory. The
    // functions below take none: their callers hold one (these operations,
    // the mcmsp_* functions, and the C interface, whose handle holds a
    // reference of its own).
    void destroy() override;
    void reset_local_ip(const char* new_ip) override;
    u16 attach_user(IMSPUDPUserSink* sink, u32 conf_id, u32 node_id, u32 site_num, u32 user_context,
                    const char* remote_addr, u16 remote_port, const char* remote_nat_ip) override;
    void detach_user2(u32 conf_id, u32 node_id) override;
    void detach_user(u16 local_tag) override;
    void detach_conf(u32 conf_id) override;
    void send_data(u16 tag, u8 channel_id, u8 data_type, const u8* data, u16 data_len, u8 alg, const u8* iv,
                   const u8* key) override;

    // The registry and the send path with their results told (caller
    // threads), for the C interface; the operations above run on them.
    // attach_user_checked: replace_known false keeps an attached pair as it
    // is (KNOWN). The remove functions tell whether a user was found (how
    // many, for a conference). submit_data: known_tags_only refuses a tag
    // that has no user now; every result but POSTED counts as send_refused.
    MSPUDPAttachResult attach_user_checked(IMSPUDPUserSink* sink, u32 conf_id, u32 node_id, u32 site_num,
                                           u32 user_context, const char* remote_addr, u16 remote_port,
                                           const char* remote_nat_ip, bool replace_known, u16* tag);
    bool remove_user(u16 local_tag);
    bool remove_user2(u32 conf_id, u32 node_id);
    u32 remove_conf(u32 conf_id);
    MSPUDPSendResult submit_data(u16 tag, u8 channel_id, u8 data_type, const u8* data, u16 data_len, u8 alg,
                                 const u8* iv, const u8* key, bool known_tags_only);
    // Set once, before the first attach: who hears of released sinks and
    // listeners. Null (the default) tells nobody.
    void set_callback_owner(IMSPUDPCallbackOwner* owner);
    // Forgets every user and the listener, telling the callback owner, and
    // closes the registry to new ones: what destroy does to the registry.
    // Called again by the C interface when its handle goes.
    void release_callbacks();

    // MC_Object: messages 1 to 10 (net thread, or business thread for 2, 6,
    // 9, 10; any other id does nothing) and timers (net thread).
    void on_post_message(u32 message, void* param) override;
    void on_schedule(u32 timer_id, void* param, u32 extra) override;
    // A message an engine destroyed before running it (the caller's business
    // engine, or this one): gives back the packet that messages 1 and 2
    // carry, on the destroying thread. Tags, null parameters and every other
    // id own nothing.
    void on_message_dropped(u32 message, void* param) override;

    // MC_Socket_Event_Handler (net thread). Both work on raw_socket, whatever
    // they are given. 0, or -1 after a receive or send error.
    int on_read(IMC_Socket* socket) override;
    int on_write(IMC_Socket* socket) override;

    // Net thread.
    int open_socket();
    void create_raw_socket() MC_REQUIRES(local_lock);
    // Each true when its packet was asked for (post_control).
    bool udp_binding_request(u16 local_tag);
    bool udp_keep_alive(u16 local_tag);
    // Posts MSP_MSG_SEND_CONTROL for a control packet of type; its handler
    // makes the packet from the binding and the user as they are then.
    bool post_control(u16 local_tag, u8 type);
    void on_send_control(u16 local_tag, u8 type);
    void udp_binding_check(u32 now);
    void process_packet(MSPUDPPacket* packet, sockaddr_storage from);
    void enqueue_packet(u16 tag, MSPUDPPacket* packet);
    u32 add_mcu_header(MC_Byte_Stream& stream, const char* remote_nat_ip);

    // Any thread: the counters as mcmsp_get_socket_stats and
    // mcmsp_get_user_stats hand them out (false: no user under the tag).
    void fill_stats(MSPUDPSocketStats* out);
    bool fill_user_stats(u16 tag, MSPUDPUserStats* out);
    // Any thread: mcmsp_set_socket_listener and mcmsp_get_socket_state.
    // set_listener is false, and takes nothing, once destroy has begun.
    bool set_listener(IMSPUDPSocketListener* l);
    void fill_state(MSPUDPSocketState* out);

private:
    // Tests reach the net thread's state through this, on the net thread.
    friend struct MSPUDPSocketTestAccess;

    // The target of the private messages 11 to 15. It lives inside the
    // socket and shares the socket's reference count, so a private message
    // queued on an engine (or an at_turn_end call) keeps the socket as any
    // message does; its own count is never used.
    class PrivateTarget final : public MC_Object {
    public:
        explicit PrivateTarget(MSPUDPSocket& owner) : owner_(owner) {}
        u32 add_reference() override { return static_cast<MC_Object&>(owner_).add_reference(); }
        // The last reference deletes the socket, and this with it.
        u32 release_reference() override { return static_cast<MC_Object&>(owner_).release_reference(); }
        u32 get_ref_cnt() const override { return static_cast<const MC_Object&>(owner_).get_ref_cnt(); }
        void on_post_message(u32 message, void* param) override { owner_.on_private_message(message, param); }
        void on_message_dropped(u32 message, void* param) override {
            owner_.on_private_message_dropped(message, param);
        }

    private:
        MSPUDPSocket& owner_;
    };
    void on_private_message(u32 message, void* param);
    void on_private_message_dropped(u32 message, void* param);

    MSPUDPSocket(const char* name, MC_Server_Engine* business_engine, const char* local_ip, u16 local_port);
    ~MSPUDPSocket() override;

    // Erases a user's record with its index entry and tag bit, telling the
    // callback owner; returns the next record.
    std::map<u16, MSPUDPUser>::iterator forget_user(std::map<u16, MSPUDPUser>::iterator it) MC_REQUIRES(user_lock);

    // Message handlers.
    void on_remove_binding(u16 tag);
    void on_shutdown();
    void on_open_socket();
    void on_reset_socket();
    void on_deliver_data(MSPUDPPacket* packet);  // business thread
    void on_user_bound_msg(u16 tag);             // business thread
    void on_socket_error_msg();                  // business thread
    void on_user_timeout_msg(u16 tag);           // business thread
    void on_rebind_tick();
    void on_listener_event(MSPUDPListenerEvent* e);  // business thread
    void on_decrypt_report();                        // business thread

    // The listener's side of the net thread (msp_udp_socket_listener.cpp).
    // Each posts an event only while a listener is registered, so a socket
    // without one posts, allocates and traces exactly what it did before.
    void tell_listener(const MSPUDPListenerEvent& e);
    void tell_binding(u16 tag, u32 state);
    void tell_port_opened(const char* ip, u16 port);
    // Records the failed open in the state and tells it; error 0: the
    // system gave no error number.
    void tell_port_failed(const char* ip, u16 port, int error);
    // The port closed for reason (shut down included, which tells nothing):
    // the state forgets the bound address, and every binding is unbound now.
    void tell_port_closed(MSPUDPPortCloseReason reason);
    // Business thread, under user_lock: one failed decryption of the user
    // of tag, told at once or held back by the rate limit.
    void note_decrypt_failure(u16 tag) MC_REQUIRES(user_lock);

    // The port state machine (msp_udp_socket_local.cpp). close_port releases
    // raw_socket and goes on as the reason's rule says: which reopen it arms
    // (500 ms after an error, an immediate reopen and 3000 ms after a reset),
    // whether local_port is cleared, what business_engine is told (tag: the
    // binding that timed out) and whether an armed rebind_timer is kept,
    // replaced, or means there is nothing to do.
    void close_port(MSPUDPPortCloseReason reason, u16 tag = 0);
    void set_port_state(MSPUDPPortState next);
    // Arms rebind_timer with period_ms unless one is armed already.
    void arm_rebind_timer(u32 period_ms);
    void cancel_rebind_timer();
    // The port's invariant: an open raw socket or an armed rebind_timer,
    // unless shut down (or not opened yet, or the engine is stopping: then
    // no timer can be armed and the queued shutdown follows), and port_state
    // agrees with raw_socket. Checked in debug builds wherever a handler
    // leaves the port.
    bool port_invariant_holds() const;
    void check_port_invariant() const;
    // A delivery packet leaves the wait for the business engine: dropped
    // unrun (any thread, given back at once), or handled on the business
    // thread (gathered, and given back at the end of the turn).
    void delivery_done(const MSPUDPPacket* packet);
    void delivery_handled(const MSPUDPPacket* packet);
    // Gives back what delivery_handled gathered.
    void give_back_handled();

    // Control packets from the server (net thread).
    void on_binding_rsp(MSPUDPPacket* packet, MC_Byte_Stream& payload, const sockaddr_storage& from,
                        const char* from_ip, u16 from_port);
    void on_keep_alive(MSPUDPPacket* packet, MC_Byte_Stream& payload, const sockaddr_storage& from, const char* from_ip,
                       u16 from_port);
    // Drops a control packet whose payload cannot hold its PDU.
    void drop_truncated(const MSPUDPPacket* packet);

    // Posts to business_engine under engine_lock; false when it is gone or
    // the post failed. The private one posts to private_target.
    bool post_to_business(u32 message, void* param);
    bool post_private_to_business(u32 message, void* param);
    // Posts to the own engine (the net thread); false when the post failed.
    bool post_to_self(u32 message, void* param);
    // Posts a new packet to the own engine, handing over one reference.
    bool post_packet_to_self(MSPUDPPacket* packet);
    void release_raw_socket();
    // Drops one entry of outgoing by its drop rule, counted and traced.
    void trim_send_queue();

    // The send path's steps (msp_udp_socket_send.cpp).
    enum class Transmit { FULL, FAILED, SENT };
    // The binding e may go out on; null when the gate holds it back.
    MSPUDPBinding* gate_binding(const MSPUDPQueueEntry& e);
    // The same, counting and tracing a packet held back, which the caller drops.
    MSPUDPBinding* send_gate(const MSPUDPQueueEntry& e);
    // Stamps the packet for b at an attempt to send it: a retried packet
    // takes a new seq_num.
    static void stamp(MSPUDPPacket* p, MSPUDPBinding& b);
    // Stamps the packet and sends it alone, with the SBC header for a
    // binding request. *bytes: the datagram's length.
    Transmit transmit(const MSPUDPQueueEntry& e, MSPUDPBinding& b, u32* bytes);
    // Stamps and sends up to MSP_BATCH entries from the front of outgoing
    // that pass the gate, in one send_batch, and pops what went.
    Transmit transmit_batch(u32 now);
    // Asks for MSP_MSG_FLUSH_SENDS at the end of this turn (once); sends at
    // once where no turn runs.
    void flush_at_turn_end();
    // Sends what this turn queued, if anything waits for the turn's end.
    void send_queued_now();
    // The counters, the binding's last_send_tick and the sampled trace line
    // of a packet that went out.
    void count_sent(const MSPUDPQueueEntry& e, MSPUDPBinding& b, u32 now, u32 bytes);

    // The receive path's handlers, one per packet kind (msp_udp_socket_receive.cpp).
    void on_binding_req(MSPUDPPacket* packet, MC_Byte_Stream& payload, const char* from_ip, u16 from_port);
    void on_unknown_control(const MSPUDPPacket* packet);
    void on_data_packet(MSPUDPPacket* packet, const sockaddr_storage& from);
    // One datagram of len bytes read into packet's buffer: its checks, then process_packet.
    void on_datagram(MSPUDPPacket* packet, u32 len, const sockaddr_storage& from);
    // Whether a data packet of bytes for tag fits the delivery bound: its
    // user's fair share and the socket's cap. *share: the tag's entry for
    // the batch being gathered (null for a tag without counters).
    bool delivery_admits(u16 tag, u32 bytes, MSPUDPDeliveryShare** share);
    // The tag's entry in delivery_shares, made when the batch first meets it.
    MSPUDPDeliveryShare* delivery_share(u16 tag);
    // Posts a data packet that passed the delivery bound to business_engine,
    // counted in the bound (the socket's, and its user's share) until the
    // business thread has handled it.
    void deliver_to_business(MSPUDPPacket* packet, MSPUDPDeliveryShare* share);
    // Adds the batch's shares to its users' and posts the deliveries
    // gathered so far in one go (what cannot be posted is given back as
    // dropped).
    void post_deliveries();
    // on_read's loop of batches.
    int read_batches();
    // Copies local_ip and local_port (under local_lock).
    void read_local_address(char ip[MSP_TEXT_SIZE], u16* port);
    // Net thread: now, as the batch being read saw it.
    u32 net_now() const { return reading ? read_tick : mc::get_tick_count(); }
    // Net thread: a datagram of bytes accepted for the binding of tag (its
    // length after any SBC header).
    void count_received(u16 tag, u32 bytes) {
        if (MSPUDPTagCounters* t = tag_counters.find(tag)) {
            t->datagrams_received.add();
            t->bytes_received.add(bytes);
        }
    }

    // A message's parameter carries the tag itself, not a pointer to it.
    static void* tag_param(u16 tag) {
        return reinterpret_cast<void*>(static_cast<uintptr_t>(tag));  // NOLINT(performance-no-int-to-ptr)
    }
    static u16 param_tag(void* param) { return static_cast<u16>(reinterpret_cast<uintptr_t>(param)); }

    // Thread rules. Caller threads: the IMSPUDPSocket operations. Net thread
    // (this engine's loop): messages 1, 3, 4, 5, 7, 8, 13, 15, the timers, on_read and
    // on_write. Business thread: messages 2, 6, 9, 10, 11, 12, 14 and every sink call.
    // The two locks engine_lock and user_lock are never taken inside each
    // other, except when a sink destroys the socket (user_lock held, then
    // engine_lock); the net thread never waits for user_lock while it holds
    // engine_lock, so that order cannot deadlock.

    // Set at construction, never changed: any thread posts to it, and only
    // the socket itself.
    PrivateTarget private_target{*this};

    // Guards business_engine; every post to it is made while holding it.
    MC_Critical_Section engine_lock;
    MC_Server_Engine* business_engine MC_GUARDED_BY(engine_lock);  // borrowed; null after destroy
    bool destroyed MC_GUARDED_BY(engine_lock);                     // set by the first destroy
    u16 last_local_tag MC_GUARDED_BY(user_lock);
    // The business engine's loop, for the ownership check of its handlers,
    // which still run after destroy has cleared business_engine.
    const void* const business_loop;
    // Net thread only (the factory sets send_timer and check_timer before
    // the loop thread starts).
    u32 rebind_timer;  // written by arm_rebind_timer and cancel_rebind_timer only
    u32 send_timer;
    u32 check_timer;
    IMC_Socket* raw_socket;  // net thread; owned, given back with release()
    // Net thread; written by set_port_state only. SHUT_DOWN is set by
    // MSP_MSG_SHUTDOWN: messages still queued behind it (a reset_local_ip
    // racing destroy) must not open a port again, since nothing would ever
    // release it.
    MSPUDPPortState port_state;
    // local_ip and local_port are guarded by local_lock: reset_local_ip writes
    // them on a caller thread while open_socket reads and rewrites them on the
    // net thread. open_socket holds the lock from choosing the address until
    // it has read back the bound one, so a reset never lands in between, and
    // the reset's own message, posted after the write, opens the new address.
    // All three locks are MC_Critical_Sections: one lock type in the socket,
    // and the one that clang's thread-safety analysis knows. This one is
    // never taken again by its holder, so being recursive costs it nothing.
    MC_Critical_Section local_lock;
    char local_ip[MSP_TEXT_SIZE] MC_GUARDED_BY(local_lock);
    u16 local_port MC_GUARDED_BY(local_lock);
    // Guards user_map, user_index and every MSPUDPUser; held during every sink call.
    MC_Critical_Section user_lock;
    std::map<u16, MSPUDPUser> user_map MC_GUARDED_BY(user_lock);
    // (conf_id, node_id) to tag: each pair is attached at most once, so this
    // finds the record that a walk of user_map in tag order would find first.
    std::map<std::pair<u32, u32>, u16> user_index MC_GUARDED_BY(user_lock);
    // The tags of user_map, for readers that take no lock (written under user_lock).
    MSPUDPTagSet attached_tags;
    // Told of every sink and listener the registry lets go; null: nobody.
    IMSPUDPCallbackOwner* callback_owner MC_GUARDED_BY(user_lock) = nullptr;
    // Set by destroy (release_callbacks) as it empties the registry: from
    // then on no user and no listener is registered, so that a call racing
    // destroy cannot bring back one that the events posted until
    // business_engine is cleared would still reach. Under user_lock, with
    // the registry it closes; engine_lock's destroyed is not read there,
    // since the two locks are held together only when a sink destroys.
    bool registry_closed MC_GUARDED_BY(user_lock) = false;
    // Net thread only; udp_binding_request writes it while holding user_lock.
    MSPUDPBindingMap binding_map;
    // Net thread only, but for its size, which fill_stats reads.
    MSPUDPSendQueue outgoing;
    u64 queue_dropped;         // net thread; entries dropped by the queue bound
    bool flush_asked = false;  // net thread; MSP_MSG_FLUSH_SENDS is due at the end of this turn
    // Net thread: empty packets that on_read reads into, kept between reads
    // so that a datagram at a time does not take and give back a batch.
    MC_Ref<MSPUDPPacket> rx_spares[MSP_BATCH];
    // Net thread: data packets to post to business_engine, each holding the
    // message's reference, counted in the delivery bound when posted; on_read posts
    // them once per batch it read (reading: on_read is running).
    void* deliveries[MSP_BATCH] = {};  // MSPUDPPacket*, as the messages carry them
    u32 delivery_count = 0;
    u32 delivery_bytes = 0;  // their data_length, not yet in delivery_pending_bytes
    bool reading = false;
    // The clock when the batch being handled was read: what it stamps
    // (creation, arrival, hand-over) is the same millisecond for every
    // datagram of a batch, and a clock read per datagram cost more than
    // the rest of its bookkeeping. Net thread; see net_now.
    u32 read_tick = 0;
    // Net thread: the users' shares of the batch being gathered, one entry
    // per tag it met, each with the tag's share in use as first read and
    // what the batch took for it, added there when the batch is posted. The
    // word and delivery_users are read once per batch: the business thread
    // writes them for every packet, and it only ever lowers them.
    MSPUDPDeliveryShare delivery_shares[MSP_BATCH] = {};
    u32 delivery_share_count = 0;
    u32 delivery_new_users = 0;    // entries with data the batch brought to the wait
    int delivery_users_seen = -1;  // delivery_users when the batch first needed it; -1: not read yet
    u64 delivery_dropped;          // net thread only; drops by the delivery bound
    // Data packets posted to business_engine and not yet handled there, and
    // their datagram bytes: the net thread adds when it posts, the business
    // thread subtracts what it handled at the end of its turn (or the thread
    // that drops a message, at once). On a line of their own, since both
    // threads write them.
    alignas(64) std::atomic<u32> delivery_pending;
    std::atomic<u32> delivery_pending_bytes;
    // Tags whose share in use (find_waiting) has a count other than 0: the net thread counts a tag
    // in when its count leaves 0, the thread that brings it back to 0 counts
    // it out. Both move it without a lock, so it may be off by one for a
    // moment (even below 0): readers take it as at least the users they know of.
    std::atomic<int> delivery_users{0};
    // Business thread: what the deliveries it handled hold of the bound, one
    // entry per tag, given back together at the end of the turn
    // (MSP_MSG_GIVE_BACK, asked for by the turn's first delivery), or sooner
    // once MSP_BATCH packets or tags have gathered: each give-back writes
    // lines that the net thread reads, so one per packet would move them
    // between the threads' caches for every packet. Should the engine go
    // before the turn ends, the thread that drops the call gives back; the
    // loop has ended then.
    alignas(64) MSPUDPHandledShare handled[MSP_BATCH] = {};
    u32 handled_tags = 0;
    u32 handled_count = 0;  // packets, with the tagless ones
    u32 handled_bytes = 0;
    bool give_back_asked = false;
    // Each counter's writing thread is given where the struct is declared.
    MSPUDPSocketCounters counters;
    MSPUDPTagCounterTable tag_counters;

    // The listener: written by set_listener and destroy under user_lock,
    // read and called on the business thread under user_lock (so a call in
    // progress ends before an unregister returns). listening mirrors
    // "listener is not null" for the net thread, which never takes
    // user_lock just to decide whether to post; listener_generation grows
    // at every registration (under user_lock), and an event posted under an
    // older one is dropped.
    IMSPUDPSocketListener* listener MC_GUARDED_BY(user_lock);
    std::atomic<bool> listening;
    std::atomic<u32> listener_generation;
    // Set by the business thread when it held a decryption report back;
    // the net thread's check tick clears it and posts MSP_MSG_DECRYPT_REPORT.
    std::atomic<bool> decrypt_reports_due;
    // The state snapshot of mcmsp_get_socket_state: written on the net
    // thread, read on any thread, all under local_lock. bound_ip and
    // bound_port are set when a port opens and cleared when it closes;
    // last_error and its text are set by a failed open and cleared by one
    // that succeeds.
    bool port_open MC_GUARDED_BY(local_lock);
    char bound_ip[MSP_TEXT_SIZE] MC_GUARDED_BY(local_lock);
    u16 bound_port MC_GUARDED_BY(local_lock);
    int last_error MC_GUARDED_BY(local_lock);
    char last_error_text[MSP_TEXT_SIZE] MC_GUARDED_BY(local_lock);
    u32 last_close_reason MC_GUARDED_BY(local_lock);
    u32 failed_opens_in_row MC_GUARDED_BY(local_lock);
};
