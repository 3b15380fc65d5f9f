// A classic pcap file of UDP datagrams, for reading in Wireshark or tshark.
//
// Records use LINKTYPE_RAW (101): every datagram goes behind a made-up IPv4
// or IPv6 header and a UDP header carrying the real addresses and ports, with
// correct lengths and checksums, so that the usual IP/UDP dissectors take it
// and hand the payload to whatever dissects the port. The file itself is
// written by Pcap_File (libpcap).
#pragma once

#include <string>
#include <vector>

#include <vazerir/mc_base.h>
#include <vazerir/mc_net_platform.h>

#include "pcap_file.h"

// Threads: a writer belongs to one thread at a time; there is no locking.
class Pcap_Writer {
public:
    static constexpr u32 LINKTYPE_RAW = 101;
    static constexpr u32 SNAPLEN = 65535;
    // The largest payload a record takes: what fits in a UDP datagram over IPv4.
    static constexpr u32 MAX_PAYLOAD = 65535 - 20 - 8;

    Pcap_Writer() = default;
    ~Pcap_Writer();  // closes

    // Creates path (truncating it) and writes the file header. With append, a
    // file that already holds a raw-IP capture is continued instead, and a
    // missing or empty one is started. False, with why set, when the file
    // cannot be created, written, or (append) is a capture of another kind.
    bool open(const std::string& path, bool append, std::string* why);
    bool is_open() const { return file_.is_open(); }

    // One datagram of head then data (either may be empty) from `from` to
    // `to`, stamped with the system clock. The addresses must be AF_INET or
    // AF_INET6; mixed families are written as IPv6, the IPv4 one mapped
    // (::ffff:a.b.c.d). False, with nothing written, when either address has
    // another family or the payload is longer than MAX_PAYLOAD. False too when
    // the file takes no more (disk full): it is closed then, and every later
    // call fails; its last record may be cut short, which readers report as
    // a truncated last packet.
    bool write_udp(const sockaddr_storage& from, const sockaddr_storage& to, const u8* head, u32 head_len,
                   const u8* data, u32 data_len);
    // The same with a given time stamp, in microseconds since 1970.
    bool write_udp_at(u64 time_us, const sockaddr_storage& from, const sockaddr_storage& to, const u8* head,
                      u32 head_len, const u8* data, u32 data_len);

    // Pushes buffered records to the file. False when that fails (closed then).
    bool flush();
    // Flushes and closes. False when the last records could not be written.
    bool close();

    u64 records() const { return records_; }

    Pcap_Writer(const Pcap_Writer&) = delete;
    Pcap_Writer& operator=(const Pcap_Writer&) = delete;

private:
    Pcap_File file_;
    std::vector<u8> record_;  // the IP packet being written
    u64 records_ = 0;
    u16 ip_id_ = 0;  // identification of the next IPv4 header
};
