/* mspudp.h compiled alone as C11: the layout of its structs as a C compiler
 * makes them, for mspudp_h_layout.cpp to compare with C++'s. */
#include "mspudp.h"

#define LAYOUT_SIZE(type) sizeof(type),
#define LAYOUT_FIELD(type, field) offsetof(type, field),
const size_t mspudp_h_c_layout[] = {
#include "mspudp_h_layout.inc"
};
#undef LAYOUT_SIZE
#undef LAYOUT_FIELD
const size_t mspudp_h_c_layout_count = sizeof(mspudp_h_c_layout) / sizeof(mspudp_h_c_layout[0]);
