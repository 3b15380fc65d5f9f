// `mspudp soak`: many users on a few sockets against the reference server
// for a while, with loss and server restarts, under steady traffic; checks at
// the end that every user is bound and data reaches every user again, and
// that resident memory stayed flat.
#pragma once

#include <vazerir/mc_base.h>

#include <string>

namespace CLI {
class App;
}
struct Cli_Io;

struct Soak_Command {
    u32 users = 1000;
    u32 sockets = 4;
    u32 conference_size = 10;
    double seconds = 60;
    double loss = 0.05;           // each way, at the server
    double restart_every_s = 20;  // 0: never; the last restart is at least 25 s before the end
    u32 rate = 500;               // data packets per second, all users together
    // Allowed resident growth from the middle of the run to its end: this
    // fraction plus a fixed slack (the packet pool and the allocator settle
    // in the first minutes).
    double rss_growth_limit = 0.10;
    u32 rss_slack_mb = 8;
    bool json = false;
};

// What a run saw: the JSON summary, field for field (see docs/mspudp.md).
struct Soak_Report {
    u32 users = 0;
    u32 sockets = 0;
    double seconds = 0;
    double loss = 0;
    u32 restarts = 0;
    u64 sent = 0;
    u64 delivered = 0;
    u32 timeouts = 0;
    u32 false_timeouts = 0;
    u32 socket_failures = 0;
    u64 members_at_end = 0;
    u64 users_hearing_at_end = 0;
    u64 rss_kb_middle = 0;
    u64 rss_kb_end = 0;
    double rss_growth = 0;
    u64 server_dropped_loss = 0;
    u64 server_dropped_send = 0;
    u64 server_members_forgotten = 0;
    u64 bindings_timed_out = 0;
    u64 client_foreign_drops = 0;
    u64 client_invalid_drops = 0;
    u64 client_queue_drops = 0;
    u64 client_send_gate_drops = 0;
    std::string timeouts_at;  // "socket@seconds" of each user's last time-out
    std::string failure;      // empty when every check held
};
// One JSON object, no line end: the fields above, then result and failure.
std::string soak_report_json(const Soak_Report& report);

CLI::App* add_soak_command(CLI::App& app, Soak_Command& command);
// MSPUDP_EXIT_OK when every check held, MSPUDP_EXIT_FAILED otherwise.
int run_soak_command(const Soak_Command& command, const Cli_Io& io);
