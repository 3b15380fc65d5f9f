// The engine: its public face, its registrations of descriptors, and the
// turn of the loop as phases. Timers, the message queue, the poller, the
// name registry and the thread live in files of their own.
#include "vazerir/mc_engine.h"

#include <cassert>
#include <new>

#include "mc_engine_core.h"
#include "vazerir/mc_tick.h"

u8 MC_Server_Engine::s_engine_mode = 0;

MC_Engine_Core::MC_Engine_Core(const char* engine_name) {
    size_t i = 0;
    if (engine_name != nullptr)
        for (; i + 1 < sizeof(name) && engine_name[i] != '\0'; ++i) name[i] = engine_name[i];
    name[i] = '\0';
}

MC_Engine_Core::~MC_Engine_Core() {
    if (poller != nullptr) mc_engine::poller_close(poller);
}

int MC_Engine_Core::init(u32 max_events_per_wait) {
    {
        std::lock_guard<std::mutex> lock(mu);
        if (initialised) return 0;
        if (stopping) return -1;
        try {
            queue.reserve(64);
            batch.reserve(64);
        } catch (const std::bad_alloc&) {
            return -1;
        }
        poller = mc_engine::poller_open(max_events_per_wait == 0 ? 64 : max_events_per_wait);
        if (poller == nullptr) return -1;
        initialised = true;
    }
    mc_engine::registry_add(this);
    return 0;
}

// ---------------------------------------------------------------------------
// Registrations of descriptors.

