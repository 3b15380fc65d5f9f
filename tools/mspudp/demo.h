// `mspudp demo`: a whole encrypted conference over loopback in one process.
//
// run_demo starts the relay server inside the process, attaches the users to
// one conference on one or more transport sockets, waits until all are bound,
// has every user send its share of the packets and checks that every other
// member received each packet intact and exactly once. The subcommand is a
// thin wrapper around it; the tests call it directly.
#pragma once

#include <vazerir/mc_base.h>

#include "mspudp_stats.h"

#include <atomic>
#include <iosfwd>
#include <string>

namespace CLI {
class App;
}
struct Cli_Io;

enum class Demo_Cipher { GCM, CBC, NONE };

struct Demo_Options {
    u32 users = 8;       // 2 to 1000, all in one conference
    u32 sockets = 1;     // 1 to users; user i goes on socket i mod sockets
    u32 packets = 4000;  // in total; user i sends those of index i, i + users, ...
    u32 size = 512;      // payload bytes, 1 to 1429
    Demo_Cipher cipher = Demo_Cipher::GCM;
    bool sbc = false;   // every user binds with the NAT address 192.0.2.7 (SBC framing)
    bool ipv6 = false;  // ::1 instead of 127.0.0.1
    // Fault modes of the embedded server (see Relay_Options).
    double loss = 0.0;
    u32 server_silent_after_ms = 0;
    u32 server_restart_every_ms = 0;
    u32 seed = 0;              // the server's loss draws; 0: random
    int server_verbosity = 0;  // the server's event lines, prefixed "server: ", on the progress stream
    // When set, the server writes every datagram it receives and sends to
    // this pcap file (a server brought back after its silence continues it).
    std::string capture_path;
    // Progress: a line rewritten in place (for a terminal) or a plain line
    // every progress_interval_ms; quiet shows none.
    bool live_progress = false;
    u32 progress_interval_ms = 1000;
    bool quiet = false;
    // When set, the run ends early (and fails) once it becomes true.
    const std::atomic<bool>* stop = nullptr;
};

// What a run saw. The first block is the JSON summary, field for field.
struct Demo_Summary {
    u32 users = 0;
    u32 bound = 0;              // users bound in the first binding round
    u64 sent = 0;               // packets handed to send_data
    u64 expected = 0;           // sent * (users - 1): each packet to every other member
    u64 delivered = 0;          // distinct (packet, receiver) pairs received intact
    u64 lost = 0;               // expected - delivered
    u64 duplicates = 0;         // further copies of a pair already delivered
    u64 corrupt = 0;            // payloads that fail the checks, or come from no other member
    u64 decrypt_failures = 0;   // packets the library could not decrypt (never delivered)
    double bind_ms = 0;         // from the first attach until the last user was bound
    double pps = 0;             // deliveries per second of traffic time
    double latency_p50_us = 0;  // send to delivery, over the deliveries
    double latency_p99_us = 0;
    double latency_max_us = 0;
    // The library's own counters, summed over the sockets, read just before
    // they are destroyed.
    MSPUDPSocketStats transport = {};

    // Shown in the text summary only.
    u32 sockets = 0;
    u32 size = 0;
    std::string cipher;
    bool losses_expected = false;  // --loss or --server-restart-every
    bool silent_mode = false;
    double traffic_s = 0;
    u32 timeouts_reported = 0;  // on_user_error reason 1 (the library tells one user per socket)
    u32 sockets_timed_out = 0;  // sockets on which a time-out was reported
    u32 users_rebound = 0;      // users bound again after the server came back
    u64 delivered_after_rebind = 0;
    bool interrupted = false;
    bool passed = false;
    std::string failure;  // why the run failed; empty when it passed
};

// Runs the demo; fills *summary (when not null) and writes progress lines to
// progress. Returns MSPUDP_EXIT_OK when every check passed, MSPUDP_EXIT_FAILED
// when one did not (or the run could not be set up), MSPUDP_EXIT_USAGE for
// options out of range (with a line on progress saying which). While it runs
// it holds the process's trace callback (to count decryption failures) and
// the trace level at 2 or more; both are restored when it returns.
int run_demo(const Demo_Options& options, Demo_Summary* summary, std::ostream& progress);

// Empty when the options are usable, otherwise why not.
std::string demo_options_error(const Demo_Options& options);

// The summary as lines of text, and as one JSON object (no line end) with the
// fields users, bound, sent, expected, delivered, lost, duplicates, corrupt,
// decrypt_failures, bind_ms, pps, latency_us {p50, p99, max}, transport
// {the library's counters}, then result and failure (json_output.h).
std::string demo_summary_text(const Demo_Summary& summary);
std::string demo_summary_json(const Demo_Summary& summary);

// The payload every demo packet carries, so that receivers detect loss,
// duplicates and corruption. With 18 bytes or more: sender index, sequence
// number, send time (steady clock, ns), a checksum over all the rest, then
// filler; shorter: the sequence number in up to 4 bytes, then filler that
// follows from sender and sequence number. (The sender index also travels
// in the packet's channel and data type, for every size.)
void demo_fill_payload(u8* payload, u32 size, u32 sender, u32 seq, u64 sent_ns);
// True when payload is one that sender can have sent, with seq below
// per_sender; gives its seq and send time (0 for payloads under 18 bytes).
bool demo_payload_intact(const u8* payload, u32 size, u32 sender, u32 per_sender, u32* seq, u64* sent_ns);

// The subcommand: its parsed arguments, its registration with the command
// line, and its run (progress to standard output, or to standard error
// with --json so that standard output holds the JSON alone).
struct Demo_Command {
    Demo_Options options;
    std::string cipher = "gcm";
    bool json = false;
};
CLI::App* add_demo_command(CLI::App& app, Demo_Command& command);
int run_demo_command(Demo_Command& command, const Cli_Io& io);
