// Text stream: every insertion ends in append(), numbers through std::to_chars.
#include "vazerir/mc_text_stream.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// A zero size or a failed allocation leaves a null buffer with capacity 0. Such a stream is still
// usable: the first append tries again, since realloc on null allocates.
MC_Text_Stream::MC_Text_Stream(u32 initial_size, u32 grow_by)
    : buf_(nullptr), capacity_(0), length_(0), grow_by_(grow_by), owned_(true), truncated_(false), mode_(0) {
    if (initial_size == 0) return;
    buf_ = static_cast<char*>(std::malloc(initial_size));
    if (buf_ == nullptr) return;
    capacity_ = initial_size;
    buf_[0] = '\0';
}

// A null buffer or zero capacity clears both fields, so a non-zero capacity implies a real buffer.
// The memory stays the caller's: it is neither grown nor freed, and must outlive the stream.
MC_Text_Stream::MC_Text_Stream(char* buffer, u32 capacity)
    : buf_(capacity > 0 ? buffer : nullptr),
      capacity_(buffer ? capacity : 0),
      length_(0),
      grow_by_(0),
      owned_(false),
      truncated_(false),
      mode_(0) {
    if (buf_) buf_[0] = '\0';
}

MC_Text_Stream::~MC_Text_Stream() {
    if (owned_) std::free(buf_);
}

// Keeps the buffer and its capacity for reuse.
void MC_Text_Stream::reset() {
    length_ = 0;
    truncated_ = false;
    if (buf_) buf_[0] = '\0';
}

void MC_Text_Stream::append(const char* s, u32 n) {
    if (s == nullptr || n == 0) return;
    // Counts the terminator, in 64 bits so that the sum cannot wrap before it is compared with the
    // 32-bit limit.
    u64 needed = static_cast<u64>(length_) + n + 1;
    if (needed > capacity_ && owned_ && needed <= 0xFFFFFFFFu) {
        // Grows by the configured step or to the exact need, whichever is larger: capacity 16,
        // length 10, n 10 and step 4 give 20, raised to 21.
        u64 grown = static_cast<u64>(capacity_) + (grow_by_ > 0 ? grow_by_ : 1);
        if (grown < needed) grown = needed;
        if (grown > 0xFFFFFFFFu) grown = 0xFFFFFFFFu;
        void* p = std::realloc(buf_, static_cast<size_t>(grown));
        // A failed realloc leaves the old buffer valid, so the text is cut to fit below instead of
        // being lost.
        if (p != nullptr) {
            buf_ = static_cast<char*>(p);
            capacity_ = static_cast<u32>(grown);
        }
    }
    if (capacity_ == 0) {
        truncated_ = true;
        return;
    }
    // Cannot underflow: length_ stays at most capacity_ - 1, the last byte being kept for the
    // terminator.
    u32 room = capacity_ - 1 - length_;
    if (n > room) {
        n = room;
        truncated_ = true;
    }
    std::memcpy(buf_ + length_, s, n);
    length_ += n;
    buf_[length_] = '\0';
}

void MC_Text_Stream::append_signed(long long v) {
    // 64-bit values need at most 20 characters, sign included, so the conversion cannot run out of
    // room.
    char tmp[24];
    std::to_chars_result r = std::to_chars(tmp, tmp + sizeof(tmp), v);
    append(tmp, static_cast<u32>(r.ptr - tmp));
}

void MC_Text_Stream::append_unsigned(unsigned long long v) {
    char tmp[24];
    std::to_chars_result r = std::to_chars(tmp, tmp + sizeof(tmp), v);
    append(tmp, static_cast<u32>(r.ptr - tmp));
}

MC_Text_Stream& MC_Text_Stream::operator<<(const char* s) {
    if (s) append(s, static_cast<u32>(std::strlen(s)));
    return *this;
}

MC_Text_Stream& MC_Text_Stream::operator<<(char c) {
    // A stored NUL would end the text early for readers of the C string, so it is dropped.
    if (c != '\0') append(&c, 1);
    return *this;
}

// Prints a number, not a character; only plain char is inserted as text.
MC_Text_Stream& MC_Text_Stream::operator<<(signed char v) {
    append_signed(v);
    return *this;
}
MC_Text_Stream& MC_Text_Stream::operator<<(unsigned char v) {
    append_unsigned(v);
    return *this;
}
MC_Text_Stream& MC_Text_Stream::operator<<(short v) {
    append_signed(v);
    return *this;
}
MC_Text_Stream& MC_Text_Stream::operator<<(unsigned short v) {
    append_unsigned(v);
    return *this;
}
MC_Text_Stream& MC_Text_Stream::operator<<(int v) {
    append_signed(v);
    return *this;
}
MC_Text_Stream& MC_Text_Stream::operator<<(unsigned v) {
    append_unsigned(v);
    return *this;
}
MC_Text_Stream& MC_Text_Stream::operator<<(long v) {
    append_signed(v);
    return *this;
}
MC_Text_Stream& MC_Text_Stream::operator<<(unsigned long v) {
    append_unsigned(v);
    return *this;
}
MC_Text_Stream& MC_Text_Stream::operator<<(long long v) {
    append_signed(v);
    return *this;
}
MC_Text_Stream& MC_Text_Stream::operator<<(unsigned long long v) {
    append_unsigned(v);
    return *this;
}

MC_Text_Stream& MC_Text_Stream::operator<<(const void* p) {
    // Room for "0x" and the 16 hex digits of a 64-bit address. Leading zeros are not written, so
    // null prints as 0x0.
    char tmp[2 + 16] = {'0', 'x'};
    std::to_chars_result r = std::to_chars(tmp + 2, tmp + sizeof(tmp), reinterpret_cast<uintptr_t>(p), 16);
    append(tmp, static_cast<u32>(r.ptr - tmp));
    return *this;
}

MC_Text_Stream& MC_Text_Stream::operator<<(IPAddress a) { return *this << a.ip; }
