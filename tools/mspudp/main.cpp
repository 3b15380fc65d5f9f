// mspudp: the reference relay server, the loopback conference demo and a
// command-line client, on the zor_conf_rozivizaz library.
#include <atomic>
#include <iostream>

#include "commands.h"
#include "console.h"

namespace {

// Set by the first stop request; the running subcommand polls it.
std::atomic<bool> g_stop{false};

}  // namespace

int main(int argc, char** argv) {
    if (!watch_stop_requests(&g_stop))
        std::cerr << "mspudp: stop requests cannot be watched; Ctrl-C ends the process at once\n";
    Cli_Io io;
    io.in = &std::cin;
    io.out = &std::cout;
    io.err = &std::cerr;
    io.out_is_terminal = stdout_is_terminal();
    io.err_is_terminal = stderr_is_terminal();
    io.stop = &g_stop;
    return run_mspudp(argc, argv, io);
}
