// Tracing: level filter, line format, sinks (callback, file) and line counts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_env.h"
#include "trace_capture.h"
#include "vazerir/mc_trace.h"

namespace {

// Counts how often it is formatted: a line above the level must not be.
struct Counted {
    // A pointer, because Counted is passed by value and the count has to reach the test.
    int* formatted;
};
MC_Text_Stream& operator<<(MC_Text_Stream& s, Counted c) {
    // Runs only when the insertion is evaluated, so a count of 0 shows that the macro skipped its
    // whole stream expression.
    ++*c.formatted;
    return s << "counted";
}

// Keeps the file:line setting of the other tests as it was.
class Trace : public ::testing::Test {
protected:
    void SetUp() override {
        file_line_ = mc_get_trace_file_line();
        level_ = mc_trace_level();
        // With the setting on, lines begin with a file name and line number, which would break the
        // exact comparisons in the tests.
        mc_set_trace_file_line(0);
    }
    void TearDown() override {
        mc_set_trace_file_line(file_line_);
        mc_set_trace_level(level_);
    }
    int file_line_ = 0;
    int level_ = 1;
};

// A fresh directory holding one trace file, removed afterwards.
class Temp_Trace_File {
public:
    // Failure is not thrown but leaves dir_ empty, which ok() reports. Tests must ask ok() before
    // they use the path.
    Temp_Trace_File() {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path base = fs::temp_directory_path(ec);
        if (ec) return;
        // A fresh name: create_directory is false for one that exists.
        static std::atomic<unsigned> counter{0};
        // The random part keeps apart test processes that run at the same time, and the counter
        // keeps apart objects within one process.
        std::random_device random;
        for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
            const fs::path dir =
                base / ("vazerir_trace_" + std::to_string(random()) + "_" + std::to_string(counter.fetch_add(1)));
            if (fs::create_directory(dir, ec)) dir_ = dir.string();
        }
        path_ = (fs::path(dir_) / "trace.log").string();
    }
    ~Temp_Trace_File() {
        if (dir_.empty()) return;
        // The error code overload does not throw for file system errors, so a directory that
        // cannot be removed does not end the test run.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bool ok() const { return !dir_.empty(); }
    const std::string& path() const { return path_; }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(path_);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

private:
    std::string dir_;
    std::string path_;
};

TEST_F(Trace, line_above_the_level_is_neither_formatted_nor_written) {
    Trace_Capture cap(1);
    // The counts belong to the whole process and earlier tests add to them, so only differences
    // mean anything.
    u64 written_before = mc_trace_line_count(2);
    int formatted = 0;
    MC_TRACE(2, "k", Counted{&formatted});
    MC_TRACE_TEXT(3, Counted{&formatted});
    EXPECT_EQ(formatted, 0);
    EXPECT_TRUE(cap.lines().empty());
    EXPECT_EQ(mc_trace_line_count(2), written_before);

    MC_TRACE(1, "k", Counted{&formatted});
    // A line passes when its level is at or below the one set, so at level 1 both 1 and 0 get
    // through.
    MC_TRACE(0, "k", Counted{&formatted});
    EXPECT_EQ(formatted, 2);
    EXPECT_EQ(cap.lines_at(1).size(), 1u);
    EXPECT_EQ(cap.lines_at(0).size(), 1u);

    // A direct write above the level is dropped as well.
    mc_trace_write(3, "direct", 0);
    EXPECT_FALSE(cap.contains("direct"));
}

TEST_F(Trace, line_format) {
    Trace_Capture cap(3);
    MC_TRACE(2, "msp_conf1", "bind successed: " << MC_Text_Stream::IPAddress("192.0.2.7") << ":" << 5004);
    mc_set_trace_file_line(1);
    // The two trace calls must stay directly below this line, because their line numbers are
    // compared with line and line + 1.
    const int line = __LINE__ + 1;  // the next two lines
    MC_TRACE(3, "pkt", "seq=" << 7);
    MC_TRACE_TEXT(1, "no key " << static_cast<u8>(9));

    std::vector<std::string> lines = cap.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[T120] [msp_conf1] bind successed: 192.0.2.7:5004");
    EXPECT_EQ(lines[1], "[test_trace.cpp: " + std::to_string(line) + "] [T120] [pkt] seq=7");
    EXPECT_EQ(lines[2], "[test_trace.cpp: " + std::to_string(line + 1) + "] no key 9");
    EXPECT_EQ(cap.lines_at(2), std::vector<std::string>{lines[0]});
    // Only MC_TRACE puts [T120] and a key in front; the MC_TRACE_TEXT line has neither, which
    // leaves two of three.
    EXPECT_EQ(cap.count("[T120]"), 2u);
}

TEST_F(Trace, long_line_is_cut_at_the_line_buffer) {
    Trace_Capture cap(3);
    std::string big(3000, 'b');
    MC_TRACE_TEXT(1, big.c_str());
    ASSERT_EQ(cap.lines().size(), 1u);
    // The first 1023 of 3000 characters come out as one line; the rest is dropped and does not
    // start a second one.
    EXPECT_EQ(cap.lines()[0], std::string(1023, 'b'));
}

TEST_F(Trace, lines_are_counted_by_level) {
    u64 before[4];
    for (int l = 0; l < 4; ++l) before[l] = mc_trace_line_count(l);
    mc_trace_input_error_msg(0, "a");
    mc_trace_input_error_msg(2, "b");
    mc_trace_input_error_msg(7, "out of range counts as 3");
    mc_trace_input_error_msg(-1, "so does this");
    EXPECT_EQ(mc_trace_line_count(0) - before[0], 1u);
    EXPECT_EQ(mc_trace_line_count(1) - before[1], 0u);
    EXPECT_EQ(mc_trace_line_count(2) - before[2], 1u);
    EXPECT_EQ(mc_trace_line_count(3) - before[3], 2u);
}

TEST_F(Trace, base_name) {
    EXPECT_STREQ(mc_trace_base_name("host/vazerir/src/mc_trace.cpp"), "mc_trace.cpp");
    EXPECT_STREQ(mc_trace_base_name("mc_trace.cpp"), "mc_trace.cpp");
    // The result is whatever follows the last slash, which here is nothing.
    EXPECT_STREQ(mc_trace_base_name("dir/"), "");
    EXPECT_STREQ(mc_trace_base_name(nullptr), "");
}

TEST_F(Trace, level_is_clamped) {
    mc_set_trace_level(9);
    EXPECT_EQ(mc_trace_level(), 3);
    // -4 becomes 0, so level 0 lines still pass. Silencing those as well takes MC_TRACE_LEVEL_OFF.
    mc_set_trace_level(-4);
    EXPECT_EQ(mc_trace_level(), 0);
}

// The callback below blocks inside a call until released; removing the
// callback from another thread must not return before that call is over.
struct Blocking_Sink {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool removing = false;  // the remover is at its call
    bool release = false;
    bool finished = false;
    int calls = 0;

