// The reference relay server, on the project's own engine, socket and wire
// classes: one UDP socket on an engine thread of its own, a member table
// keyed by server tag, and the fault modes of Relay_Options.
#include "relay_server.h"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <vazerir/mc_byte_stream.h>
#include <vazerir/mc_engine.h>
#include <vazerir/mc_net_util.h>
#include <vazerir/mc_net_platform.h>
#include <vazerir/mc_object.h>
#include <vazerir/mc_safe.h>
#include <vazerir/mc_tick.h>
#include <vedave/mc_socket.h>

#include "mspudppacket/msp_sbc_header.h"
#include "mspudppacket/msp_udp_packet.h"
#include "mspudppacket/msp_udp_pdu.h"
#include "pcap_writer.h"

namespace {

constexpr u32 SWEEP_PERIOD_MS = 1000;
constexpr u32 REOPEN_PERIOD_MS = 500;
constexpr u32 ENGINE_MAX_EVENTS = 64;
// Datagrams one read takes at most.
constexpr u32 RX_BATCH = 64;
// A relay takes bursts from many clients at once (a client with tens of
// thousands of users sends all their keep-alives in one tick); the kernel
// caps the request at net.core.rmem_max / wmem_max.
constexpr int SOCKET_BUFFER_BYTES = 16 << 20;
// Datagrams kept while the system takes no more; past it they are lost as
// UDP would lose them.
constexpr size_t SEND_BACKLOG_LIMIT = 4096;

enum : u32 { MSG_SHUTDOWN = 1 };

// One count of the system's socket layer (WSAStartup on Windows), held by the
// relay for its life: the plain socket below is opened while none of the
// relay's own sockets holds one.
struct Net_Startup {
    Net_Startup() : held(mc_net_startup() == 0) {}
    ~Net_Startup() {
        if (held) mc_net_cleanup();
    }
    Net_Startup(const Net_Startup&) = delete;
    Net_Startup& operator=(const Net_Startup&) = delete;
    const bool held;
};

// Why address:port cannot be bound, in the user's words. The socket layer
// answers only "failed"; a plain socket bound the same way gets the system's
// reason, which tells a port in use from an address that is not on this host.
std::string bind_failure_text(int family, const std::string& address, u16 port) {
    sockaddr_storage a;
    const std::string ip = !address.empty() ? address : family == AF_INET6 ? "::" : "0.0.0.0";
    if (mc::ip2sockaddr(ip.c_str(), port, &a) != 0) return "not a numeric IPv4 or IPv6 address";
    const mc_fd_t fd = mc_open_udp_socket(family, false);
    if (fd == MC_INVALID_FD) return "no socket could be created";
    const socklen_t len = a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), len);
    const int e = rc != 0 ? mc_net_error() : 0;
    (void)mc_close_fd(fd);
#if defined(_WIN32)
    if (e == WSAEADDRINUSE) return "the port is in use";
    if (e == WSAEADDRNOTAVAIL) return "the address is not on this host";
    // Another socket holds the port exclusively, or the system reserves it.
    if (e == WSAEACCES) return "the port is in use or reserved (WSAEACCES)";
#else
    if (e == EADDRINUSE) return "the port is in use";
    if (e == EADDRNOTAVAIL) return "the address is not on this host";
    if (e == EACCES) return "permission denied: a port below 1024 needs privileges";
#endif
    if (e == 0) return "the address cannot be bound";
    char text[128];
    return std::string(mc_net_error_text(e, text, sizeof text)) + " (" + std::to_string(e) + ")";
}

// Timer kinds, passed as the timer's parameter.
enum : uintptr_t {
    TIMER_SWEEP = 1,
    TIMER_RESTART = 2,
    TIMER_SILENCE = 3,
    TIMER_DELAYED_SEND = 4,
    TIMER_REOPEN = 5,
};

void* timer_param(uintptr_t kind) { return reinterpret_cast<void*>(kind); }

struct Outgoing {
    sockaddr_storage to;
    std::vector<u8> bytes;
};

struct Member {
    sockaddr_storage addr;  // source of its datagrams, exactly as recv_from gave it
    std::string ip;         // addr as text, for the answer's PDU and for log lines
    u16 port = 0;
    u16 client_tag = 0;
    u16 server_tag = 0;
    u32 conf_id = 0;
    u32 node_id = 0;
    u16 next_seq = 0;  // seq_num of the next datagram the server sends it
    u16 last_seq = 0;  // seq_num of the last datagram heard from it
    u32 last_heard = 0;
    u32 last_sent = 0;  // tick of the last datagram the server sent it
    // A keep-alive or data packet under its server tag came from addr: its
    // client holds the tag. Until then nothing moves the member.
    bool heard = false;
};

// How far ahead of the last sequence number heard from a member a packet
// from a new address may be and still be taken for that member's: room for
// the packets lost while a NAT moves the client to a new port (over a second
// of them at 50 a second), and little chance that another client's
// numbering, which runs on its own, lands in it. A client cut off for
// longer times out and binds again, which replaces the member.
constexpr u16 MOVE_SEQ_WINDOW = 64;

// A (conference, node) pair as one key.
u64 node_key(u32 conf_id, u32 node_id) { return (static_cast<u64>(conf_id) << 32) | node_id; }

std::string endpoint_text(const std::string& ip, u16 port) {
    std::string s;
    if (ip.find(':') != std::string::npos)
        s = "[" + ip + "]";
    else
        s = ip;
    return s + ":" + std::to_string(port);
}

std::string endpoint_text(const sockaddr_storage& addr) {
    char ip[128];
    u16 port = 0;
    if (mc::sockaddr2ip(&addr, ip, sizeof ip, &port) != 0) return "?";
    return endpoint_text(std::string(ip), port);
}

bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A member's identity in binding requests: its source address (byte for
// byte, as same_address compares) and its client tag.
std::string request_key(const sockaddr_storage& from, u16 client_tag) {
    std::string key(reinterpret_cast<const char*>(&from), sizeof from);
    key.push_back(static_cast<char>(client_tag >> 8));
    key.push_back(static_cast<char>(client_tag));
    return key;
}

