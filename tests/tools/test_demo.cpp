// mspudp demo: whole conferences over loopback, run in-process, for each
// cipher and path, with loss, and with the server going silent.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli_util.h"
#include "commands.h"
#include "demo.h"
#include "soak.h"

namespace {

// Checks the demo at three levels: whole conferences through run_demo, the summary and payload
// functions on hand-made values, and the complete command line through run_cli. The conference
// tests begin with small_options, change the fields under study, and compare the Demo_Summary
// counters with totals worked out from users and packets. The output tests pin the JSON text
// itself, field order included, for both the demo and the soak. No state is shared between tests:
// each makes its own options, summary and streams.
struct Conference_Case {
    const char* name;
    Demo_Cipher cipher;
    bool sbc;
    bool ipv6;
    u32 sockets;
    u32 size;
};

// packets is the total for the conference, not a figure per user: the tests expect 200 sent with
// four users. The expected counts below are worked out from these values, so changing users or
// packets here means reworking them.
Demo_Options small_options() {
    Demo_Options o;
    o.users = 4;
    o.packets = 200;
    o.size = 64;
    o.progress_interval_ms = 200;
    return o;
}

// Runs the whole command line in-process; returns the exit code.
int run_cli(std::vector<const char*> argv, std::string* out, std::string* err) {
    // run_mspudp takes a list shaped like main's, with the program name first. argv is this
    // function's own copy, so the caller's list stays as it was and can still be printed in a
    // failure message.
    argv.insert(argv.begin(), "mspudp");
    // An empty input stream gives end of file at once, so a run can't hang waiting for a terminal.
    std::istringstream in;
    std::ostringstream o, e;
    Cli_Io io;
    io.in = &in;
    io.out = &o;
    io.err = &e;
    // Both texts are taken after the run ends and replace what the caller's strings held, so one
    // pair of strings can serve several runs in a row.
    const int rc = run_mspudp(static_cast<int>(argv.size()), argv.data(), io);
    *out = o.str();
    *err = e.str();
    return rc;
}

// Empty on purpose: it only ties the parameter type to the suite, and each test reads its case
// with GetParam.
class Demo_Conference : public ::testing::TestWithParam<Conference_Case> {};

TEST_P(Demo_Conference, EveryPacketReachesEveryOtherMemberOnceIntact) {
    const Conference_Case& c = GetParam();
    Demo_Options o = small_options();
    o.cipher = c.cipher;
    o.sbc = c.sbc;
    o.ipv6 = c.ipv6;
    o.sockets = c.sockets;
    o.size = c.size;
    std::ostringstream progress;
    Demo_Summary s;
    // Stops here when the run fails, as a list of wrong counters would only bury the cause; the
    // progress and summary texts are printed instead.
    ASSERT_EQ(run_demo(o, &s, progress), MSPUDP_EXIT_OK) << progress.str() << demo_summary_text(s);

    EXPECT_EQ(s.users, 4u);
    EXPECT_EQ(s.bound, 4u);
    EXPECT_EQ(s.sent, 200u);
    // Each packet is due at every member but its sender: 200 x (4 - 1) = 600 copies.
    EXPECT_EQ(s.expected, 600u);
    EXPECT_EQ(s.delivered, 600u);
    // The zeros are checked separately, because a total of 600 need not show a lost copy made up
    // for by a repeated one.
    EXPECT_EQ(s.lost, 0u);
    EXPECT_EQ(s.duplicates, 0u);
    EXPECT_EQ(s.corrupt, 0u);
    EXPECT_EQ(s.decrypt_failures, 0u);
    EXPECT_TRUE(s.passed) << s.failure;
    // Speeds depend on the machine, so only sign and order are checked. The latency is asked of
    // the three-byte case too, although its payload has no room for a send time.
    EXPECT_GT(s.pps, 0.0);
    EXPECT_GT(s.latency_max_us, 0.0);
    EXPECT_LE(s.latency_p50_us, s.latency_p99_us);
    EXPECT_LE(s.latency_p99_us, s.latency_max_us);
    EXPECT_NE(progress.str().find("delivered 600/600"), std::string::npos) << progress.str();
}

// The name field becomes the end of each test's name, so it must be unique in this list and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Paths, Demo_Conference,
    ::testing::Values(Conference_Case{"gcm", Demo_Cipher::GCM, false, false, 1, 64},
                      // 61 bytes: CBC pads to whole blocks.
                      Conference_Case{"cbc", Demo_Cipher::CBC, false, false, 1, 61},
                      Conference_Case{"none", Demo_Cipher::NONE, false, false, 1, 64},
                      Conference_Case{"gcm_sbc", Demo_Cipher::GCM, true, false, 1, 64},
                      Conference_Case{"cbc_sbc_ipv6_two_sockets", Demo_Cipher::CBC, true, true, 2, 64},
                      // Too small for a send time and checksum: checked byte by byte.
                      Conference_Case{"gcm_three_byte_payloads", Demo_Cipher::GCM, false, false, 1, 3}),
    [](const ::testing::TestParamInfo<Conference_Case>& param_info) { return std::string(param_info.param.name); });