    // Runs on the writer's thread. The wait gives up the lock, so the test can take it to set
    // release. finished is set last and under the lock, so whoever reads true knows that the call
    // got past its wait.
    static void on_line(void* user, int level, const char* line) {
        Blocking_Sink* self = static_cast<Blocking_Sink*>(user);
        std::unique_lock<std::mutex> lock(self->m);
        ++self->calls;
        self->entered = true;
        self->cv.notify_all();
        self->cv.wait(lock, [self] { return self->release; });
        self->finished = true;
    }
};

TEST_F(Trace, removing_the_callback_waits_for_a_running_call) {
    mc_set_trace_level(2);
    Blocking_Sink sink;
    mc_set_trace_callback(&Blocking_Sink::on_line, &sink);
    std::thread writer([] { MC_TRACE_TEXT(2, "held"); });
    {
        std::unique_lock<std::mutex> lock(sink.m);
        sink.cv.wait(lock, [&] { return sink.entered; });
    }
    std::atomic<bool> finished_when_removed{false};
    std::thread remover([&] {
        {
            std::lock_guard<std::mutex> lock(sink.m);
            sink.removing = true;
        }
        sink.cv.notify_all();
        mc_set_trace_callback(nullptr, nullptr);
        std::lock_guard<std::mutex> lock(sink.m);
        finished_when_removed = sink.finished;
    });
    // The call is released only once the remover has reached its own call,
    // a few instructions from the library's lock, while the released call
    // still has to wake up: the removal runs into the call in progress.
    {
        std::unique_lock<std::mutex> lock(sink.m);
        sink.cv.wait(lock, [&] { return sink.removing; });
        sink.release = true;
    }
    sink.cv.notify_all();
    writer.join();
    remover.join();
    EXPECT_TRUE(finished_when_removed);

    // Removed: later lines go elsewhere, not to the old callback.
    Temp_Trace_File file;
    ASSERT_TRUE(file.ok());
    ASSERT_EQ(mc_set_trace_file(file.path().c_str()), 0);
    MC_TRACE_TEXT(2, "after removal");
    mc_set_trace_file(nullptr);
    EXPECT_EQ(sink.calls, 1);
    ASSERT_EQ(file.lines().size(), 1u);
}

TEST_F(Trace, file_lines_carry_a_utc_time_and_level_prefix) {
    Temp_Trace_File file;
    ASSERT_TRUE(file.ok());
    {
        // The inner block closes this stream, so the line is in the file before tracing opens it.
        std::ofstream earlier(file.path());
        earlier << "kept\n";
    }
    mc_set_trace_level(2);
    ASSERT_EQ(mc_set_trace_file(file.path().c_str()), 0);
    // The clock the stamp is taken from: time() reads a coarser one, which
    // can still show the previous second just after the stamp's.
    auto now_s = [] {
        using namespace std::chrono;
        return static_cast<time_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
    };
    // Taken on both sides of the write, so the stamp must lie between the two. If they read 100
    // and 101, either second is accepted.
    time_t before = now_s();
    MC_TRACE(2, "key", "to file " << 42);
    time_t after = now_s();
    mc_set_trace_file(nullptr);

    std::vector<std::string> lines = file.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "kept");  // appended, not truncated
    std::smatch m;
    // Captures the time down to the second for the check below; the milliseconds are checked for
    // their form only.
    ASSERT_TRUE(std::regex_match(
        lines[1], m, std::regex(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.\d{3} L2 \[T120\] \[key\] to file 42)")))
        << lines[1];
    // UTC: the stamp is one of the seconds the write happened in.
    bool matches = false;
    for (time_t t = before; t <= after; ++t) {
        // One thread here: gmtime's shared result is safe to use.
        const tm* u = std::gmtime(&t);
        ASSERT_NE(u, nullptr);
        char text[32];
        strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", u);
        matches = matches || m[1] == text;
    }
    EXPECT_TRUE(matches) << lines[1];

    // The path leads through trace.log, which is a file and not a directory, so opening it must
    // fail and be reported by a nonzero result.
    EXPECT_NE(mc_set_trace_file((file.path() + "/no/such/dir").c_str()), 0);
    mc_set_trace_file(nullptr);
}

TEST_F(Trace, concurrent_writers_produce_whole_lines) {
    Temp_Trace_File file;
    ASSERT_TRUE(file.ok());
    mc_set_trace_level(2);
    ASSERT_EQ(mc_set_trace_file(file.path().c_str()), 0);
    constexpr int THREADS = 4;
    constexpr int LINES = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([t] {
            // Each thread repeats a letter of its own, so text from two writers within one line
            // can be recognized.
            std::string body(400, static_cast<char>('a' + t));
            std::string key = "w" + std::to_string(t);
            for (int i = 0; i < LINES; ++i) MC_TRACE(2, key.c_str(), i << " " << body.c_str());
        });
    }
    // All writers must be done before the file is closed, or late lines would miss it and the
    // total would fall short of 800.
    for (std::thread& w : writers) w.join();
    mc_set_trace_file(nullptr);

    std::vector<std::string> lines = file.lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(THREADS * LINES));
    // \2{399} asks for the captured letter 399 more times, so a body that is short or mixed with
    // another thread's does not match.
    const std::regex whole(R"(\S+ \S+ L2 \[T120\] \[w(\d)\] \d+ ([a-d])\2{399})");
    int per_thread[THREADS] = {};
    for (const std::string& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, whole)) << l.substr(0, 80);
        int t = std::stoi(m[1]);
        // Key and body must come from the same writer: w2 goes with the letter c.
        ASSERT_EQ(m[2].str()[0], 'a' + t);
        ++per_thread[t];
    }
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(per_thread[t], LINES);
}

