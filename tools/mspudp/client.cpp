#include "client.h"

#include <vazerir/mc_engine.h>
#include <vazerir/mc_net_platform.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <istream>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>
#include <thread>

#include "cli_checks.h"
#include "cli_util.h"
#include "imspudpsocket.h"
#include "mspudp_config.h"
#include "mspudp_listener.h"

namespace {

// load_material also compares its length with this value to name the right option in its error, so
// key and IV lengths must stay different.
constexpr size_t KEY_BYTES = 32;
constexpr size_t GCM_IV_BYTES = 12;
// Largest payload given to one send_data call. The help footer repeats the number as text.
constexpr size_t MAX_DATA = 1429;

void sleep_ms(u32 ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The user's callbacks, on the client's business engine thread. They print
// and keep the binding state that the reading thread checks.
class Client_Sink final : public IMSPUDPUserSink {
public:
    Client_Sink(const Client_Options& o, Line_Writer& out) : options_(o), out_(out) {}

    // Written on the engine thread, read by the thread that reads input.
    std::atomic<bool> bound{false};
    std::atomic<u32> bindings{0};

    // No exception may travel back into the socket's dispatch.
    void on_user_data(u16 local_tag, u32, u32, u8 channel_id, u8 data_type, const u8* data, u32 data_len) override {
        // Building the text can throw when memory runs out; the line is then lost and the client
        // goes on.
        try {
            out_.line("recv tag=" + std::to_string(local_tag) + " channel=" + std::to_string(channel_id) +
                      " type=" + std::to_string(data_type) + " len=" + std::to_string(data_len) + ": " +
                      printable_text(data, data_len));
        } catch (...) {
        }
    }
    void on_user_bound(u16 local_tag, u32 site_num) override {
        // Set before printing, so that a failed print cannot leave the reading thread waiting for
        // a binding it already has.
        bound.store(true);
        bindings.fetch_add(1);
        try {
            out_.line("bound tag=" + std::to_string(local_tag) + " site=" + std::to_string(site_num));
        } catch (...) {
        }
    }
    void on_user_error(u16 local_tag, u32 site_num, u32 reason) override {
        const char* what = reason == 1   ? "the server fell silent; rebinding"
                           : reason == 0 ? "the local socket failed; reopening"
                                         : "unknown reason";
        // From here on the reading thread drops its lines, until on_user_bound sets the flag
        // again.
        if (reason == 1) bound.store(false);
        try {
            out_.line("error tag=" + std::to_string(local_tag) + " site=" + std::to_string(site_num) +
                      " reason=" + std::to_string(reason) + ": " + what);
        } catch (...) {
        }
    }
    // Points into the options, with no copy made; null with cipher none.
    const u8* get_encrypt_key(u32) override { return options_.encrypted ? options_.key.data() : nullptr; }
    u8 get_encrypt_alg(u32) override { return options_.alg; }
    // Null with cbc too: its IV is set once for the process in run_client, and only gcm fills iv.
    const u8* get_encrypt_iv(u32) override { return options_.iv.empty() ? nullptr : options_.iv.data(); }

private:
    // References, not copies: the options and the writer must outlive every callback, and so must
    // the key and IV bytes handed out above.
    const Client_Options& options_;
    Line_Writer& out_;
};

// A failed open of the local port, as the socket told it.
struct Port_Failure {
    int error = 0;
    std::string text;
};

// Whether a failed open of the local port ends the client: the port or
// address the user asked for cannot be had, so the socket's retries (every
// 3 s, on a random port) would only hide it behind a binding that never
// comes. A random port that happens to be taken is no such failure: the
// socket takes another at its next try.
bool port_failure_is_final(const Port_Failure& f, u16 asked_port) {
    if (asked_port != 0) return true;
#if defined(_WIN32)
    // WSAEACCES: a port the system reserves for itself or another holds exclusively.
    return f.error != WSAEADDRINUSE && f.error != WSAEACCES;
#else
    return f.error != EADDRINUSE;
#endif
}

// Hears the socket's local port from the business engine thread: until the
// port was open once, the first failed open is kept for the reading thread.
class Port_Listener final : public IMSPUDPSocketListener {
public:
    void on_port_opened(const char*, u16) override {
        std::lock_guard<std::mutex> lock(mutex_);
        opened_ = true;
    }
    void on_port_failed(const char*, u16, int error, const char* error_text) override {
        try {
            std::lock_guard<std::mutex> lock(mutex_);
            if (opened_ || failed_) return;
            failure_.error = error;
            failure_.text = error_text != nullptr ? error_text : "";
            failed_ = true;
        } catch (...) {
            // Out of memory for the text: the retry or the bind time-out still tells.
        }
    }
    void on_port_closed(u32) override {}
    void on_user_binding(u16, u32, u32) override {}
    void on_decrypt_failures(u16, u32, u32) override {}

    // What the socket reported before the listener was registered.
    void take_state(const MSPUDPSocketState& s) {
        if (s.port_open != 0) return on_port_opened(s.bound_ip, s.bound_port);
        if (s.failed_opens_in_row != 0) on_port_failed("", 0, s.last_error, s.last_error_text);
    }
    // The failure of an open before the port was ever open; false when none came.
    bool failure(Port_Failure* out) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failed_) return false;
        *out = failure_;
        return true;
    }

private:
    std::mutex mutex_;
    bool opened_ = false;   // guarded by mutex_
    bool failed_ = false;   // guarded by mutex_
    Port_Failure failure_;  // guarded by mutex_
};

