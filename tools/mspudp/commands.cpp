#include "commands.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <exception>
#include <string>
#include <ostream>

#include "client.h"
#include "demo.h"
#include "mspudp_version.h"
#include "server_command.h"
#include "soak.h"

int run_mspudp(int argc, const char* const* argv, const Cli_Io& given) {
    Cli_Io io = given;
    if (!io.getenv) io.getenv = [](const char* name) -> const char* { return std::getenv(name); };
    try {
        CLI::App app("mspudp: the MSP UDP relay server, a loopback conference demo and a command-line client",
                     "mspudp");
        app.require_subcommand(1);
        app.set_version_flag("--version", mcmsp_version());
        Server_Command server;
        Demo_Command demo;
        Client_Args client;
        Soak_Command soak;
        CLI::App* server_cmd = add_server_command(app, server);
        CLI::App* demo_cmd = add_demo_command(app, demo);
        CLI::App* client_cmd = add_client_command(app, client);
        CLI::App* soak_cmd = add_soak_command(app, soak);
        // CLI11 would call a mistyped subcommand an unexpected argument.
        if (argc > 1 && argv[1][0] != '-') {
            const std::string name = argv[1];
            bool known = false;
            for (const CLI::App* sub : app.get_subcommands({})) known = known || sub->get_name() == name;
            if (!known) {
                *io.err << "mspudp: unknown subcommand '" << name << "'; the subcommands are";
                const char* sep = " ";
                for (const CLI::App* sub : app.get_subcommands({})) {
                    *io.err << sep << sub->get_name();
                    sep = ", ";
                }
                *io.err << "\nRun with --help for more information.\n";
                return MSPUDP_EXIT_USAGE;
            }
        }
        try {
            app.parse(argc, argv);
        } catch (const CLI::ParseError& e) {
            // --help ends with success; every real error with the usage code,
            // its message led by the subcommand's name as the command's own
            // checks lead theirs ("mspudp client: --port: must be ...").
            if (e.get_exit_code() != 0)
                *io.err << (argc > 1 && argv[1][0] != '-' ? "mspudp " + std::string(argv[1]) + ": " : "mspudp: ");
            const int rc = app.exit(e, *io.out, *io.err);
            return rc == 0 ? MSPUDP_EXIT_OK : MSPUDP_EXIT_USAGE;
        }
        if (server_cmd->parsed()) return run_server_command(server, io);
        if (demo_cmd->parsed()) return run_demo_command(demo, io);
        if (client_cmd->parsed()) return run_client_command(client, io);
        if (soak_cmd->parsed()) return run_soak_command(soak, io);
        return MSPUDP_EXIT_USAGE;
    } catch (const std::exception& e) {
        *io.err << "mspudp: " << e.what() << "\n";
        return MSPUDP_EXIT_FAILED;
    }
}