TEST_F(Trace, capture_waits_for_a_line_from_another_thread) {
    Trace_Capture cap(2);
    std::thread t([] { MC_TRACE_TEXT(2, "from worker"); });
    // Waits before the join, so the line may not have been written yet when the wait begins.
    EXPECT_TRUE(cap.wait_for("from worker", 5000));
    t.join();
    // A limit of 0 makes the call give up at once on a line that never comes.
    EXPECT_FALSE(cap.wait_for("never written", 0));
    cap.clear();
    EXPECT_TRUE(cap.lines().empty());
}

// The settings come from the environment at first use, so each case runs in
// a fresh process (the death-test machinery re-executes the binary).
TEST(Trace_Settings, environment_is_read_once_at_first_use) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An EXPECT that failed in the child would not be reported here, so the checks are gathered in
    // ok and passed on as the exit code. The variable is changed to 0 after the first read to show
    // that the level stays at 3.
    EXPECT_EXIT(
        {
            test_support::set_env("ZOR_CONF_TRACE_LEVEL", "3");
            test_support::set_env("ZOR_CONF_TRACE_FILE_LINE", "1");
            bool ok = mc_trace_level() == 3 && mc_get_trace_file_line() == 1;
            test_support::set_env("ZOR_CONF_TRACE_LEVEL", "0");
            ok = ok && mc_trace_level() == 3;  // not read again
            mc_set_trace_level(2);
            ok = ok && mc_trace_level() == 2;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Text that is no number falls back to level 1. The other variable is removed so that a value
    // inherited from the caller cannot decide the result.
    EXPECT_EXIT(
        {
            test_support::set_env("ZOR_CONF_TRACE_LEVEL", "seven");
            test_support::unset_env("ZOR_CONF_TRACE_FILE_LINE");
            std::_Exit(mc_trace_level() == 1 && mc_get_trace_file_line() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// "off" silences even level 0; a value that is no level leaves the default
// and is reported once, however often the level is read.
TEST(Trace_Settings, environment_level_off_and_an_invalid_value) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern "^$" wants empty error output: neither the level 0 line nor a complaint about
    // "off" may appear. ZOR_CONF_TRACE_FILE is removed so that an inherited value cannot send
    // output to a file, where the pattern would miss it.
    EXPECT_EXIT(
        {
            test_support::set_env("ZOR_CONF_TRACE_LEVEL", "off");
            test_support::unset_env("ZOR_CONF_TRACE_FILE");
            bool ok = mc_trace_level() == MC_TRACE_LEVEL_OFF;
            MC_TRACE_TEXT(0, "a hard limit");
            ok = ok && mc_trace_line_count(0) == 0;
            mc_set_trace_level(2);
            mc_set_trace_level(MC_TRACE_LEVEL_OFF);
            ok = ok && mc_trace_level() == MC_TRACE_LEVEL_OFF;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$");
    // The pattern is anchored at both ends, so a second copy of the message fails the match. Three
    // reads here and one on another thread may report only once.
    EXPECT_EXIT(
        {
            test_support::set_env("ZOR_CONF_TRACE_LEVEL", "debug");
            test_support::unset_env("ZOR_CONF_TRACE_FILE");
            bool ok = true;
            for (int i = 0; i < 3; ++i) ok = ok && mc_trace_level() == 1;
            std::thread t([&ok] { ok = ok && mc_trace_level() == 1; });
            t.join();
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "^ZOR_CONF_TRACE_LEVEL=\"debug\" is not a trace level \\(off, 0 to 3\\): using 1\n$");
}

TEST(Trace_Settings, environment_names_the_trace_file) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // std::_Exit runs no destructors of local objects, so the inner block is what removes the
    // temporary directory before the child ends.
    EXPECT_EXIT(
        {
            bool ok = false;
            {
                Temp_Trace_File file;
                if (file.ok() && test_support::set_env("ZOR_CONF_TRACE_FILE", file.path().c_str())) {
                    // The first trace call in this process. Nothing has opened the file by hand,
                    // so the line can only get there through the environment setting.
                    MC_TRACE_TEXT(0, "from the environment");
                    // Read while tracing still has the file open, so the line must have been
                    // written out by the time the call returned.
                    std::vector<std::string> lines = file.lines();
                    ok = lines.size() == 1 && lines[0].find(" L0 from the environment") != std::string::npos;
                }
            }
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
