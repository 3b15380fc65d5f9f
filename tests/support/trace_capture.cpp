// Trace_Capture: the trace callback appends under the capture's own mutex.
#include "trace_capture.h"

#include <chrono>
#include <new>

#include "vazerir/mc_trace.h"

// The old level is read in the initialiser, before the body overwrites it, so that the destructor
// can put it back.
Trace_Capture::Trace_Capture(int level) : previous_level_(mc_trace_level()) {
    mc_set_trace_level(level);
    // Registered in the body, when the mutex and the list are already constructed, as a line may
    // arrive from another thread at once.
    mc_set_trace_callback(&Trace_Capture::on_line, this);
}

Trace_Capture::~Trace_Capture() {
    // Once this returns no call is running, so the members may go.
    mc_set_trace_callback(nullptr, nullptr);
    mc_set_trace_level(previous_level_);
}

void Trace_Capture::on_line(void* user, int level, const char* line) {
    Trace_Capture* self = static_cast<Trace_Capture*>(user);
    try {
        std::lock_guard<std::mutex> lock(self->mutex_);
        // A null line is stored as an empty string, since building a std::string from null is
        // undefined.
        self->lines_.emplace_back(level, line ? line : "");
    } catch (const std::bad_alloc&) {
        return;  // the tracing library must never see an exception
    }
    // Notifies after the lock's scope has ended, so a woken waiter need not block on the mutex
    // again.
    self->changed_.notify_all();
}

std::vector<std::string> Trace_Capture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.reserve(lines_.size());
    for (const auto& l : lines_) out.push_back(l.second);
    return out;
}

size_t Trace_Capture::count(const std::string& substring) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    // Counts lines, not occurrences: "abab" adds one for "ab".
    for (const auto& l : lines_)
        if (l.second.find(substring) != std::string::npos) ++n;
    return n;
}

// The caller must hold mutex_. Locking here would deadlock wait_for, whose predicate runs with the
// lock held.
bool Trace_Capture::contains_locked(const std::string& substring) const {
    for (const auto& l : lines_)
        if (l.second.find(substring) != std::string::npos) return true;
    return false;
}

bool Trace_Capture::contains(const std::string& substring) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return contains_locked(substring);
}

std::vector<std::string> Trace_Capture::lines_at(int level) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
        if (l.first == level) out.push_back(l.second);
    return out;
}

bool Trace_Capture::wait_for(const std::string& substring, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before sleeping, so a line captured earlier returns true at once,
    // and a negative timeout becomes a single check. While asleep the wait releases the mutex,
    // which lets on_line append.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                             [&] { return contains_locked(substring); });
}

void Trace_Capture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A later wait_for can then be satisfied only by lines written after this point.
    lines_.clear();
}
