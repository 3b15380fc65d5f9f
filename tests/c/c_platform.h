/*
 * The little the C interface's test program needs from its platform: a line
 * out, a monotonic clock, an environment probe and its command line. The
 * program itself calls no C library function, so that it also links with no
 * C runtime at all (Windows, clang --target=*-pc-windows-msvc with lld-link
 * and kernel32 only); the compiler may still emit memset and memcpy, which
 * such a build supplies.
 *
 * The platform files:
 *   c_platform_posix.c  the C library (stdio, clock_gettime, getenv)
 *   c_platform_win32.c  kernel32 only, with or without a C runtime
 * and c_main.c holds the main() of the builds that have a C runtime (POSIX
 * and mingw). A build without one compiles c_interface_test.c and
 * c_platform_win32.c (with -ffreestanding or -fno-builtin, so that no loop
 * turns into a C library call) and its own entry point does
 *   ExitProcess((UINT)c_platform_win32_main());
 */
#ifndef C_PLATFORM_H
#define C_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

/* The test program: argv[1] is the relay server's numeric address, argv[2]
 * its UDP port. Returns the process's exit status: 0 when every check held. */
int c_test_main(int argc, char** argv);

/* Writes len bytes to standard output at once (nothing is kept back: a
 * crash loses no line). */
void c_platform_write(const char* text, size_t len);

/* Milliseconds of a clock that never goes back; its start is arbitrary. */
uint64_t c_platform_now_ms(void);

/* 1 when the environment has a variable of that name (whatever its value). */
int c_platform_has_env(const char* name);

#if defined(_WIN32)
/* Splits GetCommandLineA() as the C runtime splits a command line, runs
 * c_test_main() with it and returns its status (2 when no memory was left
 * for the arguments). */
int c_platform_win32_main(void);
#endif

#endif /* C_PLATFORM_H */
