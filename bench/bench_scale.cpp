// Scale: one socket carrying many users (default 65535) to the reference
// relay server on loopback. Measures
//   - attach_ms: the N attach_user calls alone;
//   - bind_ms: from the first attach_user to the last on_user_bound;
//   - heap and resident bytes per attached and bound user, for the client
//     only (the server runs in a child process forked before any thread);
//   - udp_binding_check over the N bindings, run on the socket's own
//     thread: --checks calls when nothing is due, then one call at a tick
//     where every keep-alive is due.
// --check-after-attach also times the checks right after the attach phase
// (every binding made, none due, few bound yet), which exists whether or
// not the binds complete. --attach-per-s spreads the attach calls.
// Exit code 0 when it ran, whatever the speed; 1 when it could not do its
// work (server not started, a user not attached, or not all bound in time);
// 2 for an argument error.
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include <vazerir/mc_engine.h>
#include <vazerir/mc_object.h>
#include <vazerir/mc_tick.h>

#include "imspudpsocket.h"
#include "mspudpsocket/msp_udp_socket.h"
#include "relay_server.h"

// Read-only view of the socket's net-thread state, through the friend hook
// the socket keeps for tests. Used only inside Net_Task, on the net thread:
// to know when the port is open and what a check is about to find due.
struct MSPUDPSocketTestAccess {
    static const MSPUDPBindingMap& bindings(MSPUDPSocket* s) { return s->binding_map; }
    static bool is_open(MSPUDPSocket* s) { return s->raw_socket != nullptr; }
};

