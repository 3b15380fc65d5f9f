#include "demo.h"

#include <vazerir/mc_engine.h>
#include <vazerir/mc_trace.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <ostream>
#include <random>
#include <vector>

#include "cli_util.h"
#include "json_output.h"
#include "imspudpsocket.h"
#include "mspudp_config.h"
#include "relay_server.h"

namespace {

constexpr u32 DEMO_CONF_ID = 4711;
// User i attaches with this plus i, so user 7 has 107.
constexpr u32 DEMO_NODE_BASE = 100;
constexpr char SBC_NAT_IP[] = "192.0.2.7";  // TEST-NET-1: never routed, only carried in the SBC frame
// Keeps sender indexes far below 65536, the limit set by the two bytes of channel and data type
// and by the two-byte sender field in the payload.
constexpr u32 MAX_USERS = 1000;
constexpr u32 MAX_PACKETS = 10000000;
// One receive counter per (receiver, packet): keeps the run's memory modest.
constexpr u64 MAX_USER_PACKETS = 16000000;
constexpr u32 MAX_SIZE = 1429;
// The transport socket's receive time-out: a binding that hears nothing for
// this long is dropped and requested again.
constexpr u32 CLIENT_RECEIVE_TIMEOUT_MS = 15000;
// Copies allowed in flight per client socket: each socket's share of the
// relayed copies must fit its receive buffer on loopback, or the kernel
// drops them and the run reports losses that the protocol did not cause.
constexpr u64 COPIES_IN_FLIGHT_PER_SOCKET = 128;
// Payloads of at least this size carry sender, sequence number, send time
// and checksum.
constexpr u32 FULL_PAYLOAD = 18;
// The checksum follows sender (2), sequence number (4) and send time (8), and its own four bytes
// end at 18, which is FULL_PAYLOAD. The three numbers must change together.
constexpr u32 CHECKSUM_AT = 14;

// The library's counters that the summary shows, by name (the gauges are
// left out: at the end of a run they are the end state, not the run's).
struct Transport_Field {
    const char* name;
    // A pointer to member, so that one table can drive the summing over sockets, the text rows and
    // the JSON keys, and the three cannot drift apart.
    u64 MSPUDPSocketStats::*field;
    u64 get(const MSPUDPSocketStats& s) const { return s.*field; }
};
constexpr Transport_Field TRANSPORT_FIELDS[] = {
    {"datagrams_sent", &MSPUDPSocketStats::datagrams_sent},
    {"bytes_sent", &MSPUDPSocketStats::bytes_sent},
    {"datagrams_received", &MSPUDPSocketStats::datagrams_received},
    {"bytes_received", &MSPUDPSocketStats::bytes_received},
    {"send_gate_drops", &MSPUDPSocketStats::send_gate_drops},
    {"queue_drops", &MSPUDPSocketStats::queue_drops},
    {"send_refused", &MSPUDPSocketStats::send_refused},
    {"invalid_drops", &MSPUDPSocketStats::invalid_drops},
    {"foreign_drops", &MSPUDPSocketStats::foreign_drops},
    {"decrypt_failures", &MSPUDPSocketStats::decrypt_failures},
    {"deliveries", &MSPUDPSocketStats::deliveries},
    {"binding_requests_sent", &MSPUDPSocketStats::binding_requests_sent},
    {"binding_responses_received", &MSPUDPSocketStats::binding_responses_received},
    {"keep_alives_sent", &MSPUDPSocketStats::keep_alives_sent},
    {"keep_alives_received", &MSPUDPSocketStats::keep_alives_received},
    {"timeouts", &MSPUDPSocketStats::timeouts},
    {"socket_errors", &MSPUDPSocketStats::socket_errors},
    {"opens", &MSPUDPSocketStats::opens},
    {"open_failures", &MSPUDPSocketStats::open_failures},
    {"delivery_drops", &MSPUDPSocketStats::delivery_drops},
    {"binding_responses_dropped", &MSPUDPSocketStats::binding_responses_dropped},
};

// Adds just the fields in the table, so struct_size and the counters left out of the table stay
// zero in the sum.
void add_transport_stats(MSPUDPSocketStats* sum, const MSPUDPSocketStats& one) {
    for (const Transport_Field& f : TRANSPORT_FIELDS) sum->*f.field += one.*f.field;
}

// The steady clock does not jump with the wall clock. Sender and receiver live in one process, so
// a time stamped at sending can be subtracted from one taken at delivery.
u64 now_ns() {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

constexpr u64 ms_ns(u64 ms) { return ms * 1000000ull; }

// Writes the low width bytes of v, highest first, and drops the bits above them: put_be(p, 0x1234,
// 2) stores 0x12, then 0x34. get_be reverses it.
void put_be(u8* p, u64 v, u32 width) {
    for (u32 i = 0; i < width; ++i) p[i] = static_cast<u8>(v >> (8 * (width - 1 - i)));
}

u64 get_be(const u8* p, u32 width) {
    u64 v = 0;
    for (u32 i = 0; i < width; ++i) v = v << 8 | p[i];
    return v;
}

// The filler bytes of a payload follow from its sender and sequence number,
// so a receiver can check every byte.
class Filler {
public:
    // Sender and sequence number fill separate halves of the 64 bits, and the multiplier is odd,
    // so two different pairs never start from the same state.
    Filler(u32 sender, u32 seq)
        : state_((static_cast<u64>(sender) << 32 | seq) * 0x9E3779B97F4A7C15ull ^ 0xD1B54A32D192ED03ull) {}
    // One xorshift step per byte. The stream depends on the number of calls made, so the checker
    // must draw exactly as many bytes as the writer did, from the same first position.
    u8 next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<u8>(state_ >> 32);
    }

private:
    u64 state_;
};

// FNV-1a with the running hash passed in, so that separate ranges can be chained as if they were
// one. The multiplication is meant to wrap at 32 bits.
u32 fnv1a(u32 h, const u8* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 16777619u;
    }
    return h;
}

// The checksum covers every byte of the payload but its own four.
u32 payload_checksum(const u8* p, u32 size) {
    // Hashes bytes 0 to 13, then carries on from byte 18. The size must be at least FULL_PAYLOAD,
    // or the unsigned subtraction below would wrap; at exactly 18 the second range is empty.
    const u32 h = fnv1a(2166136261u, p, CHECKSUM_AT);
    return fnv1a(h, p + FULL_PAYLOAD, size - FULL_PAYLOAD);
}

// Width of the sequence number in a payload under FULL_PAYLOAD bytes.
u32 compact_seq_width(u32 size) { return std::min<u32>(size, 4); }

// The sender index rides in the channel (low byte) and the data type (high
// byte), which the relay passes on untouched.
u8 channel_of(u32 sender) { return static_cast<u8>(sender & 0xFF); }
// For sender 700 (0x2BC) the channel is 0xBC, or 188, and the type is 2; on_data puts them back
// together as 2 << 8 | 188 = 700.
u8 type_of(u32 sender) { return static_cast<u8>(sender >> 8); }

const char* cipher_name(Demo_Cipher c) {
    switch (c) {
    case Demo_Cipher::GCM:
        return "gcm";
    case Demo_Cipher::CBC:
        return "cbc";
    case Demo_Cipher::NONE:
        return "none";
    }
    return "?";
}

