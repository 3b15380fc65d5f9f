// mspudp client (and the command line as a whole): argument errors, --help,
// key files, a local port that cannot be opened, and two clients exchanging
// lines through a relay server in the test.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <vazerir/mc_net_platform.h>
#include <vazerir/mc_net_util.h>

#include "cli_util.h"
#include "client.h"
#include "commands.h"
#include "relay_server.h"
#include "udp_peer.h"

namespace {

// A wait for output that must come: a loopback round trip, or 3 s more when
// a socket's first bind meets a taken port and it retries. Ten times that
// holds on a loaded machine and costs nothing when the test passes.
constexpr int WAIT_MS = 30000;

// Bytes 00 to 1f in order, so a decoded key is easy to check: its first byte must be 0x00 and its
// last 0x1F.
const char* const KEY_HEX = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// 24 digits for 12 bytes. The leak checks below search error output for the first eight digits.
const char* const IV_HEX = "a1a2a3a4a5a6a7a8a9aaabac";

// Standard input that a test feeds while the client reads: reads block
// until text is written or the input is closed.
class Pipe_Input : public std::streambuf {
public:
    // Text is appended, so several writes before the next read reach the client as one chunk.
    void write(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ += text;
        changed_.notify_all();
    }
    // Text still pending is not lost: underflow hands it over first and reports the end on a later
    // call.
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

protected:
    // The stream calls this when its get area is used up. It blocks until there is text or the
    // input is closed, then takes the whole pending text as the new get area.
    int_type underflow() override {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !pending_.empty() || closed_; });
        // Past the wait, empty pending text can mean just one thing: the input was closed and
        // everything written before has been read.
        if (pending_.empty()) return traits_type::eof();
        // The reader gets a string of its own. Were the get area to point into pending_, the next
        // write could reallocate it while the client is still reading.
        current_.swap(pending_);
        pending_.clear();
        // Taking the address of the first character is valid because the text was found not empty
        // above.
        setg(&current_[0], &current_[0], &current_[0] + current_.size());
        return traits_type::to_int_type(current_[0]);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string pending_;  // guarded by mutex_
    bool closed_ = false;  // guarded by mutex_
    std::string current_;  // the reader's thread only
};

// Output that the client's threads write and the test waits on.
class Captured_Output : public std::streambuf {
public:
    // Returns a copy, since the client's threads may append as soon as the lock is released.
    std::string text() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    // Searches all the text since the start, so output that came before the call counts, as does a
    // needle that arrived in pieces over several writes. Text that matched once matches again at
    // once: to wait for a second event, use a needle that differs from the first.
    bool wait_for(const std::string& needle, int timeout_ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return text_.find(needle) != std::string::npos; });
    }

protected:
    // No put area is set, so a character written singly comes here. The lock must not be taken in
    // this method: xsputn takes it, and std::mutex cannot be locked twice by one thread.
    int_type overflow(int_type c) override {
        // An end-of-file argument carries no character to store; not_eof returns a value that the
        // stream takes as success.
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        xsputn(&ch, 1);
        return c;
    }
    // One call is stored whole under the lock. A line that a thread writes in several calls can
    // still have another thread's output in between.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(s, static_cast<size_t>(n));
        changed_.notify_all();
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;  // guarded by mutex_
};

// One client run on a thread of its own, fed and watched by the test.
class Client_Thread {
public:
    // The thread starts in the constructor's body, when the buffers, streams and flag it uses have
    // all been built.
    explicit Client_Thread(const Client_Options& o) : options_(o) {
        thread_ = std::thread([this] { rc_ = run_client(options_, in_, out_, err_, &stop_); });
    }
    // Joins even when a failed ASSERT leaves the test early: destroying a std::thread that is
    // still joinable would end the whole program.
    ~Client_Thread() { finish(); }

