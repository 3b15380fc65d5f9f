// Bounds-checked functions: runtime-constraint checks, then the plain operation.
#include "vazerir/mc_safe.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace mc {

namespace {

// A wint_t argument as it travels through "...": promoted to int where
// wint_t is narrower (16 bits on Windows).
using mc_promoted_wint_t = decltype(+wint_t{});

// Any thread may install a handler while others report violations.
std::atomic<constraint_handler_t> g_handler{&ignore_handler_s};

// Reports through the installed handler, then hands error back so that a caller can return it in
// one statement. A handler that does not return, such as abort_handler_s, also skips whatever
// cleanup the caller does afterwards.
errno_t violation(const char* msg, errno_t error) {
    constraint_handler_t h = g_handler.load(std::memory_order_acquire);
    h(msg, nullptr, error);
    return error;
}

// True when [a, a + an) and [b, b + bn) share a byte. Compared as integers:
// the two pointers need not point into one object.
bool overlaps(const void* a, size_t an, const void* b, size_t bn) {
    // An empty range shares no byte, so memcpy_s with count 0 passes even when dest equals src.
    if (an == 0 || bn == 0) return false;
    uintptr_t pa = reinterpret_cast<uintptr_t>(a);
    uintptr_t pb = reinterpret_cast<uintptr_t>(b);
    // The ends are exclusive: 4 bytes at 100 and 4 at 103 overlap (100 < 107 and 103 < 104), while
    // 4 at 104 only touch (104 < 104 fails).
    return pa < pb + bn && pb < pa + an;
}

// memset that the compiler may not drop as a dead store (clearing secrets).
void fill(void* dest, int ch, size_t n) {
    std::memset(dest, ch, n);
    // The empty assembly takes the pointer and claims to touch memory, so the compiler must have
    // finished the memset by this point.
    __asm__ __volatile__("" : : "r"(dest) : "memory");
}

enum Format_Check { FORMAT_OK, FORMAT_HAS_N, FORMAT_NULL_STRING };

// LEN_HH and LEN_H are told apart while parsing but fetched alike, since char and short arguments
// are promoted to int in a variadic call.
enum Length_Mod { LEN_NONE, LEN_HH, LEN_H, LEN_L, LEN_LL, LEN_J, LEN_Z, LEN_T, LEN_BIG_L };

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Walks the directives of format, taking each argument with its own type so
// that a null %s argument can be found. Positional arguments (n$) or an
// unknown conversion stop the argument walk; the %n search goes on to the end.
Format_Check check_format(const char* p, va_list ap) {
    bool walk = true;
    while (*p) {
        if (*p++ != '%') continue;
        if (*p == '%') {
            ++p;
            continue;
        }
        // Looks ahead without moving p, because digits here may be a position, a flag or a width.
        // "%2$s" moves p past the '$'; for "%05d" p stays, the flag loop takes the '0' and the
        // width loop the '5'.
        const char* q = p;
        while (is_digit(*q)) ++q;
        if (*q == '$' && q != p) {
            // Arguments are no longer used in list order, so va_arg could fetch one with the wrong
            // type.
            walk = false;
            p = q + 1;
        }
        while (*p && std::strchr("-+ #0'I", *p)) ++p;
        if (*p == '*') {
            ++p;
            q = p;
            while (is_digit(*q)) ++q;
            if (*q == '$' && q != p) {
                walk = false;
                p = q + 1;
            }
            // A '*' width uses up an int of its own before the converted value; leaving it out
            // would shift every later fetch. The precision below follows the same rule.
            if (walk) (void)va_arg(ap, int);
        } else {
            while (is_digit(*p)) ++p;
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                q = p;
                while (is_digit(*q)) ++q;
                if (*q == '$' && q != p) {
                    walk = false;
                    p = q + 1;
                }
                if (walk) (void)va_arg(ap, int);
            } else {
                while (is_digit(*p)) ++p;
            }
        }
        Length_Mod len = LEN_NONE;
        switch (*p) {
        case 'h':
            ++p;
            if (*p == 'h') {
                ++p;
                len = LEN_HH;
            } else {
                len = LEN_H;
            }
            break;
        case 'l':
            ++p;
            if (*p == 'l') {
                ++p;
                len = LEN_LL;
            } else {
                len = LEN_L;
            }
            break;
        case 'q':
            ++p;
            len = LEN_LL;
            break;
        case 'j':
            ++p;
            len = LEN_J;
            break;
        case 'z':
        case 'Z':
            ++p;
            len = LEN_Z;
            break;
        case 't':
            ++p;
            len = LEN_T;
            break;
        case 'L':
            ++p;
            len = LEN_BIG_L;
            break;
        default:
            break;
        }
        char conv = *p;
        // The format ended inside a directive, as in "%5": there is no conversion to check, and
        // stepping past the terminator would read beyond the string.
        if (conv == '\0') break;
        ++p;
        // Flags, width and length are already skipped, so "%5n" and "%lln" are found as well as
        // "%n". This comes before the walk test, so it still works once the argument walk has
        // stopped.
        if (conv == 'n') return FORMAT_HAS_N;
        if (!walk) continue;
        // Each branch names the C type that the conversion takes; on this ABI
        // several of them are the same type.
        // NOLINTBEGIN(bugprone-branch-clone)
        switch (conv) {
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            switch (len) {
            case LEN_L:
                (void)va_arg(ap, long);
                break;
            case LEN_LL:
            case LEN_BIG_L:
                (void)va_arg(ap, long long);
                break;
            case LEN_J:
                (void)va_arg(ap, intmax_t);
                break;
            case LEN_Z:
                (void)va_arg(ap, size_t);
                break;
            case LEN_T:
                (void)va_arg(ap, ptrdiff_t);
                break;
            default:
                (void)va_arg(ap, int);
                break;
            }
            break;
        case 'c':
            if (len == LEN_L)
                (void)va_arg(ap, mc_promoted_wint_t);
            else
                (void)va_arg(ap, int);
            break;
        case 'C':
            (void)va_arg(ap, mc_promoted_wint_t);
            break;
        case 'a':
        case 'A':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
            if (len == LEN_BIG_L)
                (void)va_arg(ap, long double);
            else
                (void)va_arg(ap, double);
            break;
        case 's':
            // The null test applies whatever the precision, so "%.0s" with a null argument is
            // refused too.
            if (len == LEN_L) {
                if (va_arg(ap, const wchar_t*) == nullptr) return FORMAT_NULL_STRING;
            } else if (va_arg(ap, const char*) == nullptr) {
                return FORMAT_NULL_STRING;
            }
            break;
        case 'S':
            if (va_arg(ap, const wchar_t*) == nullptr) return FORMAT_NULL_STRING;
            break;
        case 'p':
            (void)va_arg(ap, void*);
            break;
        case 'm':
            break;  // strerror(errno), no argument
        default:
            // The argument's type is unknown, so nothing after it can be fetched reliably.
            walk = false;
            break;
        }
        // NOLINTEND(bugprone-branch-clone)
    }
    return FORMAT_OK;
}

}  // namespace