// Counts the library's decryption failures, which reach no sink, from its
// trace lines, and passes on the lines the user asked to see.
struct Trace_Hook {
    // Relaxed order is enough: it is a plain count that publishes no other data, and finish reads
    // it after tear_down has removed the callback.
    std::atomic<u64> decrypt_failures{0};
    int show_level = 1;

    // The user pointer is the Trace_Hook given at registration. Counting comes before the level
    // test, because the lines to count may be more detailed than the user asked to see.
    static void on_line(void* user, int level, const char* line) {
        Trace_Hook* h = static_cast<Trace_Hook*>(user);
        // Tied to the wording of the library's trace line: if that text changes, this count stays
        // at zero and failed decryptions show up here only as lost packets.
        if (std::strstr(line, "decrypt_user_data failed") != nullptr)
            h->decrypt_failures.fetch_add(1, std::memory_order_relaxed);
        if (level <= h->show_level) {
            std::fputs(line, stderr);
            std::fputc('\n', stderr);
        }
    }
};

class Demo_Run;

// One conference member; its sink calls arrive on the demo's thread (see
// Demo_Run).
class Demo_User final : public IMSPUDPUserSink {
public:
    // Must be set before attach_user, since the sink calls use it without a test.
    Demo_Run* run = nullptr;
    u32 index = 0;
    u32 socket_index = 0;
    u16 tag = 0;
    // Rises with each binding and is never reset. silence_phase compares it with an earlier copy
    // to tell a new binding from an old one.
    u32 bound_count = 0;
    u32 timeouts = 0;
    bool known_unbound = false;  // told of a time-out, not bound again yet
    u64 unbound_since_ns = 0;

    void on_user_data(u16, u32, u32, u8 channel_id, u8 data_type, const u8* data, u32 data_len) override;
    void on_user_bound(u16, u32) override;
    void on_user_error(u16, u32, u32 reason) override;
    const u8* get_encrypt_key(u32) override;
    u8 get_encrypt_alg(u32) override;
    const u8* get_encrypt_iv(u32) override;
};

// One run. Threads: everything here belongs to the thread that calls run(),
// which also pumps the business engine, so every sink call (Demo_User)
// runs on it too. Only trace_ (written by tracing threads) and writer_
// (also written by the server's thread) are shared, and both guard
// themselves.
class Demo_Run {
public:
    Demo_Run(const Demo_Options& o, std::ostream& progress) : opt_(o), writer_(progress) {}
    ~Demo_Run();

    // Meant for one call per object: the counters, the failure text and the interrupted flag start
    // from their initialisers and are not reset.
    int run(Demo_Summary* s);

    // Business engine (the demo's thread).
    void on_data(Demo_User& receiver, u8 channel, u8 type, const u8* data, u32 len);
    void on_bound(Demo_User& user);
    void on_timeout(Demo_User& user);

    // Null stands for no encryption. Sending and the sink's get_encrypt_key both take the key from
    // here, so the two directions always agree on whether payloads are encrypted.
    const u8* key() const { return opt_.cipher == Demo_Cipher::NONE ? nullptr : key_; }
    const u8* iv() const { return iv_; }
    // With cipher NONE this still names GCM; the null key is what marks the payload as plain.
    u8 alg() const { return opt_.cipher == Demo_Cipher::CBC ? ENCRYPT_ALG_AES_256_CBC : ENCRYPT_ALG_AES_256_GCM; }

private:
    // A packet whose copies may still be on their way. Entries are queued in sending order, so the
    // front one is the oldest, which retire_in_flight relies on.
    struct In_Flight {
        u32 index;
        u64 sent_ns;
    };

    bool set_up(std::string* why);
    void tear_down();
    bool start_server(u32 silent_after_ms, u16 port, std::string* why);
    bool make_keys(std::string* why);
    void pump(int timeout_ms);
    bool stopped();
    // Pumps until done() or deadline_ns passes; false on the deadline or a stop.
    template <typename Done>
    bool wait_until(Done done, u64 deadline_ns, const char* phase);
    void bind_phase();
    void traffic_round(u32 first, u32 end, const char* phase);
    void silence_phase();
    void retire_in_flight(u64 now);
    u64 in_flight_copies() const;
    // Packets go round the users in turn, and the first ones take the remainder: 10 packets over 4
    // users give users 0 and 1 three each, users 2 and 3 two each. A sequence number below this
    // value also keeps the packet index below opt_.packets.
    u32 per_sender(u32 sender) const {
        return opt_.packets / opt_.users + (sender < opt_.packets % opt_.users ? 1 : 0);
    }
    void show(const char* phase, bool final_line);
    // A line of its own, after a live progress line if one is showing.
    void note(const std::string& text);
    void finish(Demo_Summary* s);

    const Demo_Options opt_;
    Line_Writer writer_;
    // Set when the server is told to drop packets or forget members. It lengthens the binding
    // wait, shortens the waits for late copies, and keeps losses from failing the run.
    bool losses_expected_ = false;
    bool silent_mode_ = false;

    Trace_Hook trace_;
    int saved_trace_level_ = 1;
    bool trace_installed_ = false;

    std::unique_ptr<Relay_Server> server_;
    // Also serves as a marker: nonzero means that a server of this run has already started, so the
    // next one is told to append to the capture.
    u64 server_started_ns_ = 0;
    bool server_restarted_ = false;
    std::string server_address_;
    u16 server_port_ = 0;

    std::unique_ptr<MC_Server_Engine> business_;
    // Raw pointers from mcmsp_create_socket, released through destroy() in tear_down.
    std::vector<IMSPUDPSocket*> sockets_;
    // The sockets are given pointers to these elements as sinks, so the vector must not grow or
    // move between attach_user and the destroy calls.
    std::vector<Demo_User> users_;

    u8 key_[32] = {};
    u8 iv_[12] = {};

    // Receive book-keeping, on the demo's thread only.
    std::vector<u8> received_;  // per receiver and packet index: copies seen (saturates at 255)
    std::vector<u16> copies_;   // per packet index: receivers that have it
    // In order of arrival until finish, which reorders it to pick out the percentiles.
    std::vector<u32> latency_us_;
    std::vector<u64> sent_ns_;    // per packet index: when it was handed to send_data
    double latency_ewma_ns_ = 0;  // recent send-to-delivery time, for pacing
    std::deque<In_Flight> in_flight_;
    // A copy written off that arrives after all is counted in delivered_ as well, so the two sums
    // may together pass expected_. This figure only steers pacing; the losses in the summary are
    // worked out without it.
    u64 written_off_ = 0;  // copies given up for lost while pacing
    u64 sent_ = 0;
    u64 expected_ = 0;
    u64 delivered_ = 0;
    u64 duplicates_ = 0;
    u64 corrupt_ = 0;
    MSPUDPSocketStats transport_ = {};  // summed in tear_down
    u64 last_delivery_ns_ = 0;
    u64 attach_ns_ = 0;
    u64 last_bound_ns_ = 0;
    u32 bound_first_round_ = 0;
    u32 timeouts_ = 0;
    u32 users_rebound_ = 0;
    u64 delivered_after_rebind_ = 0;
    u64 lost_first_round_ = 0;
    bool rebound_phase_ = false;
    double traffic_s_ = 0;
    bool interrupted_ = false;
    std::string failure_;
    u64 last_show_ns_ = 0;
    // Length of the live line on the terminal. Zero means that no unfinished line is showing, so
    // other text can be written without a line break first.
    size_t live_width_ = 0;
    std::vector<u8> payload_;
};

