/*
 * Turns command-line text and key files into checked values, and writes output lines that threads
 * can share. Key material from a file is first read under a size limit, after a check of who may
 * read it. It is then trimmed and taken either as hex, through the same path that serves
 * environment variables, or as raw bytes. The checks hand back a reason as text, where an empty
 * string means the value is good. Apart from the lock inside a line writer, the functions share no
 * changing state.
 */
#include "cli_util.h"

#include <vazerir/mc_net_platform.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

// The lock is held over both the write and the flush, so lines from threads that use the same
// writer cannot mix.
void Line_Writer::line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    out_ << text << '\n';
    out_.flush();
}

void Line_Writer::raw(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    out_ << text;
    out_.flush();
}

// A null flag means nobody can ask for a stop. Relaxed order is enough to see the flag itself, but
// it orders no other data between the threads.
bool stop_requested(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }

int numeric_ip_family(const std::string& text) {
    u8 addr[16];
    // inet_pton reads up to the first NUL, so without this test a valid address followed by a NUL
    // and more text would pass.
    if (text.empty() || text.find('\0') != std::string::npos) return -1;
    if (inet_pton(AF_INET, text.c_str(), addr) == 1) return AF_INET;
    if (inet_pton(AF_INET6, text.c_str(), addr) == 1) return AF_INET6;
    return -1;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool all_hex(const std::string& s) {
    for (char c : s)
        if (hex_value(c) < 0) return false;
    // Empty text does not count as hex, so an empty key file falls through to the length message
    // in key_material_from_file.
    return !s.empty();
}
}  // namespace

bool decode_hex(const std::string& text, std::vector<u8>* out) {
    out->clear();
    if (text.size() % 2 != 0) return false;
    out->reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_value(text[i]);
        const int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) {
            // The digits before the bad one may already have given key bytes, so they are
            // overwritten and not just dropped.
            wipe_vector(out);
            return false;
        }
        // The first digit is the high half: "a7" gives 10 << 4 | 7 = 167.
        out->push_back(static_cast<u8>(hi << 4 | lo));
    }
    return true;
}

std::string encode_hex(const u8* data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 15]);
    }
    return s;
}

size_t first_non_hex(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i)
        if (hex_value(text[i]) < 0) return i;
    return std::string::npos;
}

namespace {
// Empty when f, opened from path, may hold a secret; otherwise why not.
std::string exposure_of(FILE* f, const std::string& path) {
#if defined(_WIN32)
    (void)f;
    (void)path;
    return std::string();
#else
    struct stat st;
    if (::fstat(fileno(f), &st) != 0) return "cannot check who may read " + path + ": " + std::strerror(errno);
    // Mode 0640 leaves the group read bit set and is refused; 0600 leaves neither bit and passes.
    if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return std::string();
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return path + " is readable by group or others (mode " + mode +
           "): other users of the machine can read it; make it its owner's alone (chmod 600)";
#endif
}
}  // namespace

bool read_secret_file(const std::string& path, size_t max_bytes, std::string* content, std::string* why) {
    content->clear();
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *why = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // Runs before the first read, so nothing of a refused file gets into buf or content.
    const std::string exposed = exposure_of(f, path);
    if (!exposed.empty()) {
        std::fclose(f);
        *why = exposed;
        return false;
    }
    char buf[256];
    bool ok = true;
    for (;;) {
        const size_t n = std::fread(buf, 1, sizeof buf, f);
        if (n == 0) break;
        // Tested before the append, so content never grows past max_bytes, while a file of exactly
        // that size is accepted. With a limit of 128, a 300-byte file fails on its first block of
        // 256.
        if (content->size() + n > max_bytes) {
            *why = path + " is longer than " + std::to_string(max_bytes) + " bytes";
            ok = false;
            break;
        }
        content->append(buf, n);
    }
    // fread returns 0 both at the end of the file and on an error; only ferror tells them apart,
    // and it has to be asked before fclose.
    if (ok && std::ferror(f)) {
        *why = "cannot read " + path;
        ok = false;
    }
    std::fclose(f);
    wipe_bytes(buf, sizeof buf);
    if (!ok) wipe_string(content);
    return ok;
}

bool key_material_from_hex(const std::string& text, size_t want_len, std::vector<u8>* out, std::string* why) {
    const std::string t = trim(text);
    const std::string want = "expected " + std::to_string(want_len * 2) + " hex digits";
    if (t.empty()) {
        *why = want + ", got none";
        return false;
    }
    // The position only: the text is secret.
    const size_t bad = first_non_hex(t);
    // first_non_hex counts from 0 and the message from 1, within the trimmed text.
    if (bad != std::string::npos) {
        *why = "not hex: character " + std::to_string(bad + 1) + " is no hex digit; " + want;
        return false;
    }
    if (t.size() != want_len * 2 || !decode_hex(t, out)) {
        *why = want + ", got " + std::to_string(t.size());
        wipe_vector(out);
        return false;
    }
    return true;
}