    void send(const std::string& text) { input_.write(text); }
    // Ends the client by closing its input and waits for it to return. It may be called again, as
    // the destructor does after a test has called it: closing twice changes nothing, the join is
    // skipped and the same exit code comes back.
    int finish() {
        input_.close();
        if (thread_.joinable()) thread_.join();
        return rc_;
    }
    // A reference to the live buffer, so that a test can wait on it while the client runs.
    Captured_Output& out() { return out_buf_; }
    std::string err() const { return err_buf_.text(); }

private:
    Client_Options options_;
    Pipe_Input input_;
    Captured_Output out_buf_, err_buf_;
    // The streams keep pointers to the buffers declared above them. Members are destroyed in
    // reverse order, so each stream goes before its buffer.
    std::istream in_{&input_};
    std::ostream out_{&out_buf_};
    std::ostream err_{&err_buf_};
    std::atomic<bool> stop_{false};
    // Written by the client's thread and read after the join, which is why it needs no lock. It is
    // -1 until run_client has returned.
    int rc_ = -1;
    std::thread thread_;
};

// A fresh folder of its own in the system's temporary folder, removed with
// what the test wrote there.
class Temp_Dir {
public:
    // If no folder can be made in 100 tries, path_ stays empty, and file() reports that as a test
    // failure.
    Temp_Dir() {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path base = fs::temp_directory_path(ec);
        std::random_device random;
        // A name no other run holds: create_directory is false for one that exists.
        for (int tries = 0; tries < 100 && path_.empty(); ++tries) {
            const fs::path p = base / ("mspudp_client_test_" + std::to_string(random()));
            // Creating the folder is also the test for whether the name was free, so two runs that
            // draw the same number cannot both take it.
            if (fs::create_directory(p, ec)) path_ = p.string();
        }
    }
    // The error_code form keeps remove_all from throwing a filesystem error out of a destructor.
    ~Temp_Dir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    // A file that only its owner may read or write, as key files must be.
    std::string file(const std::string& name, const std::string& content) {
        namespace fs = std::filesystem;
        // EXPECT and not ASSERT, because ASSERT returns without a value and this method must
        // return a string.
        EXPECT_FALSE(path_.empty()) << "no temporary folder";
        const std::string p = (fs::path(path_) / name).string();
        // Binary mode, so that line ends reach the disk byte for byte on Windows too; the tests
        // depend on exact lengths.
        FILE* f = std::fopen(p.c_str(), "wb");
        if (f != nullptr) {
            std::fwrite(content.data(), 1, content.size(), f);
            std::fclose(f);
        }
        std::error_code ec;
        // A new file's mode comes from the process's umask and is often 0644, which the client
        // refuses for key files. This replaces it with 0600.
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, ec);
        EXPECT_FALSE(ec) << p << ": " << ec.message();
        return p;
    }

private:
    std::string path_;
};

struct Cli_Result {
    int rc;
    std::string out, err;
};