namespace {

using Access = MSPUDPSocketTestAccess;
using Clock = std::chrono::steady_clock;

constexpr u32 MAX_USERS = 65535;
constexpr u32 USERS_PER_CONF = 100;
constexpr u32 NET_WAIT_S = 120;      // a posted task that takes longer means the net thread is stuck
constexpr u32 OPEN_WAIT_MS = 10000;  // a failed open retries after 3 s; allow a few tries
constexpr int SERVER_START_WAIT_MS = 30000;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// ---- the server, in a child process ------------------------------------------

bool write_all(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Runs the relay in the child: sends its port (0: it did not start) on
// port_fd, then serves until life_fd reaches end of file, which happens when
// the parent closes its end or dies.
[[noreturn]] void run_server_child(int port_fd, int life_fd, pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the line above took effect.
    if (getppid() != parent) _exit(0);

    Relay_Options options;
    options.address = "127.0.0.1";
    options.verbosity = 0;
    // The bench, not the server, decides how long members live.
    options.member_timeout_ms = 600000;
    // Nothing of the server may reach the parent's standard output (JSON).
    options.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    {
        // Scoped: the server's destructor joins its thread before _exit.
        Relay_Server server(options);
        const u16 port = server.start() == 0 ? server.port() : 0;
        write_all(port_fd, &port, sizeof port);
        close(port_fd);
        if (port != 0) {
            char sink[64];
            for (;;) {
                ssize_t n = read(life_fd, sink, sizeof sink);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
            }
        }
    }
    // No exit handlers: the parent's copies of its objects and buffers are not ours.
    _exit(0);
}

struct Server_Child {
    pid_t pid = -1;
    int life_fd = -1;  // the parent's write end; closing it ends the child
    u16 port = 0;

    // Forks the server. Must run before the process has any thread.
    bool start() {
        int port_pipe[2];
        int life_pipe[2];
        if (pipe(port_pipe) != 0) return false;
        if (pipe(life_pipe) != 0) {
            close(port_pipe[0]);
            close(port_pipe[1]);
            return false;
        }
        const pid_t parent = getpid();
        pid = fork();
        if (pid < 0) {
            for (int fd : {port_pipe[0], port_pipe[1], life_pipe[0], life_pipe[1]}) close(fd);
            return false;
        }
        if (pid == 0) {
            close(port_pipe[0]);
            close(life_pipe[1]);
            run_server_child(port_pipe[1], life_pipe[0], parent);
        }
        close(port_pipe[1]);
        close(life_pipe[0]);
        life_fd = life_pipe[1];

        u16 value = 0;
        size_t got = 0;
        auto* bytes = reinterpret_cast<unsigned char*>(&value);
        while (got < sizeof value) {
            pollfd p{port_pipe[0], POLLIN, 0};
            int r = poll(&p, 1, SERVER_START_WAIT_MS);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            ssize_t n = read(port_pipe[0], bytes + got, sizeof value - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        close(port_pipe[0]);
        port = got == sizeof value ? value : 0;
        return port != 0;
    }

    // Closes the pipe (the child stops its server and exits) and reaps it.
    void finish() {
        if (life_fd >= 0) close(life_fd);
        life_fd = -1;
        if (pid > 0) {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        pid = -1;
    }
};

// ---- memory -------------------------------------------------------------------

struct Memory {
    long long heap = 0;  // bytes in use: small blocks and mmapped ones
    long long rss = 0;   // resident bytes
};

Memory read_memory() {
    Memory m;
    struct mallinfo2 info = mallinfo2();
    m.heap = static_cast<long long>(info.uordblks + info.hblkhd);
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            long long kb = 0;
            if (std::sscanf(line, "VmRSS: %lld kB", &kb) == 1) {
                m.rss = kb * 1024;
                break;
            }
        }
        std::fclose(f);
    }
    return m;
}

// ---- the user sink ------------------------------------------------------------

// One sink for every user. Threads: the callbacks run on the business
// engine's thread; mu guards everything below it, which the main thread
// reads through the member functions.
class Bound_Counter : public IMSPUDPUserSink {
public:
    void on_user_data(u16, u32, u32, u8, u8, const u8*, u32) override {}
    void on_user_bound(u16 local_tag, u32) override {
        std::lock_guard<std::mutex> lock(mu);
        // A retried request can be answered twice: count each tag once.
        if (seen[local_tag]) return;
        seen[local_tag] = true;
        ++bound;
        last_bound = Clock::now();
        if (bound >= target) cv.notify_all();
    }
    void on_user_error(u16, u32, u32) override {
        std::lock_guard<std::mutex> lock(mu);
        ++errors;
    }
    const u8* get_encrypt_key(u32) override { return nullptr; }
    u8 get_encrypt_alg(u32) override { return 0; }
    const u8* get_encrypt_iv(u32) override { return nullptr; }

    void expect(u32 n) {
        std::lock_guard<std::mutex> lock(mu);
        target = n;
    }
    // True when the target was reached before deadline.
    bool wait_all(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_until(lock, deadline, [&] { return bound >= target; });
    }
    u32 bound_count() {
        std::lock_guard<std::mutex> lock(mu);
        return bound;
    }
    u32 error_count() {
        std::lock_guard<std::mutex> lock(mu);
        return errors;
    }
    Clock::time_point last_bound_time() {
        std::lock_guard<std::mutex> lock(mu);
        return last_bound;
    }

private:
    std::mutex mu;
    std::condition_variable cv;
    std::vector<bool> seen = std::vector<bool>(65536, false);
    u32 bound = 0;
    u32 errors = 0;
    u32 target = 0;
    Clock::time_point last_bound;
};

// ---- work on the net thread ---------------------------------------------------

// Runs fn on the engine it is posted to; the poster waits for it.
struct Net_Task : MC_Object {
    std::function<void()> fn;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
    void on_post_message(u32, void*) override {
        if (fn) fn();
        std::lock_guard<std::mutex> lock(mu);
        done = true;
        cv.notify_all();
    }
};

// Runs fn on the socket's thread and waits. fn refers to the caller's stack,
// so a task that never comes back must not outlive this process: give up hard.
void on_net(MSPUDPSocket* socket, const std::function<void()>& fn) {
    MC_Ref<Net_Task> task = MC_Ref<Net_Task>::adopt(new (std::nothrow) Net_Task());
    if (!task) {
        std::fprintf(stderr, "bench_scale: out of memory\n");
        std::_Exit(1);
    }
    task->fn = fn;
    MC_Server_Engine* engine = socket;
    if (engine->post_message(task.get(), 1, nullptr) != 0) {
        std::fprintf(stderr, "bench_scale: the socket's engine takes no messages\n");
        std::_Exit(1);
    }
    std::unique_lock<std::mutex> lock(task->mu);
    if (!task->cv.wait_for(lock, std::chrono::seconds(NET_WAIT_S), [&] { return task->done; })) {
        std::fprintf(stderr, "bench_scale: the socket's thread did not answer within %u s\n", NET_WAIT_S);
        std::_Exit(1);
    }
}

struct Idle_Results {
    u32 bindings = 0;
    u32 bound_now = 0;  // bindings with a server tag when the checks began
    std::vector<double> ms;
    u32 due = 0;  // bindings with a request or keep-alive due at the last check
};

struct Check_Results {
    Idle_Results idle;
    bool all_due_run = false;
    double all_due_ms = 0;
    u32 all_due = 0;         // bindings with a keep-alive due at the second check's tick
    u32 all_due_offset = 0;  // how far ahead of the clock the second check's tick was
};

// Bindings whose request or keep-alive is due at now (what udp_binding_check sends).
u32 count_due(const MSPUDPBindingMap& bindings, u32 now) {
    u32 n = 0;
    for (const auto& entry : bindings)
        if (static_cast<u32>(now - entry.second.last_send_tick) > MSP_REQUEST_IDLE_MS) ++n;
    return n;
}

// On the net thread: checks calls of udp_binding_check at the clock's tick.
void time_idle_checks(MSPUDPSocket* socket, u32 checks, Idle_Results& out) {
    const auto& bindings = Access::bindings(socket);
    out.bindings = static_cast<u32>(bindings.size());
    // A receive time-out rebinds every user of the socket, so users once
    // told bound may be unbound again.
    for (const auto& entry : bindings)
        if (entry.second.server_tag != 0) ++out.bound_now;
    out.ms.reserve(checks);
    u32 now = 0;
    for (u32 k = 0; k < checks; ++k) {
        now = mc::get_tick_count();
        const Clock::time_point t0 = Clock::now();
        socket->udp_binding_check(now);
        out.ms.push_back(ms_between(t0, Clock::now()));
    }
    // Counted after the timed calls so that the first of them meets the map
    // as the check timer would. A keep-alive posted by a check stamps
    // last_send_tick only when it is sent, after this task: a binding due at
    // one idle check was due at each of them.
    out.due = count_due(bindings, now);
}

// On the net thread.
void run_checks(MSPUDPSocket* socket, u32 checks, Check_Results& out) {
    const auto& bindings = Access::bindings(socket);
    time_idle_checks(socket, checks, out.idle);

    // The tick at which every binding's keep-alive is due: more than
    // MSP_REQUEST_IDLE_MS after the newest last_send_tick, which is at most
    // now. udp_binding_check stores nothing of its now (it only resets
    // send_packet_count and posts the keep-alives, which stamp real ticks
    // when sent), so a tick in the future leaves no trace - except through
    // the receive time-out: a bound binding whose last_recv_tick lies more
    // than MSP_RECEIVE_TIMEOUT_MS before that tick would be erased, the port
    // closed and every user rebound, which is a reset, not the tick being
    // measured. Keep-alive answers keep last_recv_tick within a few seconds
    // of now, so +3001 is normally safe; when it is not, the tick is pulled
    // back to the last one at which nothing times out, and the count of
    // keep-alives due there is reported beside the figure.
    const u32 now = mc::get_tick_count();
    u32 offset = MSP_REQUEST_IDLE_MS + 1;
    for (const auto& entry : bindings) {
        const MSPUDPBinding& b = entry.second;
        if (b.server_tag == 0) continue;
        const u32 age = static_cast<u32>(now - b.last_recv_tick);
        // Already past its time-out: the socket's own next check resets
        // everything anyway; no tick of ours would leave the state intact.
        if (age > MSP_RECEIVE_TIMEOUT_MS) return;
        offset = std::min(offset, MSP_RECEIVE_TIMEOUT_MS - age);
    }
    const u32 due_tick = now + offset;
    out.all_due_offset = offset;
    out.all_due = count_due(bindings, due_tick);
    const Clock::time_point t0 = Clock::now();
    socket->udp_binding_check(due_tick);
    out.all_due_ms = ms_between(t0, Clock::now());
    out.all_due_run = true;
}

// ---- statistics and output ----------------------------------------------------

struct Summary {
    double median = 0, p90 = 0, max = 0;
};

Summary summarise(std::vector<double> v) {
    Summary s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    s.median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    // Nearest rank.
    size_t rank = (n * 90 + 99) / 100;
    if (rank == 0) rank = 1;
    s.p90 = v[rank - 1];
    s.max = v.back();
    return s;
}

struct Report {
    u32 users = 0;
    u32 attached = 0;
    u32 bound = 0;
    u32 user_errors = 0;
    bool have_attach = false;
    double attach_ms = 0;
    bool have_bind = false;
    double bind_ms = 0;
    bool have_memory = false;
    double heap_per_user = 0, rss_per_user = 0;
    bool have_after_attach = false;  // --check-after-attach
    Idle_Results after_attach;
    bool have_checks = false;
    Check_Results checks;
};

std::string num(bool have, double v, int decimals) {
    if (!have) return "null";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

void print_idle_text(const char* name, bool have, const Idle_Results& r) {
    if (!have) {
        std::printf("%s median = null, p90 = null, max = null\n", name);
        return;
    }
    const Summary s = summarise(r.ms);
    std::printf("%s median = %.3f, p90 = %.3f, max = %.3f (bindings = %u, bound_now = %u, due = %u)\n", name, s.median,
                s.p90, s.max, r.bindings, r.bound_now, r.due);
}

void print_text(const Report& r) {
    std::printf("users = %u, bound = %u, user_errors = %u\n", r.users, r.bound, r.user_errors);
    std::printf("attach_ms = %s, bind_ms = %s\n", num(r.have_attach, r.attach_ms, 3).c_str(),
                num(r.have_bind, r.bind_ms, 3).c_str());
    std::printf("heap_bytes_per_user = %s, rss_bytes_per_user = %s\n", num(r.have_memory, r.heap_per_user, 1).c_str(),
                num(r.have_memory, r.rss_per_user, 1).c_str());
    if (r.have_after_attach) print_idle_text("check_after_attach_ms", true, r.after_attach);
    print_idle_text("check_idle_ms", r.have_checks, r.checks.idle);
    const bool all = r.have_checks && r.checks.all_due_run;
    if (all)
        std::printf("check_all_keepalives_due_ms = %.3f (due = %u, tick = now + %u ms)\n", r.checks.all_due_ms,
                    r.checks.all_due, r.checks.all_due_offset);
    else
        std::printf("check_all_keepalives_due_ms = null\n");
}

std::string idle_json(bool have, const Idle_Results& r) {
    if (!have) return "null";
    const Summary s = summarise(r.ms);
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "{\"median\": %.3f, \"p90\": %.3f, \"max\": %.3f, \"bindings\": %u, \"bound_now\": %u, \"due\": %u}",
                  s.median, s.p90, s.max, r.bindings, r.bound_now, r.due);
    return buf;
}

void print_json(const Report& r) {
    const bool all = r.have_checks && r.checks.all_due_run;
    std::printf(
        "{\"users\": %u, \"bound\": %u, \"user_errors\": %u, \"attach_ms\": %s, \"bind_ms\": %s, "
        "\"heap_bytes_per_user\": %s, \"rss_bytes_per_user\": %s, \"check_after_attach_ms\": %s, "
        "\"check_idle_ms\": %s, \"check_all_keepalives_due_ms\": %s, "
        "\"check_all_keepalives_due_count\": %s, \"check_all_keepalives_due_offset_ms\": %s}\n",
        r.users, r.bound, r.user_errors, num(r.have_attach, r.attach_ms, 3).c_str(),
        num(r.have_bind, r.bind_ms, 3).c_str(), num(r.have_memory, r.heap_per_user, 1).c_str(),
        num(r.have_memory, r.rss_per_user, 1).c_str(), idle_json(r.have_after_attach, r.after_attach).c_str(),
        idle_json(r.have_checks, r.checks.idle).c_str(), num(all, r.checks.all_due_ms, 3).c_str(),
        num(all, r.checks.all_due, 0).c_str(), num(all, r.checks.all_due_offset, 0).c_str());
}

// ---- the run ------------------------------------------------------------------

struct Options {
    u32 users = MAX_USERS;
    u32 timeout_s = 120;
    u32 checks = 50;
    u32 attach_per_s = 0;  // 0: every attach_user at once
    bool check_after_attach = false;
    bool json = false;
};

// Everything between the server's start and the socket's end. False when
// the bench could not do its work; report holds what was measured.
bool run(const Options& opt, u16 server_port, Report& report) {
    report.users = opt.users;
    MC_Detached_Server_EngineEx business("scale_business");
    if (business.init(64) != 0 || business.start() != 0) {
        std::fprintf(stderr, "bench_scale: the business engine did not start\n");
        return false;
    }
    Bound_Counter sink;  // outlives the socket: no sink call after destroy() returns
    IMSPUDPSocket* api = mcmsp_create_socket("scale", &business, "127.0.0.1", 0);
    if (api == nullptr) {
        std::fprintf(stderr, "bench_scale: no socket could be created\n");
        business.destroy();
        return false;
    }
    MSPUDPSocket* socket = static_cast<MSPUDPSocket*>(api);
    // Our own reference: the object stays until its loop has ended, so the
    // process does not tear down under a net thread still running.
    socket->add_reference();

    bool ok = true;         // the socket opened and every user attached
    bool bound_all = true;  // and every user bound in time
    // The port opens on the net thread after creation; the baseline is taken with it open.
    bool open = false;
    const Clock::time_point open_deadline = Clock::now() + std::chrono::milliseconds(OPEN_WAIT_MS);
    while (!open && Clock::now() < open_deadline) {
        on_net(socket, [&] { open = Access::is_open(socket); });
        if (!open) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!open) {
        std::fprintf(stderr, "bench_scale: the socket's port did not open\n");
        ok = false;
    }

    if (ok) {
        const Memory before = read_memory();
        sink.expect(opt.users);
        const Clock::time_point first = Clock::now();
        for (u32 i = 0; i < opt.users; ++i) {
            if (opt.attach_per_s != 0)
                std::this_thread::sleep_until(first + std::chrono::microseconds(1000000ull * i / opt.attach_per_s));
            u16 tag = api->attach_user(&sink, i / USERS_PER_CONF + 1, i, i, i, "127.0.0.1", server_port, "");
            if (tag != 0) ++report.attached;
        }
        report.attach_ms = ms_between(first, Clock::now());
        report.have_attach = true;
        if (report.attached != opt.users) {
            std::fprintf(stderr, "bench_scale: %u of %u users attached\n", report.attached, opt.users);
            ok = false;
        }
        if (ok && opt.check_after_attach) {
            // The first task runs after every bind message; the requests those
            // posted are sent (stamping last_send_tick) before the second.
            on_net(socket, [] {});
            on_net(socket, [&] { time_idle_checks(socket, opt.checks, report.after_attach); });
            report.have_after_attach = true;
        }
        const bool all = sink.wait_all(first + std::chrono::seconds(opt.timeout_s));
        // Taken either way: when not all bound, per attached user at the time limit.
        const Memory after = read_memory();
        report.bound = sink.bound_count();
        report.heap_per_user = static_cast<double>(after.heap - before.heap) / opt.users;
        report.rss_per_user = static_cast<double>(after.rss - before.rss) / opt.users;
        report.have_memory = true;
        if (all) {
            report.bind_ms = ms_between(first, sink.last_bound_time());
            report.have_bind = true;
        } else {
            std::fprintf(stderr, "bench_scale: %u of %u users bound within %u s\n", report.bound, opt.users,
                         opt.timeout_s);
            bound_all = false;
        }
    }

    // Not all bound: a socket in the middle of rebinding everyone has every
    // request due at each call, which is not the tick to be measured.
    if (ok && bound_all) {
        on_net(socket, [&] { run_checks(socket, opt.checks, report.checks); });
        report.have_checks = true;
    }
    report.user_errors = sink.error_count();

    api->destroy();
    if (socket->wait_stopped(NET_WAIT_S * 1000) != 0) {
        std::fprintf(stderr, "bench_scale: the socket's thread did not end\n");
        ok = false;
    }
    socket->release_reference();
    business.destroy();
    return ok && bound_all;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    CLI::App app{"bench_scale: one socket, many users, against the reference relay server on loopback"};
    app.add_option("--users", opt.users, "users to attach and bind")->check(CLI::Range(1u, MAX_USERS));
    app.add_option("--timeout-s", opt.timeout_s, "give up binding after this many seconds")
        ->check(CLI::Range(1u, 3600u));
    app.add_option("--checks", opt.checks, "idle udp_binding_check calls to time")->check(CLI::Range(1u, 100000u));
    app.add_option("--attach-per-s", opt.attach_per_s,
                   "spread the attach_user calls at this many per second (0: all at once; attach_ms then includes "
                   "the pauses)");
    app.add_flag("--check-after-attach", opt.check_after_attach,
                 "also time the idle checks right after the attach phase, over the N bindings before any is bound "
                 "(their time counts in bind_ms)");
    app.add_flag("--json", opt.json, "print one JSON object instead of lines");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help is 0; an argument error is 2, as for the mspudp command.
        return app.exit(e) == 0 ? 0 : 2;
    }

    // Before any thread exists in this process: the child must start from a
    // single-threaded copy, and the server's memory must not count as ours.
    Server_Child server;
    if (!server.start()) {
        std::fprintf(stderr, "bench_scale: the reference server did not start\n");
        server.finish();
        return 1;
    }

    Report report;
    const bool ok = run(opt, server.port, report);
    server.finish();
    if (opt.json)
        print_json(report);
    else
        print_text(report);
    std::fflush(stdout);
    return ok ? 0 : 1;
}
