// `mspudp server`: the reference relay server as a command. The options map
// onto Relay_Options; it serves until SIGINT/SIGTERM or --duration, then
// prints its counters.
#pragma once

#include "relay_server.h"

namespace CLI {
class App;
}
struct Cli_Io;

struct Server_Command {
    Relay_Options relay;
    double duration_s = 0;  // 0: until stopped
};

CLI::App* add_server_command(CLI::App& app, Server_Command& command);
// Starts the server, waits for *io.stop or the duration, stops it and prints
// the counters. MSPUDP_EXIT_FAILED when the server cannot start.
int run_server_command(const Server_Command& command, const Cli_Io& io);
