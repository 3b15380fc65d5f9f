// The packet object: buffer, header fields, length and parity.
#include "mspudppacket/msp_udp_packet.h"

#include <cstring>
#include <new>

#include <vazerir/mc_safe.h>
#include <vazerir/mc_tick.h>
#include <vazerir/mc_trace.h>

#include "mspudppacket/msp_packet_pool.h"

#if defined(__x86_64__)
#include <cpuid.h>

namespace {
bool reports_prefetchw() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(0x80000001u, &a, &b, &c, &d) != 0 && (c & (1u << 8)) != 0;
}
}  // namespace

extern const bool msp_has_prefetchw = reports_prefetchw();
#endif

MSPUDPPacket* MSPUDPPacket::create() { return new (std::nothrow) MSPUDPPacket(true); }

MSPUDPPacket* MSPUDPPacket::create_unstamped() { return new (std::nothrow) MSPUDPPacket(false); }

MSPUDPPacket::MSPUDPPacket(bool stamped) : create_tick(0), queue_tick(0) {
    set_obj_class("MSPUDPPacket");
    // The fixed header and ext_len start at zero: producers set the fields
    // one by one (flags by OR) and leave byte 3 alone. The rest keeps what an
    // earlier packet left: producers write every byte up to data_length and
    // readers stop there (a received datagram shorter than the header is
    // dropped; an SBC-framed one holds its own bytes behind its packet).
    std::memset(storage_, 0, HEADER_SIZE + 1u);
    buffer = storage_;
    buffer_size = BUFFER_SIZE;
    if (stamped) create_tick = mc::get_tick_count();
}

// The storage is ours, not the heap's: MC_Data must not free it.
MSPUDPPacket::~MSPUDPPacket() {
    buffer = nullptr;
    buffer_size = 0;
}

void* MSPUDPPacket::operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return msp_packet_pool_take(size);
}

void MSPUDPPacket::operator delete(void* p, std::size_t size) noexcept { msp_packet_pool_give(p, size); }

void MSPUDPPacket::operator delete(void* p, const std::nothrow_t&) noexcept {
    msp_packet_pool_give(p, sizeof(MSPUDPPacket));
}

const char* MSPUDPPacket::get_obj_key() const {
    if (obj_key_[0] == '\0') {
        // A packet belongs to one thread at a time, so no other thread formats it concurrently.
        char* key = const_cast<char*>(obj_key_);
        // The whole address: long is 32 bits on 64-bit Windows.
        (void)mc::snprintf_s(key, KEY_SIZE, "MSPUDPPacket_0x%llx",
                             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
    }
    return obj_key_;
}

u16 MSPUDPPacket::header_length() const {
    if (buffer == nullptr || buffer_size < HEADER_SIZE + 1u) return HEADER_SIZE;
    // ext_len lies inside the 1500-byte buffer even when the datagram was shorter.
    return (buffer[0] & FLAG_EXTENSION) ? static_cast<u16>(HEADER_SIZE + 1 + buffer[8]) : HEADER_SIZE;
}

u16 MSPUDPPacket::get_tag() const { return static_cast<u16>((buffer[4] << 8) | buffer[5]); }

void MSPUDPPacket::set_tag(u16 tag) {
    buffer[4] = static_cast<u8>(tag >> 8);
    buffer[5] = static_cast<u8>(tag);
}

u16 MSPUDPPacket::get_seq() const { return static_cast<u16>((buffer[6] << 8) | buffer[7]); }

void MSPUDPPacket::set_seq(u16 seq) {
    buffer[6] = static_cast<u8>(seq >> 8);
    buffer[7] = static_cast<u8>(seq);
}

void MSPUDPPacket::set_data_len(u16 payload_len) {
    if (payload_len & 1u)
        buffer[0] = static_cast<u8>(buffer[0] & ~FLAG_EVEN_LENGTH);
    else
        buffer[0] = static_cast<u8>(buffer[0] | FLAG_EVEN_LENGTH);
    data_length = static_cast<u32>(header_length()) + payload_len;
}

bool MSPUDPPacket::parity_ok() const {
    u16 data_len = static_cast<u16>(data_length - header_length());
    bool even_flag = (buffer[0] & FLAG_EVEN_LENGTH) != 0;
    bool even_len = (data_len & 1u) == 0;
    return even_flag == even_len;
}

bool MSPUDPPacket::is_valid() const {
    if (parity_ok()) return true;
    const u16 data_len = static_cast<u16>(data_length - header_length());
    MC_TRACE(1, get_obj_key(),
             "invalid packet seq_num=" << static_cast<int>(get_seq()) << ", packet_type=" << packet_type()
                                       << ", data_len=" << static_cast<int>(data_len));
    return false;
}

const u8* MSPUDPPacket::control_payload(u16* len_out) const {
    *len_out = 0;
    if (buffer == nullptr || buffer_size == 0) return nullptr;
    const u16 h = header_length();
    if (buffer_size <= h || data_length < h || data_length > buffer_size) return nullptr;
    if (!parity_ok() || (buffer[0] & FLAG_ENCRYPTED) != 0) return nullptr;
    *len_out = static_cast<u16>(data_length - h);
    return buffer + h;
}