// No exception may travel back into the socket's dispatch.
void Demo_User::on_user_data(u16, u32, u32, u8 channel_id, u8 data_type, const u8* data, u32 data_len) {
    try {
        run->on_data(*this, channel_id, data_type, data, data_len);
    } catch (...) {
    }
}
// Needs no try block, because on_bound only updates counters and reads the clock.
void Demo_User::on_user_bound(u16, u32) { run->on_bound(*this); }
void Demo_User::on_user_error(u16, u32, u32 reason) {
    try {
        // Reason 1 is the one handled as a time-out; other reasons are ignored here, and what they
        // cost shows up in the final checks.
        if (reason == 1) run->on_timeout(*this);
    } catch (...) {
    }
}
const u8* Demo_User::get_encrypt_key(u32) { return run->key(); }
u8 Demo_User::get_encrypt_alg(u32) { return run->alg(); }
const u8* Demo_User::get_encrypt_iv(u32) { return run->iv(); }

// The sockets must be gone before the keys are wiped, since sink calls hand out pointers to these
// very bytes. For a run that has already torn down, the first call finds nothing left to do.
Demo_Run::~Demo_Run() {
    tear_down();
    wipe_bytes(key_, sizeof key_);
    wipe_bytes(iv_, sizeof iv_);
}

bool Demo_Run::make_keys(std::string* why) {
    // Fresh keys every run, from the system's random source.
    try {
        std::random_device rd;
        // Four bytes at a time; both array sizes (32 and 12) are multiples of four, so the copies
        // end exactly at the end of each array.
        for (size_t i = 0; i < sizeof key_; i += 4) {
            const u32 r = rd();
            std::memcpy(key_ + i, &r, 4);
        }
        for (size_t i = 0; i < sizeof iv_; i += 4) {
            const u32 r = rd();
            std::memcpy(iv_ + i, &r, 4);
        }
        if (opt_.cipher == Demo_Cipher::CBC) {
            // 16 printable characters, no space (0x21 to 0x7E).
            char cbc_iv[17];
            for (int i = 0; i < 16; ++i) cbc_iv[i] = static_cast<char>(0x21 + rd() % 94);
            cbc_iv[16] = '\0';
            // The first value that takes effect stays for the life of the
            // process; when an earlier run set one, both ends of this
            // in-process conference share that one just as well.
            (void)mcmsp_set_aes_cbc_iv(cbc_iv);
            wipe_bytes(cbc_iv, sizeof cbc_iv);
        }
    } catch (const std::exception& e) {
        *why = std::string("no random source for the keys: ") + e.what();
        return false;
    }
    return true;
}

// Port 0 lets the system choose. The port in use is read back and kept, so that a later server can
// be started on the same one for clients that still send there. On failure server_ is left null
// and *why says what went wrong.
bool Demo_Run::start_server(u32 silent_after_ms, u16 port, std::string* why) {
    Relay_Options ro;
    ro.address = opt_.ipv6 ? "::1" : "127.0.0.1";
    ro.port = port;
    ro.loss = opt_.loss;
    ro.silent_after_ms = silent_after_ms;
    ro.restart_every_ms = opt_.server_restart_every_ms;
    ro.member_timeout_ms = CLIENT_RECEIVE_TIMEOUT_MS;
    ro.seed = opt_.seed;
    ro.verbosity = opt_.server_verbosity;
    ro.capture_path = opt_.capture_path;
    ro.capture_append = server_started_ns_ != 0;
    // The callback runs on the server's thread too, so it captures only the writer, which guards
    // itself. writer_ is declared before server_ and so outlives it.
    Line_Writer* w = &writer_;
    ro.log = [w](const std::string& line) { w->line("server: " + line); };
    // The old server is destroyed before the new one is built. A plain assignment would keep it
    // alive during construction, when it might still hold the port.
    server_.reset();
    server_.reset(new (std::nothrow) Relay_Server(ro));
    if (!server_ || server_->start() != 0) {
        *why = "the relay server: " + (server_ ? server_->start_failure() : std::string("out of memory"));
        server_.reset();
        return false;
    }
    server_started_ns_ = now_ns();
    server_address_ = ro.address;
    server_port_ = server_->port();
    return true;
}

// Builds from the bottom up: trace hook, book-keeping, keys, server, engine, sockets, users. On
// failure it returns with whatever exists by then and leaves the clean-up to tear_down, which
// copes with each part being absent.
bool Demo_Run::set_up(std::string* why) {
    losses_expected_ = opt_.loss > 0.0 || opt_.server_restart_every_ms != 0;
    silent_mode_ = opt_.server_silent_after_ms != 0;

    trace_.show_level = mc_trace_level();
    saved_trace_level_ = trace_.show_level;
    // Decryption failures are traced at level 2.
    mc_set_trace_callback(&Trace_Hook::on_line, &trace_);
    trace_installed_ = true;
    // Raised only after the hook is in place, so that the extra lines meet its filter. With the
    // user's level at 1, level 2 lines are produced and counted but not printed.
    if (saved_trace_level_ < 2) mc_set_trace_level(2);

    // Multiplied in 64 bits. demo_options_error has already held the product to MAX_USER_PACKETS,
    // so received_ takes at most 16 million bytes.
    const u64 counters = static_cast<u64>(opt_.users) * opt_.packets;
    received_.assign(counters, 0);
    copies_.assign(opt_.packets, 0);
    sent_ns_.assign(opt_.packets, 0);
    latency_us_.reserve(static_cast<size_t>(std::min<u64>(counters, 4000000)));
    payload_.assign(opt_.size, 0);

    if (!make_keys(why)) return false;
    if (!start_server(opt_.server_silent_after_ms, 0, why)) return false;

    business_.reset(new (std::nothrow) MC_Server_Engine("mspudp_demo"));
    if (!business_ || business_->init(256) != 0 || business_->start() != 0) {
        *why = "the business engine cannot start";
        return false;
    }
    const char* local_ip = opt_.ipv6 ? "::1" : "127.0.0.1";
    for (u32 i = 0; i < opt_.sockets; ++i) {
        const std::string name = "demo" + std::to_string(i);
        IMSPUDPSocket* s = mcmsp_create_socket(name.c_str(), business_.get(), local_ip, 0);
        if (s == nullptr) {
            *why = "mcmsp_create_socket failed for socket " + std::to_string(i);
            return false;
        }
        sockets_.push_back(s);
    }
    // Sized once, before the first attach_user takes an element's address.
    users_.resize(opt_.users);
    attach_ns_ = now_ns();
    for (u32 i = 0; i < opt_.users; ++i) {
        Demo_User& u = users_[i];
        u.run = this;
        u.index = i;
        // Deals the users out in turn: with 5 users on 2 sockets, socket 0 gets users 0, 2 and 4,
        // and socket 1 gets users 1 and 3.
        u.socket_index = i % opt_.sockets;
        u.tag =
            sockets_[u.socket_index]->attach_user(&u, DEMO_CONF_ID, DEMO_NODE_BASE + i, i, i, server_address_.c_str(),
                                                  server_port_, opt_.sbc ? SBC_NAT_IP : "");
        // Tag 0 is the failure value; a valid tag is what send_data later needs to name the user
        // on its socket.
        if (u.tag == 0) {
            *why = "attach_user found no free tag for user " + std::to_string(i);
            return false;
        }
    }
    return true;
}

