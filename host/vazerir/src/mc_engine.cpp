#include "vazerir/mc_engine.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "mc_engine_internal.h"
#include "vazerir/mc_tick.h"

u8 MC_Server_Engine::s_engine_mode = 0;

namespace {

constexpr u64 WAKE_ID = 0;  // epoll data of the wake-up eventfd; registrations start at 1
constexpr u32 FOREVER = 0xFFFFFFFFu;
// Messages dispatched per turn at most. A long queue (thousands of sends
// posted by one timer tick) is dispatched in chunks with the descriptors
// polled in between, so that what arrives meanwhile is read before the
// system's receive buffer overflows.
constexpr size_t MESSAGES_PER_TURN = 256;

struct Message {
    MC_Object* target;  // holds one reference until dispatched or dropped
    u32 id;
    void* param;
};

// A message that will never run: its target gives back what the parameter
// carries, then the message's reference on the target goes.
void drop_message(const Message& m) {
    m.target->on_message_dropped(m.id, m.param);
    m.target->release_reference();
}

struct Heap_Entry {
    u64 deadline;
    u64 seq;  // breaks ties so that equal deadlines fire in scheduling order
    u32 id;
};

// std::push_heap builds a max-heap; this order puts the earliest entry on top.
struct Later {
    bool operator()(const Heap_Entry& a, const Heap_Entry& b) const {
        return a.deadline != b.deadline ? a.deadline > b.deadline : a.seq > b.seq;
    }
};

struct Timer {
    MC_Object* target;  // holds one reference until the timer ends
    void* param;
    u32 period;
    u32 left;  // ticks left; FOREVER for a timer without end
    u64 seq;   // the live heap entry of this timer; older entries are stale
    u64 deadline;
};

struct Registration {
    int fd;
    MC_Poller_Handler* handler;
};

}  // namespace

struct MC_Engine_Core {
    explicit MC_Engine_Core(const char* engine_name) {
        size_t i = 0;
        if (engine_name != nullptr)
            for (; i + 1 < sizeof(name) && engine_name[i] != '\0'; ++i) name[i] = engine_name[i];
        name[i] = '\0';
    }
    ~MC_Engine_Core() {
        if (epoll_fd >= 0) close(epoll_fd);
        if (wake_fd >= 0) close(wake_fd);
    }

    void add_ref() { refs.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    int init(u32 max_events);
    int post(MC_Object* target, u32 id, void* param);
    u32 schedule(MC_Object* target, u32 period_ms, void* param, u32 count);
    int cancel(u32 timer_id);
    void stop();
    void wake();
    int attach(int fd, u32 events, MC_Poller_Handler* handler);
    int detach(int fd);
    int run_once(int timeout_ms);
    void run_until_stopped();
    int wait_stopped(u32 timeout_ms);
    // Gives back what the queue and the timers hold, without dispatching:
    // each message still waiting is reported to its target as dropped.
    void drop_pending();

    bool on_loop_thread() const { return loop_thread.load(std::memory_order_acquire) == std::this_thread::get_id(); }

    std::atomic<int> refs{1};
    char name[64];
    int epoll_fd = -1;
    int wake_fd = -1;

    // Guards everything down to the poller part. Never held while user code runs.
    std::mutex mu;
    std::condition_variable stopped_cv;
    bool initialised = false;
    bool stopping = false;
    bool loop_done = false;
    std::vector<Message> queue;
    std::vector<Heap_Entry> heap;
    std::unordered_map<u32, Timer> timers;
    u32 last_timer_id = 0;
    u64 timer_seq = 0;

    // False only while the loop sleeps or is about to (run_once clears it
    // before a wait that may block and sets it once the wait returns): a post
    // into an awake loop makes no system call, and a turn that finds work
    // waiting reads no wake-up either.
    std::atomic<bool> wake_pending{false};

    // The thread running the loop now, if any.
    std::atomic<std::thread::id> loop_thread{};
    // Set by the engine's destructor when it runs on the loop thread (a
    // callback destroyed the engine): that thread then finishes the loop.
    std::atomic<bool> owner_gone{false};

    // Poller registrations. Held across every I/O callback (recursive, so a
    // handler may detach itself), so that a detach from another thread returns
    // only when no callback of that handler runs.
    std::recursive_mutex poll_mu;
    std::unordered_map<int, u64> fd_ids;
    // fd_ids.size(), written under poll_mu, read by the loop without it: a
    // turn that has work queued and no descriptor to poll skips epoll_wait.
    std::atomic<size_t> attached_fds{0};
    std::unordered_map<u64, Registration> registrations;
    u64 last_registration = WAKE_ID;

    // Loop thread only. batch holds messages taken from queue; those from
    // batch_next on are not dispatched yet (they go before anything in queue).
    u32 max_events = 64;
    std::vector<epoll_event> events;
    std::vector<Message> batch;
    size_t batch_next = 0;
};

namespace {

// Every initialised engine, in initialisation order; the static post_message
// finds a name from the back, so the most recent engine of a name wins.
std::mutex g_registry_mu;
std::vector<MC_Engine_Core*>* g_registry = nullptr;  // guarded by g_registry_mu; each entry holds a core reference

void registry_add(MC_Engine_Core* core) {
    std::lock_guard<std::mutex> lock(g_registry_mu);
    try {
        if (g_registry == nullptr) g_registry = new std::vector<MC_Engine_Core*>();
        g_registry->push_back(core);
        core->add_ref();
    } catch (const std::bad_alloc&) {
        // Unregistered engines work; only the lookup by name cannot find them.
    }
}

void registry_remove(MC_Engine_Core* core) {
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(g_registry_mu);
        if (g_registry == nullptr) return;
        auto it = std::find(g_registry->begin(), g_registry->end(), core);
        if (it != g_registry->end()) {
            g_registry->erase(it);
            found = true;
        }
    }
    if (found) core->release();
}

MC_Engine_Core* registry_find(const char* name) {
    std::lock_guard<std::mutex> lock(g_registry_mu);
    if (g_registry == nullptr || name == nullptr) return nullptr;
    for (auto it = g_registry->rbegin(); it != g_registry->rend(); ++it) {
        if (std::strncmp((*it)->name, name, sizeof((*it)->name)) == 0) {
            (*it)->add_ref();
            return *it;
        }
    }
    return nullptr;
}

int clamp_timeout(u64 ms) { return ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(ms); }

}  // namespace

