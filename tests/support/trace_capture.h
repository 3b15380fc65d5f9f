// Collects the trace lines written while it lives, for tests to read.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Installs itself as the trace callback and sets the trace level; the
// destructor removes the callback and restores the previous level. One at a
// time: the trace callback is process-wide. Every member is thread-safe, so
// lines written by an engine's thread can be waited for with wait_for.
class Trace_Capture {
public:
    explicit Trace_Capture(int level = 3);
    ~Trace_Capture();

    Trace_Capture(const Trace_Capture&) = delete;
    Trace_Capture& operator=(const Trace_Capture&) = delete;

    std::vector<std::string> lines() const;
    // Lines that contain substring.
    size_t count(const std::string& substring) const;
    bool contains(const std::string& substring) const;
    // Lines written at exactly this level.
    std::vector<std::string> lines_at(int level) const;
    // Waits until a line containing substring has been captured (true), or timeout_ms has passed.
    bool wait_for(const std::string& substring, int timeout_ms);
    void clear();

private:
    static void on_line(void* user, int level, const char* line);
    bool contains_locked(const std::string& substring) const;

    int previous_level_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<int, std::string>> lines_;  // guarded by mutex_
};