// Called at the end of run() and again by the destructor; the second call finds empty lists and
// null pointers. The counters are read first, because the sockets no longer exist after destroy.
// The server goes after its clients, and the trace hook last, so that lines written during the
// shutdown still reach it.
void Demo_Run::tear_down() {
    for (IMSPUDPSocket* s : sockets_) {
        MSPUDPSocketStats one = {};
        one.struct_size = sizeof(one);
        if (mcmsp_get_socket_stats(s, &one) == 0) add_transport_stats(&transport_, one);
    }
    // destroy: no sink call once it returns; then the engine runs dry.
    for (IMSPUDPSocket* s : sockets_) s->destroy();
    sockets_.clear();
    if (business_) {
        // The stop is requested first, so that run() handles what is still queued on this thread
        // and then returns.
        business_->stop(0xFFFFFFFF);
        business_->run();
        business_.reset();
    }
    if (server_) server_->stop();
    server_.reset();
    if (trace_installed_) {
        mc_set_trace_callback(nullptr, nullptr);
        mc_set_trace_level(saved_trace_level_);
        trace_installed_ = false;
    }
}

// Bindings, time-outs and deliveries are reported from inside this call. A wait loop that does not
// call it would wait for counters that cannot change.
void Demo_Run::pump(int timeout_ms) {
    if (business_) business_->poller_wait_event(timeout_ms);
}

bool Demo_Run::stopped() {
    // Once seen, a stop request is remembered, so that later phases and the summary agree even if
    // the flag should change.
    if (!interrupted_ && stop_requested(opt_.stop)) interrupted_ = true;
    return interrupted_;
}

template <typename Done>
bool Demo_Run::wait_until(Done done, u64 deadline_ns, const char* phase) {
    // The condition is tested before the deadline, so one that already holds succeeds without
    // pumping, and one met during the last pump still counts as success.
    while (!done()) {
        if (stopped() || now_ns() >= deadline_ns) return false;
        pump(5);
        show(phase, false);
    }
    return true;
}

void Demo_Run::on_bound(Demo_User& user) {
    ++user.bound_count;
    user.known_unbound = false;
    // Only first bindings move this time; rebinding after a silence must not stretch the reported
    // bind time.
    if (user.bound_count == 1) last_bound_ns_ = now_ns();
}

void Demo_Run::on_timeout(Demo_User& user) {
    ++user.timeouts;
    ++timeouts_;
    // Makes traffic_round hold back this user's packets until on_bound clears the flag or the wait
    // has lasted too long.
    user.known_unbound = true;
    user.unbound_since_ns = now_ns();
    note("user " + std::to_string(user.index) + " (socket " + std::to_string(user.socket_index) + ", tag " +
         std::to_string(user.tag) + "): the server fell silent; rebinding");
}

// Checks one delivery, then records it. Everything that could lead outside the tables is refused
// before an index is formed: an unknown sender, a user's own packet, a wrong length, or a sequence
// number that the sender never had. Refused payloads count as corrupt and not as delivered, so
// their packets also remain among the lost.
void Demo_Run::on_data(Demo_User& receiver, u8 channel, u8 type, const u8* data, u32 len) {
    const u64 now = now_ns();
    const u32 sender = static_cast<u32>(type) << 8 | channel;
    if (sender >= opt_.users || sender == receiver.index || len != opt_.size) {
        ++corrupt_;
        return;
    }
    u32 seq = 0;
    u64 sent_ns = 0;
    if (!demo_payload_intact(data, len, sender, per_sender(sender), &seq, &sent_ns)) {
        ++corrupt_;
        return;
    }
    // The reverse of the split in traffic_round: with 4 users, sequence number 2 from sender 1 is
    // packet 2 * 4 + 1 = 9, and 9 % 4 and 9 / 4 give 1 and 2 again.
    const u64 index = static_cast<u64>(seq) * opt_.users + sender;
    // One row of opt_.packets counters per receiver: with 10 packets, receiver 3 keeps packet 9 at
    // 3 * 10 + 9 = 39.
    u8& seen = received_[static_cast<size_t>(receiver.index) * opt_.packets + index];
    if (seen != 0) {
        ++duplicates_;
        // Stops at 255, because a wrap to 0 would make the next duplicate look like a first
        // delivery.
        if (seen < 255) ++seen;
        return;
    }
    seen = 1;
    // Counts first copies only, so it reaches users - 1 exactly when each other member has the
    // packet.
    ++copies_[index];
    ++delivered_;
    if (rebound_phase_) ++delivered_after_rebind_;
    last_delivery_ns_ = now;
    // Payloads too small for a send time use the sender's record of it.
    if (opt_.size < FULL_PAYLOAD) sent_ns = sent_ns_[index];
    if (now >= sent_ns) {
        const double ns = static_cast<double>(now - sent_ns);
        // The first sample sets the average, and later ones weigh one percent: an average of 100
        // us and a new value of 200 us give 101 us.
        latency_ewma_ns_ = latency_ewma_ns_ == 0 ? ns : latency_ewma_ns_ * 0.99 + ns * 0.01;
        const u64 us = (now - sent_ns) / 1000;
        try {
            latency_us_.push_back(static_cast<u32>(std::min<u64>(us, 0xFFFFFFFFu)));
        } catch (const std::bad_alloc&) {
            // The latency figures then cover fewer deliveries; the counts stay exact.
        }
    }
}

void Demo_Run::retire_in_flight(u64 now) {
    // A packet whose copies have all arrived leaves the window; one that
    // waited too long has its missing copies written off as lost, so that
    // pacing cannot stall on losses.
    // With losses expected the wait follows the delivery time seen so far;
    // otherwise a copy is late only after a full second.
    u64 age = ms_ns(1000);
    if (losses_expected_) {
        const double adaptive = 8.0 * latency_ewma_ns_;
        // Eight times the average, held between 5 and 500 ms: an average of 0.2 ms gives 1.6 ms
        // and is raised to 5, 10 ms gives 80, and 100 ms gives 800 and is cut to 500.
        age = std::min(ms_ns(500), std::max(ms_ns(5), static_cast<u64>(adaptive)));
    }
    // Stops at the first packet that is still waiting. Finished packets behind it may stay queued
    // for a while, but they take no room in the window, because in_flight_copies works from the
    // delivery count and not from this queue.
    while (!in_flight_.empty()) {
        const In_Flight& f = in_flight_.front();
        const u32 have = copies_[f.index];
        if (have >= opt_.users - 1) {
            in_flight_.pop_front();
        } else if (now - f.sent_ns > age) {
            // With 5 users each packet has 4 copies; if 3 have arrived, 1 is written off.
            written_off_ += (opt_.users - 1) - have;
            in_flight_.pop_front();
        } else {
            break;
        }
    }
}

u64 Demo_Run::in_flight_copies() const {
    // Late copies can be counted as both delivered and written off, so the sum may exceed
    // expected_; the test below keeps the unsigned difference from wrapping.
    const u64 settled = delivered_ + written_off_;
    return expected_ > settled ? expected_ - settled : 0;
}