void mc_engine_wake_all() {
    std::lock_guard<std::mutex> lock(g_registry_mu);
    if (g_registry == nullptr) return;
    for (MC_Engine_Core* core : *g_registry) core->wake();
}

int MC_Engine_Core::init(u32 max_events_per_wait) {
    {
        std::lock_guard<std::mutex> lock(mu);
        if (initialised) return 0;
        if (stopping) return -1;
        max_events = max_events_per_wait == 0 ? 64 : max_events_per_wait;
        try {
            events.resize(max_events);
            queue.reserve(64);
            batch.reserve(64);
        } catch (const std::bad_alloc&) {
            return -1;
        }
        epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (epoll_fd < 0 || wake_fd < 0) return -1;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = WAKE_ID;
        if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) return -1;
        initialised = true;
    }
    registry_add(this);
    return 0;
}

void MC_Engine_Core::wake() {
    if (wake_fd < 0) return;
    if (!wake_pending.exchange(true, std::memory_order_seq_cst)) {
        u64 one = 1;
        ssize_t r;
        do {
            r = write(wake_fd, &one, sizeof one);
        } while (r < 0 && errno == EINTR);
    }
}

int MC_Engine_Core::post(MC_Object* target, u32 id, void* param) {
    if (target == nullptr) return -1;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (!initialised || stopping) return -1;
        try {
            queue.push_back(Message{target, id, param});
        } catch (const std::bad_alloc&) {
            return -2;
        }
        target->add_reference();
    }
    wake();
    return 0;
}

u32 MC_Engine_Core::schedule(MC_Object* target, u32 period_ms, void* param, u32 count) {
    if (target == nullptr || count == 0) return 0;
    if (period_ms == 0) period_ms = 1;
    u32 id = 0;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (!initialised || stopping) return 0;
        do {
            id = ++last_timer_id;
        } while (id == 0 || timers.count(id) != 0);
        u64 seq = ++timer_seq;
        u64 deadline = mc_tick_count64() + period_ms;
        try {
            heap.push_back(Heap_Entry{deadline, seq, id});
            std::push_heap(heap.begin(), heap.end(), Later());
            try {
                timers.emplace(id, Timer{target, param, period_ms, count, seq, deadline});
            } catch (const std::bad_alloc&) {
                // The heap entry stays behind as a stale entry: harmless.
                return 0;
            }
        } catch (const std::bad_alloc&) {
            return 0;
        }
        target->add_reference();
    }
    // The loop may be sleeping past the new deadline.
    wake();
    return id;
}

