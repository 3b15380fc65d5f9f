/*
 * The test program's platform on Windows through kernel32 alone, so that it
 * serves a build without any C runtime as well as the mingw build.
 *
 * The few functions are declared here rather than through <windows.h>,
 * whose headers pull in C runtime headers that such a build does not have.
 * Their types are the Windows ABI's: DWORD is a 32-bit unsigned long, BOOL
 * an int, a HANDLE a pointer, SIZE_T pointer-sized.
 */
#include "c_platform.h"

#define C_WINAPI __declspec(dllimport) __stdcall

C_WINAPI void* GetStdHandle(unsigned long std_handle);
C_WINAPI int WriteFile(void* file, const void* buffer, unsigned long to_write, unsigned long* written,
                       void* overlapped);
C_WINAPI unsigned long long GetTickCount64(void);
C_WINAPI unsigned long GetEnvironmentVariableA(const char* name, char* buffer, unsigned long size);
C_WINAPI unsigned long GetLastError(void);
C_WINAPI void SetLastError(unsigned long error);
C_WINAPI char* GetCommandLineA(void);
C_WINAPI void* GetProcessHeap(void);
C_WINAPI void* HeapAlloc(void* heap, unsigned long flags, size_t bytes);

#define C_STD_OUTPUT_HANDLE ((unsigned long)-11)
#define C_ERROR_ENVVAR_NOT_FOUND 203ul

void c_platform_write(const char* text, size_t len) {
    void* out = GetStdHandle(C_STD_OUTPUT_HANDLE);
    while (len > 0) {
        unsigned long chunk = len > 0x10000u ? 0x10000u : (unsigned long)len;
        unsigned long written = 0;
        if (!WriteFile(out, text, chunk, &written, NULL) || written == 0) return;
        text += written;
        len -= written;
    }
}

uint64_t c_platform_now_ms(void) { return GetTickCount64(); }

int c_platform_has_env(const char* name) {
    char value[2];
    SetLastError(0);
    /* A set but empty variable gives 0 too, without the not-found error. */
    if (GetEnvironmentVariableA(name, value, sizeof(value)) > 0) return 1;
    return GetLastError() != C_ERROR_ENVVAR_NOT_FOUND;
}

static int is_blank(char c) { return c == ' ' || c == '\t'; }

/* The C runtime's rules: the program's name ends at the next blank, or at
 * the closing quote when it starts with one, and takes no escapes. Then
 * arguments are split at blanks outside quotes; 2n backslashes before a
 * quote give n backslashes and the quote opens or closes a quoted part,
 * 2n+1 give n and a literal quote; "" inside a quoted part is a literal
 * quote; other backslashes are literal. out has room for the whole line and
 * a terminator per argument, argv for one pointer per character and one. */
static int split_command_line(const char* line, char* out, char** argv) {
    int argc = 0;
    argv[argc++] = out;
    if (*line == '"') {
        for (++line; *line != '\0' && *line != '"'; ++line) *out++ = *line;
        if (*line == '"') ++line;
    } else {
        for (; *line != '\0' && !is_blank(*line); ++line) *out++ = *line;
    }
    *out++ = '\0';
    for (;;) {
        int quoted = 0;
        while (is_blank(*line)) ++line;
        if (*line == '\0') break;
        argv[argc++] = out;
        while (*line != '\0' && (quoted || !is_blank(*line))) {
            if (*line == '\\') {
                size_t n = 0;
                while (*line == '\\') {
                    ++n;
                    ++line;
                }
                if (*line == '"') {
                    for (size_t i = 0; i < (n >> 1); ++i) *out++ = '\\';
                    if (n & 1u) {
                        *out++ = '"';
                        ++line;
                    }
                } else {
                    for (size_t i = 0; i < n; ++i) *out++ = '\\';
                }
            } else if (*line == '"') {
                if (quoted && line[1] == '"') {
                    *out++ = '"';
                    line += 2;
                } else {
                    quoted = !quoted;
                    ++line;
                }
            } else {
                *out++ = *line++;
            }
        }
        *out++ = '\0';
    }
    argv[argc] = NULL;
    return argc;
}

int c_platform_win32_main(void) {
    const char* line = GetCommandLineA();
    size_t len = 0;
    while (line[len] != '\0') ++len;
    char* text = (char*)HeapAlloc(GetProcessHeap(), 0, 2 * len + 2);
    char** argv = (char**)HeapAlloc(GetProcessHeap(), 0, (len + 2) * sizeof(char*));
    if (text == NULL || argv == NULL) return 2;
    int argc = split_command_line(line, text, argv);
    /* The process ends here: the heap goes with it. */
    return c_test_main(argc, argv);
}