void Demo_Run::show(const char* phase, bool final_line) {
    if (opt_.quiet) return;
    const u64 now = now_ns();
    const u64 interval = ms_ns(opt_.live_progress ? 100 : opt_.progress_interval_ms);
    if (!final_line && now - last_show_ns_ < interval) return;
    last_show_ns_ = now;
    // Users bound at least once, so the figure does not fall when a binding is lost later.
    u32 bound_now = 0;
    for (const Demo_User& u : users_) bound_now += u.bound_count > 0 ? 1 : 0;
    char text[256];
    std::snprintf(text, sizeof text, "%-8s bound %u/%u  sent %llu/%u  delivered %llu/%llu  dup %llu  corrupt %llu",
                  phase, bound_now, opt_.users, static_cast<unsigned long long>(sent_), opt_.packets,
                  static_cast<unsigned long long>(delivered_), static_cast<unsigned long long>(expected_),
                  static_cast<unsigned long long>(duplicates_), static_cast<unsigned long long>(corrupt_));
    std::string line(text);
    if (opt_.live_progress) {
        // Rewrites the line in place; blanks cover a longer previous one.
        std::string padded = "\r" + line;
        // If the previous line had 90 characters and this one has 84, 6 blanks wipe the old
        // ending.
        if (line.size() < live_width_) padded.append(live_width_ - line.size(), ' ');
        live_width_ = line.size();
        if (final_line) {
            padded += "\n";
            live_width_ = 0;
        }
        writer_.raw(padded);
    } else {
        writer_.line(line);
    }
}

void Demo_Run::note(const std::string& text) {
    if (opt_.quiet) return;
    // A live line leaves the cursor at its end, so it is closed first and the note starts on a
    // line of its own.
    if (live_width_ != 0) {
        writer_.raw("\n");
        live_width_ = 0;
    }
    writer_.line(text);
}

void Demo_Run::bind_phase() {
    // Counted from the attach calls and not from the start of this wait. Expected losses can hit
    // binding requests and answers too, hence the longer limit.
    const u64 limit = ms_ns(losses_expected_ ? 30000 : 10000);
    const bool all = wait_until(
        [this] {
            for (const Demo_User& u : users_)
                if (u.bound_count == 0) return false;
            return true;
        },
        attach_ns_ + limit, "bind");
    // Counted after the wait whether it succeeded or not, so that a failed run still reports how
    // many users were bound.
    for (const Demo_User& u : users_) bound_first_round_ += u.bound_count > 0 ? 1 : 0;
    show("bind", true);
    if (!all && !interrupted_)
        failure_ = "not every user was bound within " + std::to_string(limit / ms_ns(1000)) + " s";
}

// Sends packets first to end - 1, then waits for their deliveries. The packet number runs on
// across rounds, so a second round continues the sequence numbers and its packets are not mistaken
// for duplicates.
void Demo_Run::traffic_round(u32 first, u32 end, const char* phase) {
    // At least one whole packet must fit. With 1000 users on one socket, a packet makes 999 copies
    // against a share of 128; without the second bound there would never be room and the loop
    // would not send at all.
    const u64 window = std::max<u64>(COPIES_IN_FLIGHT_PER_SOCKET * opt_.sockets, opt_.users - 1);
    const u64 copies_per_packet = opt_.users - 1;
    const u64 start = now_ns();
    const u64 delivered_before = delivered_;
    u32 k = first;
    while (k < end && !stopped()) {
        const u64 now = now_ns();
        retire_in_flight(now);
        // With 10 users on 2 sockets the window is 256 copies and a packet makes 9, so an empty
        // window has room for 28 packets.
        u64 room = window > in_flight_copies() ? (window - in_flight_copies()) / copies_per_packet : 0;
        // At most 64 packets in a row, so that the engine is pumped and deliveries are counted
        // between batches.
        room = std::min<u64>(room, std::min<u32>(64, end - k));
        u64 sent_now = 0;
        for (; sent_now < room; ++sent_now, ++k) {
            const u32 sender = k % opt_.users;
            const u32 seq = k / opt_.users;
            // A waiting sender leaves the loop without advancing k. The packets behind it wait as
            // well, for up to 30 s (twice the receive time-out), and the order of sending stays
            // unbroken.
            const Demo_User& u = users_[sender];
            // Read afresh for each packet: the time taken at the start of the batch would add the
            // sending of earlier packets to the latency.
            const u64 t = now_ns();
            // A sender whose socket reported a time-out waits for its new
            // binding (the socket would only drop the data), within reason.
            if (u.known_unbound && t - u.unbound_since_ns < ms_ns(CLIENT_RECEIVE_TIMEOUT_MS * 2)) break;
            demo_fill_payload(payload_.data(), opt_.size, sender, seq, t);
            sockets_[u.socket_index]->send_data(u.tag, channel_of(sender), type_of(sender), payload_.data(),
                                                static_cast<u16>(opt_.size), alg(), iv(), key());
            // Counted for each packet handed over, whatever becomes of it, so a packet that the
            // socket or the server drops ends up as lost.
            ++sent_;
            expected_ += copies_per_packet;
            sent_ns_[k] = t;
            in_flight_.push_back(In_Flight{k, t});
        }
        // After sending, it only picks up what is ready and goes straight on. When the window is
        // full or a sender is waiting, it waits up to 1 ms, so that the loop does not spin.
        pump(sent_now > 0 ? 0 : 1);
        show(phase, false);
    }
    // Deliveries end when all are in, or when none came for a while.
    const u64 idle = ms_ns(losses_expected_ ? 500 : 5000);
    // The idle time starts again with each delivery seen, so a slow but steady flow is never cut
    // off.
    u64 last = now_ns();
    u64 seen = delivered_;
    while (!stopped()) {
        // Uses k and not end, as a stop request may have ended the sending early.
        if (delivered_ - delivered_before >= static_cast<u64>(k - first) * copies_per_packet) break;
        pump(5);
        const u64 now = now_ns();
        if (delivered_ != seen) {
            seen = delivered_;
            last = now;
        } else if (now - last > idle) {
            break;
        }
        show(phase, false);
    }
    // Traffic time ends at the last delivery, so the idle wait after a loss does not lower the
    // reported throughput. With no delivery in this round, the whole time counts.
    const u64 stop_at = delivered_ != delivered_before ? std::max(last_delivery_ns_, start) : now_ns();
    traffic_s_ += static_cast<double>(stop_at - start) / 1e9;
    in_flight_.clear();
    show(phase, true);
}

