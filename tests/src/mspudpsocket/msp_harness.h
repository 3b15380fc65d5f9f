// A deterministic rig for MSPUDPSocket tests.
//
// - The manual clock drives time: nothing fires until the test advances it.
// - The network fault seam records every datagram the socket sends and, by
//   default, swallows it (made-up server addresses are never reached); real
//   local sockets are still opened and bound on 127.0.0.1.
// - The business engine is pumped on the test thread, so every sink call
//   happens inside settle() or advance(), on the test thread.
// - settle() returns when the net thread has handled everything that was
//   posted to it (and every timer that was due) and the business engine has
//   run dry.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <vazerir/mc_engine.h>
#include <vazerir/mc_net_platform.h>
#include <vazerir/mc_object.h>

#include "mspudpsocket/msp_udp_socket.h"
#include "net_fault_script.h"
#include "trace_capture.h"

// Reaches the socket's private state; use it only inside Msp_Harness::on_net.
struct MSPUDPSocketTestAccess {
    static MSPUDPBindingMap& bindings(MSPUDPSocket* s) { return s->binding_map; }
    static std::map<u16, MSPUDPUser>& users(MSPUDPSocket* s) { return s->user_map; }
    static IMC_Socket* raw_socket(MSPUDPSocket* s) { return s->raw_socket; }
    static u32 rebind_timer(MSPUDPSocket* s) { return s->rebind_timer; }
    static u16 local_port(MSPUDPSocket* s) {
        MC_Auto_Lock lock(s->local_lock);
        return s->local_port;
    }
    static const char* local_ip(MSPUDPSocket* s) { return s->local_ip; }
    static u32 queued_entries(MSPUDPSocket* s) { return s->outgoing.size(); }
    // The entries waiting to be sent, in send order: sending_list, then send_queue.
    static std::vector<const MSPUDPQueueEntry*> queue_entries(MSPUDPSocket* s) {
        std::vector<const MSPUDPQueueEntry*> out;
        for (const MSPUDPQueueEntry* e = s->outgoing.sending_list_head(); e != nullptr; e = e->next) out.push_back(e);
        for (const MSPUDPQueueEntry* e = s->outgoing.send_queue_head(); e != nullptr; e = e->next) out.push_back(e);
        return out;
    }
    static MSPUDPPortState port_state(MSPUDPSocket* s) { return s->port_state; }
    static bool port_invariant_holds(MSPUDPSocket* s) { return s->port_invariant_holds(); }
    static void close_port(MSPUDPSocket* s, MSPUDPPortCloseReason reason, u16 tag) { s->close_port(reason, tag); }
    static u32 listener_generation(MSPUDPSocket* s) { return s->listener_generation.load(); }
};
using Access = MSPUDPSocketTestAccess;

// One datagram as the socket sent it, taken apart.
struct Sent_Packet {
    sockaddr_storage to;
    bool sbc = false;  // a 24-byte SBC header came first
    std::vector<u8> sbc_header;
    u8 flags = 0, type = 0, channel = 0;
    u16 tag = 0, seq = 0;
    std::vector<u8> payload;  // after the 8-byte header
    std::vector<u8> bytes;    // the whole datagram
};

class Msp_Harness {
public:
    // Creates the socket (name "t") through mcmsp_create_socket, bound to
    // local_ip:local_port, with the manual clock at start_tick. The socket is
    // open once the constructor returns (asked for port 0, it is made again,
    // up to three times, while its first open finds its port taken).
    explicit Msp_Harness(const char* local_ip = "127.0.0.1", u16 local_port = 0, u64 start_tick = 1000000);
    // Destroys the socket if the test has not, and waits until it is gone.
    ~Msp_Harness();

    MSPUDPSocket* socket() const { return socket_; }
    IMSPUDPSocket* api() const { return socket_; }
    // Destroys the socket now (as a caller would) and settles.
    void destroy();

    void settle();
    // Moves the clock by ms in steps of at most step ms, settling after each.
    void advance(u32 ms, u32 step = 10);
    u32 now() const;
    // Runs fn on the net thread and waits for it.
    void on_net(const std::function<void()>& fn);
    // Holds the net thread (inside a task of its own) while fn runs on this
    // thread, then lets it go and waits until the task is done: whatever fn
    // posts to the socket is handled together, after fn returns.
    void with_net_held(const std::function<void()>& fn);

