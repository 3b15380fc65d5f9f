// The application's own memcpy_s, under the C runtime's plain name. It copies
// nothing and fails, so a library copy that reached it would break the
// binding at once. No header of the C runtime is included: on Windows it
// declares memcpy_s itself, and this file stands for an application that
// brings its own.
#include <cstddef>

int app_memcpy_s_calls = 0;

extern "C" int memcpy_s(void*, std::size_t, const void*, std::size_t) {
    ++app_memcpy_s_calls;
    return 22;  // EINVAL
}

// The test's way to it: its own file includes the C runtime's headers.
int app_memcpy_s(void* dest, std::size_t destsz, const void* src, std::size_t count) {
    return memcpy_s(dest, destsz, src, count);
}