TEST(Demo_Summary_Output, JsonHasExactlyTheSummaryFields) {
    // passed and failure keep their defaults here; the first JSON text must then end in a failed
    // result with the general word "failed".
    Demo_Summary s;
    s.users = 8;
    s.bound = 8;
    // The figures agree with each other: 4000 packets x 7 other members = 28000 copies, of which
    // 27990 arrived and 10 were lost.
    s.sent = 4000;
    s.expected = 28000;
    s.delivered = 27990;
    s.lost = 10;
    s.bind_ms = 1.25;
    s.pps = 1000;
    s.latency_p50_us = 12;
    s.latency_p99_us = 80;
    s.latency_max_us = 120;
    const std::string json = demo_summary_json(s);
    std::vector<std::string> keys;
    // Matches a quoted name only when a colon follows, so string values such as "fail" are not
    // taken for keys. Digits are allowed for p50 and p99.
    const std::regex key("\"([a-z0-9_]+)\":");
    // The iterator refers to json and key rather than copying them, so both must be named objects
    // that outlive the loop. Nested keys come out flat, in text order: latency_us, then p50, p99
    // and max.
    for (auto it = std::sregex_iterator(json.begin(), json.end(), key); it != std::sregex_iterator(); ++it)
        keys.push_back((*it)[1]);
    // Set after the first JSON text was made, so these two values show up only in json2.
    s.transport.deliveries = 27990;
    s.transport.timeouts = 3;
    const std::vector<std::string> want = {
        "users", "bound", "sent", "expected", "delivered", "lost", "duplicates", "corrupt", "decrypt_failures",
        "bind_ms", "pps", "latency_us", "p50", "p99", "max", "transport",
        // The library's counters.
        "datagrams_sent", "bytes_sent", "datagrams_received", "bytes_received", "send_gate_drops", "queue_drops",
        "send_refused", "invalid_drops", "foreign_drops", "decrypt_failures", "deliveries", "binding_requests_sent",
        "binding_responses_received", "keep_alives_sent", "keep_alives_received", "timeouts", "socket_errors", "opens",
        "open_failures", "delivery_drops", "binding_responses_dropped", "result", "failure"};
    const std::string json2 = demo_summary_json(s);
    keys.clear();
    for (auto it = std::sregex_iterator(json2.begin(), json2.end(), key); it != std::sregex_iterator(); ++it)
        keys.push_back((*it)[1]);
    // The comparison covers order and repeats: decrypt_failures must appear twice, once for the
    // demo's own count and once among the transport counters. A field added to the summary has to
    // be added to the list above at the same place.
    EXPECT_EQ(keys, want) << json2;
    EXPECT_NE(json2.find("\"deliveries\":27990,"), std::string::npos) << json2;
    EXPECT_NE(json2.find("\"timeouts\":3,"), std::string::npos) << json2;
    EXPECT_NE(json.find("\"lost\":10,"), std::string::npos) << json;
    // Latencies are written with one decimal, so 12 appears as 12.0.
    EXPECT_NE(json.find("\"latency_us\":{\"p50\":12.0,\"p99\":80.0,\"max\":120.0},"), std::string::npos) << json;
    // The summary function adds no line break; the command line output is what ends with one.
    EXPECT_EQ(json.find('\n'), std::string::npos);
    // The end says how the run went, also when it failed.
    EXPECT_NE(json.find(",\"result\":\"fail\",\"failure\":\"failed\"}"), std::string::npos) << json;
    s.failure = "10 lost";
    EXPECT_NE(demo_summary_json(s).find(",\"result\":\"fail\",\"failure\":\"10 lost\"}"), std::string::npos);
    s.passed = true;
    s.failure.clear();
    EXPECT_NE(demo_summary_json(s).find(",\"result\":\"pass\",\"failure\":\"\"}"), std::string::npos);
}

