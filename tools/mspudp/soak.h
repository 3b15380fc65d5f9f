// `mspudp soak`: many users on a few sockets against the reference server
// for a while, with loss and server restarts, under steady traffic; checks at
// the end that every user is bound and data reaches every user again, and
// that resident memory stayed flat.
#pragma once

#include <vazerir/mc_base.h>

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

CLI::App* add_soak_command(CLI::App& app, Soak_Command& command);
// MSPUDP_EXIT_OK when every check held, MSPUDP_EXIT_FAILED otherwise.
int run_soak_command(const Soak_Command& command, const Cli_Io& io);
