/*
 * Binds command-line options straight to the fields of a Relay_Options and serves with them in the
 * foreground. The options are held by reference, so the Server_Command given to the first function
 * must stay alive until parsing is done. The run works on its own copy, adds a log callback to it
 * and leaves all relaying to the server's thread, while the calling thread only polls for a stop
 * request or the end of the duration.
 */
#include "server_command.h"

#include <CLI/CLI.hpp>
#include <chrono>
#include <ostream>
#include <thread>

#include "cli_checks.h"
#include "cli_util.h"

CLI::App* add_server_command(CLI::App& app, Server_Command& c) {
    CLI::App* sub = app.add_subcommand("server", "Run the reference relay server");
    Relay_Options& r = c.relay;
    sub->add_option("--address", r.address, "Address to listen on (numeric IPv4 or IPv6)")
        ->check(numeric_address_check())
        ->capture_default_str();
    sub->add_option("--port", r.port, "UDP port (0: any free one, printed at start)")
        ->check(port_check(true))
        ->capture_default_str();
    sub->add_option("--loss", r.loss, "Fault: drop each datagram, in or out, with this probability")
        ->check(CLI::Range(0.0, 1.0));
    sub->add_option("--delay", r.delay_ms, "Fault: ms added before every datagram the server sends");
    sub->add_option("--ignore-binds", r.ignore_binds, "Fault: the first N binding requests get no answer");
    sub->add_option("--silent-after", r.silent_after_ms,
                    "Fault: answer and relay nothing from this many ms after start on");
    sub->add_option("--restart-every", r.restart_every_ms, "Fault: forget all members at this interval in ms");
    sub->add_option("--member-timeout", r.member_timeout_ms, "Forget a member silent for longer than this many ms")
        ->check(CLI::Range(1u, 86400000u))
        ->capture_default_str();
    // Takes no value: it stores 0 in keep_alive_ms, and without it the 3000 ms default stays.
    sub->add_flag_callback(
        "--no-keep-alives", [&r] { r.keep_alive_ms = 0; },
        "Send keep-alives only as answers, never to a member the server has sent nothing for 3 s");
    sub->add_option("--seed", r.seed, "Seed of the loss draws (0: random)");
    sub->add_option("-v,--verbosity", r.verbosity, "0 nothing, 1 notable events, 2 every datagram")
        ->check(CLI::Range(0, 2))
        ->capture_default_str();
    sub->add_option("--capture", r.capture_path,
                    "Write every datagram received and sent to this pcap file (for Wireshark)");
    sub->add_option("--duration", c.duration_s, "Seconds to serve (0: until SIGINT/SIGTERM)")
        ->check(CLI::Range(0.0, 31536000.0));
    sub->footer(
        "Prints the counters on exit. Exit status: 0 after a clean stop; 1 when the address cannot be "
        "bound; 2 for bad arguments.");
    return sub;
}

int run_server_command(const Server_Command& c, const Cli_Io& io) {
    Line_Writer out(*io.out);
    Relay_Options r = c.relay;
    // The callback keeps a reference to out, so out has to be declared before server and thereby
    // outlive it.
    r.log = [&out](const std::string& line) { out.line(line); };
    Relay_Server server(r);
    if (server.start() != 0) {
        *io.err << "mspudp server: " << server.start_failure() << "\n";
        return MSPUDP_EXIT_FAILED;
    }
    // At verbosity 1 and up the server says so itself.
    if (r.verbosity == 0) {
        const std::string a = server.address();
        out.line("listening on " + (a.find(':') != std::string::npos ? "[" + a + "]" : a) + ":" +
                 std::to_string(server.port()));
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(c.duration_s);
    // A duration of 0 puts end at the starting moment, so it is tested first. The 20 ms sleep
    // bounds how late a stop is noticed.
    while (!stop_requested(io.stop) && (c.duration_s == 0 || std::chrono::steady_clock::now() < end))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Stopped first, so the counters no longer change while they are printed.
    server.stop();
    out.raw("counters:\n" + server.counters_text());
    return MSPUDP_EXIT_OK;
}
