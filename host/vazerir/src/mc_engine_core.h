// Private to the utility library: the loop state of an engine, shared by the
// files that implement it by concern (timers, message queue, poller, name
// registry, thread).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mc_engine_internal.h"
#include "vazerir/mc_engine.h"

namespace mc_engine {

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
    mc_fd_t fd;
    MC_Poller_Handler* handler;
};

// The platform part of a loop: watches descriptors, sleeps up to a timeout
// and can be woken from another thread. Its definition lives with the
// implementation that the build selects.
struct Poller;

// Opens a poller taking up to max_events events per wait; null on failure.
Poller* poller_open(u32 max_events);
void poller_close(Poller* p);
// Wakes the wait in progress, or the next one. Any thread; a system call.
void poller_signal(Poller* p);
// Starts (is_new) or changes watching fd for events; rid names the
// registration in what the wait reports. 0 on success.
int poller_watch(Poller* p, mc_fd_t fd, u32 events, u64 rid, bool is_new);
void poller_unwatch(Poller* p, mc_fd_t fd);
// Waits up to wait_ms (-1: no limit) and reports each ready descriptor to
// core.dispatch_io. Returns the number of callbacks made.
int poller_wait(Poller* p, int wait_ms, MC_Engine_Core& core);
// The descriptor another event loop watches for this poller: readable while
// a watched descriptor is ready or a wake-up is pending. MC_INVALID_FD where
// the backend has none (libuv on Windows).
mc_fd_t poller_backend_fd(Poller* p);
// Hands the watches changed since the last wait to the system, so that the
// backend descriptor covers them before the caller's loop sleeps on it;
// ready descriptors it meets are reported to core.dispatch_io. Returns the
// number of callbacks made.
int poller_flush(Poller* p, MC_Engine_Core& core);

}  // namespace mc_engine

struct MC_Engine_Core {
    explicit MC_Engine_Core(const char* engine_name);
    ~MC_Engine_Core();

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
    int attach(mc_fd_t fd, u32 events, MC_Poller_Handler* handler);
    int detach(mc_fd_t fd);
    void wake_for_watch_change();
    int at_turn_end(MC_Object* target, u32 id);
    u32 post_many(MC_Object* target, u32 id, void* const* params, u32 count);
    int run_once(int timeout_ms);
    // For an engine driven by another loop: how long that loop may sleep
    // (-1: until the backend descriptor is readable, 0: pump now).
    int next_timeout();
    void run_until_stopped();
    int wait_stopped(u32 timeout_ms);
    // Gives back what the queue and the timers hold, without dispatching:
    // each message still waiting is reported to its target as dropped.
    void drop_pending();
    // Runs the handler of registration rid for events; false when it was
    // detached meanwhile (by an earlier callback of the same wait).
    bool dispatch_io(u64 rid, u32 events);

    bool on_loop_thread() const { return loop_thread.load(std::memory_order_acquire) == std::this_thread::get_id(); }

    // The phases of one turn, in order (run_once). Each returns the callbacks
    // it made where it makes any.
    int prepare_wait(int timeout_ms, bool& ended);
    int poll_io(int wait_ms, bool external_turn);
    int end_external_turn();
    bool take_messages();
    int fire_due_timers();
    int dispatch_messages();
    int run_turn_end();
    bool finish_if_drained();

    // Timer helpers, under mu.
    void drop_stale_heap_top();
    int next_timer_wait(int wait_ms);
    bool pop_due_timer(u64 now, MC_Object*& target, void*& param, u32& id, u32& left, bool& found);

    std::atomic<int> refs{1};
    char name[64];
    mc_engine::Poller* poller = nullptr;

    // Guards everything down to the poller part. Never held while user code runs.
    std::mutex mu;
    std::condition_variable stopped_cv;
    bool initialised = false;
    bool stopping = false;
    bool loop_done = false;
    std::vector<mc_engine::Message> queue;
    std::vector<mc_engine::Heap_Entry> heap;
    std::unordered_map<u32, mc_engine::Timer> timers;
    u32 last_timer_id = 0;
    u64 timer_seq = 0;

    // False only while the loop sleeps or is about to (prepare_wait clears it
    // before a wait that may block and poll_io sets it once the wait
    // returns): a post into an awake loop makes no system call, and a turn
    // that finds work waiting reads no wake-up either.
    std::atomic<bool> wake_pending{false};
    // Driven by another loop (open_external): its turns never wait, and
    // between two of them the engine counts as asleep, so that the first
    // post after a turn makes the backend descriptor readable. Set before
    // init, never cleared.
    std::atomic<bool> external{false};

    // The thread running the loop now, if any.
    std::atomic<std::thread::id> loop_thread{};
    // Set by the engine's destructor when it runs on the loop thread (a
    // callback destroyed the engine): that thread then finishes the loop.
    std::atomic<bool> owner_gone{false};

    // Poller registrations. Held across every I/O callback (recursive, so a
    // handler may detach itself), so that a detach from another thread returns
    // only when no callback of that handler runs.
    std::recursive_mutex poll_mu;
    std::unordered_map<mc_fd_t, u64> fd_ids;
    // fd_ids.size(), written under poll_mu, read by the loop without it: a
    // turn that has work queued and no descriptor to poll skips the wait.
    std::atomic<size_t> attached_fds{0};
    std::unordered_map<u64, mc_engine::Registration> registrations;
    u64 last_registration = 0;  // registrations start at 1

    // Loop thread only. batch holds messages taken from queue; those from
    // batch_next on are not dispatched yet (they go before anything in queue).
    std::vector<mc_engine::Message> batch;
    size_t batch_next = 0;
    // Loop thread only (or whoever holds the loop while none runs it): the
    // calls asked for by at_turn_end, each holding a reference on its target.
    std::vector<mc_engine::Message> turn_end;
    // Set by take_messages: the turn saw stop, so it fires no timer and ends
    // the loop once the queue is drained.
    bool stop_seen = false;
};

namespace mc_engine {

// The name registry: every initialised engine, for the static post_message
// and for waking every engine when the test clock moves.
void registry_add(MC_Engine_Core* core);
void registry_remove(MC_Engine_Core* core);
// Adds a reference to the core it returns.
MC_Engine_Core* registry_find(const char* name);

}  // namespace mc_engine
