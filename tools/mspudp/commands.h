// The whole mspudp command line: parsing (CLI11) and dispatch to the server,
// demo and client subcommands. main() adds only signals and the terminal
// check, so that the tests run the same code in-process.
#pragma once

#include "cli_util.h"

// argv[0] is the program name. Returns the exit code: MSPUDP_EXIT_USAGE for
// every argument error (CLI11's message, or the subcommand's own check, on
// io.err), 0 after --help (on io.out), otherwise the subcommand's.
int run_mspudp(int argc, const char* const* argv, const Cli_Io& io);
