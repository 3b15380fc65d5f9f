// A C program and a C++ program that share these structs with the library
// must see one layout: the C compiler's (mspudp_h_c11.c) and this one's.
#include <cstdio>

#include "mspudp.h"

// The bound is unknown on this side, so sizeof cannot give the length; the C file exports its
// count beside the array.
extern "C" const size_t mspudp_h_c_layout[];
extern "C" const size_t mspudp_h_c_layout_count;

namespace {
struct Item {
    const char* name;
    size_t value;
};
#define LAYOUT_SIZE(type) {"sizeof(" #type ")", sizeof(type)},
#define LAYOUT_FIELD(type, field) {"offsetof(" #type ", " #field ")", offsetof(type, field)},
// Both languages expand the same list, so index i means the same size or offset in each array;
// only this side keeps the text that names it.
const Item cxx_layout[] = {
#include "mspudp_h_layout.inc"
};
#undef LAYOUT_SIZE
#undef LAYOUT_FIELD
}  // namespace

int main() {
    const size_t count = sizeof(cxx_layout) / sizeof(cxx_layout[0]);
    // Must come before the loop, which indexes the C array by this side's count and would read
    // past a shorter one.
    if (mspudp_h_c_layout_count != count) {
        std::printf("FAIL  the C side has %lu entries, the C++ side %lu\n",
                    static_cast<unsigned long>(mspudp_h_c_layout_count), static_cast<unsigned long>(count));
        return 1;
    }
    int failed = 0;
    for (size_t i = 0; i < count; ++i) {
        // Compared as size_t; the casts to unsigned long below only serve %lu.
        const bool same = mspudp_h_c_layout[i] == cxx_layout[i].value;
        std::printf("%s  %s: C %lu, C++ %lu\n", same ? "ok  " : "FAIL", cxx_layout[i].name,
                    static_cast<unsigned long>(mspudp_h_c_layout[i]), static_cast<unsigned long>(cxx_layout[i].value));
        failed += same ? 0 : 1;
    }
    std::printf("mspudp_h_layout: %lu passed, %d failed\n",
                static_cast<unsigned long>(count) - static_cast<unsigned long>(failed), failed);
    return failed == 0 ? 0 : 1;
}
