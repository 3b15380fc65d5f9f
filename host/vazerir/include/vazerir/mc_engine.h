// Engines: an event loop with a message queue, timers and a poller of
// descriptors (libuv, or epoll in a Linux-only build), run by a thread of its own (MC_Detached_Server_EngineEx) or
// pumped by the caller's thread (MC_Server_Engine).
#pragma once

#include <thread>

#include "mc_base.h"
#include "mc_object.h"

class MC_Object;
struct MC_Engine_Core;

// The events of attach_poller and on_poller_event. They have epoll's values
// (EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP), so callers may use either.
constexpr u32 MC_POLL_IN = 0x001;
constexpr u32 MC_POLL_OUT = 0x004;
constexpr u32 MC_POLL_ERR = 0x008;
constexpr u32 MC_POLL_HUP = 0x010;

// Receives the events of a file descriptor attached to an engine's poller.
// Called on the engine's loop thread only.
class MC_API MC_Poller_Handler {
public:
    virtual ~MC_Poller_Handler();
    // events: the MC_POLL_IN/OUT/ERR/HUP bits that fired.
    virtual void on_poller_event(mc_fd_t fd, u32 events) = 0;
};

// The loop. Threads: post_message, the static post_message, schedule,
// schedule_cancel and stop may be called from any thread. attach_poller and
// detach_poller are called on the loop thread, or while no thread runs the loop.
// Everything posted or scheduled is dispatched on the loop thread.
//
// Stop: stop() closes the engine to new messages and timers and wakes the loop;
// it never waits, so it is safe from the loop thread itself and from a thread
// that holds a lock the loop may be waiting for. Messages accepted before stop
// are still dispatched, in order; then the loop ends and releases the
// references its timers held. Posting to a stopped engine fails (non-zero) and
// leaves the parameter with the poster.
//
// Drop: stop discards nothing. Only destroying an engine whose loop will not
// run again (never pumped, or left with messages queued) drops messages: on
// the destroying thread, each of them, in the order it would have run, goes to
// its target's MC_Object::on_message_dropped(id, param) instead of
// on_post_message, and then its reference on the target is released. So a
// message whose parameter owns something (a packet reference) gives it back
// even when it never runs. An engine destroyed from its own callback drops
// nothing: the thread running the loop finishes it.
class MC_API MC_Server_Engine {
public:
    explicit MC_Server_Engine(const char* name);

    // Slot order of the engine: destructor, init, destroy, stop, attach_poller,
    // detach_poller, overlap, poller_wait_event.
    virtual ~MC_Server_Engine();
    // Creates the poller (max_events: events taken per wait) and registers the
    // engine under its name for the static post_message. 0 on success.
    virtual int init(u32 max_events);
    // stop(); an engine with its own thread also joins it (unless called on
    // it), so do not call that one while holding a lock the loop's handlers
    // take. No result, so that an object that is its own engine can offer a
    // destroy() of its own that ends both.
    virtual void destroy();
    // See the class comment. wait_ms is accepted for compatibility and ignored:
    // stop never blocks; wait_stopped() waits when the caller can afford to.
    virtual int stop(u32 wait_ms);
    // Watches fd for events (MC_POLL_IN, MC_POLL_OUT; level-triggered). Attaching an
    // fd that is already attached replaces its events and handler. 0 on success.
    virtual int attach_poller(mc_fd_t fd, u32 events, MC_Poller_Handler* handler);
    virtual int detach_poller(mc_fd_t fd);
    // True when called on the thread that is running this engine's loop.
    virtual bool overlap() const;
    // For ownership checks of objects that outlive an engine or run on one
    // they do not own: the identity of this engine's loop, and that of the
    // loop whose callback the calling thread is in (null: none). Comparing
    // the two touches no engine, so it holds even after this one is gone.
    const void* loop_id() const { return core_; }
    static const void* running_loop_id();
    // One turn of the loop: waits up to timeout_ms (-1: until something
    // happens) for I/O, a message or a timer, and dispatches what is due.
    // Returns the number of callbacks made, or -1 once the engine has stopped
    // and its queue is drained. When a callback destroys the engine, the call
    // dispatches what is left before returning -1, and the engine must not be
    // used again.
    virtual int poller_wait_event(int timeout_ms);

    // Starts the loop; the base engine has no thread (the caller pumps it with
    // run() or poller_wait_event()), so it only checks that init succeeded.
    virtual int start();
    // Pumps the loop on the calling thread until the engine stops.
    int run();

