// Shared by the fuzz targets and the seed maker: fixed conference keys and
// the settings every target runs with.
#pragma once

#include <vazerir/mc_base.h>
#include <vazerir/mc_trace.h>

#include "mspudp_config.h"

// Made-up key material, only for fuzzing.
inline constexpr u8 FUZZ_KEY[32] = {0x5A, 0x13, 0xC7, 0x88, 0x01, 0xEE, 0x42, 0x9B, 0x70, 0x2D, 0xF1,
                                    0x36, 0xAB, 0x04, 0x5F, 0xD8, 0x61, 0x17, 0xBC, 0x93, 0x0E, 0x4A,
                                    0xE5, 0x28, 0x7D, 0xC2, 0x39, 0x86, 0x1B, 0xF4, 0x50, 0xAF};
inline constexpr u8 FUZZ_IV[12] = {0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC};
inline constexpr const char FUZZ_CBC_IV[] = "fuzz-cbc-iv-0123";

// Quiet (a fuzzer runs millions of inputs) and with CBC usable.
inline void fuzz_setup() {
    static const bool done = [] {
        mc_set_trace_level(0);
        mcmsp_set_aes_cbc_iv(FUZZ_CBC_IV);
        return true;
    }();
    (void)done;
}
