// `mspudp client`: one conference user talking to a real server. Each line of
// standard input goes out as a data packet; each received packet, binding
// and error event is printed as it happens.
//
// Keys and IVs never come from the command line, where other users of the
// machine can read them: from a file or an environment variable only.
#pragma once

#include <vazerir/mc_base.h>

#include <atomic>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace CLI {
class App;
}
struct Cli_Io;

// The arguments as given.
struct Client_Args {
    std::string server;  // numeric IPv4 or IPv6
    u16 port = 0;        // 1 to 65535
    std::string nat_ip;  // SBC NAT address (dotted IPv4); empty: no SBC
    u32 conf_id = 1;
    u32 node_id = 1;
    u32 site_num = 0;
    u32 user_context = 0;
    std::string cipher = "gcm";  // gcm, cbc or none
    std::string key_file;        // 64 hex digits or 32 raw bytes; else ZOR_CONF_KEY (hex)
    std::string iv_file;         // GCM: 24 hex digits or 12 raw bytes; else ZOR_CONF_IV (hex)
    std::string cbc_iv_file;     // CBC: 16 printable characters; else ZOR_CONF_AES_CBC_IV
    std::string local_ip;        // empty: any address of the server's family
    u16 local_port = 0;          // 0: a random one
    u32 channel = 0;             // 0 to 255
    u32 data_type = 0;           // 0 to 223
    double bind_timeout_s = 10;  // 0: wait for the binding as long as it takes
    u32 drain_ms = 500;          // after the end of input, packets still printed for this long
    // Set when a key or IV was given on the command line (refused, never echoed).
    bool secret_on_command_line = false;
};

// The arguments checked and the key material loaded.
struct Client_Options {
    std::string server;
    u16 port = 0;
    std::string nat_ip;
    u32 conf_id = 1;
    u32 node_id = 1;
    u32 site_num = 0;
    u32 user_context = 0;
    bool encrypted = true;
    u8 alg = 1;           // ENCRYPT_ALG_AES_256_CBC or ENCRYPT_ALG_AES_256_GCM
    std::vector<u8> key;  // 32 bytes when encrypted
    std::vector<u8> iv;   // 12 bytes with GCM
    std::string cbc_iv;   // 16 characters with CBC
    std::string local_ip;
    u16 local_port = 0;
    u8 channel = 0;
    u8 data_type = 0;
    u32 bind_timeout_ms = 10000;  // 0: no limit
    u32 drain_ms = 500;

    Client_Options() = default;
    Client_Options(const Client_Options&) = default;
    Client_Options& operator=(const Client_Options&) = default;
    // Overwrites the key material.
    ~Client_Options();
};

// Checks the arguments and loads keys and IVs (getenv looks up the
// environment). false with a message for the user when something is wrong.
bool resolve_client_options(const Client_Args& args, const std::function<const char*(const char*)>& getenv,
                            Client_Options* options, std::string* error);

// Runs the client until in ends (then prints what arrives for drain_ms) or
// *stop becomes true. Every line written to out is whole; out and err are
// written from the client's engine thread too. Returns MSPUDP_EXIT_OK, or
// MSPUDP_EXIT_FAILED when the socket cannot be set up, its local port cannot
// be opened (at once, with the system's error) or the binding does not come
// within bind_timeout_ms.
int run_client(const Client_Options& options, std::istream& in, std::ostream& out, std::ostream& err,
               const std::atomic<bool>* stop);

CLI::App* add_client_command(CLI::App& app, Client_Args& args);
int run_client_command(const Client_Args& args, const Cli_Io& io);
