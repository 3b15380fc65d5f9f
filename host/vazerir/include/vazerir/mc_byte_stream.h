// Network byte order (big-endian) encoder and decoder for protocol headers
// and for parsing received, untrusted datagrams.
#pragma once

#include "mc_base.h"

// Three kinds, by constructor: growable (owns its memory), over a caller's
// buffer (fixed capacity), and a read-only view over received bytes.
//
// Failure: a read past the end yields zeros for the whole value or run, moves
// the read position to the end (so every later read fails too) and marks the
// stream failed. A write that does not fit (fixed capacity, read-only view,
// failed growth) writes nothing and marks the stream failed; once failed, a
// stream accepts no more writes, so an encoded header never has a hole in it.
// Nothing outside the stream's buffer is ever read or written.
//
// Only exact widths are inserted and extracted: cast to u8, u16 or u32 (an
// int does not compile, so a field never silently changes size).
//
// Threads: a stream belongs to the thread that uses it; there is no locking.
class MC_API MC_Byte_Stream {
public:
    // Growable; initial_size bytes are allocated at once (0: on first write).
    explicit MC_Byte_Stream(u32 initial_size);
    // Over buffer (not owned): writes up to capacity bytes; the first length
    // bytes (at most capacity) are readable already.
    MC_Byte_Stream(u8* buffer, u32 capacity, u32 length);
    // Read-only view over length received bytes (not owned); every write fails.
    // Also what (u8*, n) selects: the writable form always names its length.
    MC_Byte_Stream(const u8* data, u32 length);
    ~MC_Byte_Stream();

    MC_Byte_Stream(const MC_Byte_Stream&) = delete;
    MC_Byte_Stream& operator=(const MC_Byte_Stream&) = delete;

    // Appends n raw bytes. False (nothing written) when they do not fit.
    bool write(const void* data, u32 n);
    // Takes n raw bytes. False when fewer remain: out gets n zero bytes.
    bool read(void* out, u32 n);

    MC_Byte_Stream& operator<<(u8 v);
    MC_Byte_Stream& operator<<(u16 v);
    MC_Byte_Stream& operator<<(u32 v);
    MC_Byte_Stream& operator>>(u8& v);
    MC_Byte_Stream& operator>>(u16& v);
    MC_Byte_Stream& operator>>(u32& v);

    // The bytes held (written, or given to a view); length() of them.
    const u8* data() const { return rdata_; }
    u32 length() const { return length_; }
    u32 read_pos() const { return read_pos_; }
    u32 remaining() const { return length_ - read_pos_; }
    u32 capacity() const { return capacity_; }
    bool failed() const { return failed_; }
    bool good() const { return !failed_; }
    // Empty (nothing held, read position 0) and not failed; keeps the memory.
    void reset();

private:
    // The one place that checks a read: pos + n <= length. On success returns
    // the bytes and advances; on failure moves to the end and marks failed.
    const u8* take(u32 n);
    // Makes room for n more bytes (growing if allowed) and returns where they go.
    u8* reserve(u32 n);

    u8* wdata_;        // writable memory; null for a read-only view
    const u8* rdata_;  // the same memory, or the view's bytes
    u32 capacity_;
    u32 length_;
    u32 read_pos_;
    bool owned_;  // malloc'd by the stream, grows by realloc
    bool failed_;
};
