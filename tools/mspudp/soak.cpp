/*
 * Puts many users on a few transport sockets, all inside one process with a lossy relay server,
 * and judges whether they survive its restarts. One thread paces the traffic, replaces the server
 * and samples memory, while callbacks on the business engine's thread count events in atomics of
 * each user's sink. After the steady traffic a separate check waits until every user is a member
 * and hears data again. Then the sockets are destroyed, the engine stops, and the totals become a
 * report printed as text or JSON. Server, engine and users must outlive the sockets that use them.
 */
#include "soak.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <vazerir/mc_engine.h>
#include <vazerir/mc_trace.h>

#include "cli_util.h"
#include "json_output.h"
#include "imspudpsocket.h"
#include "mspudp_stats.h"
#include "process_info.h"
#include "relay_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Fixed made-up key material: a soak checks the transport, not key handling.
const u8 SOAK_KEY[32] = {0x3C, 0x91, 0x5E, 0x07, 0xB2, 0x6D, 0xF8, 0x14, 0xA3, 0x4F, 0x8A,
                         0x22, 0xD6, 0x71, 0x0B, 0xE9, 0x58, 0xC4, 0x1F, 0x96, 0x2A, 0xB7,
                         0x63, 0x0D, 0xE2, 0x85, 0x39, 0xFC, 0x47, 0x10, 0x9B, 0x6E};
const u8 SOAK_IV[12] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71, 0x82, 0x93, 0xA4, 0xB5};

// One user's sink: counts deliveries (business thread), read by the main thread.
class Soak_User final : public IMSPUDPUserSink {
public:
    void on_user_data(u16, u32, u32, u8, u8, const u8*, u32) override { data.fetch_add(1); }
    void on_user_bound(u16, u32) override { bound.fetch_add(1); }
    // Reason 1 is counted as a time-out; any other reason counts as a failure, and a single one of
    // those fails the run.
    void on_user_error(u16, u32, u32 reason) override {
        (reason == 1 ? timeouts : failures).fetch_add(1);
        // Each time-out overwrites the one before, so only the latest time is kept, while the
        // counter above keeps them all.
        if (reason == 1 && start != nullptr)
            last_timeout_ms.store(
                static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *start).count()));
    }
    // Has to be the key the run passes to send_data, or receivers could not open the packets.
    const u8* get_encrypt_key(u32) override { return SOAK_KEY; }
    u8 get_encrypt_alg(u32) override { return ENCRYPT_ALG_AES_256_GCM; }
    const u8* get_encrypt_iv(u32) override { return SOAK_IV; }

    std::atomic<u64> data{0};
    std::atomic<u32> bound{0};
    std::atomic<u32> timeouts{0};         // the server fell silent for this user
    std::atomic<u32> failures{0};         // the local UDP socket failed
    std::atomic<u64> last_timeout_ms{0};  // since the run's start; 0: none
    // Points at a local of run_soak_command and is set before the user is attached, so callbacks
    // find it in place.
    const Clock::time_point* start = nullptr;
    IMSPUDPSocket* socket = nullptr;
    u16 tag = 0;
};

}  // namespace

CLI::App* add_soak_command(CLI::App& app, Soak_Command& c) {
    CLI::App* sub = app.add_subcommand("soak", "Run many users against the reference server with faults, then check");
    sub->add_option("--users", c.users, "Users in all")->check(CLI::Range(2u, 65535u))->capture_default_str();
    sub->add_option("--sockets", c.sockets, "Transport sockets sharing them")
        ->check(CLI::Range(1u, 64u))
        ->capture_default_str();
    sub->add_option("--conference-size", c.conference_size, "Users per conference")
        ->check(CLI::Range(2u, 1000u))
        ->capture_default_str();
    // The minimum of 30 s leaves 5 s in which a restart may happen, since none is made in the last
    // 25 s.
    sub->add_option("--seconds", c.seconds, "Length of the run")
        ->check(CLI::Range(30.0, 86400.0))
        ->capture_default_str();
    sub->add_option("--loss", c.loss, "Server-side loss each way")->check(CLI::Range(0.0, 0.5))->capture_default_str();
    sub->add_option("--restart-every", c.restart_every_s, "Seconds between server restarts (0: none)")
        ->check(CLI::Range(0.0, 86400.0))
        ->capture_default_str();
    sub->add_option("--rate", c.rate, "Data packets per second, all users together")
        ->check(CLI::Range(1u, 100000u))
        ->capture_default_str();
    sub->add_option("--rss-growth", c.rss_growth_limit, "Allowed resident growth from mid-run to the end (0.1: 10 %)")
        ->check(CLI::Range(0.0, 10.0))
        ->capture_default_str();
    sub->add_option("--rss-slack", c.rss_slack_mb, "MB of resident growth allowed on top of --rss-growth")
        ->capture_default_str();
    sub->add_flag("--json", c.json, "Print the summary as one JSON object");
    sub->footer(
        "The server restarts (forgets every member) on the same port; the clients find out by their 15 s receive "
        "time-out and bind again. The last restart comes at least 25 s before the end. Exit status: 0 when every "
        "user is bound and hears data at the end, no socket timed out more often than the restarts explain (once "
        "per restart) or failed, and resident memory grew less than --rss-growth plus --rss-slack; 1 otherwise.");
    return sub;
}

