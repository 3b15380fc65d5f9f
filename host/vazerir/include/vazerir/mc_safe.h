// Bounds-checked memory and string functions with the contracts of C11 Annex K.
//
// glibc provides none of them, so the utility library does, in namespace mc
// on every platform: the C runtimes that have their own (Windows) export the
// same names, and an application's own must not take these over either. Each function
// checks its runtime constraints first; on a violation it calls the current
// constraint handler once (message, null, error code), leaves the destination
// in the state the function describes, and returns non-zero (EINVAL for a null
// pointer or an overlap, ERANGE for a size out of range) or, for snprintf_s, a
// negative value. The default handler is ignore_handler_s: a library must not
// abort its host process because of a bad length.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include "mc_base.h"

// mingw's C++ runtime formats as C99 does (%zu, %lld), not as msvcrt.
#if defined(__MINGW32__)
#define MC_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define MC_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif

namespace mc {

typedef size_t rsize_t;
typedef int errno_t;
typedef void (*constraint_handler_t)(const char* msg, void* ptr, errno_t error);

// The largest size the functions accept.
constexpr rsize_t RSIZE_MAX = SIZE_MAX >> 1;

// Installs handler for every later violation and returns the previous one;
// null installs the default (ignore_handler_s). Process-wide, any thread.
MC_API constraint_handler_t set_constraint_handler_s(constraint_handler_t handler);
// Writes msg to standard error and aborts.
MC_API void abort_handler_s(const char* msg, void* ptr, errno_t error);
// Does nothing: the caller sees the result only.
MC_API void ignore_handler_s(const char* msg, void* ptr, errno_t error);

// Copies n bytes. Violations: dest or src null, destsz or n > RSIZE_MAX,
// n > destsz, overlapping ranges. On a violation the first destsz bytes of
// dest are zeroed when dest is not null and destsz <= RSIZE_MAX.
MC_API errno_t memcpy_s(void* dest, rsize_t destsz, const void* src, rsize_t count);
// As memcpy_s, but the ranges may overlap.
MC_API errno_t memmove_s(void* dest, rsize_t destsz, const void* src, rsize_t count);
// Stores (unsigned char)ch into count bytes; never optimised away. Violations:
// dest null, destsz or count > RSIZE_MAX, count > destsz. On a violation the
// first destsz bytes are filled when dest is not null and destsz <= RSIZE_MAX.
MC_API errno_t memset_s(void* dest, rsize_t destsz, int ch, rsize_t count);
// Copies at most count characters of src and terminates. Violations: dest or
// src null, destsz 0 or > RSIZE_MAX, count > RSIZE_MAX, count >= destsz while
// src holds destsz characters or more (it would not fit), overlap. On a
// violation dest[0] = 0 when dest is not null and 0 < destsz <= RSIZE_MAX.
MC_API errno_t strncpy_s(char* dest, rsize_t destsz, const char* src, rsize_t count);
// Length of s, at most maxsize; 0 for a null s. No runtime constraints.
MC_API size_t strnlen_s(const char* s, size_t maxsize);
// Formats as snprintf and always terminates. Violations (negative result,
// s[0] = 0 when s is not null and 0 < n <= RSIZE_MAX): s or format null, n 0
// or > RSIZE_MAX, a %n directive, a null argument of %s, an encoding error.
// Otherwise returns what snprintf returns: the length of the whole output,
// which was cut to n - 1 characters when it is n or more.
MC_API int snprintf_s(char* s, rsize_t n, const char* format, ...) MC_PRINTF_FORMAT(3, 4);

}  // namespace mc