std::string endpoint_text(const std::string& ip, u16 port) {
    return (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

// "cannot open the local port 127.0.0.1:5000: Address already in use (error 98)".
std::string port_failure_text(const Client_Options& o, const Port_Failure& f) {
    std::string where = o.local_port != 0 ? "the local port " + endpoint_text(o.local_ip, o.local_port)
                                          : "a local port on " + o.local_ip;
    std::string why = !f.text.empty() ? f.text : "the local address could not be bound";
    if (f.error != 0) why += " (error " + std::to_string(f.error) + ")";
    return "cannot open " + where + ": " + why;
}

// Loads key material from a file when one is named, else from the variable.
bool load_material(const std::string& file, const char* variable, size_t len, const char* what,
                   const std::function<const char*(const char*)>& getenv, std::vector<u8>* out, std::string* error) {
    std::string why;
    // A named file is final. When it cannot be read or has the wrong length, the variable is not
    // tried, so a mistyped path is reported rather than hidden by the environment.
    if (!file.empty()) {
        if (key_material_from_file(file, len, out, &why)) return true;
        *error = std::string(what) + ": " + why;
        return false;
    }
    const char* value = getenv ? getenv(variable) : nullptr;
    // Unset and empty count as the same. A len of 32 puts --key-file in the message, 12 puts
    // --iv-file.
    if (value == nullptr || *value == '\0') {
        *error = std::string("the cipher needs a ") + what + ": give a file with --" +
                 (len == KEY_BYTES ? "key-file" : "iv-file") + " or set " + variable;
        return false;
    }
    // The variable holds hex only, 64 digits for the key or 24 for the GCM IV; raw bytes are
    // possible only in a file.
    if (key_material_from_hex(value, len, out, &why)) return true;
    *error = std::string(what) + " in " + variable + ": " + why;
    return false;
}

}  // namespace

// Without this the bytes would stay behind in freed heap memory. A copy of the options has its own
// buffers and wipes them separately.
Client_Options::~Client_Options() {
    wipe_vector(&key);
    wipe_vector(&iv);
    wipe_string(&cbc_iv);
}

bool resolve_client_options(const Client_Args& a, const std::function<const char*(const char*)>& getenv,
                            Client_Options* o, std::string* error) {
    if (a.secret_on_command_line) {
        *error =
            "keys and IVs are never taken from the command line, where other users of the machine can read "
            "them: use --key-file/ZOR_CONF_KEY, --iv-file/ZOR_CONF_IV, --cbc-iv-file/ZOR_CONF_AES_CBC_IV";
        return false;
    }
    const int family = numeric_ip_family(a.server);
    if (family < 0) {
        *error = "--server " + a.server + " is not a numeric IPv4 or IPv6 address";
        return false;
    }
    if (a.port == 0) {
        *error = "--port " + port_range_text(false) + ", got 0";
        return false;
    }
    if (!a.nat_ip.empty() && numeric_ip_family(a.nat_ip) != AF_INET) {
        *error = "--nat-ip " + a.nat_ip + " is not a dotted IPv4 address";
        return false;
    }
    if (!a.local_ip.empty()) {
        const int local_family = numeric_ip_family(a.local_ip);
        if (local_family < 0) {
            *error = "--local-ip " + a.local_ip + " is not a numeric IPv4 or IPv6 address";
            return false;
        }
        // An IPv6 socket is dual-stack and reaches IPv4 servers; the reverse does not hold.
        if (local_family == AF_INET && family == AF_INET6) {
            *error = "--local-ip " + a.local_ip + " is IPv4 and cannot reach the IPv6 server " + a.server;
            return false;
        }
    }
    if (a.channel > 255) {
        *error = "--channel must be 0 to 255";
        return false;
    }
    if (a.data_type > 223) {
        *error = "--type must be 0 to 223";
        return false;
    }
    if (!(a.bind_timeout_s >= 0 && a.bind_timeout_s <= 86400)) {
        *error = "--bind-timeout must be 0 to 86400 seconds";
        return false;
    }

    o->server = a.server;
    o->port = a.port;
    o->nat_ip = a.nat_ip;
    o->conf_id = a.conf_id;
    o->node_id = a.node_id;
    o->site_num = a.site_num;
    o->user_context = a.user_context;
    o->local_ip = !a.local_ip.empty() ? a.local_ip : family == AF_INET6 ? "::" : "0.0.0.0";
    o->local_port = a.local_port;
    o->channel = static_cast<u8>(a.channel);
    o->data_type = static_cast<u8>(a.data_type);
    o->bind_timeout_ms = static_cast<u32>(a.bind_timeout_s * 1000.0);
    o->drain_ms = a.drain_ms;
    wipe_vector(&o->key);
    wipe_vector(&o->iv);
    wipe_string(&o->cbc_iv);

    if (a.cipher == "none") {
        o->encrypted = false;
        o->alg = ENCRYPT_ALG_AES_256_GCM;  // unused without a key
        return true;
    }
    if (a.cipher != "gcm" && a.cipher != "cbc") {
        *error = "--cipher " + a.cipher + " is not one of gcm, cbc, none";
        return false;
    }
    o->encrypted = true;
    o->alg = a.cipher == "cbc" ? ENCRYPT_ALG_AES_256_CBC : ENCRYPT_ALG_AES_256_GCM;
    if (!load_material(a.key_file, "ZOR_CONF_KEY", KEY_BYTES, "key (32 bytes)", getenv, &o->key, error)) return false;
    if (o->alg == ENCRYPT_ALG_AES_256_GCM) {
        return load_material(a.iv_file, "ZOR_CONF_IV", GCM_IV_BYTES, "GCM IV (12 bytes)", getenv, &o->iv, error);
    }
    // CBC: one IV for the whole process, 16 printable characters.
    std::string text;
    if (!a.cbc_iv_file.empty()) {
        std::string why;
        if (!read_secret_file(a.cbc_iv_file, 64, &text, &why)) {
            *error = "CBC IV: " + why;
            return false;
        }
        // A line end after the 16 characters is not part of the value.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    } else {
        const char* value = getenv ? getenv("ZOR_CONF_AES_CBC_IV") : nullptr;
        if (value == nullptr || *value == '\0') {
            *error = "the cbc cipher needs its IV: give a file with --cbc-iv-file or set ZOR_CONF_AES_CBC_IV";
            return false;
        }
        text = value;
    }
    const std::string iv_error = cbc_iv_text_error(text);
    if (!iv_error.empty()) {
        *error = "CBC IV: " + iv_error;
        wipe_string(&text);
        return false;
    }
    o->cbc_iv = text;
    wipe_string(&text);
    return true;
}

int run_client(const Client_Options& o, std::istream& in, std::ostream& out_stream, std::ostream& err_stream,
               const std::atomic<bool>* stop) {
    Line_Writer out(out_stream);
    Line_Writer err(err_stream);
    if (o.encrypted && o.alg == ENCRYPT_ALG_AES_256_CBC && mcmsp_set_aes_cbc_iv(o.cbc_iv.c_str()) != 0) {
        err.line("mspudp client: the CBC IV cannot be set: this process already uses a different one");
        return MSPUDP_EXIT_FAILED;
    }
    std::unique_ptr<MC_Detached_Server_EngineEx> business(new (std::nothrow)
                                                              MC_Detached_Server_EngineEx("mspudp_client"));
    if (!business || business->init(64) != 0 || business->start() != 0) {
        err.line("mspudp client: the business engine cannot start");
        return MSPUDP_EXIT_FAILED;
    }
    Client_Sink sink(o, out);
    // Outlives the socket: destroy() ends its calls.
    Port_Listener port_listener;
    IMSPUDPSocket* socket = mcmsp_create_socket("client", business.get(), o.local_ip.c_str(), o.local_port);
    if (socket == nullptr) {
        err.line("mspudp client: no socket on " + endpoint_text(o.local_ip, o.local_port));
        business->destroy();
        return MSPUDP_EXIT_FAILED;
    }
    // The first open runs at once on the socket's own thread: what came
    // before the listener is in the state read after it.
    mcmsp_set_socket_listener(socket, &port_listener);
    MSPUDPSocketState state{};
    state.struct_size = sizeof state;
    if (mcmsp_get_socket_state(socket, &state) == 0) port_listener.take_state(state);
    int rc = MSPUDP_EXIT_OK;
    const u16 tag = socket->attach_user(&sink, o.conf_id, o.node_id, o.site_num, o.user_context, o.server.c_str(),
                                        o.port, o.nat_ip.c_str());
    const std::string server_text = endpoint_text(o.server, o.port);
    if (tag == 0) {
        err.line("mspudp client: no free user tag");
        rc = MSPUDP_EXIT_FAILED;
    } else {
        out.line("attached tag=" + std::to_string(tag) + " conf=" + std::to_string(o.conf_id) +
                 " node=" + std::to_string(o.node_id) + ", binding with " + server_text +
                 (o.nat_ip.empty() ? "" : " (SBC, NAT address " + o.nat_ip + ")"));
        // Lines read before the binding would be dropped: wait for it first.
        const auto start = std::chrono::steady_clock::now();
        while (!sink.bound.load() && !stop_requested(stop)) {
            Port_Failure failure;
            if (port_listener.failure(&failure) && port_failure_is_final(failure, o.local_port)) {
                err.line("mspudp client: " + port_failure_text(o, failure));
                rc = MSPUDP_EXIT_FAILED;
                break;
            }
            if (o.bind_timeout_ms != 0 &&
                std::chrono::steady_clock::now() - start > std::chrono::milliseconds(o.bind_timeout_ms)) {
                char seconds[32];
                std::snprintf(seconds, sizeof seconds, "%g", o.bind_timeout_ms / 1000.0);
                err.line("mspudp client: not bound by " + server_text + " within " + seconds + " s");
                rc = MSPUDP_EXIT_FAILED;
                break;
            }
            sleep_ms(10);
        }
    }
    if (rc == MSPUDP_EXIT_OK && !stop_requested(stop)) {
        std::string line;
        while (!stop_requested(stop) && std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            if (!sink.bound.load()) {
                err.line("mspudp client: not bound (rebinding): line of " + std::to_string(line.size()) +
                         " bytes dropped");
                continue;
            }
            // send_data takes at most 1429 bytes: a longer line goes as several packets.
            for (size_t at = 0; at < line.size(); at += MAX_DATA) {
                const size_t n = std::min(MAX_DATA, line.size() - at);
                socket->send_data(tag, o.channel, o.data_type, reinterpret_cast<const u8*>(line.data() + at),
                                  static_cast<u16>(n), o.alg, o.iv.empty() ? nullptr : o.iv.data(),
                                  o.encrypted ? o.key.data() : nullptr);
            }
        }
        // What the server relays back still arrives for a moment.
        for (u32 waited = 0; waited < o.drain_ms && !stop_requested(stop); waited += 10) sleep_ms(10);
    }
    socket->destroy();
    business->stop(0xFFFFFFFF);
    business->destroy();
    return rc;
}

CLI::App* add_client_command(CLI::App& app, Client_Args& a) {
    CLI::App* sub =
        app.add_subcommand("client", "Join a conference on a real server: send stdin lines, print what arrives");
    sub->add_option("--server", a.server, "Server address (numeric IPv4 or IPv6)")->required();
    sub->add_option("--port", a.port, "Server UDP port")->required()->check(port_check(false));
    sub->add_option("--nat-ip", a.nat_ip, "NAT address for a session border controller (dotted IPv4)");
    sub->add_option("--conf", a.conf_id, "Conference id")->capture_default_str();
    sub->add_option("--node", a.node_id, "Node id")->capture_default_str();
    sub->add_option("--site", a.site_num, "Site number")->capture_default_str();
    sub->add_option("--user-context", a.user_context, "User context")->capture_default_str();
    sub->add_option("--cipher", a.cipher, "Payload cipher")
        ->check(CLI::IsMember({"gcm", "cbc", "none"}))
        ->capture_default_str();
    sub->add_option("--key-file", a.key_file,
                    "File with the 32-byte key: 64 hex digits or 32 raw bytes (else env ZOR_CONF_KEY, hex)");
    sub->add_option("--iv-file", a.iv_file,
                    "File with the 12-byte GCM IV: 24 hex digits or 12 raw bytes (else env ZOR_CONF_IV, hex)");
    sub->add_option("--cbc-iv-file", a.cbc_iv_file, "File with the 16-character CBC IV (else env ZOR_CONF_AES_CBC_IV)");
    // Hidden: catches a key typed on the command line, to refuse it with a
    // clear message rather than echo it in a parse error.
    sub->add_option(
           "--key,--iv,--cbc-iv",
           [&a](const CLI::results_t&) {
               a.secret_on_command_line = true;
               return true;
           },
           "")
        ->group("");
    sub->add_option("--local-ip", a.local_ip, "Local address to bind (default: any of the server's family)");
    sub->add_option("--local-port", a.local_port, "Local UDP port (0: random)")
        ->check(port_check(true))
        ->capture_default_str();
    sub->add_option("--channel", a.channel, "Channel of the packets sent")
        ->check(CLI::Range(0, 255))
        ->capture_default_str();
    sub->add_option("--type", a.data_type, "Data type of the packets sent")
        ->check(CLI::Range(0, 223))
        ->capture_default_str();
    sub->add_option("--bind-timeout", a.bind_timeout_s, "Seconds to wait for the binding (0: no limit)")
        ->check(CLI::Range(0.0, 86400.0))
        ->capture_default_str();
    sub->add_option("--drain-ms", a.drain_ms, "After the end of input, keep printing arrivals this long")
        ->capture_default_str();
    sub->footer(
        "Each line of standard input is sent as one data packet (longer than 1429 bytes: several). Output lines:\n"
        "  bound tag=T site=S\n"
        "  recv tag=T channel=C type=Y len=N: <text, non-printable bytes as \\xNN>\n"
        "  error tag=T site=S reason=R: <what happened>\n"
        "Keys and IVs are never taken from the command line, nor from a file that group or others may read. "
        "Exit status: 0 at the end of input or on SIGINT/SIGTERM; 1 when the local port cannot be opened or "
        "the binding does not come; 2 for bad arguments.");
    return sub;
}

// Every failure to resolve is a usage error, because nothing has been started yet. o stays alive
// throughout run_client, as the sink needs, and wipes its keys when this returns.
int run_client_command(const Client_Args& args, const Cli_Io& io) {
    Client_Options o;
    std::string error;
    if (!resolve_client_options(args, io.getenv, &o, &error)) {
        *io.err << "mspudp client: " << error << "\nRun with --help for more information.\n";
        return MSPUDP_EXIT_USAGE;
    }
    return run_client(o, *io.in, *io.out, *io.err, io.stop);
}
