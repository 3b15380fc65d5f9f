// Text builder behind every trace line: insertions of text, characters,
// decimal numbers, pointers and IP texts, without allocation over a caller's buffer.
#pragma once

#include "mc_base.h"

// Two kinds, by constructor: growable (heap, grows by grow_by bytes at a
// time, at least by what an insertion needs) and over a caller's buffer
// (fixed; what does not fit is cut off and truncated() turns true). The text
// is NUL-terminated at all times; a stream whose memory could not be had reads
// as "". A growable stream that cannot grow keeps what fits and is truncated.
//
// Integers print in decimal, u8 and signed char included (a byte value, not a
// character); char prints the character; a pointer prints as 0x and lower-case
// hex. bool is deleted so that a flag never prints as a surprise number.
//
// Threads: a stream belongs to the thread that uses it; there is no locking.
class MC_API MC_Text_Stream {
public:
    // Prints the IP text it wraps (null prints nothing); marks a value as an address.
    struct IPAddress {
        explicit IPAddress(const char* ip_text) : ip(ip_text) {}
        const char* ip;
    };

    MC_Text_Stream(u32 initial_size, u32 grow_by);
    // capacity counts the terminator: at most capacity - 1 characters are kept.
    MC_Text_Stream(char* buffer, u32 capacity);
    ~MC_Text_Stream();

    MC_Text_Stream(const MC_Text_Stream&) = delete;
    MC_Text_Stream& operator=(const MC_Text_Stream&) = delete;

    MC_Text_Stream& operator<<(const char* s);  // null prints nothing
    MC_Text_Stream& operator<<(char c);         // '\0' prints nothing: length() stays strlen(c_str())
    MC_Text_Stream& operator<<(signed char v);
    MC_Text_Stream& operator<<(unsigned char v);
    MC_Text_Stream& operator<<(short v);
    MC_Text_Stream& operator<<(unsigned short v);
    MC_Text_Stream& operator<<(int v);
    MC_Text_Stream& operator<<(unsigned v);
    MC_Text_Stream& operator<<(long v);
    MC_Text_Stream& operator<<(unsigned long v);
    MC_Text_Stream& operator<<(long long v);
    MC_Text_Stream& operator<<(unsigned long long v);
    MC_Text_Stream& operator<<(const void* p);
    MC_Text_Stream& operator<<(IPAddress a);
    MC_Text_Stream& operator<<(bool) = delete;

    // Appends n characters of s (cut off like every insertion).
    void append(const char* s, u32 n);

    // Empty and not truncated; keeps the memory and the mode word.
    void reset();
    const char* c_str() const { return buf_ ? buf_ : ""; }
    u32 length() const { return length_; }
    bool truncated() const { return truncated_; }
    // A word for the callers' own use (trace lines set 4); no output depends on it.
    void set_mode(u32 mode) { mode_ = mode; }
    u32 mode() const { return mode_; }

private:
    void append_signed(long long v);
    void append_unsigned(unsigned long long v);

    char* buf_;     // terminated text; null when there is no memory at all
    u32 capacity_;  // bytes of buf_, terminator included
    u32 length_;
    u32 grow_by_;
    bool owned_;  // malloc'd by the stream, grows by realloc
    bool truncated_;
    u32 mode_;
};
