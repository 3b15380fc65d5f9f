// The reference relay server: answers the binding handshake and keep-alives
// of MSP UDP clients and relays each data packet to the other members of the
// sender's conference, with fault modes for testing.
#pragma once

#include <functional>
#include <string>

#include <vazerir/mc_base.h>

struct Relay_Options {
    std::string address = "127.0.0.1";  // numeric IPv4 or IPv6 text
    u16 port = 0;                       // 0: the system picks one (see Relay_Server::port)
    // Fault modes.
    double loss = 0.0;         // probability in [0, 1] that a datagram, in or out, is dropped
    u32 delay_ms = 0;          // added before every datagram the server sends
    u32 ignore_binds = 0;      // the first N binding requests get no answer
    u32 silent_after_ms = 0;   // 0: never; from this long after start on, nothing is answered or relayed
    u32 restart_every_ms = 0;  // 0: never; every interval all members are forgotten (a server restart)
    // A member silent for longer than this is forgotten. Twice the client's
    // 15 s receive time-out: an idle client is heard only by its keep-alives,
    // one every 4 s, and under loss a relay that gave up at 15 s forgot
    // members whose clients still took themselves for bound (they then timed
    // out 15 s later); a client that binds again from a new port replaces its
    // old member at once anyway.
    u32 member_timeout_ms = 30000;
    // A member the server has sent nothing for this long gets a keep-alive of
    // its own, checked each second; 0: never (for tests that need silence).
    u32 keep_alive_ms = 3000;
    u32 seed = 0;  // seed of the loss draws; 0: a random one
    // 0: nothing; 1: notable events (members bound, forgotten, restarts, faults);
    // 2: also every datagram.
    int verbosity = 1;
    // Receives each event line (no line end); default: standard output.
    std::function<void(const std::string&)> log;
    // When set, every datagram the server receives and every one it sends is
    // written to this file as a pcap record (raw IP; see pcap_writer.h). A
    // file that cannot be written makes start() fail. Empty: no capture.
    std::string capture_path;
    // Continue a capture this server (or an earlier one) wrote instead of
    // starting the file afresh: for a server brought back on the same port.
    bool capture_append = false;
};

struct Relay_Counters {
    u64 datagrams_in = 0;
    u64 datagrams_out = 0;
    u64 binding_requests = 0;
    u64 binding_responses = 0;
    u64 ignored_binding_requests = 0;
    u64 keep_alives_in = 0;
    u64 keep_alives_out = 0;         // answers to keep-alives
    u64 keep_alives_unprompted = 0;  // sent to a member the server had sent nothing for keep_alive_ms
    u64 data_in = 0;                 // data packets received from members
    u64 data_relayed = 0;            // copies sent to other members
    u64 dropped_loss = 0;            // dropped by the loss fault
    u64 dropped_silent = 0;          // dropped while silent
    u64 dropped_invalid = 0;         // unparseable, or from no known member
    u64 dropped_send = 0;            // the system took no more, or the socket failed
    u64 members_bound = 0;
    u64 members_forgotten = 0;  // by the silence time-out; a restart forgets without counting here
    u64 members_moved = 0;      // followed to a new address (a NAT that rebound its port)
    u64 members_replaced = 0;   // displaced by a binding request for its conference and node from another address
    u64 restarts = 0;
};

// Whether a keep-alive or data packet under a member's server tag, from an
// address that is not the member's, is taken for the member's own (its NAT
// gave its client a new port), so that the member moves there. Only the
// server tag and the binding's sequence number tie such a packet to the
// member, so a move needs both of these:
// - heard: the member was heard under its tag from its bound address, so
//   its client holds the tag (a fresh binding whose answer may not even
//   have arrived is moved by nothing: a client of a relay that ran on this
//   port before may still send with the same tag);
// - seq continues the member's numbering: 1 to 64 ahead of last_seq, the
//   last number heard from it, modulo 2^16 (a few packets lost around the
//   new port, not the numbering of some other client's binding).
bool relay_move_allowed(bool heard, u16 last_seq, u16 seq);

class Relay_Server {
public:
    explicit Relay_Server(const Relay_Options& options);
    // Stops the server if it runs.
    ~Relay_Server();

    // Binds and starts serving on a thread of its own. 0 on success; -1 when
    // the address cannot be bound (a line says why).
    int start();
    // After a failed start: why, in words for the user ("cannot listen on
    // 127.0.0.1:5000: the port is in use"); empty otherwise.
    std::string start_failure() const;
    // Stops serving and waits for the server's thread to end. Idempotent.
    void stop();

    // The bound address and port (valid after a successful start).
    std::string address() const;
    u16 port() const;
    // Any thread.
    Relay_Counters counters() const;
    size_t member_count() const;
    // A multi-line human-readable summary of the counters.
    std::string counters_text() const;

    Relay_Server(const Relay_Server&) = delete;
    Relay_Server& operator=(const Relay_Server&) = delete;

private:
    struct Impl;
    Impl* impl_;
};