// Runs the whole command inside the test process, with empty input and captured output. Variables
// are looked up in env alone, so a key set in the tester's own environment cannot change a result.
Cli_Result run_cli(std::vector<std::string> args, const std::map<std::string, std::string>& env) {
    // The program name goes in front, as in a real argv: {"client"} becomes {"mspudp", "client"}.
    args.insert(args.begin(), "mspudp");
    // These pointers lead into the strings of args, so they are collected after the insert, which
    // moves the strings.
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    std::istringstream in;
    std::ostringstream out, err;
    Cli_Io io;
    io.in = &in;
    io.out = &out;
    io.err = &err;
    // Answers a missing name with nullptr, as std::getenv does. The pointer for a found name
    // belongs to env, which outlives the run.
    io.getenv = [&env](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
    const int rc = run_mspudp(static_cast<int>(argv.size()), argv.data(), io);
    return {rc, out.str(), err.str()};
}

// Builds options through the same resolver the command line uses, with key and IV from a made-up
// environment. Clients of one test share the conference id and differ in node_id.
Client_Options resolved(u32 node_id, u16 port) {
    Client_Args a;
    a.server = "127.0.0.1";
    a.port = port;
    a.conf_id = 77;
    a.node_id = node_id;
    a.local_ip = "127.0.0.1";
    a.channel = 3;
    a.data_type = 7;
    a.bind_timeout_s = 10;
    a.drain_ms = 100;
    const std::map<std::string, std::string> env = {{"ZOR_CONF_KEY", KEY_HEX}, {"ZOR_CONF_IV", IV_HEX}};
    Client_Options o;
    std::string error;
    // A failure here is reported but does not stop the test, which goes on with whatever options
    // were filled in.
    EXPECT_TRUE(resolve_client_options(
        a,
        [&env](const char* name) -> const char* {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        },
        &o, &error))
        << error;
    return o;
}

// Each case is one bad command line. It must exit with the usage code, name its subcommand first,
// contain the expected message and show no part of a key or IV.
TEST(Client_Command_Line, ArgumentErrorsExitWithUsageAndNeverEchoKeys) {
    Temp_Dir dir;
    // 31 bytes fit neither accepted form: 64 hex digits or 32 raw bytes.
    const std::string short_key = dir.file("short.key", std::string(31, 'k'));
    const std::string hex_key = dir.file("hex.key", std::string(KEY_HEX) + "\n");
    const std::string raw_key = dir.file("raw.key", std::string(32, 'k'));
    // Fifteen characters and a line end make 16 bytes, so this is refused only if the line end is
    // not counted as part of the IV.
    const std::string short_cbc_iv = dir.file("cbc.iv", "fifteen chars..\n");
    // The right length, with the tab as byte 8, the position the message must give.
    const std::string tab_cbc_iv = dir.file("tab.iv", "sixteen\tchars...\n");
    // Fifteen ASCII characters and 0x80 as byte 16, to reach the last position checked.
    const std::string high_cbc_iv = dir.file("high.iv", "sixteen chars..\x80");
    // Hex with a typing error: as long as hex text, not hex.
    std::string typo_key_text = KEY_HEX;
    // Index 9 is character 10 in the message, which counts from 1.
    typo_key_text[9] = 'g';
    const std::string typo_key = dir.file("typo.key", typo_key_text + "\n");
    // The first 62 digits of the key, one byte short of the 64 needed.
    const std::string odd_key_hex(KEY_HEX, 62);
    const std::map<std::string, std::string> none;
    const std::map<std::string, std::string> key_only = {{"ZOR_CONF_KEY", KEY_HEX}};
    const std::map<std::string, std::string> short_env_key = {{"ZOR_CONF_KEY", odd_key_hex}, {"ZOR_CONF_IV", IV_HEX}};
    const std::map<std::string, std::string> typo_env_key = {{"ZOR_CONF_KEY", typo_key_text}};
    const std::map<std::string, std::string> bad_env_iv = {{"ZOR_CONF_KEY", KEY_HEX}, {"ZOR_CONF_IV", "a1a2a3"}};
    // With the tab this text has 15 characters, so the message expected is the one about length.
    const std::map<std::string, std::string> bad_env_cbc = {{"ZOR_CONF_KEY", KEY_HEX},
                                                            {"ZOR_CONF_AES_CBC_IV", "has\ttab in it.."}};
    // Complete except for key material: with nothing added it fails for the missing key, and each
    // addition brings out another error.
    const std::vector<std::string> base = {"client", "--server", "127.0.0.1", "--port", "5000"};
    auto with = [&base](std::vector<std::string> more) {
        std::vector<std::string> v = base;
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    struct Case {
        std::vector<std::string> args;
        // Points to one of the maps above, which live until the test ends.
        const std::map<std::string, std::string>* env;
        // A piece that must occur somewhere in the error output, not the whole of it.
        std::string message;
    };
    const Case cases[] = {
        {{}, &none, "A subcommand is required"},
        {{"client"}, &none, "--server is required"},
        {{"client", "--server", "localhost", "--port", "5000"}, &none, "localhost is not a numeric"},
        {{"bogus"}, &none, "mspudp: unknown subcommand 'bogus'; the subcommands are server, demo, client, soak"},
        // Out-of-range ports in the same words in every subcommand.
        {{"client", "--server", "127.0.0.1", "--port", "0"}, &none, "--port: must be 1 to 65535, got 0"},
        {{"client", "--server", "127.0.0.1", "--port", "70000"}, &none, "--port: must be 1 to 65535, got 70000"},
        {with({"--local-port", "65536"}), &none, "--local-port: must be 0 to 65535, got 65536"},
        {{"server", "--port", "70000"}, &none, "--port: must be 0 to 65535, got 70000"},
        {{"server", "--port", "-1"}, &none, "--port: must be 0 to 65535, got -1"},
        {with({"--cipher", "des"}), &none, "des"},
        {with({"--nat-ip", "::1", "--cipher", "none"}), &none, "--nat-ip ::1 is not a dotted IPv4"},
        {{"client", "--server", "::1", "--port", "5000", "--local-ip", "127.0.0.1", "--cipher", "none"},
         &none,
         "cannot reach the IPv6 server"},
        {with({"--type", "224"}), &none, "--type"},
        // Keys are never taken from the command line.
        {with({"--key", KEY_HEX}), &none, "never taken from the command line"},
        {with({"--iv=" + std::string(IV_HEX), "--key-file", hex_key}), &none, "never taken from the command line"},
        {with({}), &none, "needs a key (32 bytes): give a file with --key-file or set ZOR_CONF_KEY"},
        {with({"--key-file", short_key}), &none, "expected 64 hex digits or exactly 32 bytes, got 31 bytes"},
        {with({"--key-file", short_key + ".missing"}), &none, "cannot open"},
        {with({"--key-file", typo_key}), &none, "typo.key: not hex: character 10 is no hex digit"},
        {with({}), &typo_env_key, "key (32 bytes) in ZOR_CONF_KEY: not hex: character 10 is no hex digit"},
        {with({}), &short_env_key, "key (32 bytes) in ZOR_CONF_KEY: expected 64 hex digits, got 62"},
        {with({"--key-file", hex_key}), &none, "needs a GCM IV (12 bytes)"},
        {with({"--key-file", raw_key}), &bad_env_iv, "GCM IV (12 bytes) in ZOR_CONF_IV: expected 24 hex digits"},
        {with({"--cipher", "cbc"}), &key_only, "--cbc-iv-file or set ZOR_CONF_AES_CBC_IV"},
        {with({"--cipher", "cbc", "--cbc-iv-file", short_cbc_iv}), &key_only, "expected 16 printable characters"},
        {with({"--cipher", "cbc"}), &bad_env_cbc, "expected 16 printable characters"},
        {with({"--cipher", "cbc", "--cbc-iv-file", tab_cbc_iv}), &key_only, "CBC IV: byte 8 is 0x09, a control"},
        {with({"--cipher", "cbc", "--cbc-iv-file", high_cbc_iv}), &key_only, "CBC IV: byte 16 is 0x80, not ASCII"},
        {{"server", "--address", "example.org"}, &none, "not a numeric IPv4 or IPv6 address"},
        {{"server", "--loss", "2"}, &none, "--loss"},
        {{"server", "-v", "3"}, &none, "--verbosity"},
    };
    for (const Case& c : cases) {
        const Cli_Result r = run_cli(c.args, *c.env);
        const std::string what = c.args.empty() ? "(none)" : c.args.back();
        EXPECT_EQ(r.rc, MSPUDP_EXIT_USAGE) << what << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << what << ": " << r.err;
        // The parser's errors and the command's own checks alike.
        const std::string prefix = c.args.empty() || c.args[0] == "bogus" ? "mspudp: " : "mspudp " + c.args[0] + ": ";
        // rfind from position 0 can match at the very start only, so this asks whether the output
        // begins with the prefix.
        EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << what << ": " << r.err;
        EXPECT_EQ(r.err.find("000102030405"), std::string::npos) << what << ": " << r.err;
        EXPECT_EQ(r.err.find("a1a2a3a4"), std::string::npos) << what << ": " << r.err;
        // Digits 21 to 62 of the key. This also catches an echo of the key with the typing error,
        // whose changed tenth digit hides it from the search for the key's start.
        EXPECT_EQ(r.err.find(odd_key_hex.substr(20)), std::string::npos) << what;
        // "chars" is in the IV texts of three files above. The message's own word "characters"
        // does not contain it.
        EXPECT_EQ(r.err.find("chars"), std::string::npos) << what << ": " << r.err;
    }
}

#if !defined(_WIN32)
// A key or IV file that its group or others may read is refused, as a key
// on the command line is, before anything starts.
TEST(Client_Command_Line, KeyFilesThatOthersMayReadAreRefused) {
    namespace fs = std::filesystem;
    // One file at a time is opened to others while the rest stay at 0600, so the error must name
    // that file.
    Temp_Dir dir;
    const std::string key = dir.file("key.hex", KEY_HEX);
    const std::string iv = dir.file("iv.hex", IV_HEX);
    const std::string cbc_iv = dir.file("cbc.iv", "sixteen chars...");
    const std::vector<std::string> base = {"client", "--server", "127.0.0.1", "--port", "5000"};
    struct Case {
        std::string exposed;  // the file given group or other read access
        // The same mode as mode_text gives in octal: owner_read is 0400, owner_write 0200,
        // group_read 0040 and others_read 0004.
        fs::perms mode;
        const char* mode_text;
        std::vector<std::string> args;
        std::string what;
    } const cases[] = {
        {key,
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
         "0644",
         {"--key-file", key, "--iv-file", iv},
         "key (32 bytes): "},
        {key,
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
         "0640",
         {"--key-file", key, "--iv-file", iv},
         "key (32 bytes): "},
        {key,
         fs::perms::owner_read | fs::perms::others_read,
         "0404",
         {"--key-file", key, "--iv-file", iv},
         "key (32 bytes): "},
        {iv,
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read,
         "0604",
         {"--key-file", key, "--iv-file", iv},
         "GCM IV (12 bytes): "},
        {cbc_iv,
         fs::perms::owner_read | fs::perms::group_read,
         "0440",
         {"--cipher", "cbc", "--key-file", key, "--cbc-iv-file", cbc_iv},
         "CBC IV: "},
    };
    const fs::perms owner_only = fs::perms::owner_read | fs::perms::owner_write;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what + c.mode_text);
        // Replaces the whole mode instead of adding to it, so 0404 takes away the owner's write
        // access as well.
        fs::permissions(c.exposed, c.mode);
        std::vector<std::string> args = base;
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Cli_Result r = run_cli(args, {});
        EXPECT_EQ(r.rc, MSPUDP_EXIT_USAGE) << r.err;
        // Compares from the first character on: the kind of material, the file's path and its mode
        // must all be right.
        EXPECT_EQ(r.err.rfind("mspudp client: " + c.what + c.exposed + " is readable by group or others (mode " +
                                  c.mode_text + "): other users of the machine can read it",
                              0),
                  0u)
            << r.err;
        EXPECT_EQ(r.err.find("000102030405"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("a1a2a3a4"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("chars"), std::string::npos) << r.err;
        // Needed for the next case: a key file left readable could be refused before the IV file
        // that case is about.
        fs::permissions(c.exposed, owner_only);
    }
    // Its owner's alone, and no further: taken.
    Client_Args a;
    a.server = "127.0.0.1";
    a.port = 5000;
    a.key_file = key;
    a.iv_file = iv;
    Client_Options o;
    std::string error;
    // Calls the resolver directly, because a full run with accepted options would go on to start a
    // client. No environment lookup is given, so both values must come from the files.
    EXPECT_TRUE(resolve_client_options(a, nullptr, &o, &error)) << error;
    // Mode 0400: the owner need not have write access.
    fs::permissions(key, fs::perms::owner_read);
    EXPECT_TRUE(resolve_client_options(a, nullptr, &o, &error)) << error;
}
#endif

// The two usual reasons a server cannot listen, told apart.
TEST(Server_Command_Line, APortInUseAndAnAddressNotOnThisHostAreToldApart) {
    ASSERT_EQ(mc_net_startup(), 0);
    // Stays open until the cases are done, so that its port is in use when the server asks for it.
    const mc_fd_t held = mc_open_udp_socket(AF_INET, false);
    ASSERT_NE(held, MC_INVALID_FD);
    sockaddr_storage a;
    ASSERT_EQ(mc::ip2sockaddr("127.0.0.1", 0, &a), 0);
    // Bound to port 0, which lets the system pick a free port; getsockname then tells which one. A
    // fixed number could be taken on the test machine.
    ASSERT_EQ(::bind(held, reinterpret_cast<const sockaddr*>(&a), sizeof(sockaddr_in)), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string port = std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } const cases[] = {
        {{"server", "--address", "127.0.0.1", "--port", port, "--duration", "0.1"},
         "cannot listen on 127.0.0.1:" + port + ": the port is in use"},
        // TEST-NET-1: on no host.
        {{"server", "--address", "192.0.2.10", "--duration", "0.1"},
         "cannot listen on 192.0.2.10:0: the address is not on this host"},
    };
    // Wine binds any address it is given: there, only the port in use fails.
    bool foreign_binds = false;
    {
        // Closed again before the cases run, so the probe itself cannot be what keeps the server
        // from listening.
        const mc_fd_t probe = mc_open_udp_socket(AF_INET, false);
        sockaddr_storage b;
        ASSERT_EQ(mc::ip2sockaddr("192.0.2.10", 0, &b), 0);
        foreign_binds = ::bind(probe, reinterpret_cast<const sockaddr*>(&b), sizeof(sockaddr_in)) == 0;
        mc_close_fd(probe);
    }
    for (const Case& c : cases) {
        // args[2] is the value after --address; a new case must keep that position.
        if (foreign_binds && c.args[2] == "192.0.2.10") continue;
        const Cli_Result r = run_cli(c.args, {});
        // The arguments are well formed, so the exit code is the one for a failed run and not the
        // one for usage. The short --duration keeps a server that does manage to listen from
        // running on.
        EXPECT_EQ(r.rc, MSPUDP_EXIT_FAILED) << c.args[2] << ": " << r.out << r.err;
        EXPECT_NE(r.err.find("mspudp server: " + c.message), std::string::npos) << r.err;
    }
    mc_close_fd(held);
    mc_net_cleanup();
}

TEST(Client_Command_Line, EverySubcommandHasHelp) {
    const std::map<std::string, std::vector<std::string>> options = {
        {"server", {"--address", "--silent-after", "--restart-every", "--duration", "--verbosity"}},
        {"demo", {"--users", "--sockets", "--cipher", "--sbc", "--loss", "--server-silent-after", "--json"}},
        {"client", {"--server", "--nat-ip", "--key-file", "--iv-file", "--cbc-iv-file", "--local-port"}},
    };
    for (const auto& sub : options) {
        // Help must work without the options a real run requires: "client" alone fails for want of
        // --server, "client --help" does not.
        const Cli_Result r = run_cli({sub.first, "--help"}, {});
        EXPECT_EQ(r.rc, MSPUDP_EXIT_OK) << sub.first;
        for (const std::string& o : sub.second) EXPECT_NE(r.out.find(o), std::string::npos) << sub.first << " " << o;
    }
    const Cli_Result top = run_cli({"--help"}, {});
    EXPECT_EQ(top.rc, MSPUDP_EXIT_OK);
    for (const char* sub : {"server", "demo", "client"}) EXPECT_NE(top.out.find(sub), std::string::npos);
}

TEST(Client_Key_Material, HexTextOrRawBytesFromFilesAndHexFromTheEnvironment) {
    Temp_Dir dir;
    // 0x07 is no hex digit, so these 32 bytes can be accepted only as a raw key.
    const std::string raw(32, '\x07');
    std::vector<u8> key;
    std::string why;
    // Two blanks, 64 digits and CR LF make 68 bytes; the white space must be dropped before the
    // length is judged.
    ASSERT_TRUE(key_material_from_file(dir.file("a", std::string("  ") + KEY_HEX + "\r\n"), 32, &key, &why)) << why;
    EXPECT_EQ(key.front(), 0x00);
    EXPECT_EQ(key.back(), 0x1F);
    ASSERT_TRUE(key_material_from_file(dir.file("b", raw), 32, &key, &why)) << why;
    // The vector still held the first key, so this also shows that a call replaces the contents
    // and does not append.
    EXPECT_EQ(key, std::vector<u8>(32, 7));
    // Upper-case digits count as hex too. Index 11 is the last of the 12 bytes.
    ASSERT_TRUE(key_material_from_hex("A1A2A3A4A5A6A7A8A9AAABAC", 12, &key, &why)) << why;
    EXPECT_EQ(key[11], 0xAC);
    // 24 characters, the right length, but the last two are no hex digits.
    EXPECT_FALSE(key_material_from_hex("a1a2a3a4a5a6a7a8a9aaabzz", 12, &key, &why));
    // 66 digits, or 33 bytes: material that is too long is refused, not cut to 32.
    EXPECT_FALSE(key_material_from_file(dir.file("c", std::string(KEY_HEX) + "00"), 32, &key, &why));
    EXPECT_FALSE(key_material_from_file(dir.file("d", std::string(4096, 'x')), 32, &key, &why));
    // The 12 bytes of the last success must be gone, so a caller cannot go on with old material
    // after a failure.
    EXPECT_TRUE(key.empty());
}

TEST(Client_Exchange, TwoClientsExchangeLinesThroughTheRelay) {
    Relay_Options ro;
    ro.verbosity = 0;
    Relay_Server server(ro);
    ASSERT_EQ(server.start(), 0);

    // Both clients are seen to be bound before the first line is sent; otherwise the relay might
    // have nobody to pass it on to.
    Client_Thread b(resolved(2, server.port()));
    ASSERT_TRUE(b.out().wait_for("bound tag=1", WAIT_MS)) << b.out().text() << b.err();
    Client_Thread a(resolved(1, server.port()));
    ASSERT_TRUE(a.out().wait_for("bound tag=1", WAIT_MS)) << a.out().text() << a.err();

    a.send("hello from a\n");
    // The length is that of the 12 characters of text, without the line end.
    EXPECT_TRUE(b.out().wait_for("recv tag=1 channel=3 type=7 len=12: hello from a\n", WAIT_MS)) << b.out().text();
    // Bytes a terminal would act on arrive escaped; CR LF line ends count as one.
    b.send("hi\x1b[2J back\r\n");
    // len counts the bytes sent, 11 with the escape byte as one, though it is printed as the four
    // characters \x1B.
    EXPECT_TRUE(a.out().wait_for("recv tag=1 channel=3 type=7 len=11: hi\\x1B[2J back\n", WAIT_MS)) << a.out().text();
    // A line longer than one packet takes 1429 bytes and the rest.
    a.send(std::string(1500, 'z') + "\n");
    // 1500 - 1429 = 71. The wait is for the second packet; the first was sent before it, so the
    // next check looks for it without waiting.
    EXPECT_TRUE(b.out().wait_for("len=71: " + std::string(71, 'z') + "\n", WAIT_MS)) << b.out().text();
    EXPECT_NE(b.out().text().find("len=1429: "), std::string::npos);

    // finish joins the client's threadso its output is complete when the checks below look for
    // text that must be missing.
    EXPECT_EQ(a.finish(), MSPUDP_EXIT_OK) << a.err();
    EXPECT_EQ(b.finish(), MSPUDP_EXIT_OK) << b.err();
    // The relay sends nothing back to its sender.
    EXPECT_EQ(a.out().text().find("hello from a"), std::string::npos);
    EXPECT_EQ(b.out().text().find("hi\\x1B"), std::string::npos);
    // One packet for each of the two short lines and two for the line of 1500.
    EXPECT_EQ(server.counters().data_in, 4u);
}

// A local port that cannot be opened is the client's own failure: told with
// the system's error at once (long before the bind time-out), exit 1, and
// nothing sent to the server.
TEST(Client_Exchange, ALocalPortThatCannotBeOpenedFailsAtOnceWithTheSystemsError) {
#if defined(_WIN32)
    const int in_use = WSAEADDRINUSE, not_here = WSAEADDRNOTAVAIL;
#else
    const int in_use = EADDRINUSE, not_here = EADDRNOTAVAIL;
#endif
    Relay_Options ro;
    ro.verbosity = 0;
    Relay_Server server(ro);
    ASSERT_EQ(server.start(), 0);
    // Holds its port for the whole test, so the first case finds it taken.
    test_support::Udp_Peer taken("127.0.0.1");
    ASSERT_TRUE(taken.ok());
    // Wine binds any address it is given: there only the port in use fails.
    const bool foreign_binds = test_support::Udp_Peer("192.0.2.10").ok();
    struct Case {
        const char* name;
        const char* local_ip;
        u16 local_port;
        std::string message;
    } const cases[] = {
        {"port in use", "127.0.0.1", taken.port(),
         "mspudp client: cannot open the local port 127.0.0.1:" + std::to_string(taken.port()) + ": "},
        // TEST-NET-1: on no host.
        {"address not on this host", "192.0.2.10", 0, "mspudp client: cannot open a local port on 192.0.2.10: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Port 0 marks the case with the foreign address.
        if (foreign_binds && c.local_port == 0) continue;
        Client_Options o = resolved(1, server.port());
        o.local_ip = c.local_ip;
        o.local_port = c.local_port;
        // Set to twice the 30 s limit checked below, so a client that sits out the bind time-out
        // fails the test. The limit still leaves room for the 3 s of retries on a taken port.
        o.bind_timeout_ms = 60000;
        std::istringstream in("never sent\n");
        std::ostringstream out, err;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(run_client(o, in, out, err, nullptr), MSPUDP_EXIT_FAILED) << out.str() << err.str();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << "waited for the bind time-out";
        const std::string text = err.str();
        const size_t at = text.find(c.message);
        ASSERT_NE(at, std::string::npos) << text;
        // The message, then the system's text and its number.
        const std::string line = text.substr(at, text.find('\n', at) - at);
        const std::string number = " (error " + std::to_string(c.local_port != 0 ? in_use : not_here) + ")";
        // Longer than message and number together, so there must be some system text between them.
        EXPECT_GT(line.size(), c.message.size() + number.size()) << line;
        EXPECT_EQ(line.compare(line.size() - number.size(), number.size(), number), 0) << line;
        EXPECT_EQ(text.find("not bound"), std::string::npos) << text;
    }
    // Every datagram counts here, not just data, so a bind request sent without a local port would
    // show as well.
    const Relay_Counters rc = server.counters();
    EXPECT_EQ(rc.datagrams_in, 0u) << "a client without a local port sends nothing";
}

TEST(Client_Exchange, NoBindingWithinTheTimeOutFails) {
    Relay_Options ro;
    ro.verbosity = 0;
    // Far more than a client is likely to send in 300 ms, so no bind is answered before the
    // time-out.
    ro.ignore_binds = 1000;
    Relay_Server server(ro);
    ASSERT_EQ(server.start(), 0);
    Client_Options o = resolved(1, server.port());
    // Replaces the 10 s from resolved() to keep the test short; the message must give it in
    // seconds, as 0.3.
    o.bind_timeout_ms = 300;
    std::istringstream in("never sent\n");
    std::ostringstream out, err;
    EXPECT_EQ(run_client(o, in, out, err, nullptr), MSPUDP_EXIT_FAILED);
    EXPECT_NE(err.str().find("not bound by 127.0.0.1:" + std::to_string(server.port()) + " within 0.3 s"),
              std::string::npos)
        << err.str();
    // The line was ready in the input from the start, but without a binding it must not go out.
    EXPECT_EQ(server.counters().data_in, 0u);
}

}  // namespace