// Where this process's server tags start: from the system's random source,
// mixed with the clock in case a platform's random_device is a fixed
// sequence (or cannot be had).
u32 random_tag_start() {
    u64 r = static_cast<u64>(std::chrono::steady_clock::now().time_since_epoch().count());
    r ^= static_cast<u64>(std::chrono::system_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull;
    try {
        std::random_device device;
        r ^= (static_cast<u64>(device()) << 32) | device();
    } catch (...) {
        // The clocks alone still differ from one start to the next.
    }
    return static_cast<u32>((r ^ (r >> 32)) % 65535u);
}

// The next server tag of this process, 1 to 65535. One sequence for every
// relay of the process, from a random start: a relay started on the port of
// one that was killed (a new process) or stopped (a new Relay_Server) hands
// out tags that its predecessor's clients, still sending with the tags they
// hold until they time out, are unlikely to have; in one process, none that
// a relay before it handed out, until the sequence wraps.
u16 next_process_tag() {
    static std::atomic<u32> sequence{random_tag_start()};
    return static_cast<u16>(sequence.fetch_add(1, std::memory_order_relaxed) % 65535u + 1u);
}

u32 fresh_seed() {
    u64 t = static_cast<u64>(std::chrono::steady_clock::now().time_since_epoch().count());
    u64 id = static_cast<u64>(std::hash<std::thread::id>()(std::this_thread::get_id()));
    u32 s = static_cast<u32>(t ^ (t >> 32) ^ id ^ (id >> 32));
    return s != 0 ? s : 1;
}

}  // namespace

bool relay_move_allowed(bool heard, u16 last_seq, u16 seq) {
    const u16 ahead = static_cast<u16>(seq - last_seq);
    return heard && ahead != 0 && ahead <= MOVE_SEQ_WINDOW;
}

struct Relay_Server::Impl final : public MC_Object, public MC_Socket_Event_Handler {
    explicit Impl(const Relay_Options& o);
    ~Impl() override;

    // Caller threads.
    int start();
    void stop();
    Relay_Counters counters() const;
    std::string address() const;
    std::string start_failure() const;
    u16 port() const;
    size_t member_count() const { return member_count_.load(std::memory_order_relaxed); }

    // The engine thread.
    void on_post_message(u32 message, void* param) override;
    void on_schedule(u32 timer_id, void* param, u32 extra) override;
    int on_read(IMC_Socket* socket) override;
    int on_write(IMC_Socket* socket) override;

private:
    enum class State { NEW, STARTING, RUNNING, STOPPING, DONE };

    // start() once it owns the start; failure says why when it returns -1.
    int start_server(std::string& failure);
    // RUNNING to STOPPING: asks the loop to shut down and end. Any thread.
    void begin_stop();

    // Engine thread (or start(), before the loop runs).
    bool open_socket(u16 port, std::string& why, std::string* bound_ip, u16* bound_port);
    void close_socket();
    void socket_failed(const char* during);
    void shutdown();

    void handle_datagram(u32 n, const sockaddr_storage& from);
    void drop_invalid(const sockaddr_storage& from, const char* why);
    void on_binding_request(const sockaddr_storage& from);
    void on_keep_alive(const sockaddr_storage& from);
    void on_data(const sockaddr_storage& from, u32 n);
    bool control_payload(u8** payload, u16* len);
    Member* member_of_packet(const sockaddr_storage& from);
    bool move_member(Member& m, const sockaddr_storage& to);
    void replace_others(u32 conf_id, u32 node_id, const sockaddr_storage& from);
    void set_node(Member& m, u32 conf_id, u32 node_id);
    void remove_member(std::map<u16, Member>::iterator it);
    void send_keep_alives(u32 now);
    Member* member_of_request(const sockaddr_storage& from, u16 client_tag);
    u16 next_free_tag();
    void join_conference(u16 server_tag, u32 conf_id);
    void leave_conference(u16 server_tag, u32 conf_id);
    void forget(std::map<u16, Member>::iterator it, u32 now);
    void run_timer(u32 timer_id, uintptr_t kind);
    void sweep();
    void restart();
    bool silent();
    void begin_silence();

    void send_control(Member& m, u8 type, const MC_Byte_Stream& pdu);
    void send_datagram(const sockaddr_storage& to, const u8* head, u32 head_len, const u8* data, u32 data_len);
    void transmit(const sockaddr_storage& to, const u8* head, u32 head_len, const u8* data, u32 data_len);
    bool keep_for_later(std::deque<Outgoing>& queue, const sockaddr_storage& to, const u8* head, u32 head_len,
                        const u8* data, u32 data_len);
    void flush_backlog();
    bool lose();
    void trace_datagram(const char* what, const sockaddr_storage& addr, const u8* packet, u32 len);
    void capture(const sockaddr_storage& from, const sockaddr_storage& to, const u8* head, u32 head_len, const u8* data,
                 u32 data_len);
    void flush_capture();

    // Any thread.
    void log(int level, const char* format, ...) MC_PRINTF_FORMAT(3, 4);
    void add(u64 Relay_Counters::*field, u64 n = 1);

    // First in, last out: the socket layer outlives everything below.
    const Net_Startup net_startup_;

    // Set by the constructor, read-only afterwards.
    const Relay_Options options_;
    u32 seed_ = 0;  // of the loss draws, logged so that a run can be repeated

    // Its own thread runs every socket callback, message and timer below.
    MC_Detached_Server_EngineEx engine_{"mspudp_relay"};

    // Where the server is in its life. Moved by start() and stop() with
    // compare-and-swap, so that stop() on the server's own thread (from a
    // log sink) needs no lock.
    std::atomic<State> state_{State::NEW};
    // Serialises stop() on caller threads, which may wait for the loop to
    // end; the server's own thread never takes it.
    std::mutex stop_mutex_;
    // Guards bound_ip_ and bound_port_: written once by start(), before the
    // loop starts (so the loop reads them without it), read by any thread.
    // A leaf: nothing else is taken under it.
    mutable std::mutex address_mutex_;
    std::string start_failure_;  // guarded by address_mutex_
    std::string bound_ip_;
    u16 bound_port_ = 0;

    // Guards counts_.
    mutable std::mutex counters_mutex_;
    Relay_Counters counts_;

    // Written on the engine thread, read by any thread.
    std::atomic<size_t> member_count_{0};

