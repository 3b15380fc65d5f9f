// Fixed-width names and the export macro shared by the utility library's headers.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;

// A socket descriptor as the system hands it out: an int on POSIX systems, a
// Winsock SOCKET (pointer-sized, unsigned) on Windows.
#if defined(_WIN32)
typedef uintptr_t mc_fd_t;
#else
typedef int mc_fd_t;
#endif
// No descriptor: -1, or INVALID_SOCKET (all bits set) on Windows.
constexpr mc_fd_t MC_INVALID_FD = static_cast<mc_fd_t>(-1);

// What one of the project's shared libraries exports. On Windows the library
// being built exports (its target defines MC_<NAME>_BUILD) and everyone else
// imports; elsewhere everything not marked is hidden (-fvisibility=hidden).
#if defined(_WIN32)
#define MC_EXPORT_DECL __declspec(dllexport)
#define MC_IMPORT_DECL __declspec(dllimport)
#else
#define MC_EXPORT_DECL __attribute__((visibility("default")))
#define MC_IMPORT_DECL __attribute__((visibility("default")))
#endif

#if defined(MC_VAZERIR_BUILD)
#define MC_VAZERIR_API MC_EXPORT_DECL
#else
#define MC_VAZERIR_API MC_IMPORT_DECL
#endif

// A class or function that is part of the utility library's interface.
#define MC_API MC_VAZERIR_API
