#include <cstdio>

#include "process_info.h"

u64 resident_kb() {
    // Linux's /proc; other systems have no such file and report nothing.
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    unsigned long long kb = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmRSS: %llu kB", &kb) == 1) break;
    std::fclose(f);
    return kb;
}