std::string soak_report_json(const Soak_Report& r) {
    Json j;
    j["users"] = r.users;
    j["sockets"] = r.sockets;
    // Rounded for reading only: seconds to whole numbers, loss to three decimals and growth to
    // four, so 0.034567 becomes 0.0346. The verdict is reached on the unrounded values.
    j["seconds"] = std::llround(r.seconds);
    j["loss"] = std::round(r.loss * 1000) / 1000;
    j["restarts"] = r.restarts;
    j["sent"] = r.sent;
    j["delivered"] = r.delivered;
    j["timeouts"] = r.timeouts;
    j["false_timeouts"] = r.false_timeouts;
    j["socket_failures"] = r.socket_failures;
    j["members_at_end"] = r.members_at_end;
    j["users_hearing_at_end"] = r.users_hearing_at_end;
    j["rss_kb_middle"] = r.rss_kb_middle;
    j["rss_kb_end"] = r.rss_kb_end;
    j["rss_growth"] = std::round(r.rss_growth * 10000) / 10000;
    j["server_dropped_loss"] = r.server_dropped_loss;
    j["server_dropped_send"] = r.server_dropped_send;
    j["server_members_forgotten"] = r.server_members_forgotten;
    j["bindings_timed_out"] = r.bindings_timed_out;
    j["client_foreign_drops"] = r.client_foreign_drops;
    j["client_invalid_drops"] = r.client_invalid_drops;
    j["client_queue_drops"] = r.client_queue_drops;
    j["client_send_gate_drops"] = r.client_send_gate_drops;
    // Derived from the failure text, so a report with a reason in it can never say ok.
    j["ok"] = r.failure.empty();
    j["timeouts_at"] = r.timeouts_at;
    return result_json(std::move(j), r.failure);
}