void Demo_Run::silence_phase() {
    // Wait for the silence to begin, then for the sockets to notice it: a
    // binding that hears nothing for the receive time-out is dropped, and the
    // socket reports it (to one user per socket) and rebinds all its users.
    const u64 silence_ns = server_started_ns_ + ms_ns(opt_.server_silent_after_ms);
    note("waiting for the server's silence and the clients' " + std::to_string(CLIENT_RECEIVE_TIMEOUT_MS / 1000) +
         " s receive time-out");
    // The condition never holds, so this simply pumps until the silence begins. wait_until returns
    // false for the deadline and for a stop alike; interrupted_ tells them apart.
    if (!wait_until([] { return false; }, silence_ns, "silent") && interrupted_) return;
    auto sockets_timed_out = [this] {
        // Marks sockets and not users, so several reports on one socket count once.
        std::vector<bool> seen(opt_.sockets, false);
        for (const Demo_User& u : users_)
            if (u.timeouts > 0) seen[u.socket_index] = true;
        return static_cast<u32>(std::count(seen.begin(), seen.end(), true));
    };
    // Every binding last heard the server before the silence, so all have
    // timed out once the time-out and a check period (1 s) have passed.
    const u64 all_gone = silence_ns + ms_ns(CLIENT_RECEIVE_TIMEOUT_MS + 3000);
    // The deadline lies 18 s after the silence begins: 15 s of time-out plus 3 s. The result is
    // not used here, because finish compares the number of sockets that timed out and reports a
    // shortfall.
    wait_until([&] { return sockets_timed_out() == opt_.sockets; }, all_gone, "silent");
    show("silent", true);
    if (interrupted_) return;

    // The server comes back: a fresh one on the same port, as after a
    // restart, knowing no member.
    std::vector<u32> bound_before;
    // Taken before the new server can answer, so that a count above the copy proves a binding made
    // with that server.
    for (const Demo_User& u : users_) bound_before.push_back(u.bound_count);
    std::string why;
    bool up = false;
    const u16 port = server_port_;
    server_->stop();
    // The port may not be free at once, so the start is tried up to 20 times. Pumping between
    // tries keeps the clients' engine running.
    for (int attempt = 0; attempt < 20 && !up; ++attempt) {
        up = start_server(0, port, &why);
        if (!up) pump(100);
    }
    if (!up) {
        // A failure recorded here makes run() skip the second round and go on to the summary.
        failure_ = why;
        return;
    }
    server_restarted_ = true;
    note("server back on port " + std::to_string(port) + "; waiting for every user to bind again");
    // A socket repeats its binding requests every few seconds.
    wait_until(
        [&] {
            // Equal is not enough: a user that still has its old count has not bound to the new
            // server yet.
            for (size_t i = 0; i < users_.size(); ++i)
                if (users_[i].bound_count <= bound_before[i]) return false;
            return true;
        },
        now_ns() + ms_ns(20000), "rebind");
    for (size_t i = 0; i < users_.size(); ++i) users_rebound_ += users_[i].bound_count > bound_before[i] ? 1 : 0;
    show("rebind", true);
}

// Turns the counters into the summary and the verdict. It must follow tear_down, where the
// transport counters are summed and the last queued events are handled. The run passes exactly
// when no reason for failure was added.
void Demo_Run::finish(Demo_Summary* s) {
    s->users = opt_.users;
    s->bound = bound_first_round_;
    s->sent = sent_;
    s->expected = expected_;
    s->delivered = delivered_;
    s->lost = expected_ > delivered_ ? expected_ - delivered_ : 0;
    s->duplicates = duplicates_;
    s->corrupt = corrupt_;
    s->decrypt_failures = trace_.decrypt_failures.load(std::memory_order_relaxed);
    s->transport = transport_;
    // Left at zero unless all users were bound, since the time of the last binding would otherwise
    // describe only part of them.
    s->bind_ms = bound_first_round_ == opt_.users ? static_cast<double>(last_bound_ns_ - attach_ns_) / 1e6 : 0.0;
    s->traffic_s = traffic_s_;
    s->pps = traffic_s_ > 0 ? static_cast<double>(delivered_) / traffic_s_ : 0.0;
    if (!latency_us_.empty()) {
        std::vector<u32>& v = latency_us_;
        // Partial sorting puts the wanted rank in its place without sorting the whole list. The
        // index is rounded down: with 201 samples, q = 0.50 gives 100, the middle one. Each call
        // may reorder the list, which does not matter to the next.
        auto at = [&v](double q) {
            const size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
            std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
            return static_cast<double>(v[i]);
        };
        s->latency_p50_us = at(0.50);
        s->latency_p99_us = at(0.99);
        s->latency_max_us = static_cast<double>(*std::max_element(v.begin(), v.end()));
    }
    s->sockets = opt_.sockets;
    s->size = opt_.size;
    s->cipher = cipher_name(opt_.cipher);
    s->losses_expected = losses_expected_;
    s->silent_mode = silent_mode_;
    s->timeouts_reported = timeouts_;
    {
        std::vector<bool> seen(opt_.sockets, false);
        for (const Demo_User& u : users_)
            if (u.timeouts > 0) seen[u.socket_index] = true;
        s->sockets_timed_out = static_cast<u32>(std::count(seen.begin(), seen.end(), true));
    }
    s->users_rebound = users_rebound_;
    s->delivered_after_rebind = delivered_after_rebind_;
    s->interrupted = interrupted_;

    std::string f = failure_;
    auto add = [&f](const std::string& why) {
        if (!f.empty()) f += "; ";
        f += why;
    };
    if (interrupted_) add("interrupted");
    // When bind_phase has already recorded a failure, its message says this more exactly and is
    // not repeated.
    if (s->bound < s->users && failure_.empty()) add("not every user was bound");
    if (s->duplicates != 0) add(std::to_string(s->duplicates) + " duplicates");
    if (s->corrupt != 0) add(std::to_string(s->corrupt) + " corrupt");
    if (s->decrypt_failures != 0) add(std::to_string(s->decrypt_failures) + " decrypt failures");
    // Duplicates, corrupt payloads and decryption failures always fail the run; losses do so only
    // when no fault that causes them was asked for.
    if (s->lost != 0 && !losses_expected_) {
        add(std::to_string(s->lost) + " lost");
        if (silent_mode_ && lost_first_round_ != 0)
            add("the first round may have run into the silence: choose a longer --server-silent-after");
    }
    // Skipped when the run was interrupted or the first binding was incomplete: the silence phase
    // then did not run to its end, and these checks would only pile up consequences of the first
    // cause.
    if (silent_mode_ && !interrupted_ && s->bound == s->users) {
        if (s->sockets_timed_out < opt_.sockets)
            add("a time-out was reported on " + std::to_string(s->sockets_timed_out) + " of " +
                std::to_string(opt_.sockets) + " sockets");
        if (users_rebound_ < opt_.users)
            add(std::to_string(users_rebound_) + " of " + std::to_string(opt_.users) + " users bound again");
        if (delivered_after_rebind_ == 0) add("nothing was delivered after rebinding");
    }
    s->failure = f;
    s->passed = f.empty();
}

// Setup failures and stop requests take the same way out as success, so that the summary is always
// filled and everything is torn down before it is read.
int Demo_Run::run(Demo_Summary* s) {
    std::string why;
    if (!set_up(&why)) {
        failure_ = why;
    } else {
        if (!opt_.quiet)
            writer_.line("demo: " + std::to_string(opt_.users) + " users on " + std::to_string(opt_.sockets) +
                         (opt_.sockets == 1 ? " socket" : " sockets") + ", relay server on " +
                         (opt_.ipv6 ? "[" + server_address_ + "]" : server_address_) + ":" +
                         std::to_string(server_port_) + ", cipher " + cipher_name(opt_.cipher) + ", " +
                         std::to_string(opt_.size) + "-byte packets" + (opt_.sbc ? ", via SBC" : ""));
        bind_phase();
        if (bound_first_round_ == opt_.users && !interrupted_) {
            if (silent_mode_) {
                // Of 9 packets, the first 4 go before the silence and 5 after it.
                // demo_options_error demands at least 2, so neither round is empty.
                const u32 half = opt_.packets / 2;
                traffic_round(0, half, "send");
                // Noted before the silence, so that finish can tell losses in the first round from
                // losses in the second.
                lost_first_round_ = expected_ - std::min(expected_, delivered_);
                silence_phase();
                if (failure_.empty() && !interrupted_ && users_rebound_ == opt_.users) {
                    // Set just before the second round, so that on_data counts its deliveries
                    // separately as proof that traffic flows again.
                    rebound_phase_ = true;
                    traffic_round(half, opt_.packets, "resend");
                }
            } else {
                traffic_round(0, opt_.packets, "send");
            }
        }
    }
    // Everything the run counts is in once the engine has run dry.
    tear_down();
    finish(s);
    return s->passed ? MSPUDP_EXIT_OK : MSPUDP_EXIT_FAILED;
}