// A null handler becomes ignore_handler_s, which lets violation() call the stored pointer without
// a test. The previous handler is returned so that the caller can restore it.
constraint_handler_t set_constraint_handler_s(constraint_handler_t handler) {
    if (handler == nullptr) handler = &ignore_handler_s;
    return g_handler.exchange(handler, std::memory_order_acq_rel);
}

void abort_handler_s(const char* msg, void* ptr, errno_t error) {
    (void)std::fprintf(stderr, "abort_handler_s: %s (errno_t %d)\n", msg ? msg : "", error);
    std::abort();
}

// The initial handler: with it, a violation shows only in the return value of the function that
// found it.
void ignore_handler_s(const char* msg, void* ptr, errno_t error) {}

errno_t memcpy_s(void* dest, rsize_t destsz, const void* src, rsize_t count) {
    // dest and destsz are checked first and return at once, because the clearing below needs a
    // valid pointer and a plausible size.
    if (dest == nullptr) return violation("memcpy_s: dest is null", EINVAL);
    if (destsz > RSIZE_MAX) return violation("memcpy_s: destsz > RSIZE_MAX", ERANGE);
    errno_t e = 0;
    if (src == nullptr)
        e = violation("memcpy_s: src is null", EINVAL);
    else if (count > RSIZE_MAX)
        e = violation("memcpy_s: count > RSIZE_MAX", ERANGE);
    else if (count > destsz)
        e = violation("memcpy_s: count > destsz", ERANGE);
    else if (overlaps(dest, count, src, count))
        e = violation("memcpy_s: overlapping objects", EINVAL);
    if (e != 0) {
        // Clears all destsz bytes, not just count, so that a caller who ignores the error finds
        // zeros instead of old or partial data.
        fill(dest, 0, destsz);
        return e;
    }
    if (count > 0) std::memcpy(dest, src, count);
    return 0;
}

// Has the same checks and clearing as memcpy_s except the overlap test, since memmove handles
// overlapping ranges.
errno_t memmove_s(void* dest, rsize_t destsz, const void* src, rsize_t count) {
    if (dest == nullptr) return violation("memmove_s: dest is null", EINVAL);
    if (destsz > RSIZE_MAX) return violation("memmove_s: destsz > RSIZE_MAX", ERANGE);
    errno_t e = 0;
    if (src == nullptr)
        e = violation("memmove_s: src is null", EINVAL);
    else if (count > RSIZE_MAX)
        e = violation("memmove_s: count > RSIZE_MAX", ERANGE);
    else if (count > destsz)
        e = violation("memmove_s: count > destsz", ERANGE);
    if (e != 0) {
        fill(dest, 0, destsz);
        return e;
    }
    if (count > 0) std::memmove(dest, src, count);
    return 0;
}

