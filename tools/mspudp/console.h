// What the program's console gives it: the user's request to stop (Ctrl-C,
// and on POSIX SIGTERM too), and whether an output stream is a terminal.
// One implementation per platform (console_posix.cpp, console_win32.cpp).
#pragma once

#include <atomic>

// From now on the first stop request sets *stop (which must outlive the
// process) and wakes the main thread from a blocking read of standard input,
// which then ends as at the end of input; a second request ends the process
// at once with exit status 130. Call once, from the main thread, before any
// other thread starts. False when requests cannot be watched (the first one
// then ends the process as the system does by default).
bool watch_stop_requests(std::atomic<bool>* stop);

// True when standard output (standard error) is a terminal or console.
bool stdout_is_terminal();
bool stderr_is_terminal();