int MC_Engine_Core::attach(mc_fd_t fd, u32 events_wanted, MC_Poller_Handler* handler) {
    if (fd == MC_INVALID_FD || handler == nullptr || poller == nullptr) return -1;
    std::lock_guard<std::recursive_mutex> lock(poll_mu);
    try {
        auto it = fd_ids.find(fd);
        if (it != fd_ids.end()) {
            if (mc_engine::poller_watch(poller, fd, events_wanted, it->second, false) != 0) return -1;
            registrations[it->second].handler = handler;
            wake_for_watch_change();
            return 0;
        }
        u64 rid = ++last_registration;
        registrations.emplace(rid, mc_engine::Registration{fd, handler});
        try {
            fd_ids.emplace(fd, rid);
        } catch (const std::bad_alloc&) {
            registrations.erase(rid);
            return -1;
        }
        if (mc_engine::poller_watch(poller, fd, events_wanted, rid, true) != 0) {
            fd_ids.erase(fd);
            registrations.erase(rid);
            return -1;
        }
        attached_fds.store(fd_ids.size(), std::memory_order_relaxed);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    wake_for_watch_change();
    return 0;
}

void MC_Engine_Core::wake_for_watch_change() {
    // A loop that is not ours may be asleep on the backend descriptor, which
    // covers a new watch only once a turn has handed it to the system.
    if (external.load(std::memory_order_relaxed) && !on_loop_thread()) wake();
}

int MC_Engine_Core::detach(mc_fd_t fd) {
    std::lock_guard<std::recursive_mutex> lock(poll_mu);
    auto it = fd_ids.find(fd);
    if (it == fd_ids.end()) return -1;
    registrations.erase(it->second);
    fd_ids.erase(it);
    attached_fds.store(fd_ids.size(), std::memory_order_relaxed);
    if (poller != nullptr) mc_engine::poller_unwatch(poller, fd);
    wake_for_watch_change();
    return 0;
}

bool MC_Engine_Core::dispatch_io(u64 rid, u32 events) {
    std::lock_guard<std::recursive_mutex> lock(poll_mu);
    auto it = registrations.find(rid);
    // Detached by an earlier callback of this same wait.
    if (it == registrations.end()) return false;
    it->second.handler->on_poller_event(it->second.fd, events);
    return true;
}

// ---------------------------------------------------------------------------
// One turn of the loop: update the time and decide how long to wait, poll
// I/O up to the next deadline, take the queued messages, fire the timers
// due, dispatch the messages, and finish once stopped and drained.

namespace {
// The loop whose turn this thread is running (the innermost, when a callback
// pumps another engine), for MC_Server_Engine::running_loop_id.
thread_local const MC_Engine_Core* t_running_loop = nullptr;

struct Running_Loop {
    explicit Running_Loop(const MC_Engine_Core* core) : outer(t_running_loop) { t_running_loop = core; }
    ~Running_Loop() { t_running_loop = outer; }
    Running_Loop(const Running_Loop&) = delete;
    Running_Loop& operator=(const Running_Loop&) = delete;
    const MC_Engine_Core* outer;
};
}  // namespace

int MC_Engine_Core::run_once(int timeout_ms) {
    const Running_Loop running(this);
    const bool external_turn = external.load(std::memory_order_relaxed);
    // Awake from here on: what is posted during the turn needs no wake-up.
    if (external_turn) wake_pending.store(true, std::memory_order_seq_cst);
    bool ended = false;
    const int wait_ms = prepare_wait(external_turn ? 0 : timeout_ms, ended);
    if (ended) return -1;
    int calls = poll_io(wait_ms, external_turn);
    take_messages();
    calls += fire_due_timers();
    calls += dispatch_messages();
    calls += run_turn_end();
    // A loop driven from outside hears of the end in the turn that ended it:
    // its descriptor will not wake it for another one.
    if (finish_if_drained()) return calls > 0 && !external_turn ? calls : -1;
    if (external_turn) calls += end_external_turn();
    return calls;
}

int MC_Engine_Core::end_external_turn() {
    const int calls = mc_engine::poller_flush(poller, *this);
    // Asleep again, as far as posters know: the caller's loop may block on
    // the backend descriptor as soon as we return, so the next post, stop or
    // clock change writes a wake-up. What came in before this store is seen
    // by next_timeout(), which the caller asks after the turn.
    wake_pending.store(false, std::memory_order_seq_cst);
    return calls;
}

int MC_Engine_Core::next_timeout() {
    std::lock_guard<std::mutex> lock(mu);
    if (!initialised || loop_done) return -1;
    if (!queue.empty() || stopping || batch_next < batch.size() || !turn_end.empty()) return 0;
    return next_timer_wait(-1);
}

int MC_Engine_Core::prepare_wait(int timeout_ms, bool& ended) {
    std::lock_guard<std::mutex> lock(mu);
    if (!initialised || loop_done) {
        ended = true;
        return 0;
    }
    if (!queue.empty() || stopping || batch_next < batch.size() || !turn_end.empty()) return 0;
    const bool manual = mc_tick_is_manual();
    // A manual clock only moves through mc_tick_advance, which wakes us.
    int wait_ms = manual ? timeout_ms : next_timer_wait(timeout_ms);
    if (wait_ms == 0) return 0;
    // About to sleep: from here on a post (which queues under mu, after
    // this check) or a clock change must write a wake-up.
    wake_pending.store(false, std::memory_order_seq_cst);
    // The clock may have changed while we were awake, when its wake-up
    // wrote nothing: a manual clock moved, or the clock mode switched. The
    // clock's change and the flag's exchange in wake(), and our clear and
    // these reads, are all sequentially consistent: either we see the change
    // here or its wake-up sees the flag clear and writes.
    if (mc_tick_is_manual() != manual || (manual && !heap.empty() && heap.front().deadline <= mc_tick_count64())) {
        wait_ms = 0;
    }
    return wait_ms;
}

int MC_Engine_Core::poll_io(int wait_ms, bool external_turn) {
    // Nothing to poll and no reason to wait: the wake-up, if one was written,
    // stays with the poller until the next wait that may block consumes it.
    // Not so for a loop driven from outside: the wake-up must be read now, or
    // the backend descriptor would stay readable after the turn.
    const bool skip_poll = wait_ms == 0 && !external_turn && attached_fds.load(std::memory_order_relaxed) == 0;
    const int calls = skip_poll ? 0 : mc_engine::poller_wait(poller, wait_ms, *this);
    // Awake: posts from here on need no wake-up until the next wait clears the flag.
    wake_pending.store(true, std::memory_order_seq_cst);
    return calls;
}

bool MC_Engine_Core::finish_if_drained() {
    if (!stop_seen) return false;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (!queue.empty() || batch_next < batch.size()) return false;
    }
    drop_pending();
    mc_engine::registry_remove(this);
    {
        std::lock_guard<std::mutex> lock(mu);
        // The loop's thread holds its own reference to the core, so a
        // callback that freed the engine above did not free this.
        loop_done = true;  // NOLINT(clang-analyzer-cplusplus.NewDelete)
    }
    stopped_cv.notify_all();
    return true;
}

void MC_Engine_Core::run_until_stopped() {
    while (run_once(-1) >= 0) {
    }
}

int MC_Engine_Core::wait_stopped(u32 timeout_ms) {
    std::unique_lock<std::mutex> lock(mu);
    if (timeout_ms == mc_engine::FOREVER) {
        stopped_cv.wait(lock, [this] { return loop_done; });
        return 0;
    }
    return stopped_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return loop_done; }) ? 0 : -1;
}

// ---------------------------------------------------------------------------

MC_Poller_Handler::~MC_Poller_Handler() = default;