int MC_Engine_Core::cancel(u32 timer_id) {
    MC_Object* target = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu);
        auto it = timers.find(timer_id);
        if (it == timers.end()) return -1;
        target = it->second.target;
        timers.erase(it);
        // Stale heap entries are skipped when they surface; keep the heap from
        // filling up with them when timers come and go without firing.
        if (heap.size() > 64 && heap.size() > 4 * timers.size()) {
            heap.clear();
            for (const auto& t : timers) heap.push_back(Heap_Entry{t.second.deadline, t.second.seq, t.first});
            std::make_heap(heap.begin(), heap.end(), Later());
        }
    }
    target->release_reference();
    return 0;
}

void MC_Engine_Core::stop() {
    {
        std::lock_guard<std::mutex> lock(mu);
        if (stopping) return;
        stopping = true;
    }
    wake();
}

int MC_Engine_Core::attach(int fd, u32 events_wanted, MC_Poller_Handler* handler) {
    if (fd < 0 || handler == nullptr || epoll_fd < 0) return -1;
    std::lock_guard<std::recursive_mutex> lock(poll_mu);
    try {
        auto it = fd_ids.find(fd);
        epoll_event ev{};
        ev.events = events_wanted;
        if (it != fd_ids.end()) {
            ev.data.u64 = it->second;
            if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev) != 0) return -1;
            registrations[it->second].handler = handler;
            return 0;
        }
        u64 rid = ++last_registration;
        registrations.emplace(rid, Registration{fd, handler});
        try {
            fd_ids.emplace(fd, rid);
        } catch (const std::bad_alloc&) {
            registrations.erase(rid);
            return -1;
        }
        ev.data.u64 = rid;
        if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            fd_ids.erase(fd);
            registrations.erase(rid);
            return -1;
        }
        attached_fds.store(fd_ids.size(), std::memory_order_relaxed);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

int MC_Engine_Core::detach(int fd) {
    std::lock_guard<std::recursive_mutex> lock(poll_mu);
    auto it = fd_ids.find(fd);
    if (it == fd_ids.end()) return -1;
    registrations.erase(it->second);
    fd_ids.erase(it);
    attached_fds.store(fd_ids.size(), std::memory_order_relaxed);
    if (epoll_fd >= 0) epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    return 0;
}