    // Owned by the engine thread (and by start() and the end of stop() while
    // no thread runs the loop); used without locks.
    int family_ = AF_INET;
    IMC_Socket* socket_ = nullptr;
    MSPUDPPacket* rx_ = nullptr;  // the receive buffer, reused for every datagram
    // Where a batch read lands, RX_BATCH slots of a packet's size; each
    // datagram is handled from rx_ in turn.
    std::unique_ptr<u8[]> rx_batch_;
    std::map<u16, Member> members_;  // by server tag
    // request_key of every member to its server tag: a binding request finds
    // its member without a walk (a client may bind tens of thousands of users).
    std::unordered_map<std::string, u16> by_request_;
    std::map<u32, std::set<u16>> conferences_;  // conf_id to its members' server tags
    // node_key of every member to the server tags that hold it: a binding
    // request finds the member it displaces without a walk.
    std::unordered_map<u64, std::set<u16>> by_node_;
    u32 ignored_binds_ = 0;
    u32 start_tick_ = 0;
    bool silent_ = false;
    std::mt19937 rng_;
    std::deque<Outgoing> delayed_;  // waiting out delay_ms, oldest first; one timer each
    std::deque<Outgoing> backlog_;  // the system took nothing; sent on on_write
    u32 sweep_timer_ = 0;
    u32 restart_timer_ = 0;
    u32 silence_timer_ = 0;
    u32 reopen_timer_ = 0;
    // The capture file (open only with options_.capture_path) and the bound
    // address it puts on every record: opened by start() before the loop
    // runs, closed by the shutdown (or by stop() once no loop runs).
    Pcap_Writer capture_;
    sockaddr_storage local_addr_ = {};
};

Relay_Server::Impl::Impl(const Relay_Options& o) : options_(o) {
    set_obj_class("Relay_Server");
    set_obj_key("mspudp_relay");
    seed_ = options_.seed != 0 ? options_.seed : fresh_seed();
    rng_.seed(seed_);
}

Relay_Server::Impl::~Impl() {
    // Reached only once no loop runs (stop() waited, or start() never started it).
    close_socket();
    if (rx_ != nullptr) rx_->release_reference();
}

void Relay_Server::Impl::log(int level, const char* format, ...) {
    if (options_.verbosity < level) return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    try {
        if (options_.log)
            options_.log(std::string(line));
        else
            std::printf("%s\n", line);
    } catch (...) {
        // A log sink that fails loses its line, never the server.
    }
}

void Relay_Server::Impl::add(u64 Relay_Counters::*field, u64 n) {
    std::lock_guard<std::mutex> lock(counters_mutex_);
    counts_.*field += n;
}

Relay_Counters Relay_Server::Impl::counters() const {
    std::lock_guard<std::mutex> lock(counters_mutex_);
    return counts_;
}

std::string Relay_Server::Impl::address() const {
    std::lock_guard<std::mutex> lock(address_mutex_);
    try {
        return bound_ip_;
    } catch (...) {
        return std::string();
    }
}

std::string Relay_Server::Impl::start_failure() const {
    std::lock_guard<std::mutex> lock(address_mutex_);
    try {
        return start_failure_;
    } catch (...) {
        return std::string();
    }
}

u16 Relay_Server::Impl::port() const {
    std::lock_guard<std::mutex> lock(address_mutex_);
    return bound_port_;
}

// ---- start and stop --------------------------------------------------------

int Relay_Server::Impl::start() {
    State expected = State::NEW;
    if (!state_.compare_exchange_strong(expected, State::STARTING)) {
        log(1, "relay server: start refused: it was started or stopped before");
        return -1;
    }
    std::string failure;
    int r = start_server(failure);
    state_.store(r == 0 ? State::RUNNING : State::DONE);
    try {
        if (r != 0) {
            std::lock_guard<std::mutex> lock(address_mutex_);
            start_failure_ = failure;
        }
        if (r != 0)
            log(1, "relay server: %s", failure.c_str());
        else if (options_.loss > 0.0)
            log(1, "relay server listening on %s (loss %g, seed %u)", endpoint_text(address(), port()).c_str(),
                options_.loss, seed_);
        else
            log(1, "relay server listening on %s", endpoint_text(address(), port()).c_str());
    } catch (const std::bad_alloc&) {
        // The line is lost, the result is not.
    }
    return r;
}

int Relay_Server::Impl::start_server(std::string& failure) {
    // No thread runs the loop yet, so the socket and the timers are set up here.
    try {
        if (!options_.address.empty()) {
            family_ = mc::ipversion(options_.address.c_str());
            if (family_ != AF_INET && family_ != AF_INET6) {
                failure = "cannot listen on " + options_.address + ": not a numeric IPv4 or IPv6 address";
                return -1;
            }
        }
        if (!(options_.loss >= 0.0 && options_.loss <= 1.0)) {
            failure = "loss " + std::to_string(options_.loss) + " is outside [0, 1]";
            return -1;
        }
        rx_ = MSPUDPPacket::create();
        rx_batch_.reset(new (std::nothrow) u8[RX_BATCH * MSPUDPPacket::BUFFER_SIZE]);
        if (rx_ == nullptr || !rx_batch_ || engine_.init(ENGINE_MAX_EVENTS) != 0) {
            failure = "out of memory, or no engine could be set up";
            return -1;
        }
        std::string why, ip;
        u16 port = 0;
        if (!open_socket(options_.port, why, &ip, &port)) {
            failure = "cannot listen on " + endpoint_text(options_.address, options_.port) + ": " + why;
            return -1;
        }
        // After the bind, so that a server that cannot listen leaves an
        // earlier capture of that name alone.
        if (!options_.capture_path.empty()) {
            mc::ip2sockaddr(ip.c_str(), port, &local_addr_);
            if (!capture_.open(options_.capture_path, options_.capture_append, &why)) {
                failure = "cannot write the capture file " + options_.capture_path + ": " + why;
                close_socket();
                return -1;
            }
        }
        std::lock_guard<std::mutex> lock(address_mutex_);
        bound_ip_ = std::move(ip);
        bound_port_ = port;
    } catch (const std::bad_alloc&) {
        failure = "out of memory";
        close_socket();
        capture_.close();
        return -1;
    }
    start_tick_ = mc::get_tick_count();
    sweep_timer_ = engine_.schedule(this, SWEEP_PERIOD_MS, timer_param(TIMER_SWEEP), 0xFFFFFFFF);
    if (options_.restart_every_ms != 0)
        restart_timer_ = engine_.schedule(this, options_.restart_every_ms, timer_param(TIMER_RESTART), 0xFFFFFFFF);
    if (options_.silent_after_ms != 0)
        silence_timer_ = engine_.schedule(this, options_.silent_after_ms, timer_param(TIMER_SILENCE), 1);
    bool timers_ok = sweep_timer_ != 0 && (options_.restart_every_ms == 0 || restart_timer_ != 0) &&
                     (options_.silent_after_ms == 0 || silence_timer_ != 0);
    if (!timers_ok || engine_.start() != 0) {
        // The timers hold references on this object; no loop will ever release them.
        for (u32 id : {sweep_timer_, restart_timer_, silence_timer_})
            if (id != 0) engine_.schedule_cancel(id);
        sweep_timer_ = restart_timer_ = silence_timer_ = 0;
        close_socket();
        capture_.close();
        engine_.stop(0xFFFFFFFF);
        failure = "the engine thread cannot start";
        return -1;
    }
    return 0;
}