errno_t memset_s(void* dest, rsize_t destsz, int ch, rsize_t count) {
    if (dest == nullptr) return violation("memset_s: dest is null", EINVAL);
    if (destsz > RSIZE_MAX) return violation("memset_s: destsz > RSIZE_MAX", ERANGE);
    errno_t e = 0;
    if (count > RSIZE_MAX)
        e = violation("memset_s: count > RSIZE_MAX", ERANGE);
    else if (count > destsz)
        e = violation("memset_s: count > destsz", ERANGE);
    if (e != 0) {
        // On a bad count the whole destination still gets ch, so a call meant to wipe a buffer
        // wipes it even while reporting an error. With destsz 8 and count 20, 8 bytes are set and
        // ERANGE is returned.
        fill(dest, static_cast<unsigned char>(ch), destsz);
        return e;
    }
    fill(dest, static_cast<unsigned char>(ch), count);
    return 0;
}

// Copies at most count characters and always terminates on success. With destsz 4, "abc" and count
// 10 fits exactly; "abcd" and count 10 is refused; "abcd" and count 3 stores "abc" as an intended
// cut.
errno_t strncpy_s(char* dest, rsize_t destsz, const char* src, rsize_t count) {
    if (dest == nullptr) return violation("strncpy_s: dest is null", EINVAL);
    if (destsz == 0) return violation("strncpy_s: destsz is 0", ERANGE);
    if (destsz > RSIZE_MAX) return violation("strncpy_s: destsz > RSIZE_MAX", ERANGE);
    errno_t e = 0;
    size_t n = 0;  // characters to copy
    if (src == nullptr) {
        e = violation("strncpy_s: src is null", EINVAL);
    } else if (count > RSIZE_MAX) {
        e = violation("strncpy_s: count > RSIZE_MAX", ERANGE);
    } else {
        // Never looks further than destsz characters: a longer source does not
        // fit anyway, and it may not be terminated.
        n = strnlen_s(src, count < destsz ? count : destsz);
        // n == destsz means no terminator was found in the first destsz characters, so there would
        // be no room for one in dest. A count below destsz cannot fail this way, because it limits
        // n itself.
        if (count >= destsz && n == destsz) {
            e = violation("strncpy_s: src does not fit in dest", ERANGE);
        } else {
            size_t read = n < count ? n + 1 : n;  // the source's terminator is read too
            if (overlaps(dest, n + 1, src, read)) e = violation("strncpy_s: overlapping objects", EINVAL);
        }
    }
    if (e != 0) {
        // Unlike memcpy_s, this empties the string and leaves the bytes after the first as they
        // were.
        dest[0] = '\0';
        return e;
    }
    // n is below destsz on every path that gets here, so the terminator fits.
    std::memcpy(dest, src, n);
    dest[n] = '\0';
    return 0;
}

// Returns maxsize when no terminator lies within it, so "abc" with maxsize 2 gives 2. Null counts
// as length 0 and is not reported as a violation.
size_t strnlen_s(const char* s, size_t maxsize) {
    if (s == nullptr) return 0;
    const void* end = std::memchr(s, '\0', maxsize);
    return end ? static_cast<size_t>(static_cast<const char*>(end) - s) : maxsize;
}

// Returns the length of the full text, so a result of n or more means it was cut: n 4 with "%d"
// and 12345 stores "123" and returns 5. Every violation returns -1.
int snprintf_s(char* s, rsize_t n, const char* format, ...) {
    if (s == nullptr) {
        violation("snprintf_s: s is null", EINVAL);
        return -1;
    }
    // s is left untouched here, as the size does not say that even one byte may be written.
    if (n == 0 || n > RSIZE_MAX) {
        violation("snprintf_s: n is 0 or > RSIZE_MAX", ERANGE);
        return -1;
    }
    if (format == nullptr) {
        s[0] = '\0';
        violation("snprintf_s: format is null", EINVAL);
        return -1;
    }
    va_list ap;
    va_start(ap, format);
    va_list scan;
    // The check consumes its list, and vsnprintf must start again from the first argument, so the
    // scan gets its own copy.
    va_copy(scan, ap);
    Format_Check check = check_format(format, scan);
    va_end(scan);
    // Decided before any formatting, because vsnprintf would already have acted on the %n or the
    // null string.
    if (check != FORMAT_OK) {
        va_end(ap);
        s[0] = '\0';
        violation(check == FORMAT_HAS_N ? "snprintf_s: %n in format" : "snprintf_s: null %s argument", EINVAL);
        return -1;
    }
    int r = std::vsnprintf(s, n, format, ap);
    va_end(ap);
    if (r < 0) {
        s[0] = '\0';
        violation("snprintf_s: encoding error", EILSEQ);
        return -1;
    }
    return r;
}

}  // namespace mc