int MC_Engine_Core::run_once(int timeout_ms) {
    int wait_ms = timeout_ms;
    bool stop_seen = false;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (!initialised) return -1;
        if (loop_done) return -1;
        const bool manual = mc_tick_is_manual();
        if (!queue.empty() || stopping || batch_next < batch.size()) {
            wait_ms = 0;
        } else if (!heap.empty() && !manual) {
            // A manual clock only moves through mc_tick_advance, which wakes us.
            u64 now = mc_tick_count64();
            while (!heap.empty()) {
                auto t = timers.find(heap.front().id);
                if (t != timers.end() && t->second.seq == heap.front().seq) break;
                std::pop_heap(heap.begin(), heap.end(), Later());
                heap.pop_back();
            }
            if (!heap.empty()) {
                u64 due = heap.front().deadline;
                int until = due <= now ? 0 : clamp_timeout(due - now);
                if (wait_ms < 0 || until < wait_ms) wait_ms = until;
            }
        }
        if (wait_ms != 0) {
            // About to sleep: from here on a post (which queues under mu, after
            // this check) or a clock change must write a wake-up.
            wake_pending.store(false, std::memory_order_seq_cst);
            // The clock may have changed while we were awake, when its
            // wake-up wrote nothing: a manual clock moved, or the clock mode
            // switched. The clock's change and the flag's exchange in wake(),
            // and our clear and these reads, are all sequentially consistent:
            // either we see the change here or its wake-up sees the flag clear
            // and writes.
            if (mc_tick_is_manual() != manual ||
                (manual && !heap.empty() && heap.front().deadline <= mc_tick_count64())) {
                wait_ms = 0;
            }
        }
    }

    int calls = 0;
    // Nothing to poll and no reason to wait: the wake-up, if one was written,
    // stays in the eventfd until the next wait that may block consumes it.
    const bool skip_poll = wait_ms == 0 && attached_fds.load(std::memory_order_relaxed) == 0;
    int n = skip_poll ? 0 : epoll_wait(epoll_fd, events.data(), static_cast<int>(max_events), wait_ms);
    for (int i = 0; i < n; ++i) {
        u64 rid = events[i].data.u64;
        if (rid == WAKE_ID) {
            u64 count;
            ssize_t r;
            do {
                r = read(wake_fd, &count, sizeof count);
            } while (r < 0 && errno == EINTR);
            continue;
        }
        std::lock_guard<std::recursive_mutex> lock(poll_mu);
        auto it = registrations.find(rid);
        // Detached by an earlier callback of this same batch.
        if (it == registrations.end()) continue;
        it->second.handler->on_poller_event(it->second.fd, events[i].events);
        ++calls;
    }

    // Awake: posts from here on need no wake-up until the next wait clears the flag.
    wake_pending.store(true, std::memory_order_seq_cst);
    {
        std::lock_guard<std::mutex> lock(mu);
        if (batch_next >= batch.size()) {
            batch.clear();
            batch_next = 0;
            batch.swap(queue);
        }
        stop_seen = stopping;
    }

    // Read the clock after taking the batch, so a message posted after the
    // clock moved finds every timer that was then due already fired.
    if (!stop_seen) {
        u64 now = mc_tick_count64();
        for (;;) {
            MC_Object* target = nullptr;
            void* param = nullptr;
            u32 id = 0;
            u32 left = 0;
            {
                std::lock_guard<std::mutex> lock(mu);
                if (stopping || heap.empty() || heap.front().deadline > now) break;
                Heap_Entry e = heap.front();
                std::pop_heap(heap.begin(), heap.end(), Later());
                heap.pop_back();
                auto t = timers.find(e.id);
                if (t == timers.end() || t->second.seq != e.seq) continue;
                Timer& tm = t->second;
                target = tm.target;
                param = tm.param;
                id = e.id;
                if (tm.left != FOREVER) --tm.left;
                left = tm.left;
                if (left == 0) {
                    // The call takes over the timer's reference.
                    timers.erase(t);
                } else {
                    // Re-arm before the callback runs, so the callback may cancel it.
                    tm.seq = ++timer_seq;
                    tm.deadline = now + tm.period;
                    try {
                        heap.push_back(Heap_Entry{tm.deadline, tm.seq, id});
                        std::push_heap(heap.begin(), heap.end(), Later());
                        // The call takes its own reference; the timer keeps its one.
                        target->add_reference();
                    } catch (const std::bad_alloc&) {
                        // Cannot re-arm: the timer ends and the call takes its reference.
                        timers.erase(t);
                    }
                }
            }
            target->on_schedule(id, param, left);
            target->release_reference();
            ++calls;
        }
    }

    const size_t end = std::min(batch.size(), batch_next + MESSAGES_PER_TURN);
    while (batch_next < end) {
        const Message m = batch[batch_next++];
        m.target->on_post_message(m.id, m.param);
        m.target->release_reference();
        ++calls;
    }

    if (stop_seen) {
        bool drained;
        {
            std::lock_guard<std::mutex> lock(mu);
            drained = queue.empty() && batch_next >= batch.size();
        }
        if (drained) {
            drop_pending();
            registry_remove(this);
            {
                std::lock_guard<std::mutex> lock(mu);
                // The loop's thread holds its own reference to the core, so a
                // callback that freed the engine above did not free this.
                loop_done = true;  // NOLINT(clang-analyzer-cplusplus.NewDelete)
            }
            stopped_cv.notify_all();
            return calls > 0 ? calls : -1;
        }
    }
    return calls;
}

void MC_Engine_Core::drop_pending() {
    std::vector<Message> msgs;
    std::vector<MC_Object*> targets;
    {
        std::lock_guard<std::mutex> lock(mu);
        msgs.swap(queue);
        try {
            targets.reserve(timers.size());
        } catch (const std::bad_alloc&) {
        }
        for (auto& t : timers) {
            if (targets.size() < targets.capacity()) targets.push_back(t.second.target);
        }
        timers.clear();
        heap.clear();
    }
    // Taken but not dispatched (the loop was left with a chunk to go): these
    // would have run first. Moved out before any target code runs.
    std::vector<Message> taken;
    size_t from = 0;
    if (batch_next < batch.size()) {
        taken.swap(batch);
        from = batch_next;
        batch_next = 0;
    }
    // Outside the lock: a target's code, or a release that destroys an
    // object, may call back into this engine (which refuses new work).
    for (size_t i = from; i < taken.size(); ++i) drop_message(taken[i]);
    for (const Message& m : msgs) drop_message(m);
    for (MC_Object* t : targets) t->release_reference();
}

