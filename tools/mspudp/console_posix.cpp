// SIGINT and SIGTERM, taken by a thread of their own.
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include "console.h"

namespace {

void on_wake(int) {}

// SIGINT and SIGTERM are blocked in every thread (the engines' threads
// inherit the mask) and taken here, so that none of them lands on a thread
// that cannot act on it. The main thread may be blocked reading standard
// input (the client): SIGUSR1, aimed at it alone and handled without
// SA_RESTART, makes that read fail with EINTR, which ends the input.
void watch_signals(std::atomic<bool>* stop, pthread_t main_thread, sigset_t set) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    stop->store(true);
    for (;;) {
        // Again and again: the main thread may only now be starting its read.
        pthread_kill(main_thread, SIGUSR1);
        timespec pause{0, 100 * 1000 * 1000};
        // A second SIGINT or SIGTERM ends the process at once.
        if (sigtimedwait(&set, nullptr, &pause) > 0) _exit(130);
    }
}

}  // namespace

bool watch_stop_requests(std::atomic<bool>* stop) {
    struct sigaction sa {};
    sa.sa_handler = on_wake;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    if (sigaction(SIGUSR1, &sa, nullptr) != 0) return false;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    try {
        std::thread(watch_signals, stop, pthread_self(), set).detach();
    } catch (...) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return false;
    }
    return true;
}

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }
