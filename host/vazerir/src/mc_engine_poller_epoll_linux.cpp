// The platform part of the loop on Linux: an epoll set, with an eventfd that
// wakes a wait from another thread.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

#include "mc_engine_core.h"

namespace mc_engine {

namespace {

static_assert(MC_POLL_IN == EPOLLIN && MC_POLL_OUT == EPOLLOUT && MC_POLL_ERR == EPOLLERR && MC_POLL_HUP == EPOLLHUP,
              "the engine's event bits are epoll's");

constexpr u64 WAKE_ID = 0;  // epoll data of the wake-up eventfd; registrations start at 1

}  // namespace

struct Poller {
    int epoll_fd = -1;
    int wake_fd = -1;
    std::vector<epoll_event> events;

    ~Poller() {
        if (epoll_fd >= 0) close(epoll_fd);
        if (wake_fd >= 0) close(wake_fd);
    }
};

Poller* poller_open(u32 max_events) {
    Poller* p = new (std::nothrow) Poller();
    if (p == nullptr) return nullptr;
    try {
        p->events.resize(max_events);
    } catch (const std::bad_alloc&) {
        delete p;
        return nullptr;
    }
    p->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    p->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = WAKE_ID;
    if (p->epoll_fd < 0 || p->wake_fd < 0 || epoll_ctl(p->epoll_fd, EPOLL_CTL_ADD, p->wake_fd, &ev) != 0) {
        delete p;
        return nullptr;
    }
    return p;
}

void poller_close(Poller* p) { delete p; }

void poller_signal(Poller* p) {
    u64 one = 1;
    ssize_t r;
    do {
        r = write(p->wake_fd, &one, sizeof one);
    } while (r < 0 && errno == EINTR);
}

int poller_watch(Poller* p, mc_fd_t fd, u32 events, u64 rid, bool is_new) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = rid;
    return epoll_ctl(p->epoll_fd, is_new ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : -1;
}

void poller_unwatch(Poller* p, mc_fd_t fd) { epoll_ctl(p->epoll_fd, EPOLL_CTL_DEL, fd, nullptr); }

int poller_wait(Poller* p, int wait_ms, MC_Engine_Core& core) {
    int n = epoll_wait(p->epoll_fd, p->events.data(), static_cast<int>(p->events.size()), wait_ms);
    int calls = 0;
    for (int i = 0; i < n; ++i) {
        u64 rid = p->events[i].data.u64;
        if (rid == WAKE_ID) {
            u64 count;
            ssize_t r;
            do {
                r = read(p->wake_fd, &count, sizeof count);
            } while (r < 0 && errno == EINTR);
            continue;
        }
        if (core.dispatch_io(rid, p->events[i].events)) ++calls;
    }
    return calls;
}

// Every watch is in the epoll set at once, and the wake-up eventfd from the
// start: the set's own descriptor is the backend.
mc_fd_t poller_backend_fd(Poller* p) { return p->epoll_fd; }

int poller_flush(Poller*, MC_Engine_Core&) { return 0; }

}  // namespace mc_engine
