// Helpers shared by the mspudp subcommands: the streams a command talks
// through, line output that several threads share, and the checks and
// decoding of addresses, numbers and key material.
#pragma once

#include <vazerir/mc_base.h>

#include <atomic>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

// Exit codes of every subcommand.
enum : int {
    MSPUDP_EXIT_OK = 0,
    MSPUDP_EXIT_FAILED = 1,  // the run went wrong: a check failed, a server could not start
    MSPUDP_EXIT_USAGE = 2,   // bad arguments; nothing was started
};

// What a command reads, writes and watches. The streams belong to the caller
// and outlive the command. stop, when not null, is set (by a signal handler or
// a test) to end a long-running command early.
struct Cli_Io {
    std::istream* in = nullptr;
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
    bool out_is_terminal = false;
    bool err_is_terminal = false;
    const std::atomic<bool>* stop = nullptr;
    // Looks up an environment variable; null when unset. Tests replace it.
    std::function<const char*(const char*)> getenv;
};

// One stream written from several threads, a whole line at a time.
class Line_Writer {
public:
    explicit Line_Writer(std::ostream& out) : out_(out) {}
    // Writes text and a line end, then flushes.
    void line(const std::string& text);
    // Writes text as it is (no line end), then flushes: live progress lines.
    void raw(const std::string& text);

private:
    std::mutex mutex_;
    std::ostream& out_;  // guarded by mutex_
};

bool stop_requested(const std::atomic<bool>* stop);

// AF_INET or AF_INET6 for a numeric IPv4 or IPv6 text; -1 otherwise.
int numeric_ip_family(const std::string& text);

// The one hex codec of the tools. Hex text (either case, no separators) to
// bytes; false on an odd length or a character that is no hex digit.
bool decode_hex(const std::string& text, std::vector<u8>* out);
// Bytes to lower-case hex text.
std::string encode_hex(const u8* data, size_t len);
// The 0-based position of the first character of text that is no hex digit;
// npos when there is none.
size_t first_non_hex(const std::string& text);

// The content of a small file of key material (at most max_bytes); false
// with a reason that never quotes the content. On POSIX a file that its
// group or others may read is refused (other users of the machine could read
// it, as they could a key on the command line), checked on the opened file.
// Windows leaves who reads a file to its access list: no check there.
bool read_secret_file(const std::string& path, size_t max_bytes, std::string* content, std::string* why);

// Key material from a file (read_secret_file): the file's text with
// surrounding white space removed, when it is all hex digits, gives the
// bytes it spells; otherwise a file of exactly want_len bytes is taken as
// the raw bytes. false with a reason (naming lengths, never content) when
// neither gives want_len bytes.
bool key_material_from_file(const std::string& path, size_t want_len, std::vector<u8>* out, std::string* why);
// The same from hex text (an environment variable).
bool key_material_from_hex(const std::string& text, size_t want_len, std::vector<u8>* out, std::string* why);

// The 16 printable characters (0x20 to 0x7E) of a CBC IV setting.
bool valid_cbc_iv_text(const std::string& text);
// Empty when text is a valid CBC IV; otherwise why not, naming the length or
// the first byte that is not printable (its position and value), never the
// IV itself.
std::string cbc_iv_text_error(const std::string& text);

// The one wording of a port range for every subcommand: "must be 1 to 65535"
// (or 0 to 65535 when 0, "any free port", is allowed).
std::string port_range_text(bool zero_allowed);
// Empty when text is a decimal port in that range; otherwise why not.
std::string port_text_error(const std::string& text, bool zero_allowed);

// Overwrites memory the compiler may not elide: key material that is freed.
void wipe_bytes(void* data, size_t len);
void wipe_string(std::string* s);
void wipe_vector(std::vector<u8>* v);

// Text with every byte outside printable ASCII written as \xNN, so that
// received data cannot play tricks on a terminal.
std::string printable_text(const u8* data, size_t len);

// Removes white space at both ends.
std::string trim(const std::string& s);