// The soak's summary has the same form: its fields, then result and failure.
TEST(Soak_Summary_Output, JsonHasTheFieldsThenResultAndFailure) {
    Soak_Report r;
    r.users = 1000;
    r.loss = 0.05;
    r.rss_growth = 0.01234;
    r.timeouts_at = "0@12.5";
    r.failure = "990 of 1000 users hearing data";
    const std::string json = soak_report_json(r);
    std::vector<std::string> keys;
    // Has no digits, unlike the demo's pattern. A soak field with a digit in its name would be
    // skipped without a failure, so adding one means widening this.
    const std::regex key("\"([a-z_]+)\":");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), key); it != std::sregex_iterator(); ++it)
        keys.push_back((*it)[1]);
    const std::vector<std::string> want = {"users",
                                           "sockets",
                                           "seconds",
                                           "loss",
                                           "restarts",
                                           "sent",
                                           "delivered",
                                           "timeouts",
                                           "false_timeouts",
                                           "socket_failures",
                                           "members_at_end",
                                           "users_hearing_at_end",
                                           "rss_kb_middle",
                                           "rss_kb_end",
                                           "rss_growth",
                                           "server_dropped_loss",
                                           "server_dropped_send",
                                           "server_members_forgotten",
                                           "bindings_timed_out",
                                           "client_foreign_drops",
                                           "client_invalid_drops",
                                           "client_queue_drops",
                                           "client_send_gate_drops",
                                           "ok",
                                           "timeouts_at",
                                           "result",
                                           "failure"};
    EXPECT_EQ(keys, want) << json;
    // Position 0, not merely found: users must open the object.
    EXPECT_EQ(json.find("{\"users\":1000,"), 0u) << json;
    EXPECT_NE(json.find("\"loss\":0.05,"), std::string::npos) << json;
    // The growth is cut to four decimals, 0.01234 to 0.0123.
    EXPECT_NE(json.find("\"rss_growth\":0.0123,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"ok\":false,\"timeouts_at\":\"0@12.5\",\"result\":\"fail\","
                        "\"failure\":\"990 of 1000 users hearing data\"}"),
              std::string::npos)
        << json;
    // Only the failure text changes, yet both ok and result must turn: an empty failure is what
    // makes a soak report a pass.
    r.failure.clear();
    EXPECT_NE(soak_report_json(r).find("\"ok\":true,\"timeouts_at\":\"0@12.5\",\"result\":\"pass\",\"failure\":\"\"}"),
              std::string::npos);
}

