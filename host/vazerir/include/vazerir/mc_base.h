// Fixed-width names and the export macro shared by the utility library's headers.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;

// Everything else in the library is hidden (built with -fvisibility=hidden).
#define MC_VAZERIR_API __attribute__((visibility("default")))

// A class or function that is part of the utility library's interface.
#define MC_API MC_VAZERIR_API
