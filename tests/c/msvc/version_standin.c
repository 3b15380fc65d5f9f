/* Stands in for the C interface's own test in the MSVC-ABI check until that
 * test is built there: a C program for the MSVC ABI, on the ZIP's headers and
 * zor_conf_rozivizaz.lib, with no C runtime (nocrt.c calls main), that calls
 * the DLL and prints what it said through kernel32 alone. It compares
 * mcmsp_version() with the version of the headers it was built against,
 * formatted here with 64-bit divisions by a divisor the compiler cannot see
 * (on 32-bit x86 those go through the helpers of nocrt.c). It takes the
 * server's address and port, as the real test does, and only prints them.
 * Exit status 0 when the versions agree and both arguments came. */
#include "mspudp.h"

__declspec(dllimport) const char* __cdecl mcmsp_version(void);

/* kernel32, declared here: no Windows SDK headers. */
#define STD_OUTPUT_HANDLE ((unsigned long)-11)
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long length,
                                              unsigned long* written, void* overlapped);

static void put(const char* text) {
    unsigned long n = 0;
    while (text[n] != '\0') ++n;
    unsigned long written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, n, &written, 0);
}

/* A base the optimiser cannot fold into a multiplication. */
static volatile uint64_t decimal_base = 10;

/* Appends v in decimal at *at (at most 20 digits). */
static char* append_decimal(char* at, uint64_t v) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = (char)('0' + (int)(v % decimal_base));
        v /= decimal_base;
    } while (v != 0);
    while (n > 0) *at++ = digits[--n];
    return at;
}

static int same_text(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}

int main(int argc, char** argv) {
    char header[64];
    char* at = append_decimal(header, MSPUDP_VERSION_MAJOR);
    *at++ = '.';
    at = append_decimal(at, MSPUDP_VERSION_MINOR);
    *at++ = '.';
    at = append_decimal(at, MSPUDP_VERSION_PATCH);
    *at = '\0';
    if (argc != 3) {
        put("usage: version_standin <server address> <server port>\n");
        return 2;
    }
    const char* loaded = mcmsp_version();
    put("server ");
    put(argv[1]);
    put(" port ");
    put(argv[2]);
    put("\nmcmsp_version() = ");
    put(loaded);
    put(", headers ");
    put(header);
    put("\n");
    return same_text(loaded, header) && same_text(header, MSPUDP_VERSION_STRING) ? 0 : 1;
}