void MC_Engine_Core::run_until_stopped() {
    while (run_once(-1) >= 0) {
    }
}

int MC_Engine_Core::wait_stopped(u32 timeout_ms) {
    std::unique_lock<std::mutex> lock(mu);
    if (timeout_ms == FOREVER) {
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
        registry_remove(core_);
    }
    core_->release();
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

int MC_Server_Engine::attach_poller(int fd, u32 events, MC_Poller_Handler* handler) {
    return core_ != nullptr ? core_->attach(fd, events, handler) : -1;
}

int MC_Server_Engine::detach_poller(int fd) { return core_ != nullptr ? core_->detach(fd) : -1; }

bool MC_Server_Engine::overlap() const { return core_ != nullptr && core_->on_loop_thread(); }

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

int MC_Server_Engine::post_message(MC_Object* target, u32 id, void* param) {
    return core_ != nullptr ? core_->post(target, id, param) : -1;
}

int MC_Server_Engine::post_message(const char* engine_name, MC_Object* target, u32 id, void* param) {
    MC_Engine_Core* core = registry_find(engine_name);
    if (core == nullptr) return -1;
    int r = core->post(target, id, param);
    core->release();
    return r;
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

// ---------------------------------------------------------------------------

MC_Thread::MC_Thread() = default;

MC_Thread::~MC_Thread() { end_thread(); }

int MC_Thread::start_thread() {
    if (thread_.joinable()) return -1;
    try {
        thread_ = std::thread([this] { thread_run(); });
    } catch (...) {
        return -1;
    }
    return 0;
}

bool MC_Thread::is_thread_current() const { return thread_.get_id() == std::this_thread::get_id(); }

void MC_Thread::end_thread() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

// ---------------------------------------------------------------------------

MC_Detached_Server_EngineEx::MC_Detached_Server_EngineEx(const char* name) : MC_Server_Engine(name) {}

MC_Detached_Server_EngineEx::~MC_Detached_Server_EngineEx() {
    if (core_ != nullptr) core_->stop();
    end_thread();
}

int MC_Detached_Server_EngineEx::init(u32 max_events) { return MC_Server_Engine::init(max_events); }

void MC_Detached_Server_EngineEx::destroy() {
    MC_Server_Engine::stop(FOREVER);
    if (!is_thread_current()) end_thread();
}

int MC_Detached_Server_EngineEx::stop(u32 wait_ms) { return MC_Server_Engine::stop(wait_ms); }

int MC_Detached_Server_EngineEx::attach_poller(int fd, u32 events, MC_Poller_Handler* handler) {
    return MC_Server_Engine::attach_poller(fd, events, handler);
}

int MC_Detached_Server_EngineEx::detach_poller(int fd) { return MC_Server_Engine::detach_poller(fd); }

bool MC_Detached_Server_EngineEx::overlap() const { return MC_Server_Engine::overlap(); }

int MC_Detached_Server_EngineEx::poller_wait_event(int timeout_ms) {
    return MC_Server_Engine::poller_wait_event(timeout_ms);
}

int MC_Detached_Server_EngineEx::start() {
    if (MC_Server_Engine::start() != 0) return -1;
    // The thread's own reference: the loop outlives this object when the
    // object is destroyed from one of the loop's callbacks.
    core_->add_ref();
    if (start_thread() != 0) {
        core_->release();
        return -1;
    }
    return 0;
}

void MC_Detached_Server_EngineEx::thread_run() {
    MC_Engine_Core* core = core_;
    // From here on only core is touched: this object may be destroyed by a
    // callback of the loop.
    core->loop_thread.store(std::this_thread::get_id(), std::memory_order_release);
    // Named after the engine (cut to the system's 15 characters), so that
    // top, perf and gdb tell the loops apart.
    char thread_name[16];
    size_t i = 0;
    for (; i + 1 < sizeof thread_name && core->name[i] != '\0'; ++i) thread_name[i] = core->name[i];
    thread_name[i] = '\0';
    pthread_setname_np(pthread_self(), thread_name);
    core->run_until_stopped();
    core->loop_thread.store(std::thread::id(), std::memory_order_release);
    core->release();
}