int run_soak_command(const Soak_Command& c, const Cli_Io& io) {
    Line_Writer out(*io.out);
    Line_Writer err(*io.err);
    Soak_Report report;
    report.users = c.users;
    report.sockets = c.sockets;
    report.seconds = c.seconds;
    report.loss = c.loss;
    // A run that cannot start still answers in the form asked for.
    auto cannot_start = [&](const std::string& why) {
        err.line("mspudp soak: " + why);
        report.failure = why;
        if (c.json) out.line(soak_report_json(report));
        return MSPUDP_EXIT_FAILED;
    };
    const int saved_level = mc_trace_level();
    mc_set_trace_level(0);  // thousands of expected time-outs and rebinds
    // A destructor restores the trace level, so every return below, early ones included, puts it
    // back.
    struct Level_Restore {
        int level;
        ~Level_Restore() { mc_set_trace_level(level); }
    } const restore{saved_level};

    // Loss is the only fault mode set here. restart_every_ms stays 0 because the loop below
    // restarts the server by replacing the whole object.
    Relay_Options r;
    r.loss = c.loss;
    r.verbosity = 0;
    // The default log is standard output, where event lines would mix with the report.
    r.log = [](const std::string&) {};
    auto server = std::make_unique<Relay_Server>(r);
    if (server->start() != 0) return cannot_start("the server cannot start: " + server->start_failure());
    // The first start had port 0 and got a free port from the system. The users are attached to
    // that number, so each later server has to take it again.
    r.port = server->port();  // restarts come back on the same port

    MC_Detached_Server_EngineEx business("soak_business");
    if (business.init(64) != 0 || business.start() != 0) return cannot_start("the business engine cannot start");
    std::vector<IMSPUDPSocket*> sockets;
    for (u32 i = 0; i < c.sockets; ++i) {
        IMSPUDPSocket* s = mcmsp_create_socket(("soak" + std::to_string(i)).c_str(), &business, "127.0.0.1", 0);
        if (s == nullptr) {
            // The sockets made so far go before the engine they were created on is stopped, the
            // same order as at the normal end.
            for (IMSPUDPSocket* made : sockets) made->destroy();
            business.stop(0xFFFFFFFF);
            business.wait_stopped(0xFFFFFFFF);
            return cannot_start("cannot create a socket");
        }
        sockets.push_back(s);
    }
    std::vector<std::unique_ptr<Soak_User>> users;
    const auto start = Clock::now();
    for (u32 i = 0; i < c.users; ++i) {
        users.push_back(std::make_unique<Soak_User>());
        Soak_User& u = *users.back();
        u.start = &start;
        // Users are dealt to the sockets in turn but to conferences in blocks, so members of one
        // conference usually sit on different sockets. With 2 sockets and a conference size of 3,
        // user 4 gets socket 4 % 2 = 0 and conference 4 / 3 + 1 = 2.
        u.socket = sockets[i % c.sockets];
        u.tag = u.socket->attach_user(&u, i / c.conference_size + 1, i + 1, i, i, "127.0.0.1", r.port, "");
    }

    const auto end = start + std::chrono::duration<double>(c.seconds);
    // A client needs up to 15 s to notice a restart, which leaves about 10 s of steady traffic to
    // bind again.
    const auto last_restart = end - std::chrono::seconds(25);
    // With an interval of 0 this equals start, so the loop must test the interval itself before
    // the time.
    auto next_restart = start + std::chrono::duration<double>(c.restart_every_s);
    const auto middle = start + std::chrono::duration<double>(c.seconds / 2);
    u64 rss_middle = 0;
    u32 restarts = 0;
    const std::vector<u8> payload(160, 0x5C);
    const double step_s = 1.0 / c.rate;
    u64 sent = 0;
    size_t next_sender = 0;
    bool stopped = false;
    while (Clock::now() < end) {
        if (stop_requested(io.stop)) {
            stopped = true;
            break;
        }
        // Steady traffic: the users take turns.
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // Sends until the count has caught up with the clock, so a late pass is made good and the
        // average rate holds. At 200 packets per second a step is 5 ms: at 12 ms elapsed, packets
        // due at 0, 5 and 10 ms have gone out and the loop stops at 15.
        while (static_cast<double>(sent) * step_s < elapsed) {
            Soak_User& u = *users[next_sender];
            next_sender = (next_sender + 1) % users.size();
            u.socket->send_data(u.tag, 1, 1, payload.data(), static_cast<u16>(payload.size()), ENCRYPT_ALG_AES_256_GCM,
                                SOAK_IV, SOAK_KEY);
            // Counts calls, whatever became of the packet, so those dropped on the client's side
            // are included.
            ++sent;
        }
        if (c.restart_every_s > 0 && Clock::now() >= next_restart && Clock::now() < last_restart) {
            // The old server is stopped, then destroyed by the assignment, before the new one
            // starts on the same port. The new one knows no members, which is what makes this a
            // restart for the clients.
            server->stop();
            server = std::make_unique<Relay_Server>(r);
            if (server->start() != 0) {
                err.line("mspudp soak: the server cannot restart on its port");
                // Leaves only the traffic loop; the end check and the report still follow.
                break;
            }
            ++restarts;
            // Advances from the planned time rather than from now, so delays do not add up. With a
            // 120 s run and an interval of 40 s, restarts come at 40 and 80 s; the next would be
            // due at 120, past the limit of 95.
            next_restart += std::chrono::duration<double>(c.restart_every_s);
        }
        // Zero means not sampled yet, so the first reading after the midpoint is kept. A run
        // interrupted earlier leaves it at 0.
        if (rss_middle == 0 && Clock::now() >= middle) rss_middle = resident_kb();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // Resident memory at the end of the steady traffic: the check below
    // sends in bursts, which is not the load mid-run was measured under.
    const u64 rss_end = resident_kb();

    // The end: every user bound at the server and hearing data again. Each
    // user sends once more; a user counts when data reached it after now.
    std::vector<u64> before(users.size());
    for (size_t i = 0; i < users.size(); ++i) before[i] = users[i]->data.load();
    // Twice the 15 s receive time-out, so a user that still has to notice a lost binding gets time
    // to bind again.
    const auto check_end = Clock::now() + std::chrono::seconds(30);
    size_t hearing = 0;
    // An interrupted run skips this, so hearing stays 0 and the failure text names the silent
    // users besides the interruption. The packets sent here are not added to sent, though their
    // deliveries do count in delivered.
    while (!stopped && Clock::now() < check_end) {
        for (auto& u : users)
            u->socket->send_data(u->tag, 1, 1, payload.data(), static_cast<u16>(payload.size()),
                                 ENCRYPT_ALG_AES_256_GCM, SOAK_IV, SOAK_KEY);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Counted afresh each round against the fixed snapshot: a user that has heard something
        // stays counted, and none is counted twice.
        hearing = 0;
        for (size_t i = 0; i < users.size(); ++i) hearing += users[i]->data.load() > before[i] ? 1 : 0;
        // Both conditions are needed: a member at the server may not have heard anything yet, and
        // one that heard data may have been forgotten since.
        if (hearing == users.size() && server->member_count() == users.size()) break;
    }
    // Read while the sockets still exist, as the users' membership depends on them.
    const size_t members = server->member_count();
    u64 delivered = 0;
    u32 timeouts = 0;
    u32 failures = 0;
    std::string timeout_times;  // "socket@seconds" of each user's last time-out
    for (size_t i = 0; i < users.size(); ++i) {
        const Soak_User& u = *users[i];
        // May well exceed sent, because the relay copies a packet to every other member: in a
        // conference of 10, one packet can give 9 deliveries.
        delivered += u.data.load();
        timeouts += u.timeouts.load();
        failures += u.failures.load();
        if (u.last_timeout_ms.load() != 0) {
            char one[48];
            std::snprintf(one, sizeof one, "%s%zu@%.1f", timeout_times.empty() ? "" : " ", i % c.sockets,
                          static_cast<double>(u.last_timeout_ms.load()) / 1000.0);
            timeout_times += one;
        }
    }
    MSPUDPSocketStats transport = {};
    for (IMSPUDPSocket* s : sockets) {
        MSPUDPSocketStats one = {};
        // Set before the call, which is given the size of the structure along with its address.
        one.struct_size = sizeof(one);
        // A socket whose statistics cannot be read is left out of the sums and does not fail the
        // run.
        if (mcmsp_get_socket_stats(s, &one) != 0) continue;
        transport.foreign_drops += one.foreign_drops;
        transport.invalid_drops += one.invalid_drops;
        transport.queue_drops += one.queue_drops;
        transport.send_gate_drops += one.send_gate_drops;
        transport.socket_errors += one.socket_errors;
        transport.timeouts += one.timeouts;
    }
    // The statistics above had to be read first. Waiting for the engine to stop also ends the
    // callbacks into the users, which are freed when this function returns.
    for (IMSPUDPSocket* s : sockets) s->destroy();
    business.stop(0xFFFFFFFF);
    business.wait_stopped(0xFFFFFFFF);
    // Covers only the last server: each restart made a new object whose counters began at 0.
    const Relay_Counters counters = server->counters();
    server->stop();

    // A fraction, so 100000 kB growing to 110000 kB gives 0.1. Without a mid-run sample it is
    // reported as 0 rather than divided by zero.
    const double growth = rss_middle > 0 ? static_cast<double>(rss_end) / static_cast<double>(rss_middle) - 1.0 : 0.0;
    const bool all_bound = members == users.size();
    const bool all_hearing = hearing == users.size();
    // The slack is in MB and the readings are in kB. With 100000 kB at mid-run, a growth limit of
    // 0.1 and 8 MB of slack, up to 110000 + 8192 = 118192 kB passes.
    const bool flat = static_cast<double>(rss_end) <=
                      static_cast<double>(rss_middle) * (1.0 + c.rss_growth_limit) + c.rss_slack_mb * 1024.0;
    // A restart silences every socket once: its first binding to time out
    // tells its user and rebinds them all. Any more time-outs came from loss
    // alone, and the traffic keeps every binding hearing far more often than
    // once per 15 s, so those would be false.
    const u32 false_timeouts = timeouts > restarts * c.sockets ? timeouts - restarts * c.sockets : 0;
    // Sets the exit status, while the JSON takes its ok from the failure text. A condition added
    // here therefore needs its own reason in the list below, or the two would disagree.
    const bool ok = !stopped && all_bound && all_hearing && flat && false_timeouts == 0 && failures == 0;
    report.restarts = restarts;
    report.sent = sent;
    report.delivered = delivered;
    report.timeouts = timeouts;
    report.false_timeouts = false_timeouts;
    report.socket_failures = failures;
    report.members_at_end = members;
    report.users_hearing_at_end = hearing;
    report.rss_kb_middle = rss_middle;
    report.rss_kb_end = rss_end;
    report.rss_growth = growth;
    report.server_dropped_loss = counters.dropped_loss;
    report.server_dropped_send = counters.dropped_send;
    report.server_members_forgotten = counters.members_forgotten;
    report.bindings_timed_out = transport.timeouts;
    report.client_foreign_drops = transport.foreign_drops;
    report.client_invalid_drops = transport.invalid_drops;
    report.client_queue_drops = transport.queue_drops;
    report.client_send_gate_drops = transport.send_gate_drops;
    report.timeouts_at = timeout_times;
    {
        std::vector<std::string> why;
        if (stopped) why.push_back("interrupted");
        if (!all_bound)
            why.push_back(std::to_string(members) + " of " + std::to_string(users.size()) +
                          " users bound at the server");
        if (!all_hearing)
            why.push_back(std::to_string(hearing) + " of " + std::to_string(users.size()) + " users hearing data");
        if (!flat) why.push_back("resident memory grew beyond --rss-growth and --rss-slack");
        if (false_timeouts != 0) why.push_back(std::to_string(false_timeouts) + " time-outs no restart explains");
        if (failures != 0) why.push_back(std::to_string(failures) + " socket failures");
        // Reasons are joined with "; ", so one run can report several at once.
        for (const std::string& w : why) report.failure += (report.failure.empty() ? "" : "; ") + w;
    }
    // In JSON form the object is the whole result; none of the text below is printed with it.
    if (c.json) {
        out.line(soak_report_json(report));
        return ok ? MSPUDP_EXIT_OK : MSPUDP_EXIT_FAILED;
    }
    char text[2048];
    {
        // The arguments must keep the order and types of the format. The u64 values are cast
        // because %llu expects exactly unsigned long long.
        std::snprintf(text, sizeof text,
                      "soak: %u users on %u sockets, %.0f s, loss %.3f, %u server restarts\n"
                      "  sent %llu, delivered %llu\n"
                      "  time-outs %u (%u not explained by a restart), socket failures %u\n"
                      "  at the end: %zu of %u users bound at the server, %zu hearing data\n"
                      "  resident memory: %llu kB at mid-run, %llu kB at the end (%+.1f %%)\n"
                      "  server: %llu members forgotten, %llu sends dropped; client: %llu bindings timed out, "
                      "drops %llu foreign, %llu invalid, %llu queue, %llu unbound\n"
                      "  %s",
                      c.users, c.sockets, c.seconds, c.loss, restarts, static_cast<unsigned long long>(sent),
                      static_cast<unsigned long long>(delivered), timeouts, false_timeouts, failures, members, c.users,
                      hearing, static_cast<unsigned long long>(rss_middle), static_cast<unsigned long long>(rss_end),
                      growth * 100, static_cast<unsigned long long>(counters.members_forgotten),
                      static_cast<unsigned long long>(counters.dropped_send),
                      static_cast<unsigned long long>(transport.timeouts),
                      static_cast<unsigned long long>(transport.foreign_drops),
                      static_cast<unsigned long long>(transport.invalid_drops),
                      static_cast<unsigned long long>(transport.queue_drops),
                      static_cast<unsigned long long>(transport.send_gate_drops), ok ? "ok" : "FAILED");
    }
    out.line(text);
    // This and the time-out list grow with the run, so they are written as lines of their own
    // instead of through the fixed buffer, where snprintf would cut them.
    if (!report.failure.empty()) out.line("  failed: " + report.failure);
    if (!timeout_times.empty()) out.line("  last time-out per user (socket@seconds): " + timeout_times);
    return ok ? MSPUDP_EXIT_OK : MSPUDP_EXIT_FAILED;
}
