// Big-endian byte stream: every access goes through take() or reserve().
#include "vazerir/mc_byte_stream.h"

#include <cstdlib>
#include <cstring>

// Reads and writes share one buffer but keep separate positions: writes append at length_, reads
// advance read_pos_ up to length_. Bounds failures set failed_, which blocks further writes until
// reset(), so a caller can chain operators and check once at the end. Only an owned buffer grows
// or is freed; the other two constructors wrap the caller's memory, which must outlive the stream.
MC_Byte_Stream::MC_Byte_Stream(u32 initial_size)
    : wdata_(nullptr), rdata_(nullptr), capacity_(0), length_(0), read_pos_(0), owned_(true), failed_(false) {
    if (initial_size == 0) return;
    wdata_ = static_cast<u8*>(std::malloc(initial_size));
    if (wdata_ == nullptr) {
        failed_ = true;
        return;
    }
    rdata_ = wdata_;
    capacity_ = initial_size;
}

// length is clamped to the capacity: capacity 8 with length 12 leaves 8 readable bytes and no room
// to append. length_ reads capacity_, so capacity_ must be initialised first.
MC_Byte_Stream::MC_Byte_Stream(u8* buffer, u32 capacity, u32 length)
    : wdata_(buffer),
      rdata_(buffer),
      capacity_(buffer ? capacity : 0),
      length_(length < capacity_ ? length : capacity_),
      read_pos_(0),
      owned_(false),
      failed_(false) {}

// A null wdata_ with owned_ false marks the stream read-only; reserve() refuses on that pair.
MC_Byte_Stream::MC_Byte_Stream(const u8* data, u32 length)
    : wdata_(nullptr),
      rdata_(data),
      capacity_(data ? length : 0),
      length_(capacity_),
      read_pos_(0),
      owned_(false),
      failed_(false) {}

MC_Byte_Stream::~MC_Byte_Stream() {
    if (owned_) std::free(wdata_);
}

// Keeps the buffer and its capacity for reuse, but a wrapped stream loses its readable bytes too.
void MC_Byte_Stream::reset() {
    length_ = 0;
    read_pos_ = 0;
    failed_ = false;
}

const u8* MC_Byte_Stream::take(u32 n) {
    // Summed in 64 bits, so a huge n cannot wrap past the check.
    if (static_cast<u64>(read_pos_) + n > length_) {
        // Jumping to the end makes later non-empty reads fail too, instead of resuming in the
        // middle of a field.
        read_pos_ = length_;
        failed_ = true;
        return nullptr;
    }
    const u8* p = rdata_ + read_pos_;
    read_pos_ += n;
    return p;
}

u8* MC_Byte_Stream::reserve(u32 n) {
    if (failed_ || (wdata_ == nullptr && !owned_)) {
        failed_ = true;
        return nullptr;
    }
    u64 needed = static_cast<u64>(length_) + n;
    if (needed > capacity_) {
        if (!owned_ || needed > 0xFFFFFFFFu) {
            failed_ = true;
            return nullptr;
        }
        // Doubling keeps a long run of small writes linear.
        u64 grown = static_cast<u64>(capacity_) * 2;
        if (grown < 16) grown = 16;
        // With capacity 16, length 10 and n 30, doubling gives 32 but 40 are needed, so 40 is
        // taken.
        if (grown < needed) grown = needed;
        if (grown > 0xFFFFFFFFu) grown = 0xFFFFFFFFu;
        void* p = std::realloc(wdata_, static_cast<size_t>(grown));
        // A failed realloc leaves the old block intact and still in wdata_, so the destructor can
        // free it.
        if (p == nullptr) {
            failed_ = true;
            return nullptr;
        }
        wdata_ = static_cast<u8*>(p);
        rdata_ = wdata_;
        capacity_ = static_cast<u32>(grown);
    }
    u8* out = wdata_ + length_;
    length_ += n;
    return out;
}

bool MC_Byte_Stream::write(const void* data, u32 n) {
    if (data == nullptr && n > 0) {
        failed_ = true;
        return false;
    }
    u8* out = reserve(n);
    if (out == nullptr) return false;
    if (n > 0) std::memcpy(out, data, n);
    return true;
}

bool MC_Byte_Stream::read(void* out, u32 n) {
    if (out == nullptr && n > 0) {
        read_pos_ = length_;
        failed_ = true;
        return false;
    }
    const u8* p = take(n);
    if (p == nullptr) {
        // A short read yields zeros, never a partial copy.
        if (n > 0) std::memset(out, 0, n);
        return false;
    }
    if (n > 0) std::memcpy(out, p, n);
    return true;
}

MC_Byte_Stream& MC_Byte_Stream::operator<<(u8 v) {
    if (u8* out = reserve(1)) out[0] = v;
    return *this;
}

MC_Byte_Stream& MC_Byte_Stream::operator<<(u16 v) {
    if (u8* out = reserve(2)) {
        out[0] = static_cast<u8>(v >> 8);
        out[1] = static_cast<u8>(v);
    }
    return *this;
}

MC_Byte_Stream& MC_Byte_Stream::operator<<(u32 v) {
    if (u8* out = reserve(4)) {
        out[0] = static_cast<u8>(v >> 24);
        out[1] = static_cast<u8>(v >> 16);
        out[2] = static_cast<u8>(v >> 8);
        out[3] = static_cast<u8>(v);
    }
    return *this;
}

MC_Byte_Stream& MC_Byte_Stream::operator>>(u8& v) {
    const u8* p = take(1);
    v = p ? p[0] : 0;
    return *this;
}

MC_Byte_Stream& MC_Byte_Stream::operator>>(u16& v) {
    const u8* p = take(2);
    v = p ? static_cast<u16>((p[0] << 8) | p[1]) : 0;
    return *this;
}

MC_Byte_Stream& MC_Byte_Stream::operator>>(u32& v) {
    const u8* p = take(4);
    v = p ? (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) | (static_cast<u32>(p[2]) << 8) | p[3] : 0;
    return *this;
}
