// The platform part of the loop on libuv: one uv loop per engine, a uv_poll
// per attached descriptor, a uv_async that wakes a wait from another thread
// and a uv_timer that bounds a wait by the next deadline of the engine's own
// timer heap.
#include <uv.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "mc_engine_core.h"

#if defined(__SANITIZE_THREAD__) && defined(__linux__)
// libuv closes its own descriptors by a raw system call, which the thread
// sanitizer does not see; without telling it, a number the system hands out
// again after the loop closed looks like a race with the loop's last wait.
extern "C" void __sanitizer_syscall_pre_impl_close(long fd);
extern "C" void __sanitizer_syscall_post_impl_close(long res, long fd);
#define MC_TELL_TSAN_OF_CLOSES 1
#endif

namespace mc_engine {

namespace {

struct Watch;

enum class Op_Kind { watch, unwatch };

// A change asked for by another thread while the loop was inside uv_run,
// where libuv must not be touched from outside: the loop applies it.
struct Op {
    Op_Kind kind;
    mc_fd_t fd;
    u32 events;
    u64 rid;
};

int to_uv(u32 events) {
    return ((events & MC_POLL_IN) != 0 ? UV_READABLE : 0) | ((events & MC_POLL_OUT) != 0 ? UV_WRITABLE : 0);
}

u32 from_uv(int status, int events) {
    // libuv reports an error condition (epoll's EPOLLERR: a queued ICMP
    // report) as a failed status and stops the watch; the handler reads it.
    if (status < 0) return MC_POLL_ERR;
    return ((events & UV_READABLE) != 0 ? MC_POLL_IN : 0u) | ((events & UV_WRITABLE) != 0 ? MC_POLL_OUT : 0u) |
           ((events & UV_DISCONNECT) != 0 ? MC_POLL_HUP : 0u);
}

}  // namespace

struct Poller {
    uv_loop_t loop{};
    uv_async_t async{};
    uv_timer_t timer{};
    // Held by the loop thread while it is inside uv_run and by whoever
    // changes the watches; recursive, so that a callback may change them.
    std::recursive_mutex mu;
    std::unordered_map<mc_fd_t, Watch*> watches;  // under mu
    std::mutex pending_mu;                        // a leaf lock
    std::vector<Op> pending;                      // under pending_mu
    MC_Engine_Core* core = nullptr;               // during a wait
    int calls = 0;
    bool loop_open = false;
    // A watch changed since the last wait (under mu). libuv hands a new or
    // restarted watch to the system only in its next poll, so until then
    // the backend descriptor does not cover it.
    bool dirty = false;
};

namespace {

struct Watch {
    uv_poll_t handle{};
    Poller* owner = nullptr;
    mc_fd_t fd = 0;
    u64 rid = 0;
    int uv_events = 0;
};

void on_closed(uv_handle_t* h) { delete static_cast<Watch*>(h->data); }

void on_poll(uv_poll_t* h, int status, int events) {
    Watch* w = static_cast<Watch*>(h->data);
    Poller* p = w->owner;
    const mc_fd_t fd = w->fd;
    const u64 rid = w->rid;
    if (p->core != nullptr && p->core->dispatch_io(rid, from_uv(status, events))) ++p->calls;
    // After an error libuv has stopped the watch; level-triggered, it goes
    // on while the descriptor is still watched (the callback may have
    // detached or replaced it).
    if (status < 0) {
        auto it = p->watches.find(fd);
        if (it != p->watches.end() && it->second->rid == rid) {
            uv_poll_start(&it->second->handle, it->second->uv_events, on_poll);
            p->dirty = true;
        }
    }
}

void close_watch(Poller* p, mc_fd_t fd) {
    auto it = p->watches.find(fd);
    if (it == p->watches.end()) return;
    Watch* w = it->second;
    p->watches.erase(it);
    p->dirty = true;
    uv_close(reinterpret_cast<uv_handle_t*>(&w->handle), on_closed);
}

int apply_watch(Poller* p, mc_fd_t fd, u32 events, u64 rid) {
    auto it = p->watches.find(fd);
    // A registration of the same number that went while the loop slept (the
    // descriptor was closed and its number reused).
    if (it != p->watches.end() && it->second->rid != rid) close_watch(p, fd);
    it = p->watches.find(fd);
    Watch* w = nullptr;
    if (it != p->watches.end()) {
        w = it->second;
    } else {
        w = new (std::nothrow) Watch();
        if (w == nullptr) return -1;
        if (uv_poll_init_socket(&p->loop, &w->handle, static_cast<uv_os_sock_t>(fd)) != 0) {
            delete w;
            return -1;
        }
        w->handle.data = w;
        w->owner = p;
        w->fd = fd;
        w->rid = rid;
        try {
            p->watches.emplace(fd, w);
        } catch (const std::bad_alloc&) {
            uv_close(reinterpret_cast<uv_handle_t*>(&w->handle), on_closed);
            return -1;
        }
    }
    w->uv_events = to_uv(events);
    p->dirty = true;
    if (uv_poll_start(&w->handle, w->uv_events, on_poll) != 0) {
        close_watch(p, fd);
        return -1;
    }
    return 0;
}

// Under mu, on the loop thread or while no thread is inside uv_run.
void apply_pending(Poller* p) {
    std::vector<Op> ops;
    {
        std::lock_guard<std::mutex> lock(p->pending_mu);
        if (p->pending.empty()) return;
        ops.swap(p->pending);
    }
    for (const Op& op : ops) {
        if (op.kind == Op_Kind::watch)
            apply_watch(p, op.fd, op.events, op.rid);
        else
            close_watch(p, op.fd);
    }
}

void on_async(uv_async_t* h) {
    // Only wakes the wait; what was posted is taken by the engine's turn.
    apply_pending(static_cast<Poller*>(h->data));
}

void on_timer(uv_timer_t*) {
    // Ends the wait: a timer of the engine is due.
}

// After a failed uv_loop_init. On POSIX systems libuv (1.44 among others)
// makes its epoll or kqueue descriptor first and, when a later step fails
// (the signal pipe or the wake-up eventfd, as when descriptors run out),
// gives back everything but that one, leaving its number in backend_fd:
// every failed engine would keep a descriptor. A libuv that closes it there
// sets backend_fd to -1, as every other close of it does, so closing what is
// left never closes it twice. The steps before the descriptor (memory, a
// mutex) fail with backend_fd still 0 from the loop's memset: emfile_fd,
// set to -1 with backend_fd just before the descriptor is made, tells the
// two apart. On Windows libuv closes its completion port itself.
void close_backend_left_open(uv_loop_t* loop) {
#if !defined(_WIN32)
    const int fd = uv_backend_fd(loop);
    if (loop->emfile_fd == -1 && fd >= 0) close(fd);
#else
    (void)loop;
#endif
}

}  // namespace

Poller* poller_open(u32) {
    Poller* p = new (std::nothrow) Poller();
    if (p == nullptr) return nullptr;
    if (uv_loop_init(&p->loop) != 0) {
        close_backend_left_open(&p->loop);
        delete p;
        return nullptr;
    }
    p->loop_open = true;
    p->loop.data = p;
    if (uv_async_init(&p->loop, &p->async, on_async) != 0) {
        // No handle of ours is open yet: the loop closes as it is.
        uv_loop_close(&p->loop);
        delete p;
        return nullptr;
    }
    p->async.data = p;
    uv_timer_init(&p->loop, &p->timer);
    p->timer.data = p;
    // libuv adds the wake-up's descriptor to its backend in its first poll:
    // a loop driven from outside must see the wake-ups before its first turn.
    uv_run(&p->loop, UV_RUN_NOWAIT);
    return p;
}

void poller_close(Poller* p) {
    if (p->loop_open) {
        for (auto& w : p->watches) uv_close(reinterpret_cast<uv_handle_t*>(&w.second->handle), on_closed);
        p->watches.clear();
        uv_close(reinterpret_cast<uv_handle_t*>(&p->async), nullptr);
        uv_close(reinterpret_cast<uv_handle_t*>(&p->timer), nullptr);
        uv_run(&p->loop, UV_RUN_DEFAULT);
#ifdef MC_TELL_TSAN_OF_CLOSES
        const int own_fds[] = {uv_backend_fd(&p->loop), p->loop.async_io_watcher.fd};
        for (int fd : own_fds)
            if (fd >= 0) __sanitizer_syscall_pre_impl_close(fd);
#endif
        uv_loop_close(&p->loop);
#ifdef MC_TELL_TSAN_OF_CLOSES
        for (int fd : own_fds)
            if (fd >= 0) __sanitizer_syscall_post_impl_close(0, fd);
#endif
    }
    delete p;
}

void poller_signal(Poller* p) { uv_async_send(&p->async); }

namespace {

// Applies op at once when no other thread is inside uv_run (libuv is not
// thread-safe); otherwise hands it to the loop, which applies it before its
// next wait. A callback of the loop holds mu already and applies at once.
int change(Poller* p, const Op& op) {
    if (p->mu.try_lock()) {
        apply_pending(p);
        int r = 0;
        if (op.kind == Op_Kind::watch)
            r = apply_watch(p, op.fd, op.events, op.rid);
        else
            close_watch(p, op.fd);
        p->mu.unlock();
        return r;
    }
    {
        std::lock_guard<std::mutex> lock(p->pending_mu);
        try {
            p->pending.push_back(op);
        } catch (const std::bad_alloc&) {
            return -1;
        }
    }
    uv_async_send(&p->async);
    return 0;
}

}  // namespace

int poller_watch(Poller* p, mc_fd_t fd, u32 events, u64 rid, bool) {
    return change(p, Op{Op_Kind::watch, fd, events, rid});
}

void poller_unwatch(Poller* p, mc_fd_t fd) { change(p, Op{Op_Kind::unwatch, fd, 0, 0}); }

int poller_wait(Poller* p, int wait_ms, MC_Engine_Core& core) {
    std::lock_guard<std::recursive_mutex> lock(p->mu);
    apply_pending(p);
    p->core = &core;
    p->calls = 0;
    // This poll hands every change made so far to the system; a callback
    // that changes a watch marks the poller again.
    p->dirty = false;
    if (wait_ms > 0) {
        // The loop's cached time may be a whole turn old.
        uv_update_time(&p->loop);
        uv_timer_start(&p->timer, on_timer, static_cast<u64>(wait_ms), 0);
    }
    uv_run(&p->loop, wait_ms == 0 ? UV_RUN_NOWAIT : UV_RUN_ONCE);
    if (wait_ms > 0) uv_timer_stop(&p->timer);
    p->core = nullptr;
    return p->calls;
}

mc_fd_t poller_backend_fd(Poller* p) {
    // An epoll or kqueue descriptor; -1 on Windows, where libuv waits on an
    // I/O completion port that no other loop can watch.
    const int fd = uv_backend_fd(&p->loop);
    return fd < 0 ? MC_INVALID_FD : static_cast<mc_fd_t>(fd);
}

int poller_flush(Poller* p, MC_Engine_Core& core) {
    std::lock_guard<std::recursive_mutex> lock(p->mu);
    apply_pending(p);
    int calls = 0;
    // A callback of the flush may change a watch again; a few rounds cover
    // what a handler does, and the turn after catches the rest.
    for (int round = 0; round < 4 && p->dirty; ++round) {
        p->dirty = false;
        p->core = &core;
        p->calls = 0;
        uv_run(&p->loop, UV_RUN_NOWAIT);
        p->core = nullptr;
        calls += p->calls;
    }
    return calls;
}

}  // namespace mc_engine