    // Net-thread state, read on the net thread.
    u32 rebind_timer();
    IMC_Socket* raw_socket();
    u16 local_port();
    u32 queued();
    // A copy of the tag's binding; all zero when there is none.
    MSPUDPBinding binding_or_zero(u16 tag);
    // A read error: the raw socket goes and a 500 ms rebind_timer is armed.
    void read_error();

    // Feeds a datagram to the socket's current raw socket as if it came from
    // `from`, then settles. False when there is no raw socket.
    bool deliver(const std::vector<u8>& datagram, const sockaddr_storage& from);

    // Every datagram sent since the harness started (or since clear_sent).
    std::vector<Sent_Packet> sent() const;
    void clear_sent();

    Net_Fault_Script net;
    Trace_Capture trace{3};
    MC_Server_Engine business{"msp_test_business"};

    static sockaddr_storage address(const char* ip, u16 port);

    // Server-side datagrams.
    static std::vector<u8> binding_rsp(u16 client_tag, u16 server_tag);
    static std::vector<u8> keep_alive(u16 client_tag);
    // A data packet for client_tag, encrypted with key (null: plain).
    static std::vector<u8> data_packet(u16 client_tag, u16 seq, u8 channel, u8 data_type, const std::vector<u8>& data,
                                       u8 alg = 0, const u8* iv = nullptr, const u8* key = nullptr);
    // Frames a datagram with the 24-byte SBC header for nat_ip.
    static std::vector<u8> sbc_framed(const std::vector<u8>& packet, const char* nat_ip = "192.0.2.7");

private:
    void sync_net();
    void pump_business();
    // The socket's first open found its own port taken by someone else.
    bool first_open_lost_its_port();

    MSPUDPSocket* socket_ = nullptr;
    size_t sent_mark_ = 0;
};

// The socket's trace key as every one of its lines shows it.
inline const std::string KEY = "[T120] [msp_t] ";

// Socket lines at `level` whose text (after any "[file: line] " part) is exactly `text`.
size_t exact_lines(const Trace_Capture& t, int level, const std::string& text);
bool exact_line_at(const Trace_Capture& t, int level, const std::string& text);
// Socket lines at any level whose text starts with `prefix`.
size_t lines_starting(const Trace_Capture& t, const std::string& prefix);
// The socket's texts (without key) that start with prefix, in order.
std::vector<std::string> socket_texts(const Trace_Capture& t, const std::string& prefix);

// A made-up server address (never reached: the harness swallows sends).
inline const char* const SERVER_IP = "192.0.2.10";
constexpr u16 SERVER_PORT = 5000;
inline sockaddr_storage server() { return Msp_Harness::address(SERVER_IP, SERVER_PORT); }

// The big-endian u16 at off, or 0xFFFF past the end.
u16 be16(const std::vector<u8>& b, size_t off);
// client_tag of a Binding_Req sent from the IPv4 local address (7-byte address, conf_id, node_id).
inline u16 request_client_tag(const Sent_Packet& p) { return be16(p.payload, 15); }
bool same_address(const sockaddr_storage& a, const sockaddr_storage& b);

// Rounds of a socket on business ("127.0.0.1", port 0) destroyed while
// another thread keeps calling its reset_local_ip. After each round the
// socket's engine has ended and net has seen every raw socket released.
void race_reset_against_destroy(MC_Server_Engine& business, const Net_Fault_Script& net, int rounds);

// Records every sink call, in order, as text (see the .cpp for the forms).
struct Recording_Sink : IMSPUDPUserSink {
    virtual ~Recording_Sink() = default;
    void on_user_data(u16 local_tag, u32 site_num, u32 user_context, u8 channel_id, u8 data_type, const u8* data,
                      u32 data_len) override;
    void on_user_bound(u16 local_tag, u32 site_num) override;
    void on_user_error(u16 local_tag, u32 site_num, u32 reason) override;
    const u8* get_encrypt_key(u32 conf_id) override;
    u8 get_encrypt_alg(u32 conf_id) override;
    const u8* get_encrypt_iv(u32 conf_id) override;

    // "data tag=1 site=2 ctx=3 ch=4 type=5 len=6", "bound tag=1 site=2",
    // "error tag=1 site=2 reason=1", "key conf=7", "iv conf=7", "alg conf=7".
    std::vector<std::string> calls;
    std::vector<std::vector<u8>> data;  // payload of each on_user_data
    const u8* key = nullptr;
    const u8* iv = nullptr;
    u8 alg = 0;
    // Runs at the end of every on_user_data / on_user_bound / on_user_error.
    std::function<void(const std::string& call)> after;

    size_t count(const std::string& prefix) const;
};