MC_Server_Engine::MC_Server_Engine(const char* name) : core_(new (std::nothrow) MC_Engine_Core(name)) {}

MC_Server_Engine::~MC_Server_Engine() {
    if (core_ == nullptr) return;
    core_->stop();
    // A loop still running on this very thread (the engine destroyed from its
    // own callback) finishes itself: what was accepted is still dispatched.
    // Otherwise nothing will run the loop again, so what it holds is dropped.
    if (core_->on_loop_thread()) {
        core_->owner_gone.store(true, std::memory_order_relaxed);
    } else {
        core_->drop_pending();
        mc_engine::registry_remove(core_);
    }
    core_->release();
}

int MC_Server_Engine::at_turn_end(MC_Object* target, u32 id) {
    return core_ != nullptr ? core_->at_turn_end(target, id) : -1;
}

int MC_Server_Engine::init(u32 max_events) { return core_ != nullptr ? core_->init(max_events) : -1; }

void MC_Server_Engine::destroy() {
    if (core_ != nullptr) core_->stop();
}

int MC_Server_Engine::stop(u32) {
    if (core_ == nullptr) return -1;
    core_->stop();
    return 0;
}

int MC_Server_Engine::attach_poller(mc_fd_t fd, u32 events, MC_Poller_Handler* handler) {
    return core_ != nullptr ? core_->attach(fd, events, handler) : -1;
}

int MC_Server_Engine::detach_poller(mc_fd_t fd) { return core_ != nullptr ? core_->detach(fd) : -1; }

bool MC_Server_Engine::overlap() const { return core_ != nullptr && core_->on_loop_thread(); }

const void* MC_Server_Engine::running_loop_id() { return t_running_loop; }

int MC_Server_Engine::poller_wait_event(int timeout_ms) {
    MC_Engine_Core* core = core_;
    if (core == nullptr) return -1;
    // The loop may destroy this engine; keep the core for the rest of the turn.
    core->add_ref();
    std::thread::id self = std::this_thread::get_id();
    std::thread::id none;
    bool entered = core->loop_thread.compare_exchange_strong(none, self, std::memory_order_acq_rel);
    assert((entered || none == self) && "two threads run one engine's loop");
    int r = core->run_once(timeout_ms);
    if (entered) {
        if (core->owner_gone.load(std::memory_order_relaxed)) {
            // A callback of this call destroyed the engine, so no one can
            // pump it again: finish the loop here, as an engine's own thread
            // would (the destructor stopped it), and tell the caller it ended.
            while (core->run_once(0) >= 0) {
            }
            r = -1;
        }
        core->loop_thread.store(std::thread::id(), std::memory_order_release);
    }
    core->release();
    return r;
}

int MC_Server_Engine::open_external(u32 max_events) {
    if (core_ == nullptr) return -1;
    core_->external.store(true, std::memory_order_relaxed);
    return core_->init(max_events);
}

mc_fd_t MC_Server_Engine::backend_fd() const {
    if (core_ == nullptr || !core_->external.load(std::memory_order_relaxed)) return MC_INVALID_FD;
    std::lock_guard<std::mutex> lock(core_->mu);
    return core_->initialised ? mc_engine::poller_backend_fd(core_->poller) : MC_INVALID_FD;
}

int MC_Server_Engine::next_timeout_ms() const { return core_ != nullptr ? core_->next_timeout() : -1; }

int MC_Server_Engine::run_once_nowait() {
    if (core_ == nullptr || !core_->external.load(std::memory_order_relaxed)) return -1;
    return poller_wait_event(0);
}

int MC_Server_Engine::start() {
    if (core_ == nullptr) return -1;
    std::lock_guard<std::mutex> lock(core_->mu);
    return core_->initialised && !core_->stopping ? 0 : -1;
}

int MC_Server_Engine::run() {
    while (poller_wait_event(-1) >= 0) {
    }
    return 0;
}

u32 MC_Server_Engine::schedule(MC_Object* target, u32 period_ms, void* param, u32 count) {
    return core_ != nullptr ? core_->schedule(target, period_ms, param, count) : 0;
}

int MC_Server_Engine::schedule_cancel(u32 timer_id) { return core_ != nullptr ? core_->cancel(timer_id) : -1; }

int MC_Server_Engine::wait_stopped(u32 timeout_ms) { return core_ != nullptr ? core_->wait_stopped(timeout_ms) : 0; }

bool MC_Server_Engine::is_stopped() const {
    if (core_ == nullptr) return true;
    std::lock_guard<std::mutex> lock(core_->mu);
    return core_->stopping;
}

const char* MC_Server_Engine::name() const { return core_ != nullptr ? core_->name : ""; }