void Relay_Server::Impl::begin_stop() {
    State expected = State::RUNNING;
    if (!state_.compare_exchange_strong(expected, State::STOPPING)) return;
    // Runs before the loop ends: messages accepted before stop are still dispatched.
    engine_.post_message(this, MSG_SHUTDOWN, nullptr);
    engine_.stop(0xFFFFFFFF);
}

void Relay_Server::Impl::stop() {
    if (engine_.overlap()) {
        // On the server's own thread (a log sink): the loop ends once this
        // callback returns; whoever stops it from outside waits for that.
        begin_stop();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(stop_mutex_);
        for (;;) {
            State s = state_.load();
            if (s == State::DONE) return;
            if (s == State::RUNNING || s == State::STOPPING) break;
            if (s == State::NEW && state_.compare_exchange_strong(s, State::DONE)) return;
            // A start on another thread finishes in a moment; stop after it.
            std::this_thread::yield();
        }
        begin_stop();
        engine_.wait_stopped(0xFFFFFFFF);
        // No thread runs the loop any more, so its state may be touched here
        // (the socket is still open if the shutdown message was refused).
        close_socket();
        capture_.close();
        state_.store(State::DONE);
    }
    log(1, "relay server stopped");
}

void Relay_Server::Impl::on_post_message(u32 message, void*) {
    if (message == MSG_SHUTDOWN) shutdown();
}

void Relay_Server::Impl::shutdown() {
    for (u32* id : {&sweep_timer_, &restart_timer_, &silence_timer_, &reopen_timer_}) {
        if (*id != 0) engine_.schedule_cancel(*id);
        *id = 0;
    }
    close_socket();
    capture_.close();
    delayed_.clear();
    backlog_.clear();
}

// ---- the socket ------------------------------------------------------------

bool Relay_Server::Impl::open_socket(u16 port, std::string& why, std::string* bound_ip, u16* bound_port) {
    u8 mode = 0;
    IMC_Socket* s = mcnet_create_socket(2, 0, &engine_, family_, 1, &mode);
    if (s == nullptr) {
        why = "no socket could be created";
        return false;
    }
    s->set_event_handler(this);
    if (s->prepare_step_1() != 0 || s->prepare_step_2() != 0) {
        s->release();
        why = "the socket cannot be set up";
        return false;
    }
    if (mode == 0) {
        int bytes = SOCKET_BUFFER_BYTES;
        s->set_option(MC_SOL_SOCKET, MC_SO_RCVBUF, &bytes, sizeof bytes);
        s->set_option(MC_SOL_SOCKET, MC_SO_SNDBUF, &bytes, sizeof bytes);
    }
    u16 p = port;
    if (s->bind(options_.address.c_str(), &p) != 0) {
        s->release();
        why = bind_failure_text(family_, options_.address, port);
        return false;
    }
    char ip[128] = {};
    u16 bound = p;
    if (s->get_local_address(ip, &bound) != 0) bound = p;
    socket_ = s;
    if (bound_ip != nullptr) *bound_ip = ip;
    if (bound_port != nullptr) *bound_port = bound;
    return true;
}

void Relay_Server::Impl::close_socket() {
    if (socket_ != nullptr) {
        socket_->release();
        socket_ = nullptr;
    }
}

void Relay_Server::Impl::socket_failed(const char* during) {
    log(1, "relay server: the socket failed while %s; reopening %s", during,
        endpoint_text(bound_ip_, bound_port_).c_str());
    close_socket();
    add(&Relay_Counters::dropped_send, backlog_.size());
    backlog_.clear();
    if (reopen_timer_ == 0)
        reopen_timer_ = engine_.schedule(this, REOPEN_PERIOD_MS, timer_param(TIMER_REOPEN), 0xFFFFFFFF);
}

int Relay_Server::Impl::on_read(IMC_Socket*) {
    // In batches: a client's bursts (a keep-alive for each of tens of
    // thousands of users at once) come faster than one read per datagram
    // takes them, and the system coalesces such a burst for a socket that
    // reads in batches, so that far more of it fits the receive buffer.
    while (socket_ != nullptr) {
        MC_Udp_Received slots[RX_BATCH];
        for (u32 i = 0; i < RX_BATCH; ++i)
            slots[i] =
                MC_Udp_Received{rx_batch_.get() + i * MSPUDPPacket::BUFFER_SIZE, MSPUDPPacket::BUFFER_SIZE, 0, {}};
        const int n = socket_->recv_batch(slots, RX_BATCH);
        if (n == 0) return 0;
        if (n < 0) {
            socket_failed("receiving");
            return -1;
        }
        for (int i = 0; i < n && socket_ != nullptr; ++i) {
            std::memcpy(rx_->buffer, slots[i].buffer, slots[i].length);
            try {
                handle_datagram(slots[i].length, slots[i].from);
            } catch (const std::bad_alloc&) {
                // Only this datagram is lost; the containers it touched stay consistent.
                add(&Relay_Counters::dropped_invalid);
            }
        }
    }
    return 0;
}

int Relay_Server::Impl::on_write(IMC_Socket*) {
    try {
        flush_backlog();
    } catch (const std::bad_alloc&) {
        // A log line that could not be built; the backlog itself is intact.
    }
    return socket_ != nullptr ? 0 : -1;
}

// ---- receiving -------------------------------------------------------------

bool Relay_Server::Impl::lose() {
    if (options_.loss <= 0.0) return false;
    // 24 random bits: loss 1.0 loses everything, loss 0.0 nothing.
    double u = static_cast<double>(rng_() & 0xFFFFFFu) / 16777216.0;
    return u < options_.loss;
}

void Relay_Server::Impl::trace_datagram(const char* what, const sockaddr_storage& addr, const u8* packet, u32 len) {
    if (options_.verbosity < 2) return;
    if (len >= MSPUDPPacket::HEADER_SIZE) {
        log(2, "%s %s len=%u type=%u channel=%u tag=%u seq=%u flags=0x%02X", what, endpoint_text(addr).c_str(), len,
            packet[1], packet[2], static_cast<unsigned>((packet[4] << 8) | packet[5]),
            static_cast<unsigned>((packet[6] << 8) | packet[7]), packet[0]);
    } else {
        log(2, "%s %s len=%u", what, endpoint_text(addr).c_str(), len);
    }
}

