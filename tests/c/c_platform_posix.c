/* The test program's platform on POSIX systems, through the C library. */
#define _POSIX_C_SOURCE 200809L

#include "c_platform.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

void c_platform_write(const char* text, size_t len) {
    fwrite(text, 1, len, stdout);
    fflush(stdout);
}

uint64_t c_platform_now_ms(void) {
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
    return (uint64_t)now.tv_sec * 1000u + (uint64_t)(now.tv_nsec / 1000000);
}

int c_platform_has_env(const char* name) { return getenv(name) != NULL; }
