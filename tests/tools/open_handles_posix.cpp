#include <dirent.h>

#include "scenario_util.h"

size_t open_handles() {
    // Linux lists them in /proc, macOS and the BSDs in /dev/fd; the count
    // includes the descriptor that reads the list.
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) d = opendir("/dev/fd");
    if (d == nullptr) return 0;
    size_t n = 0;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}