TEST(Demo_Payload, EveryCorruptedByteAndForeignSenderIsDetected) {
    // 17 and 18 lie on either side of the size from which a payload carries a send time; 1429 is
    // the largest size the command line accepts.
    for (u32 size : {1u, 3u, 17u, 18u, 64u, 1429u}) {
        std::vector<u8> p(size);
        // One byte counts no further than 255, so the one-byte payload needs a smaller sequence
        // number than 4000.
        const u32 seq = size < 2 ? 200u : 4000u;
        demo_fill_payload(p.data(), size, 5, seq, 123456789);
        u32 got_seq = 0;
        u64 sent = 0;
        // The fourth argument is an exclusive limit: number 4000 is accepted with a limit of 4001
        // and refused below with a limit of 4000.
        ASSERT_TRUE(demo_payload_intact(p.data(), size, 5, seq + 1, &got_seq, &sent)) << size;
        EXPECT_EQ(got_seq, seq);
        // Below 18 bytes there is no send time to read, and sent is 0.
        EXPECT_EQ(sent, size >= 18 ? 123456789u : 0u);
        // A sequence number the sender never reached, and another sender's packet.
        EXPECT_FALSE(demo_payload_intact(p.data(), size, 5, seq, &got_seq, &sent)) << size;
        // A payload of up to four bytes is all sequence number, with nothing in it that depends on
        // the sender.
        if (size > 4) {
            EXPECT_FALSE(demo_payload_intact(p.data(), size, 6, seq + 1, &got_seq, &sent)) << size;
        }
        // One flipped bit anywhere (short payloads: past the sequence number,
        // which then just names another packet).
        for (u32 i = size >= 18 ? 0 : std::min(size, 4u); i < size; ++i) {
            // A fresh copy each round keeps the damage to a single bit. At 18 bytes and more every
            // byte is tried, at 17 bytes those from index 4 on, and at 1 or 3 bytes none.
            std::vector<u8> bad = p;
            bad[i] ^= 0x10;
            EXPECT_FALSE(demo_payload_intact(bad.data(), size, 5, seq + 1, &got_seq, &sent))
                << "size " << size << " byte " << i;
        }
    }
}

TEST(Demo_Faults, LossIsReportedAndDoesNotFailTheRun) {
    Demo_Options o = small_options();
    o.loss = 0.2;
    // Its first draws spare the binding handshake, so all bind at once
    // (another seed only makes the test wait for repeated requests).
    o.seed = 6;
    std::ostringstream progress;
    Demo_Summary s;
    EXPECT_EQ(run_demo(o, &s, progress), MSPUDP_EXIT_OK) << progress.str() << demo_summary_text(s);
    EXPECT_EQ(s.bound, 4u);
    EXPECT_EQ(s.sent, 200u);
    EXPECT_GT(s.lost, 0u);
    EXPECT_GT(s.delivered, 0u);
    // Holds whatever the draws: each of the 600 copies due is counted either as delivered or as
    // lost, so only the sum is exact here.
    EXPECT_EQ(s.delivered + s.lost, s.expected);
    EXPECT_EQ(s.duplicates, 0u);
    EXPECT_EQ(s.corrupt, 0u);
    EXPECT_TRUE(s.losses_expected);
    EXPECT_NE(demo_summary_text(s).find("losses expected"), std::string::npos);
}

// The one slow test: the clients' receive time-out is 15 s of real time.
// One user per socket, so that every user's time-out is reported (a socket
// reports the first and rebinds all its users).
TEST(Demo_Faults, SilentServerMakesEveryUserTimeOutRebindAndDeliverAgain) {
    Demo_Options o = small_options();
    o.users = 3;
    o.sockets = 3;
    // Half go out before the silence and half after rebinding: 50 x 2 other members = 100 copies
    // in each half, 200 in all.
    o.packets = 100;
    o.server_silent_after_ms = 1500;
    std::ostringstream progress;
    Demo_Summary s;
    EXPECT_EQ(run_demo(o, &s, progress), MSPUDP_EXIT_OK) << progress.str() << demo_summary_text(s);
    EXPECT_EQ(s.bound, 3u);
    EXPECT_EQ(s.timeouts_reported, 3u);
    EXPECT_EQ(s.sockets_timed_out, 3u);
    EXPECT_EQ(s.users_rebound, 3u);
    // The second half of the packets, to both other members each.
    EXPECT_EQ(s.delivered_after_rebind, 100u);
    EXPECT_EQ(s.delivered, 200u);
    EXPECT_EQ(s.lost, 0u);
    EXPECT_EQ(s.duplicates, 0u);
    // With as many sockets as users, user n sits on socket n, so the same number is looked for
    // twice in the line, as in "user 1 (socket 1".
    for (int user = 0; user < 3; ++user) {
        const std::string line = "user " + std::to_string(user) + " (socket " + std::to_string(user);
        EXPECT_NE(progress.str().find(line), std::string::npos) << progress.str();
    }
}

