// Trace settings, sinks and line counters.
#include "vazerir/mc_trace.h"

#include "mc_platform.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

namespace {

constexpr int UNSET = -1000;
constexpr int DEFAULT_LEVEL = 1;
constexpr int MAX_LEVEL = 3;

// Constant-initialised, so that a check from any thread, even during static
// initialisation, is one relaxed load once the environment has been read.
std::atomic<int> g_level{UNSET};
std::atomic<int> g_file_line{UNSET};
std::atomic<u64> g_line_count[MAX_LEVEL + 1] = {};

int clamp_level(int level) {
    if (level == MC_TRACE_LEVEL_OFF) return level;
    return level < 0 ? 0 : level > MAX_LEVEL ? MAX_LEVEL : level;
}

// ZOR_CONF_TRACE_LEVEL: "off" or 0..3. Anything else leaves the default and
// says so once, on standard error (no sink may be set up yet): a mistyped
// setting must not pass for the default.
int env_level() {
    const char* v =
        std::getenv("ZOR_CONF_TRACE_LEVEL");  // NOLINT(concurrency-mt-unsafe): nothing here writes the environment
    if (v == nullptr || *v == '\0') return DEFAULT_LEVEL;
    if (std::strcmp(v, "off") == 0) return MC_TRACE_LEVEL_OFF;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (*end == '\0' && n >= 0 && n <= MAX_LEVEL) return static_cast<int>(n);
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true))
        (void)std::fprintf(stderr, "ZOR_CONF_TRACE_LEVEL=\"%.32s\" is not a trace level (off, 0 to 3): using %d\n", v,
                           DEFAULT_LEVEL);
    return DEFAULT_LEVEL;
}

// The environment value as a number in [lo, hi], or fallback.
int env_int(const char* name, int lo, int hi, int fallback) {
    const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): nothing here writes the environment
    if (v == nullptr || *v == '\0') return fallback;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (*end != '\0' || n < lo || n > hi) return fallback;
    return static_cast<int>(n);
}

// Stores the value read from the environment unless a call has set one meanwhile.
int load_setting(std::atomic<int>& setting, int value) {
    int expected = UNSET;
    setting.compare_exchange_strong(expected, value, std::memory_order_relaxed);
    return setting.load(std::memory_order_relaxed);
}

// Where lines go. Every field is guarded by mutex, which is held for the
// whole of a write or a callback call: lines never interleave, and removing a
// callback waits for the call in progress. Recursive, so that a callback that
// traces does not deadlock.
struct Trace_Sink {
    std::recursive_mutex mutex;
    MC_Trace_Callback callback = nullptr;
    void* user = nullptr;
    FILE* file = nullptr;          // null: standard error
    bool file_configured = false;  // ZOR_CONF_TRACE_FILE consulted, or a path set
};

// Never destroyed: lines may still be written by other objects' destructors at exit.
Trace_Sink& sink() {
    alignas(Trace_Sink) static unsigned char storage[sizeof(Trace_Sink)];
    static Trace_Sink* s = new (storage) Trace_Sink;
    return *s;
}

// Opens path for appending, line-buffered; null when it cannot.
FILE* open_trace_file(const char* path) {
    FILE* f = std::fopen(path, "a");
    if (f) (void)std::setvbuf(f, nullptr, _IOLBF, 0);
    return f;
}

// Called with the sink's mutex held.
int set_file_locked(Trace_Sink& s, const char* path) {
    s.file_configured = true;
    if (s.file) {
        (void)std::fclose(s.file);
        s.file = nullptr;
    }
    if (path == nullptr || *path == '\0') return 0;
    s.file = open_trace_file(path);
    return s.file ? 0 : -1;
}

// "YYYY-MM-DD HH:MM:SS.mmm L<level> " in UTC; returns its length.
int format_prefix(char* out, size_t size, int level) {
    using namespace std::chrono;
    const auto now_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const time_t secs = static_cast<time_t>(now_ms / 1000);
    tm t{};
    mc_platform::utc_time(secs, &t);
    int n = std::snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d.%03ld L%d ", t.tm_year + 1900, t.tm_mon + 1,
                          t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<long>(now_ms % 1000), level);
    return n < 0 ? 0 : n >= static_cast<int>(size) ? static_cast<int>(size) - 1 : n;
}

// Called with the sink's mutex held.
void write_to_stream(FILE* f, int level, const char* text) {
    char prefix[64];
    int plen = format_prefix(prefix, sizeof(prefix), level);
    size_t tlen = std::strlen(text);
    // One write when the line fits, so that standard error (unbuffered) gets
    // it in one piece even next to other processes' output.
    char line[2048];
    if (static_cast<size_t>(plen) + tlen + 1 <= sizeof(line)) {
        // A line ending in '\n', written by length: no terminator wanted.
        std::memcpy(line, prefix, static_cast<size_t>(plen));
        std::memcpy(line + plen, text, tlen);  // NOLINT(bugprone-not-null-terminated-result)
        line[plen + tlen] = '\n';
        // A trace line that cannot be written has nowhere to be reported.
        (void)std::fwrite(line, 1, static_cast<size_t>(plen) + tlen + 1, f);
    } else {
        (void)std::fwrite(prefix, 1, static_cast<size_t>(plen), f);
        (void)std::fwrite(text, 1, tlen, f);
        (void)std::fputc('\n', f);
    }
    (void)std::fflush(f);
}

}  // namespace

int mc_trace_level() {
    int v = g_level.load(std::memory_order_relaxed);
    if (v != UNSET) return v;
    return load_setting(g_level, env_level());
}

void mc_set_trace_level(int level) { g_level.store(clamp_level(level), std::memory_order_relaxed); }

int mc_get_trace_file_line() {
    int v = g_file_line.load(std::memory_order_relaxed);
    if (v != UNSET) return v;
    // Any non-zero number turns it on.
    int on = env_int("ZOR_CONF_TRACE_FILE_LINE", INT_MIN, INT_MAX, 0) != 0 ? 1 : 0;
    return load_setting(g_file_line, on);
}

void mc_set_trace_file_line(int on) { g_file_line.store(on ? 1 : 0, std::memory_order_relaxed); }

int mc_set_trace_file(const char* path) {
    Trace_Sink& s = sink();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    return set_file_locked(s, path);
}

void mc_set_trace_callback(MC_Trace_Callback cb, void* user) {
    Trace_Sink& s = sink();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.callback = cb;
    s.user = cb ? user : nullptr;
}

void mc_trace_write(int level, const char* text, int flags) {
    // The macro has checked already; this keeps direct callers to the rule too.
    if (mc_trace_level() < level) return;
    if (text == nullptr) text = "";
    Trace_Sink& s = sink();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (s.callback) {
        s.callback(s.user, level, text);
        return;
    }
    if (!s.file_configured) {
        const char* path = std::getenv("ZOR_CONF_TRACE_FILE");  // NOLINT(concurrency-mt-unsafe): as above
        set_file_locked(s, path);
    }
    write_to_stream(s.file ? s.file : stderr, level, text);
}

void mc_trace_input_error_msg(int level, const char* text) {
    g_line_count[level >= 0 && level <= MAX_LEVEL ? level : MAX_LEVEL].fetch_add(1, std::memory_order_relaxed);
}

u64 mc_trace_line_count(int level) {
    return g_line_count[level >= 0 && level <= MAX_LEVEL ? level : MAX_LEVEL].load(std::memory_order_relaxed);
}

const char* mc_trace_base_name(const char* path) {
    if (path == nullptr) return "";
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}
