// MSPUDPPacket: one datagram exactly as it travels, header first, in a fixed
// 1500-byte buffer; only the bytes up to data_length belong to it.
//
// Header (big-endian):
//   0 flags | 1 packet_type | 2 channel_id | 3 (zero) | 4-5 tag | 6-7 seq_num
//   [8 ext_len | 9.. ext_len bytes of extension, when FLAG_EXTENSION is set]
#pragma once

#include <cstddef>
#include <new>

#include <vazerir/mc_data.h>

#include "mspudp_config.h"  // ENCRYPT_ALG_AES_256_CBC, ENCRYPT_ALG_AES_256_GCM

// The plain data that encrypt_user_data accepts is at most this minus the
// header length; encryption adds at most ENCRYPT_EXPANSION bytes.
constexpr u32 MSP_MAX_PACKET_BYTES = 1437;
constexpr u32 MSP_ENCRYPT_EXPANSION = 17;

// Threads: a packet is used by one thread at a time and passes between
// threads only as the parameter of a posted message, which holds a reference
// of its own. The reference count is the only part two threads touch at once.
#if defined(__x86_64__)
// Whether the processor reports PREFETCHW; read once, before main.
extern const bool msp_has_prefetchw;
#endif

class MSPUDPPacket : public MC_Shared_Data_Packet {
public:
    static constexpr u32 BUFFER_SIZE = 1500;
    static constexpr u16 HEADER_SIZE = 8;

    // Bits of flags.
    static constexpr u8 FLAG_EVEN_LENGTH = 0x80;  // payload length is even
    static constexpr u8 FLAG_ENCRYPTED = 0x40;
    static constexpr u8 FLAG_PADDING = 0x20;    // last payload byte is a trailer count
    static constexpr u8 FLAG_EXTENSION = 0x10;  // ext_len and the extension follow byte 7

    // Values of packet_type; user data is its data type plus USER_DATA_TYPE_OFFSET.
    static constexpr u8 MSP_UDP_Binding_Req = 1;
    static constexpr u8 MSP_UDP_Binding_Rsp = 2;
    static constexpr u8 MSP_UDP_Keep_Alive = 3;
    static constexpr u8 USER_DATA_TYPE_OFFSET = 32;

    // Holds one reference, the caller's. Null when the object or its buffer
    // cannot be had; never throws.
    static MSPUDPPacket* create();
    // The same with create_tick 0, for a packet that a read will fill and
    // stamp with its own clock reading (one per batch, not one per packet).
    static MSPUDPPacket* create_unstamped();

    MSPUDPPacket() : MSPUDPPacket(true) {}
    explicit MSPUDPPacket(bool stamped);
    ~MSPUDPPacket() override;

    // Packets live in the packet pool (msp_packet_pool.h), and only the
    // non-throwing form makes one.
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* p, std::size_t size) noexcept;
    static void operator delete(void* p, const std::nothrow_t&) noexcept;
    static void* operator new(std::size_t size) = delete;

    // "MSPUDPPacket_0x" and the packet's address, formatted at the first call:
    // most packets are never named by a trace line.
    const char* get_obj_key() const override;

    u8 flags() const { return buffer[0]; }
    u8 packet_type() const { return buffer[1]; }
    void set_packet_type(u8 type) { buffer[1] = type; }
    u8 channel_id() const { return buffer[2]; }
    void set_channel_id(u8 channel) { buffer[2] = channel; }

    // 8, or 9 + ext_len with FLAG_EXTENSION.
    u16 header_length() const;
    u16 get_tag() const;
    void set_tag(u16 tag);
    u16 get_seq() const;
    void set_seq(u16 seq);

    // Sets FLAG_EVEN_LENGTH from the payload length's parity and data_length
    // to header_length() + payload_len.
    void set_data_len(u16 payload_len);

    // The parity check every received packet must pass: FLAG_EVEN_LENGTH set
    // exactly when (data_length - header_length()) mod 65536 is even. Writes a
    // level-1 trace line when it fails.
    bool is_valid() const;

    // Copies len bytes in as the payload and, with a key, encrypts them in
    // place (alg 0: AES-256-CBC with aes_cbc_iv; 1: AES-256-GCM with the
    // 12-byte iv). Sets the payload flags and data_length. The packet must be
    // new (header length 8). False, with the reason traced, when nothing
    // usable was stored.
    bool encrypt_user_data(const u8* data, u16 len, u8 alg, const u8* iv, const u8* key);

    // Checks a received packet and decrypts its payload in place; on success
    // *data_out points at the plain payload inside buffer and *len_out holds
    // its length, and the header describes the plaintext. On failure they are
    // null and 0. An unencrypted payload is handed out unchanged whatever
    // alg, iv and key are. Never reads or writes outside the received payload.
    bool decrypt_user_data(u8** data_out, u16* len_out, u8 alg, const u8* iv, const u8* key);

    // The payload of a control packet, which travels unencrypted: the bytes
    // behind the header and their count in *len_out. Null and 0 when the
    // packet is marked encrypted, fails the parity check, or its header runs
    // past the datagram; exactly what decrypt_user_data hands out without a
    // key, but reading only.
    const u8* control_payload(u16* len_out) const;

    // Asks for the packet's cache lines before their first read. A packet
    // read on the net thread and handled on the business thread comes from
    // the other core's cache otherwise, one line at a time as it is read.
    // The object's lines first, for writing (its reference count is there),
    // so that they travel while data_length is waited for.
    void prefetch() const { prefetch_lines(this, data_length); }
    // The same for a packet of length bytes, by its address alone: it may be
    // stale, since a prefetch reads nothing and never faults.
    static void prefetch_lines(const MSPUDPPacket* p, u32 length) {
        const u8* self = reinterpret_cast<const u8*>(p);
        for (const u8* q = self; q < p->storage_; q += 64) prefetch_for_writing(q);
        for (u32 off = 0; off < length; off += 64) prefetch_for_reading(p->storage_ + off);
    }
    // Set on the net thread before a batch is posted: the delivery posted
    // after this one and its length, for the business thread to prefetch
    // while it handles this one. Never read through.
    const MSPUDPPacket* next_delivery = nullptr;
    u32 next_delivery_length = 0;

    u32 create_tick;  // mc::get_tick_count() at construction
    u32 queue_tick;   // set when queued for sending or posted for delivery

private:
    static void prefetch_for_reading(const u8* p) {
#if defined(__GNUC__)
        __builtin_prefetch(p);
#else
        (void)p;
#endif
    }
    // Held for writing, the line needs no second trip when it is written.
    // PREFETCHW only where the processor reports it: compilers emit it only
    // when told the target has it.
    static void prefetch_for_writing(const u8* p) {
#if defined(__x86_64__)
        if (msp_has_prefetchw) {
            __asm__ volatile("prefetchw %0" : : "m"(*p));
            return;
        }
        __builtin_prefetch(p, 1);
#elif defined(__GNUC__)
        __builtin_prefetch(p, 1);
#else
        (void)p;
#endif
    }

    // The parity check of is_valid, without its trace line.
    bool parity_ok() const;

    // buffer points here: the packet and its bytes are one block of the pool.
    // (So allocate_buffer must never be called on a packet.)
    alignas(16) u8 storage_[BUFFER_SIZE];
};

// AES-256-GCM over in_len bytes with a 16-byte tag and no additional data.
// Encrypting writes the tag to tag; decrypting checks it and, when it does
// not match, zeroes every byte written to out. in and out may be the same.
bool MC_AES_gcm(const u8* in, int in_len, u8* out, u8* tag, const u8* key, const u8* iv, bool encrypt);
