// Ctrl-C, Ctrl-Break and the closing of the console window, through the
// console's control handler (Windows has no SIGTERM).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <stdlib.h>

#include "console.h"

namespace {

std::atomic<bool>* g_stop = nullptr;
HANDLE g_main_thread = nullptr;
std::atomic<int> g_requests{0};

// Windows calls it on a new thread for each event. A read of the console
// ends by itself at Ctrl-C; a read of a pipe or a file does not, and is
// cancelled instead, again and again, as the main thread may only now be
// starting it. Where cancelling takes no effect (wine does not cancel pipe
// reads), the second request ends the process.
BOOL WINAPI on_console_event(DWORD) {
    if (g_requests.fetch_add(1) > 0) _exit(130);
    g_stop->store(true);
    for (;;) {
        CancelSynchronousIo(g_main_thread);
        Sleep(100);
    }
}

}  // namespace

bool watch_stop_requests(std::atomic<bool>* stop) {
    g_stop = stop;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_main_thread, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return false;
    return SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
}

namespace {
// A console, not just any character device: _isatty is true for NUL too.
bool is_console(DWORD which) {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}
}  // namespace

bool stdout_is_terminal() { return is_console(STD_OUTPUT_HANDLE); }

bool stderr_is_terminal() { return is_console(STD_ERROR_HANDLE); }