void Relay_Server::Impl::capture(const sockaddr_storage& from, const sockaddr_storage& to, const u8* head, u32 head_len,
                                 const u8* data, u32 data_len) {
    if (!capture_.is_open() || capture_.write_udp(from, to, head, head_len, data, data_len)) return;
    // A record it does not take (an address of no IP family) leaves the file open.
    if (!capture_.is_open())
        log(1, "relay server: capture stopped: %s takes no more records", options_.capture_path.c_str());
}

void Relay_Server::Impl::flush_capture() {
    if (capture_.is_open() && !capture_.flush())
        log(1, "relay server: capture stopped: %s takes no more records", options_.capture_path.c_str());
}

void Relay_Server::Impl::drop_invalid(const sockaddr_storage& from, const char* why) {
    add(&Relay_Counters::dropped_invalid);
    if (options_.verbosity >= 2) log(2, "dropped from %s: %s", endpoint_text(from).c_str(), why);
}

void Relay_Server::Impl::handle_datagram(u32 n, const sockaddr_storage& from) {
    add(&Relay_Counters::datagrams_in);
    u8* b = rx_->buffer;
    trace_datagram("in ", from, b, n);
    capture(from, local_addr_, nullptr, 0, b, n);
    if (lose()) {
        add(&Relay_Counters::dropped_loss);
        if (options_.verbosity >= 2) log(2, "lost in from %s (loss)", endpoint_text(from).c_str());
        return;
    }
    bool framed = false;
    if (is_sbc_framed(b, n)) {
        if (n <= MSP_SBC_HEADER_SIZE + MSPUDPPacket::HEADER_SIZE)
            return drop_invalid(from, "short SBC-framed datagram");
        n = strip_sbc_header(b, n);
        framed = true;
    }
    if (n <= MSPUDPPacket::HEADER_SIZE) return drop_invalid(from, "shorter than a header and a payload");
    rx_->data_length = n;
    if (rx_->header_length() > n) return drop_invalid(from, "header extension beyond the datagram");
    if (!rx_->is_valid()) return drop_invalid(from, "length parity flag does not match");
    const u8 type = rx_->packet_type();
    // Only binding requests travel through an SBC.
    if (framed && type != MSPUDPPacket::MSP_UDP_Binding_Req)
        return drop_invalid(from, "SBC-framed packet that is no binding request");
    if (type == MSPUDPPacket::MSP_UDP_Binding_Req) return on_binding_request(from);
    if (type == MSPUDPPacket::MSP_UDP_Keep_Alive) return on_keep_alive(from);
    if (type >= MSPUDPPacket::USER_DATA_TYPE_OFFSET) return on_data(from, n);
    drop_invalid(from, "packet type the server does not take");
}

bool Relay_Server::Impl::control_payload(u8** payload, u16* len) {
    // Control packets travel unencrypted; without a key only a plain payload comes out.
    return rx_->decrypt_user_data(payload, len, 0, nullptr, nullptr);
}

Member* Relay_Server::Impl::member_of_packet(const sockaddr_storage& from) {
    auto it = members_.find(rx_->get_tag());
    if (it == members_.end()) return nullptr;
    Member& m = it->second;
    const u16 seq = rx_->get_seq();
    if (!same_address(m.addr, from)) {
        // Only the server tag and the binding's sequence number travel in a
        // client's packets: one from a new address is the member's (its NAT
        // gave it a new port) only when it continues the numbering of a
        // member whose client has used the tag.
        if (!relay_move_allowed(m.heard, m.last_seq, seq) || !move_member(m, from)) return nullptr;
    }
    m.heard = true;
    m.last_seq = seq;
    return &m;
}

bool Relay_Server::Impl::move_member(Member& m, const sockaddr_storage& to) {
    try {
        const std::string key = request_key(to, m.client_tag);
        auto other = by_request_.find(key);
        // The new address already has a member of this client tag: its
        // binding requests must keep finding that one.
        if (other != by_request_.end() && other->second != m.server_tag && members_.count(other->second) != 0)
            return false;
        char ip[128] = {};
        u16 port = 0;
        mc::sockaddr2ip(&to, ip, sizeof ip, &port);
        std::string ip_text = ip;
        by_request_[key] = m.server_tag;
        auto old = by_request_.find(request_key(m.addr, m.client_tag));
        if (old != by_request_.end() && old->second == m.server_tag) by_request_.erase(old);
        log(1, "member moved: conf=%u node=%u client_tag=%u server_tag=%u from %s to %s", m.conf_id, m.node_id,
            m.client_tag, m.server_tag, endpoint_text(m.ip, m.port).c_str(), endpoint_text(ip_text, port).c_str());
        m.addr = to;
        m.ip = std::move(ip_text);
        m.port = port;
    } catch (const std::bad_alloc&) {
        return false;
    }
    add(&Relay_Counters::members_moved);
    return true;
}

