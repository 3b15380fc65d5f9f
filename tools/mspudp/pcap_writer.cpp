/*
 * Turns one datagram, given as two addresses and a payload in two pieces, into a complete IP
 * packet and hands it to the pcap file as a record. The headers are built here, since a datagram
 * socket yields none: addresses and ports come first, then the UDP header with its checksum, then
 * the IPv4 or IPv6 header around it. The packet is assembled in a buffer kept between calls, so
 * calls must not overlap. Nothing can be written until open has succeeded, and after a failed file
 * write the file must be opened again.
 */
#include "pcap_writer.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

namespace {

constexpr u32 IPV4_HEADER_SIZE = 20;
constexpr u32 IPV6_HEADER_SIZE = 40;
constexpr u32 UDP_HEADER_SIZE = 8;
constexpr u8 IP_PROTO_UDP = 17;
constexpr u8 TTL = 64;

void put16(u8* p, u32 v) {
    p[0] = static_cast<u8>(v >> 8);
    p[1] = static_cast<u8>(v);
}

// The Internet checksum over a run of pieces, as if they were one byte
// string: a piece may end on an odd byte.
class Checksum {
public:
    void add(const u8* p, u32 n) {
        for (u32 i = 0; i < n; ++i) {
            // The parity carries over from one piece to the next: {12} then {34 56} in hex adds
            // 1200 + 0034 + 5600 = 6834, the same as 12 34 56 in one piece.
            sum_ += odd_ ? p[i] : static_cast<u32>(p[i]) << 8;
            odd_ = !odd_;
        }
    }
    u16 value() const {
        // Folding can carry again, hence the loop: 0x1FFFF becomes 0x10000, then 1, and the result
        // is 0xFFFE.
        u64 s = sum_;
        while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
        return static_cast<u16>(~s & 0xFFFF);
    }

private:
    u64 sum_ = 0;
    bool odd_ = false;
};

// 4 or 16 address bytes and a host-order port; 0 bytes for another family.
u32 address_of(const sockaddr_storage& a, bool as_ipv6, u8* ip, u16* port) {
    if (a.ss_family == AF_INET) {
        const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        *port = ntohs(v4->sin_port);
        if (!as_ipv6) {
            std::memcpy(ip, &v4->sin_addr, 4);
            return 4;
        }
        std::memset(ip, 0, 10);
        ip[10] = ip[11] = 0xFF;
        std::memcpy(ip + 12, &v4->sin_addr, 4);
        return 16;
    }
    if (a.ss_family == AF_INET6) {
        const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
        *port = ntohs(v6->sin6_port);
        std::memcpy(ip, &v6->sin6_addr, 16);
        return 16;
    }
    return 0;
}

u64 now_us() {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

}  // namespace

Pcap_Writer::~Pcap_Writer() { close(); }

bool Pcap_Writer::open(const std::string& path, bool append, std::string* why) {
    close();
    // Counts from zero even when appending, so records already in the file are not included.
    records_ = 0;
    return file_.open(path, append, LINKTYPE_RAW, SNAPLEN, why);
}

bool Pcap_Writer::write_udp(const sockaddr_storage& from, const sockaddr_storage& to, const u8* head, u32 head_len,
                            const u8* data, u32 data_len) {
    return write_udp_at(now_us(), from, to, head, head_len, data, data_len);
}

bool Pcap_Writer::write_udp_at(u64 time_us, const sockaddr_storage& from, const sockaddr_storage& to, const u8* head,
                               u32 head_len, const u8* data, u32 data_len) {
    if (!file_.is_open()) return false;
    // Subtracting instead of adding the two lengths keeps a huge data_len from wrapping round and
    // passing.
    if (head_len > MAX_PAYLOAD || data_len > MAX_PAYLOAD - head_len) return false;
    if ((head_len != 0 && head == nullptr) || (data_len != 0 && data == nullptr)) return false;
    // A packet has a single IP version, so one IPv6 end makes both IPv6 and the IPv4 end is
    // mapped.
    const bool ipv6 = from.ss_family == AF_INET6 || to.ss_family == AF_INET6;
    u8 src[16], dst[16];
    u16 sport = 0, dport = 0;
    const u32 alen = address_of(from, ipv6, src, &sport);
    if (alen == 0 || address_of(to, ipv6, dst, &dport) != alen) return false;

    const u32 payload = head_len + data_len;
    const u32 udp_len = UDP_HEADER_SIZE + payload;
    u8 udp[UDP_HEADER_SIZE];
    put16(udp, sport);
    put16(udp + 2, dport);
    put16(udp + 4, udp_len);
    put16(udp + 6, 0);
    // Pseudo-header, UDP header (checksum 0), payload.
    Checksum c;
    c.add(src, alen);
    c.add(dst, alen);
    u8 pseudo[8] = {};
    if (ipv6) {
        pseudo[0] = static_cast<u8>(udp_len >> 24);
        pseudo[1] = static_cast<u8>(udp_len >> 16);
        put16(pseudo + 2, udp_len);
        pseudo[7] = IP_PROTO_UDP;
        c.add(pseudo, 8);
    } else {
        pseudo[1] = IP_PROTO_UDP;
        put16(pseudo + 2, udp_len);
        c.add(pseudo, 4);
    }
    c.add(udp, UDP_HEADER_SIZE);
    if (head_len != 0) c.add(head, head_len);
    if (data_len != 0) c.add(data, data_len);
    u16 sum = c.value();
    put16(udp + 6, sum == 0 ? 0xFFFF : sum);  // 0 would mean "no checksum"

    u8 ip[IPV6_HEADER_SIZE] = {};
    u32 ip_len = 0;
    if (ipv6) {
        ip_len = IPV6_HEADER_SIZE;
        ip[0] = 0x60;
        // The IPv6 length leaves out its own header, while the IPv4 one below includes it: 100
        // payload bytes give 108 here and 128 there.
        put16(ip + 4, udp_len);
        ip[6] = IP_PROTO_UDP;
        ip[7] = TTL;
        std::memcpy(ip + 8, src, 16);
        std::memcpy(ip + 24, dst, 16);
    } else {
        ip_len = IPV4_HEADER_SIZE;
        ip[0] = 0x45;
        put16(ip + 2, IPV4_HEADER_SIZE + udp_len);
        put16(ip + 4, ip_id_++);
        put16(ip + 6, 0x4000);  // don't fragment
        ip[8] = TTL;
        ip[9] = IP_PROTO_UDP;
        std::memcpy(ip + 12, src, 4);
        std::memcpy(ip + 16, dst, 4);
        // Bytes 10 and 11 are still zero here, as the sum over the header requires; every other
        // field must be set before this.
        Checksum h;
        h.add(ip, IPV4_HEADER_SIZE);
        put16(ip + 10, h.value());
    }

    const u32 caplen = ip_len + udp_len;
    try {
        record_.resize(caplen);
    } catch (const std::bad_alloc&) {
        // The file stays open: only this record is dropped, and a later call may succeed.
        return false;
    }
    u8* r = record_.data();
    std::memcpy(r, ip, ip_len);
    std::memcpy(r + ip_len, udp, UDP_HEADER_SIZE);
    if (head_len != 0) std::memcpy(r + ip_len + UDP_HEADER_SIZE, head, head_len);
    if (data_len != 0) std::memcpy(r + ip_len + UDP_HEADER_SIZE + head_len, data, data_len);
    if (!file_.write(time_us, r, caplen)) return false;
    ++records_;
    return true;
}

bool Pcap_Writer::flush() { return file_.flush(); }

bool Pcap_Writer::close() { return file_.close(); }
