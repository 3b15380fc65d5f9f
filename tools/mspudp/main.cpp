// mspudp: the reference relay server, the loopback conference demo and a
// command-line client, on the zor_conf_rozivizaz library.
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "commands.h"

namespace {

// Set once SIGINT or SIGTERM came; the running subcommand polls it.
std::atomic<bool> g_stop{false};

void on_wake(int) {}

// SIGINT and SIGTERM are blocked in every thread (the engines' threads
// inherit the mask) and taken here, so that none of them lands on a thread
// that cannot act on it. The main thread may be blocked reading standard
// input (the client): SIGUSR1, aimed at it alone and handled without
// SA_RESTART, makes that read fail with EINTR, which ends the input.
void watch_signals(pthread_t main_thread, sigset_t set) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    g_stop.store(true);
    for (;;) {
        // Again and again: the main thread may only now be starting its read.
        pthread_kill(main_thread, SIGUSR1);
        timespec pause{0, 100 * 1000 * 1000};
        // A second SIGINT or SIGTERM ends the process at once.
        if (sigtimedwait(&set, nullptr, &pause) > 0) _exit(130);
    }
}

bool install_signal_watch() {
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
        std::thread(watch_signals, pthread_self(), set).detach();
    } catch (...) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!install_signal_watch()) std::cerr << "mspudp: signals cannot be watched; SIGINT ends the process at once\n";
    Cli_Io io;
    io.in = &std::cin;
    io.out = &std::cout;
    io.err = &std::cerr;
    io.out_is_terminal = isatty(STDOUT_FILENO) == 1;
    io.err_is_terminal = isatty(STDERR_FILENO) == 1;
    io.stop = &g_stop;
    return run_mspudp(argc, argv, io);
}