std::string fixed1(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.1f", v);
    return b;
}

std::string fixed3(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.3f", v);
    return b;
}

}  // namespace

// Layout, big-endian: size >= 18: sender (2), seq (4), send time in
// steady-clock ns (8), checksum (4), filler. Smaller: seq in up to 4 bytes,
// filler.
void demo_fill_payload(u8* p, u32 size, u32 sender, u32 seq, u64 sent_ns) {
    // Derived from sender and sequence number but not from the send time, so in small payloads,
    // which carry no time, the receiver can still rebuild it.
    Filler filler(sender, seq);
    if (size >= FULL_PAYLOAD) {
        put_be(p, sender, 2);
        put_be(p + 2, seq, 4);
        put_be(p + 6, sent_ns, 8);
        // Must come before the checksum, which covers these bytes.
        for (u32 i = FULL_PAYLOAD; i < size; ++i) p[i] = filler.next();
        put_be(p + CHECKSUM_AT, payload_checksum(p, size), 4);
    } else {
        // A 6-byte payload has 4 bytes of sequence number and 2 of filler; a 2-byte one is all
        // sequence number. The sender is not stored, but the filler depends on it.
        const u32 w = compact_seq_width(size);
        put_be(p, seq, w);
        for (u32 i = w; i < size; ++i) p[i] = filler.next();
    }
}

// The outputs count only when it returns true: on a mismatch *seq may hold a damaged number, and
// for null or empty data neither output is written. Small payloads give a send time of 0, and
// on_data then looks the time up itself.
bool demo_payload_intact(const u8* p, u32 size, u32 sender, u32 per_sender, u32* seq, u64* sent_ns) {
    if (p == nullptr || size == 0) return false;
    *sent_ns = 0;
    if (size >= FULL_PAYLOAD) {
        *seq = static_cast<u32>(get_be(p + 2, 4));
        *sent_ns = get_be(p + 6, 8);
        // The filler is not rebuilt here, because the checksum covers it together with the header.
        return get_be(p, 2) == sender && *seq < per_sender && get_be(p + CHECKSUM_AT, 4) == payload_checksum(p, size);
    }
    // Every byte but the sequence number follows from it and the sender.
    const u32 w = compact_seq_width(size);
    *seq = static_cast<u32>(get_be(p, w));
    // Tested before the filler, which could not be rebuilt for a number that was never sent; it
    // also keeps the caller's table index in range.
    if (*seq >= per_sender) return false;
    Filler filler(sender, *seq);
    // Starts at w just as demo_fill_payload does, so the two byte streams line up. At 4 bytes or
    // fewer there is no filler, and the range test above decides alone.
    for (u32 i = w; i < size; ++i)
        if (p[i] != filler.next()) return false;
    return true;
}

// Returns an empty string when the options are usable, otherwise the first problem found. It holds
// the rules that involve several options as well as the plain ranges. The order matters: users is
// checked first, because later tests divide by it.
std::string demo_options_error(const Demo_Options& o) {
    if (o.users < 2 || o.users > MAX_USERS) return "--users must be 2 to " + std::to_string(MAX_USERS);
    if (o.sockets < 1 || o.sockets > o.users) return "--sockets must be 1 to the number of users";
    if (o.packets < 1 || o.packets > MAX_PACKETS) return "--packets must be 1 to " + std::to_string(MAX_PACKETS);
    // Widened first, since 1000 users times 10,000,000 packets does not fit in 32 bits.
    if (static_cast<u64>(o.users) * o.packets > MAX_USER_PACKETS)
        return "--users times --packets must be at most " + std::to_string(MAX_USER_PACKETS);
    if (o.size < 1 || o.size > MAX_SIZE) return "--size must be 1 to " + std::to_string(MAX_SIZE);
    if (o.size < 4) {
        // The share of the busiest user, rounded up. With 1000 packets over 2 users it is 500, too
        // many for the 256 numbers of a 1-byte payload, while 2 bytes have room for 65536. A
        // repeated number would count as a duplicate.
        const u64 per_user = (static_cast<u64>(o.packets) + o.users - 1) / o.users;
        const u64 room = 1ull << (8 * o.size);
        if (per_user > room)
            return std::to_string(o.size) + "-byte packets number at most " + std::to_string(room) +
                   " per user: lower --packets or raise --size";
    }
    // Written as a negated range, so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(o.loss >= 0.0 && o.loss <= 1.0)) return "--loss must be 0 to 1";
    if (o.server_verbosity < 0 || o.server_verbosity > 2) return "--server-verbosity must be 0 to 2";
    if (o.server_silent_after_ms != 0 && o.packets < 2)
        return "--server-silent-after needs at least 2 packets (one round before the silence, one after)";
    return std::string();
}

// Checks the options itself, so that callers other than the command line get the same limits. The
// summary may be null; if given, it is reset first, so nothing from an earlier run remains on an
// early return.
int run_demo(const Demo_Options& options, Demo_Summary* summary, std::ostream& progress) {
    Demo_Summary local;
    Demo_Summary* s = summary != nullptr ? summary : &local;
    *s = Demo_Summary();
    try {
        const std::string error = demo_options_error(options);
        if (!error.empty()) {
            progress << "mspudp demo: " << error << '\n';
            s->failure = error;
            return MSPUDP_EXIT_USAGE;
        }
        std::unique_ptr<Demo_Run> run(new (std::nothrow) Demo_Run(options, progress));
        if (!run) {
            s->failure = "out of memory";
            return MSPUDP_EXIT_FAILED;
        }
        return run->run(s);
    } catch (const std::exception& e) {
        // Out of memory in the book-keeping; the run's destructor has ended everything.
        s->failure = std::string("the demo failed: ") + e.what();
        // finish may already have filled part of the summary when the exception came, so the
        // verdict is set explicitly.
        s->passed = false;
        return MSPUDP_EXIT_FAILED;
    }
}

std::string demo_summary_text(const Demo_Summary& s) {
    std::string t;
    auto row = [&t](const char* name, const std::string& value) {
        char b[32];
        // Pads the name to 18 characters, so that the values line up. Only the name goes through
        // the fixed buffer; the value is appended as it is, whatever its length.
        std::snprintf(b, sizeof b, "  %-18s", name);
        t += b;
        t += value;
        t += '\n';
    };
    t += "mspudp demo: " + std::to_string(s.users) + " users on " + std::to_string(s.sockets) +
         (s.sockets == 1 ? " socket" : " sockets") + ", cipher " + s.cipher + ", " + std::to_string(s.size) +
         "-byte packets\n";
    row("bound", std::to_string(s.bound) + "/" + std::to_string(s.users) + " in " + fixed1(s.bind_ms) + " ms");
    row("sent", std::to_string(s.sent) + " packets");
    row("expected", std::to_string(s.expected) + " deliveries (each packet to " +
                        std::to_string(s.users > 0 ? s.users - 1 : 0) + " other members)");
    row("delivered", std::to_string(s.delivered));
    row("lost", std::to_string(s.lost) + (s.losses_expected ? " (losses expected: the server drops packets)" : ""));
    row("duplicates", std::to_string(s.duplicates));
    row("corrupt", std::to_string(s.corrupt));
    row("decrypt failures", std::to_string(s.decrypt_failures));
    row("throughput", fixed1(s.pps) + " deliveries/s over " + fixed3(s.traffic_s) + " s of traffic");
    row("latency", "p50 " + fixed1(s.latency_p50_us) + " us, p99 " + fixed1(s.latency_p99_us) + " us, max " +
                       fixed1(s.latency_max_us) + " us");
    if (s.silent_mode) {
        row("time-outs", std::to_string(s.timeouts_reported) + " reported, on " + std::to_string(s.sockets_timed_out) +
                             " of " + std::to_string(s.sockets) + " sockets");
        row("rebound", std::to_string(s.users_rebound) + "/" + std::to_string(s.users) + " users, then " +
                           std::to_string(s.delivered_after_rebind) + " deliveries");
    }
    t += "  transport counters, all sockets:\n";
    for (const Transport_Field& f : TRANSPORT_FIELDS) {
        char b[96];
        // Four blanks, the 28-character name column, up to 20 digits and a line break make 53
        // characters, well within the buffer.
        std::snprintf(b, sizeof b, "    %-28s%llu\n", f.name, static_cast<unsigned long long>(f.get(s.transport)));
        t += b;
    }
    row("result", s.passed ? std::string("PASS") : "FAIL: " + s.failure);
    return t;
}

std::string demo_summary_json(const Demo_Summary& s) {
    // One decimal, as the text summary shows them.
    auto d1 = [](double v) { return std::round(v * 10.0) / 10.0; };
    Json j;
    j["users"] = s.users;
    j["bound"] = s.bound;
    j["sent"] = s.sent;
    j["expected"] = s.expected;
    j["delivered"] = s.delivered;
    j["lost"] = s.lost;
    j["duplicates"] = s.duplicates;
    j["corrupt"] = s.corrupt;
    j["decrypt_failures"] = s.decrypt_failures;
    j["bind_ms"] = d1(s.bind_ms);
    j["pps"] = d1(s.pps);
    j["latency_us"] = {{"p50", d1(s.latency_p50_us)}, {"p99", d1(s.latency_p99_us)}, {"max", d1(s.latency_max_us)}};
    Json transport = Json::object();
    // The decrypt_failures in this object is the library's own counter; the one at the top level
    // was counted from trace lines.
    for (const Transport_Field& f : TRANSPORT_FIELDS) transport[f.name] = f.get(s.transport);
    j["transport"] = std::move(transport);
    // A passed run hands over an empty error text. A failed one must not, so "failed" stands in
    // when no reason was recorded.
    return result_json(std::move(j), s.passed ? std::string() : s.failure.empty() ? "failed" : s.failure);
}

// The parser stores values straight into c, which must therefore outlive parsing and be the object
// later given to run_demo_command. The ranges here look at one option at a time; limits between
// options, such as no more sockets than users, are left to demo_options_error.
CLI::App* add_demo_command(CLI::App& app, Demo_Command& c) {
    CLI::App* sub = app.add_subcommand(
        "demo", "Run an encrypted conference over loopback against an embedded relay server and check every delivery");
    Demo_Options& o = c.options;
    sub->add_option("--users", o.users, "Conference members")->check(CLI::Range(2u, MAX_USERS))->capture_default_str();
    sub->add_option("--sockets", o.sockets, "Transport sockets the users share (user i on socket i mod N)")
        ->check(CLI::Range(1u, MAX_USERS))
        ->capture_default_str();
    sub->add_option("--packets", o.packets, "Packets sent in total, shared among the users")
        ->check(CLI::Range(1u, MAX_PACKETS))
        ->capture_default_str();
    sub->add_option("--size", o.size, "Payload bytes per packet")
        ->check(CLI::Range(1u, MAX_SIZE))
        ->capture_default_str();
    sub->add_option("--cipher", c.cipher, "Payload cipher")
        ->check(CLI::IsMember({"gcm", "cbc", "none"}))
        ->capture_default_str();
    sub->add_flag("--sbc", o.sbc, "Bind through the SBC path (NAT address 192.0.2.7)");
    sub->add_flag("--ipv6", o.ipv6, "Use ::1 instead of 127.0.0.1");
    sub->add_option("--loss", o.loss,
                    "Server fault: drop each datagram with this probability (losses are then reported, not failed)")
        ->check(CLI::Range(0.0, 1.0));
    sub->add_option("--server-silent-after", o.server_silent_after_ms,
                    "Server fault: fall silent this many ms after start; the demo then waits for every socket's "
                    "time-out, brings a fresh server up on the same port and checks that every user binds and "
                    "receives again");
    sub->add_option("--server-restart-every", o.server_restart_every_ms,
                    "Server fault: forget all members at this interval in ms (losses are then reported, not failed)");
    sub->add_option("--seed", o.seed, "Seed of the server's loss draws (0: random)");
    sub->add_option("--server-verbosity", o.server_verbosity,
                    "Server event lines: 0 none, 1 notable events, 2 every datagram")
        ->check(CLI::Range(0, 2))
        ->capture_default_str();
    sub->add_option("--capture", o.capture_path,
                    "Write every datagram the server receives and sends to this pcap file (for Wireshark)");
    sub->add_flag("--json", c.json, "Print the summary as one JSON object (progress goes to standard error)");
    sub->add_flag("-q,--quiet", o.quiet, "No progress lines");
    sub->footer(
        "Exit status: 0 when every user was bound and every packet reached every other member exactly once and "
        "intact; 1 otherwise; 2 for bad arguments.");
    return sub;
}

// Works on a copy of the parsed options and adds what the parser does not set: the cipher as an
// enum value, the stop flag, and whether progress may rewrite its line.
int run_demo_command(Demo_Command& c, const Cli_Io& io) {
    Demo_Options o = c.options;
    // The parser admits only three names, so what is neither cbc nor none is gcm.
    o.cipher = c.cipher == "cbc" ? Demo_Cipher::CBC : c.cipher == "none" ? Demo_Cipher::NONE : Demo_Cipher::GCM;
    o.stop = io.stop;
    // With --json, progress moves to the error stream, so that standard output holds nothing but
    // the JSON object. The terminal test on the next line has to follow the same stream.
    std::ostream& progress = c.json ? *io.err : *io.out;
    o.live_progress = c.json ? io.err_is_terminal : io.out_is_terminal;
    // Checked before run_demo does the same, so that the message can point to --help and a --json
    // caller still gets an object to parse.
    const std::string error = demo_options_error(o);
    if (!error.empty()) {
        *io.err << "mspudp demo: " << error << "\nRun with --help for more information.\n";
        if (c.json) {
            Demo_Summary s;
            s.users = o.users;
            s.failure = error;
            *io.out << demo_summary_json(s) << std::endl;
        }
        return MSPUDP_EXIT_USAGE;
    }
    Demo_Summary s;
    // The summary is printed whatever the result, as run_demo fills in a reason when it fails.
    const int rc = run_demo(o, &s, progress);
    if (c.json)
        *io.out << demo_summary_json(s) << std::endl;
    else
        *io.out << demo_summary_text(s) << std::flush;
    return rc;
}