bool key_material_from_file(const std::string& path, size_t want_len, std::vector<u8>* out, std::string* why) {
    std::string content;
    // Room for hex text with line ends around it.
    if (!read_secret_file(path, want_len * 2 + 64, &content, why)) return false;
    const std::string t = trim(content);
    bool ok = false;
    // Hex is tried first, so a file of 32 characters that are all hex digits is read as 32 digits
    // and refused when 32 bytes are wanted, not taken as raw bytes.
    if (all_hex(t)) {
        ok = key_material_from_hex(t, want_len, out, why);
        if (!ok) *why = path + ": " + *why;
    } else if (content.size() == want_len) {
        // Raw bytes come from the untrimmed content, because a key may begin or end with a byte
        // that trim would take for white space.
        out->assign(content.begin(), content.end());
        ok = true;
    } else if (t.size() == want_len * 2) {
        // The length of hex text: most likely hex with a typing error.
        *why = path + ": not hex: character " + std::to_string(first_non_hex(t) + 1) + " is no hex digit; expected " +
               std::to_string(want_len * 2) + " hex digits or exactly " + std::to_string(want_len) + " bytes";
    } else {
        *why = path + ": expected " + std::to_string(want_len * 2) + " hex digits or exactly " +
               std::to_string(want_len) + " bytes, got " + std::to_string(content.size()) + " bytes" +
               (t.empty() ? "" : " that are not hex");
    }
    std::string copy = t;
    wipe_string(&copy);
    wipe_string(&content);
    return ok;
}

bool valid_cbc_iv_text(const std::string& text) { return cbc_iv_text_error(text).empty(); }

std::string cbc_iv_text_error(const std::string& text) {
    if (text.size() != 16) return "expected 16 printable characters, got " + std::to_string(text.size()) + " bytes";
    for (size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, a byte from 0x80 up would be negative and would print wrongly as
        // hex.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c <= 0x7E) continue;
        // One byte that is not printable says little of the other fifteen.
        char value[8];
        std::snprintf(value, sizeof value, "0x%02X", c);
        return "byte " + std::to_string(i + 1) + " is " + value +
               (c < 0x20 || c == 0x7F ? ", a control character" : ", not ASCII") +
               "; expected 16 printable characters (0x20 to 0x7E)";
    }
    return std::string();
}

std::string port_range_text(bool zero_allowed) { return zero_allowed ? "must be 0 to 65535" : "must be 1 to 65535"; }

std::string port_text_error(const std::string& text, bool zero_allowed) {
    // Five digits at most keep the value at 99999 or below, so strtoul cannot overflow. "00080"
    // passes as 80, but "000080" is refused.
    bool digits = !text.empty() && text.size() <= 5;
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    const unsigned long v = digits ? std::strtoul(text.c_str(), nullptr, 10) : 0;
    // digits is tested again because text that is no number also leaves v at 0, which would pass
    // as port 0 when zero is allowed.
    if (digits && v <= 65535 && (zero_allowed || v != 0)) return std::string();
    return port_range_text(zero_allowed) + ", got " + text;
}

void wipe_bytes(void* data, size_t len) {
    volatile u8* p = static_cast<volatile u8*>(data);
    for (size_t i = 0; i < len; ++i) p[i] = 0;
}

void wipe_string(std::string* s) {
    // The wipe must come before clear(), which sets the size to 0 and would leave no length to
    // overwrite.
    if (!s->empty()) wipe_bytes(&(*s)[0], s->size());
    s->clear();
}

void wipe_vector(std::vector<u8>* v) {
    if (!v->empty()) wipe_bytes(v->data(), v->size());
    v->clear();
}

std::string printable_text(const u8* data, size_t len) {
    std::string s;
    s.reserve(len);
    for (size_t i = 0; i < len; ++i) {
        const u8 c = data[i];
        if (c >= 0x20 && c <= 0x7E && c != '\\') {
            s.push_back(static_cast<char>(c));
        } else if (c == '\\') {
            // Doubling the backslash keeps the output unambiguous: a line feed byte shows as \x0A,
            // while those four characters received as text show as \\x0A.
            s += "\\\\";
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            s += hex;
        }
    }
    return s;
}

std::string trim(const std::string& s) {
    const char* space = " \t\r\n\v\f";
    const size_t b = s.find_first_not_of(space);
    // Text that is empty or all white space has no first character to keep, and npos must not
    // reach substr as a start.
    if (b == std::string::npos) return std::string();
    const size_t e = s.find_last_not_of(space);
    return s.substr(b, e - b + 1);
}
