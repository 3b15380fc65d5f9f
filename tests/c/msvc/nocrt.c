/* What a C runtime gives a program, as far as the MSVC-ABI test needs it: it
 * links no C runtime at all (lld-link /nodefaultlib). The entry point, which
 * ends the process with main()'s result; the memory functions the compiler emits for copies and
 * zeroing; the marker of floating-point use; and on 32-bit x86 the 64-bit
 * division helpers. Compiled with -ffreestanding, so that none of these loops
 * is turned back into a call of itself. Stack frames stay small: there is no
 * __chkstk. */
#include <stddef.h>
#include <stdint.h>

__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);

/* The program's main() without a C runtime takes no arguments: it asks the
 * platform for its command line (tests/c/c_main.c). */
int main(void);

void zor_entry(void) { ExitProcess((unsigned int)main()); }

void* memset(void* dest, int c, size_t n) {
    unsigned char* d = (unsigned char*)dest;
    while (n-- > 0) *d++ = (unsigned char)c;
    return dest;
}

void* memcpy(void* dest, const void* src, size_t n) {
    unsigned char* d = (unsigned char*)dest;
    const unsigned char* s = (const unsigned char*)src;
    while (n-- > 0) *d++ = *s++;
    return dest;
}

void* memmove(void* dest, const void* src, size_t n) {
    unsigned char* d = (unsigned char*)dest;
    const unsigned char* s = (const unsigned char*)src;
    if (d < s) {
        while (n-- > 0) *d++ = *s++;
    } else {
        while (n-- > 0) d[n] = s[n];
    }
    return dest;
}

int memcmp(const void* a, const void* b, size_t n) {
    const unsigned char* x = (const unsigned char*)a;
    const unsigned char* y = (const unsigned char*)b;
    for (; n > 0; --n, ++x, ++y) {
        if (*x != *y) return *x < *y ? -1 : 1;
    }
    return 0;
}

/* Every object that uses floating point refers to it. */
int _fltused = 0;

#if defined(_M_IX86)
/* 32-bit x86 divides 64-bit numbers through these: both operands on the
 * stack, popped by the callee (stdcall), the result in EDX:EAX, under the
 * runtime's undecorated names. Shift and subtract: no division here. */
static uint64_t divide(uint64_t n, uint64_t d, uint64_t* remainder) {
    uint64_t q = 0;
    uint64_t r = 0;
    for (int bit = 63; bit >= 0; --bit) {
        r = (r << 1) | ((n >> bit) & 1u);
        if (r >= d) {
            r -= d;
            q |= (uint64_t)1 << bit;
        }
    }
    *remainder = r;
    return q;
}

static uint64_t magnitude(int64_t v) { return v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v; }

uint64_t __stdcall zor_aulldiv(uint64_t a, uint64_t b) __asm__("__aulldiv");
uint64_t __stdcall zor_aullrem(uint64_t a, uint64_t b) __asm__("__aullrem");
int64_t __stdcall zor_alldiv(int64_t a, int64_t b) __asm__("__alldiv");
int64_t __stdcall zor_allrem(int64_t a, int64_t b) __asm__("__allrem");

uint64_t __stdcall zor_aulldiv(uint64_t a, uint64_t b) {
    uint64_t r;
    return divide(a, b, &r);
}

uint64_t __stdcall zor_aullrem(uint64_t a, uint64_t b) {
    uint64_t r;
    (void)divide(a, b, &r);
    return r;
}

/* The quotient's sign is the operands' product's, the remainder's the dividend's. */
int64_t __stdcall zor_alldiv(int64_t a, int64_t b) {
    uint64_t r;
    uint64_t q = divide(magnitude(a), magnitude(b), &r);
    return (int64_t)((a < 0) != (b < 0) ? (uint64_t)0 - q : q);
}

int64_t __stdcall zor_allrem(int64_t a, int64_t b) {
    uint64_t r;
    (void)divide(magnitude(a), magnitude(b), &r);
    return (int64_t)(a < 0 ? (uint64_t)0 - r : r);
}
#endif