    // Driving the engine from another event loop (Qt, GLib, libuv...), in
    // place of start() and run(). open_external does what init does and
    // marks the engine as pumped from outside: call it instead of init, on a
    // plain MC_Server_Engine (an MC_Detached_Server_EngineEx opened so
    // refuses to start its thread). 0 on success.
    int open_external(u32 max_events);
    //
    // The other loop watches backend_fd() for reading, sleeps at most
    // next_timeout_ms(), and calls run_once_nowait() when either fires; after
    // every turn it asks next_timeout_ms() again. All three on the one
    // thread that pumps the engine (at most one at a time).
    //
    // The descriptor is readable while the engine has I/O or a wake-up
    // waiting: a post, a stop, a clock change of the test clock, a descriptor
    // attached from another thread. It is level-triggered: a turn reads the
    // wake-up, so once run_once_nowait has taken everything the descriptor
    // is no longer readable. Between two turns the engine counts as asleep:
    // the first post after a turn makes one system call (the wake-up), the
    // posts after it until the next turn make none, nor does a post made
    // during a turn. Timers make the descriptor readable on no platform:
    // their deadline is what next_timeout_ms() reports. MC_INVALID_FD before
    // open_external, and on Windows, where libuv waits on a completion port
    // that another loop cannot watch: there the caller pumps on a timer (see
    // the host library's documentation).
    mc_fd_t backend_fd() const;
    // How long the caller's loop may sleep before the next turn: -1 until
    // the descriptor turns readable (no timer, or the engine has ended), 0
    // when a turn has work now (messages left over from a turn that
    // dispatched its 256, a timer due, a stop to finish), else the
    // milliseconds to the next timer, by the engine's clock (the test clock
    // when it is on).
    int next_timeout_ms() const;
    // One turn that never waits: reads the time, polls I/O and fires the
    // timers due, dispatches up to 256 messages (the rest goes first in the
    // next turns), and hands watches changed during the turn to the system.
    // Returns the number of callbacks made, or -1 from the turn that
    // dispatched the last message accepted before a stop on (and for an
    // engine not opened with open_external): stop watching the descriptor
    // then, and destroy the engine. The rules of poller_wait_event hold.
    int run_once_nowait();

    // Queues a message for target->on_post_message(id, param) on the loop
    // thread. The queued message holds a reference on target, released after
    // dispatch, or after target->on_message_dropped(id, param) if the engine
    // is destroyed before it runs the message. Returns 0 when queued; non-zero
    // (engine not initialised, stopped, or out of memory) leaves param with
    // the caller.
    int post_message(MC_Object* target, u32 id, void* param);
    // params[0..count) as count messages for target, in order: the same as
    // count post_message calls, under one lock and with one wake-up at most.
    // Returns how many were queued, from the first (all or none, unless out
    // of memory); the parameters of those not queued stay with the caller.
    u32 post_messages(MC_Object* target, u32 id, void* const* params, u32 count);
    // The same, to the engine registered under engine_name (the one most
    // recently initialised with that name). Non-zero when there is none.
    static int post_message(const char* engine_name, MC_Object* target, u32 id, void* param);

    // Loop thread only: calls target->on_post_message(id, nullptr) at the end
    // of this turn, after its I/O, timers and messages, for work that a turn
    // gathers and hands on in one piece (datagrams sent as a batch). Each
    // call asked for runs once; one asked for by such a call runs at the end
    // of the next turn, which does not wait. The call holds a reference on
    // target; an engine destroyed before it runs drops it, as it drops
    // messages. 0 when asked; non-zero off the loop thread.
    int at_turn_end(MC_Object* target, u32 id);

    // Calls target->on_schedule(id, param, left) every period_ms (at least 1)
    // on the loop thread, count times (0xFFFFFFFF: until cancelled). The timer
    // holds a reference on target until it ends, is cancelled or the engine
    // stops. Returns the timer id, never 0; 0 on failure. A repeating timer is
    // re-armed period_ms after the tick's start, before its callback runs.
    u32 schedule(MC_Object* target, u32 period_ms, void* param, u32 count);
    // Ends a timer. From the loop thread no further tick runs once it returns;
    // from another thread a tick already running may finish. 0 when found.
    int schedule_cancel(u32 timer_id);

    // Blocks until the loop has ended after stop, up to timeout_ms
    // (0xFFFFFFFF: no limit). 0 when it has ended.
    int wait_stopped(u32 timeout_ms);
    bool is_stopped() const;
    const char* name() const;

    // Process-wide mode word; 1 asks raw sockets to keep the system's buffer sizes.
    static u8 s_engine_mode;

    MC_Server_Engine(const MC_Server_Engine&) = delete;
    MC_Server_Engine& operator=(const MC_Server_Engine&) = delete;

protected:
    // The loop state lives apart from the engine object and is kept alive by
    // whoever is running the loop, so an engine may be destroyed from inside
    // one of its own callbacks (a socket that is its own engine).
    MC_Engine_Core* core_;
};

// A thread that runs thread_run().
class MC_API MC_Thread {
public:
    MC_Thread();
    virtual ~MC_Thread();
    virtual void thread_run() = 0;

    // 0 when the thread started.
    int start_thread();
    bool is_thread_current() const;

    MC_Thread(const MC_Thread&) = delete;
    MC_Thread& operator=(const MC_Thread&) = delete;

protected:
    // Joins the thread, or detaches it when called on the thread itself. A
    // derived destructor calls it before its own members go.
    void end_thread();

private:
    // Touched by this library's own (out-of-line) code only: on Windows the
    // thread belongs to the winpthreads copy linked into this DLL.
    std::thread thread_;
};

// An engine with its own loop thread, started by start().
class MC_API MC_Detached_Server_EngineEx : public MC_Server_Engine, public MC_Thread {
public:
    explicit MC_Detached_Server_EngineEx(const char* name);
    // Stops the engine; joins its thread unless called on it, in which case the
    // thread finishes on its own without touching this object again.
    ~MC_Detached_Server_EngineEx() override;

    int init(u32 max_events) override;
    void destroy() override;
    int stop(u32 wait_ms) override;
    int attach_poller(mc_fd_t fd, u32 events, MC_Poller_Handler* handler) override;
    int detach_poller(mc_fd_t fd) override;
    bool overlap() const override;
    int poller_wait_event(int timeout_ms) override;
    int start() override;

    void thread_run() override;
};