Member* Relay_Server::Impl::member_of_request(const sockaddr_storage& from, u16 client_tag) {
    try {
        auto it = by_request_.find(request_key(from, client_tag));
        if (it == by_request_.end()) return nullptr;
        auto m = members_.find(it->second);
        if (m == members_.end() || m->second.client_tag != client_tag || !same_address(m->second.addr, from))
            return nullptr;
        return &m->second;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

u16 Relay_Server::Impl::next_free_tag() {
    for (u32 tries = 0; tries < 65535u; ++tries) {
        const u16 t = next_process_tag();
        if (members_.find(t) == members_.end()) return t;
    }
    return 0;
}

void Relay_Server::Impl::join_conference(u16 server_tag, u32 conf_id) { conferences_[conf_id].insert(server_tag); }

void Relay_Server::Impl::leave_conference(u16 server_tag, u32 conf_id) {
    auto it = conferences_.find(conf_id);
    if (it == conferences_.end()) return;
    it->second.erase(server_tag);
    if (it->second.empty()) conferences_.erase(it);
}

bool Relay_Server::Impl::silent() {
    if (!silent_ && options_.silent_after_ms != 0 &&
        static_cast<u32>(mc::get_tick_count() - start_tick_) >= options_.silent_after_ms)
        begin_silence();
    return silent_;
}

void Relay_Server::Impl::begin_silence() {
    if (silent_) return;
    silent_ = true;
    log(1, "silence begins %u ms after start: nothing is answered or relayed from now on", options_.silent_after_ms);
}

void Relay_Server::Impl::on_binding_request(const sockaddr_storage& from) {
    add(&Relay_Counters::binding_requests);
    u8* payload = nullptr;
    u16 len = 0;
    if (!control_payload(&payload, &len)) return drop_invalid(from, "binding request with an unreadable payload");
    MC_Byte_Stream in(static_cast<const u8*>(payload), len);
    MSP_UDP_Pdu_Binding_Req req;
    req.decode(in);
    if (in.failed()) return drop_invalid(from, "truncated binding request");
    if (req.client_tag == 0) return drop_invalid(from, "binding request with client tag 0");
    if (silent()) return add(&Relay_Counters::dropped_silent);

    if (ignored_binds_ < options_.ignore_binds) {
        ++ignored_binds_;
        add(&Relay_Counters::ignored_binding_requests);
        log(1, "ignored binding request %u of %u: conf=%u node=%u client_tag=%u from %s", ignored_binds_,
            options_.ignore_binds, req.conf_id, req.node_id, req.client_tag, endpoint_text(from).c_str());
        return;
    }
    const u32 now = mc::get_tick_count();
    // One user of a conference and node at a time: whoever asked for them
    // from another address before (a client restarted behind a new port)
    // gives way at once instead of lingering until its time-out.
    replace_others(req.conf_id, req.node_id, from);
    Member* m = member_of_request(from, req.client_tag);
    if (m != nullptr) {
        m->last_heard = now;
        m->last_seq = rx_->get_seq();
        if (m->conf_id != req.conf_id || m->node_id != req.node_id) {
            try {
                if (m->conf_id != req.conf_id) join_conference(m->server_tag, req.conf_id);
                set_node(*m, req.conf_id, req.node_id);
            } catch (const std::bad_alloc&) {
                return log(1, "out of memory: binding request from %s dropped", endpoint_text(from).c_str());
            }
            if (m->conf_id != req.conf_id) leave_conference(m->server_tag, m->conf_id);
            m->conf_id = req.conf_id;
            m->node_id = req.node_id;
        }
        log(2, "binding request repeated: server_tag=%u client_tag=%u", m->server_tag, m->client_tag);
    } else {
        const u16 tag = next_free_tag();
        if (tag == 0) {
            return log(1, "no free server tag: binding request from %s client_tag=%u dropped",
                       endpoint_text(from).c_str(), req.client_tag);
        }
        try {
            Member fresh;
            fresh.addr = from;
            char ip[128] = {};
            mc::sockaddr2ip(&from, ip, sizeof ip, &fresh.port);
            fresh.ip = ip;
            fresh.client_tag = req.client_tag;
            fresh.server_tag = tag;
            fresh.conf_id = req.conf_id;
            fresh.node_id = req.node_id;
            fresh.last_heard = now;
            fresh.last_sent = now;
            fresh.last_seq = rx_->get_seq();
            m = &members_.emplace(tag, std::move(fresh)).first->second;
            try {
                by_request_[request_key(from, req.client_tag)] = tag;
                by_node_[node_key(req.conf_id, req.node_id)].insert(tag);
                join_conference(tag, req.conf_id);
            } catch (const std::bad_alloc&) {
                remove_member(members_.find(tag));
                throw;
            }
        } catch (const std::bad_alloc&) {
            return log(1, "out of memory: binding request from %s dropped", endpoint_text(from).c_str());
        }
        member_count_.store(members_.size(), std::memory_order_relaxed);
        add(&Relay_Counters::members_bound);
        log(1, "member bound: conf=%u node=%u client_tag=%u server_tag=%u addr=%s", m->conf_id, m->node_id,
            m->client_tag, m->server_tag, endpoint_text(m->ip, m->port).c_str());
    }

    MSP_UDP_Pdu_Binding_Rsp rsp;
    make_transport_address(m->ip.c_str(), m->port, rsp.addr);
    rsp.server_tag = m->server_tag;
    MC_Byte_Stream pdu(32);
    rsp.encode(pdu);
    add(&Relay_Counters::binding_responses);
    send_control(*m, MSPUDPPacket::MSP_UDP_Binding_Rsp, pdu);
}

void Relay_Server::Impl::on_keep_alive(const sockaddr_storage& from) {
    add(&Relay_Counters::keep_alives_in);
    // The payload first: an unreadable keep-alive moves no member.
    u8* payload = nullptr;
    u16 len = 0;
    if (!control_payload(&payload, &len)) return drop_invalid(from, "keep-alive with an unreadable payload");
    Member* m = member_of_packet(from);
    if (m == nullptr) return drop_invalid(from, "keep-alive from no known member");
    if (silent()) return add(&Relay_Counters::dropped_silent);
    m->last_heard = mc::get_tick_count();
    MSP_UDP_Pdu_Keep_Alive ka;
    MC_Byte_Stream pdu(8);
    ka.encode(pdu);
    add(&Relay_Counters::keep_alives_out);
    send_control(*m, MSPUDPPacket::MSP_UDP_Keep_Alive, pdu);
}

void Relay_Server::Impl::on_data(const sockaddr_storage& from, u32 n) {
    const u16 sender_tag = rx_->get_tag();
    Member* sender = member_of_packet(from);
    if (sender == nullptr) return drop_invalid(from, "data from no known member");
    add(&Relay_Counters::data_in);
    if (silent()) return add(&Relay_Counters::dropped_silent);
    sender->last_heard = mc::get_tick_count();
    auto conf = conferences_.find(sender->conf_id);
    if (conf == conferences_.end()) return;
    // Each copy keeps the sender's flags, type, channel, extension and
    // payload; only the receiver's tag and sequence number change.
    u8 head[MSPUDPPacket::HEADER_SIZE];
    std::memcpy(head, rx_->buffer, sizeof head);
    const u8* rest = rx_->buffer + MSPUDPPacket::HEADER_SIZE;
    const u32 rest_len = n - MSPUDPPacket::HEADER_SIZE;
    const u32 now = mc::get_tick_count();
    for (u16 tag : conf->second) {
        if (tag == sender_tag) continue;
        auto r = members_.find(tag);
        if (r == members_.end()) continue;
        Member& receiver = r->second;
        const u16 seq = receiver.next_seq++;
        receiver.last_sent = now;
        head[4] = static_cast<u8>(receiver.client_tag >> 8);
        head[5] = static_cast<u8>(receiver.client_tag);
        head[6] = static_cast<u8>(seq >> 8);
        head[7] = static_cast<u8>(seq);
        add(&Relay_Counters::data_relayed);
        send_datagram(receiver.addr, head, sizeof head, rest, rest_len);
    }
}

// ---- members over time -----------------------------------------------------

void Relay_Server::Impl::remove_member(std::map<u16, Member>::iterator it) {
    const Member& m = it->second;
    leave_conference(m.server_tag, m.conf_id);
    auto node = by_node_.find(node_key(m.conf_id, m.node_id));
    if (node != by_node_.end()) {
        node->second.erase(m.server_tag);
        if (node->second.empty()) by_node_.erase(node);
    }
    try {
        auto r = by_request_.find(request_key(m.addr, m.client_tag));
        if (r != by_request_.end() && r->second == m.server_tag) by_request_.erase(r);
    } catch (const std::bad_alloc&) {
        // The key could not be built: its stale entry stays, and
        // member_of_request checks the member it points at.
    }
    members_.erase(it);
}

void Relay_Server::Impl::forget(std::map<u16, Member>::iterator it, u32 now) {
    const Member& m = it->second;
    log(1, "member forgotten after %u ms of silence: conf=%u node=%u client_tag=%u server_tag=%u addr=%s",
        static_cast<u32>(now - m.last_heard), m.conf_id, m.node_id, m.client_tag, m.server_tag,
        endpoint_text(m.ip, m.port).c_str());
    remove_member(it);
    add(&Relay_Counters::members_forgotten);
}

void Relay_Server::Impl::replace_others(u32 conf_id, u32 node_id, const sockaddr_storage& from) {
    auto node = by_node_.find(node_key(conf_id, node_id));
    if (node == by_node_.end()) return;
    // Members at the requester's own address stay: the users of one socket
    // may share a node id.
    std::vector<u16> old;
    for (u16 tag : node->second) {
        auto it = members_.find(tag);
        if (it != members_.end() && !same_address(it->second.addr, from)) old.push_back(tag);
    }
    for (u16 tag : old) {
        auto it = members_.find(tag);
        const Member& m = it->second;
        log(1, "member replaced: conf=%u node=%u client_tag=%u server_tag=%u old addr=%s new addr=%s", m.conf_id,
            m.node_id, m.client_tag, m.server_tag, endpoint_text(m.ip, m.port).c_str(), endpoint_text(from).c_str());
        remove_member(it);
        add(&Relay_Counters::members_replaced);
    }
    member_count_.store(members_.size(), std::memory_order_relaxed);
}

void Relay_Server::Impl::set_node(Member& m, u32 conf_id, u32 node_id) {
    const u64 from = node_key(m.conf_id, m.node_id), to = node_key(conf_id, node_id);
    if (from == to) return;
    by_node_[to].insert(m.server_tag);  // may throw: nothing has changed yet
    auto it = by_node_.find(from);
    if (it != by_node_.end()) {
        it->second.erase(m.server_tag);
        if (it->second.empty()) by_node_.erase(it);
    }
}

void Relay_Server::Impl::send_keep_alives(u32 now) {
    if (options_.keep_alive_ms == 0 || silent()) return;
    MSP_UDP_Pdu_Keep_Alive ka;
    MC_Byte_Stream pdu(8);
    ka.encode(pdu);
    for (auto& entry : members_) {
        Member& m = entry.second;
        if (static_cast<u32>(now - m.last_sent) < options_.keep_alive_ms) continue;
        if (options_.verbosity >= 2)
            log(2, "keep-alive unprompted: server_tag=%u client_tag=%u to %s", m.server_tag, m.client_tag,
                endpoint_text(m.ip, m.port).c_str());
        add(&Relay_Counters::keep_alives_unprompted);
        send_control(m, MSPUDPPacket::MSP_UDP_Keep_Alive, pdu);
    }
}

void Relay_Server::Impl::sweep() {
    const u32 now = mc::get_tick_count();
    for (auto it = members_.begin(); it != members_.end();) {
        auto next = std::next(it);
        if (static_cast<u32>(now - it->second.last_heard) > options_.member_timeout_ms) forget(it, now);
        it = next;
    }
    member_count_.store(members_.size(), std::memory_order_relaxed);
    // After the time-outs: a member about to be forgotten gets nothing.
    send_keep_alives(now);
}

void Relay_Server::Impl::restart() {
    const size_t n = members_.size();
    members_.clear();
    by_request_.clear();
    by_node_.clear();
    conferences_.clear();
    member_count_.store(0, std::memory_order_relaxed);
    add(&Relay_Counters::restarts);
    // The tag sequence runs on, so a client still using a tag from before is
    // not taken for whoever binds next.
    log(1, "restart: %zu members forgotten", n);
}

void Relay_Server::Impl::on_schedule(u32 timer_id, void* param, u32) {
    try {
        run_timer(timer_id, reinterpret_cast<uintptr_t>(param));
    } catch (const std::bad_alloc&) {
        // A log line or a reopen that could not be had; the next tick tries again.
    }
}

void Relay_Server::Impl::run_timer(u32 timer_id, uintptr_t kind) {
    switch (kind) {
    case TIMER_SWEEP:
        sweep();
        // A capture read while the server runs is at most a second behind.
        flush_capture();
        break;
    case TIMER_RESTART:
        restart();
        break;
    case TIMER_SILENCE:
        silence_timer_ = 0;
        begin_silence();
        break;
    case TIMER_DELAYED_SEND:
        // One timer per datagram, all with the same delay: they fire in the
        // order they were scheduled, so the oldest is always the one due.
        if (!delayed_.empty()) {
            Outgoing o = std::move(delayed_.front());
            delayed_.pop_front();
            transmit(o.to, nullptr, 0, o.bytes.data(), static_cast<u32>(o.bytes.size()));
        }
        break;
    case TIMER_REOPEN: {
        std::string why;
        if (socket_ == nullptr && open_socket(bound_port_, why, nullptr, nullptr)) {
            engine_.schedule_cancel(timer_id);
            reopen_timer_ = 0;
            log(1, "relay server: socket reopened on %s", endpoint_text(bound_ip_, bound_port_).c_str());
            on_read(socket_);
        }
        break;
    }
    default:
        break;
    }
}

// ---- sending ---------------------------------------------------------------

void Relay_Server::Impl::send_control(Member& m, u8 type, const MC_Byte_Stream& pdu) {
    MC_Ref<MSPUDPPacket> p = MC_Ref<MSPUDPPacket>::adopt(MSPUDPPacket::create());
    if (!p || pdu.failed() || !p->encrypt_user_data(pdu.data(), static_cast<u16>(pdu.length()), 0, nullptr, nullptr)) {
        add(&Relay_Counters::dropped_send);
        return log(1, "out of memory: answer to %s dropped", endpoint_text(m.ip, m.port).c_str());
    }
    p->set_packet_type(type);
    p->set_tag(m.client_tag);
    p->set_seq(m.next_seq++);
    m.last_sent = mc::get_tick_count();
    send_datagram(m.addr, nullptr, 0, p->buffer, p->data_length);
}

void Relay_Server::Impl::send_datagram(const sockaddr_storage& to, const u8* head, u32 head_len, const u8* data,
                                       u32 data_len) {
    if (lose()) {
        add(&Relay_Counters::dropped_loss);
        if (options_.verbosity >= 2) log(2, "lost out to %s (loss)", endpoint_text(to).c_str());
        return;
    }
    if (options_.delay_ms == 0) return transmit(to, head, head_len, data, data_len);
    if (!keep_for_later(delayed_, to, head, head_len, data, data_len)) return;
    if (engine_.schedule(this, options_.delay_ms, timer_param(TIMER_DELAYED_SEND), 1) == 0) {
        delayed_.pop_back();
        add(&Relay_Counters::dropped_send);
    }
}

bool Relay_Server::Impl::keep_for_later(std::deque<Outgoing>& queue, const sockaddr_storage& to, const u8* head,
                                        u32 head_len, const u8* data, u32 data_len) {
    try {
        Outgoing o;
        o.to = to;
        o.bytes.reserve(head_len + data_len);
        if (head_len != 0) o.bytes.insert(o.bytes.end(), head, head + head_len);
        if (data_len != 0) o.bytes.insert(o.bytes.end(), data, data + data_len);
        queue.push_back(std::move(o));
        return true;
    } catch (const std::bad_alloc&) {
        add(&Relay_Counters::dropped_send);
        return false;
    }
}

void Relay_Server::Impl::transmit(const sockaddr_storage& to, const u8* head, u32 head_len, const u8* data,
                                  u32 data_len) {
    if (socket_ == nullptr) return add(&Relay_Counters::dropped_send);
    // Behind a backlog, a datagram waits its turn, so order is kept.
    if (!backlog_.empty()) {
        if (backlog_.size() >= SEND_BACKLOG_LIMIT) return add(&Relay_Counters::dropped_send);
        keep_for_later(backlog_, to, head, head_len, data, data_len);
        return;
    }
    int r = socket_->send_to(&to, head, head_len, data, data_len);
    if (r > 0) {
        add(&Relay_Counters::datagrams_out);
        capture(local_addr_, to, head, head_len, data, data_len);
        if (options_.verbosity >= 2) {
            u8 packet[MSPUDPPacket::HEADER_SIZE] = {};
            if (head_len >= sizeof packet)
                std::memcpy(packet, head, sizeof packet);
            else if (head_len == 0 && data_len >= sizeof packet)
                std::memcpy(packet, data, sizeof packet);
            trace_datagram("out", to, packet, head_len + data_len);
        }
    } else if (r == 0) {
        keep_for_later(backlog_, to, head, head_len, data, data_len);
    } else {
        add(&Relay_Counters::dropped_send);
        socket_failed("sending");
    }
}

void Relay_Server::Impl::flush_backlog() {
    while (socket_ != nullptr && !backlog_.empty()) {
        const Outgoing& o = backlog_.front();
        int r = socket_->send_to(&o.to, nullptr, 0, o.bytes.data(), static_cast<u32>(o.bytes.size()));
        if (r == 0) return;  // on_write comes again when the system takes more
        if (r < 0) {
            add(&Relay_Counters::dropped_send);
            backlog_.pop_front();
            return socket_failed("sending");
        }
        trace_datagram("out", o.to, o.bytes.data(), static_cast<u32>(o.bytes.size()));
        capture(local_addr_, o.to, nullptr, 0, o.bytes.data(), static_cast<u32>(o.bytes.size()));
        add(&Relay_Counters::datagrams_out);
        backlog_.pop_front();
    }
}

// ---- Relay_Server ----------------------------------------------------------

Relay_Server::Relay_Server(const Relay_Options& options) : impl_(nullptr) {
    try {
        impl_ = new (std::nothrow) Impl(options);
    } catch (...) {
        // Copying the options failed; start() reports it.
        impl_ = nullptr;
    }
}

Relay_Server::~Relay_Server() {
    if (impl_ == nullptr) return;
    impl_->stop();
    impl_->release_reference();
}

int Relay_Server::start() {
    if (impl_ == nullptr) {
        std::fputs("relay server: out of memory\n", stderr);
        return -1;
    }
    return impl_->start();
}

void Relay_Server::stop() {
    if (impl_ != nullptr) impl_->stop();
}

std::string Relay_Server::address() const { return impl_ != nullptr ? impl_->address() : std::string(); }

u16 Relay_Server::port() const { return impl_ != nullptr ? impl_->port() : 0; }

std::string Relay_Server::start_failure() const {
    return impl_ != nullptr ? impl_->start_failure() : std::string("out of memory");
}

Relay_Counters Relay_Server::counters() const { return impl_ != nullptr ? impl_->counters() : Relay_Counters(); }

size_t Relay_Server::member_count() const { return impl_ != nullptr ? impl_->member_count() : 0; }

std::string Relay_Server::counters_text() const {
    const Relay_Counters c = counters();
    const std::pair<const char*, u64> rows[] = {
        {"datagrams in", c.datagrams_in},
        {"datagrams out", c.datagrams_out},
        {"binding requests", c.binding_requests},
        {"binding responses", c.binding_responses},
        {"ignored binding requests", c.ignored_binding_requests},
        {"keep-alives in", c.keep_alives_in},
        {"keep-alives out", c.keep_alives_out},
        {"keep-alives unprompted", c.keep_alives_unprompted},
        {"data in", c.data_in},
        {"data relayed", c.data_relayed},
        {"dropped (loss)", c.dropped_loss},
        {"dropped (silent)", c.dropped_silent},
        {"dropped (invalid)", c.dropped_invalid},
        {"dropped (send)", c.dropped_send},
        {"members bound", c.members_bound},
        {"members forgotten", c.members_forgotten},
        {"members moved", c.members_moved},
        {"members replaced", c.members_replaced},
        {"members now", static_cast<u64>(member_count())},
        {"restarts", c.restarts},
    };
    try {
        std::string text;
        for (const auto& row : rows) {
            char line[96];
            std::snprintf(line, sizeof line, "%-26s %llu\n", row.first, static_cast<unsigned long long>(row.second));
            text += line;
        }
        return text;
    } catch (...) {
        return std::string();
    }
}