// One rejected command line, without the program name, which run_cli adds, and a piece of text the
// error output must contain.
struct Bad_Args {
    std::vector<const char*> argv;
    const char* message;
};

TEST(Demo_Command_Line, ArgumentErrorsExitWithUsageAndSayWhy) {
    // Range rows sit just outside the limits: 1 and 1001 users, sizes 0 and 1430. The later rows
    // use values that are fine alone and fail only in combination, such as more sockets than
    // users, or 4000 packets whose single byte can number just 256.
    const Bad_Args cases[] = {
        {{"demo", "--users", "1"}, "--users"},
        {{"demo", "--users", "1001"}, "--users"},
        {{"demo", "--cipher", "des"}, "des"},
        {{"demo", "--size", "0"}, "--size"},
        {{"demo", "--size", "1430"}, "--size"},
        {{"demo", "--packets", "many"}, "--packets"},
        {{"demo", "--loss", "1.5"}, "--loss"},
        {{"demo", "--server-verbosity", "3"}, "--server-verbosity"},
        {{"demo", "--users", "4", "--sockets", "5"}, "--sockets must be 1 to the number of users"},
        {{"demo", "--users", "2", "--packets", "4000", "--size", "1"}, "1-byte packets number at most 256"},
        {{"demo", "--users", "1000", "--packets", "100000"}, "--users times --packets"},
        {{"demo", "--colour"}, "--colour"},
    };
    for (const Bad_Args& c : cases) {
        std::string out, err;
        EXPECT_EQ(run_cli(c.argv, &out, &err), MSPUDP_EXIT_USAGE) << c.argv.back();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.argv.back() << ": " << err;
        // Without --json, a usage error leaves standard output empty, so a script reading it never
        // meets error text.
        EXPECT_EQ(out, "") << c.argv.back();
    }
}

TEST(Demo_Command_Line, JsonGoesToStandardOutputAloneAndProgressToStandardError) {
    std::string out, err;
    EXPECT_EQ(
        run_cli({"demo", "--json", "--users", "3", "--packets", "60", "--size", "32", "--cipher", "none"}, &out, &err),
        MSPUDP_EXIT_OK)
        << err;
    // 60 packets x 2 other members = 120 copies.
    EXPECT_EQ(out.find("{\"users\":3,\"bound\":3,\"sent\":60,\"expected\":120,\"delivered\":120,\"lost\":0,"), 0u)
        << out;
    EXPECT_EQ(out.back(), '\n');
    // The first line break is also the last character, so the output is exactly one line.
    EXPECT_EQ(out.find('\n'), out.size() - 1);
    EXPECT_NE(err.find("bound 3/3"), std::string::npos) << err;
    EXPECT_NE(out.find(",\"result\":\"pass\",\"failure\":\"\"}\n"), std::string::npos) << out;

    // Options that cannot run: the same form, failed, and the usage exit code.
    EXPECT_EQ(run_cli({"demo", "--json", "--users", "4", "--sockets", "5"}, &out, &err), MSPUDP_EXIT_USAGE);
    // With --json a usage error still yields a summary on standard output, unlike the plain errors
    // above, and the reason appears on both streams.
    EXPECT_NE(out.find("\"result\":\"fail\",\"failure\":\"--sockets must be 1 to the number of users\"}\n"),
              std::string::npos)
        << out;
    EXPECT_NE(err.find("--sockets must be"), std::string::npos) << err;
}

}  // namespace
