// Where the pcap writer's records go: a classic pcap file of raw IP packets
// (LINKTYPE_RAW), written through libpcap. The records themselves (the IP and
// UDP headers around each datagram) are Pcap_Writer's. On Windows too: the
// cross-build links a libpcap built without any capture support.
#pragma once

#include <string>

#include <vazerir/mc_base.h>

// Threads: one thread at a time; there is no locking.
class Pcap_File {
public:
    Pcap_File() = default;
    ~Pcap_File();  // closes

    // Creates path (truncating it) with the file header. With append, a file
    // that already holds a capture of the same link type and snapshot length
    // is continued, and a missing or empty one is started. False, with why
    // set, when it cannot be created or written, or is another kind of file.
    bool open(const std::string& path, bool append, u32 link_type, u32 snaplen, std::string* why);
    bool is_open() const;

    // One record of len bytes, stamped time_us
    // (microseconds since 1970). False when the file takes no more: it is
    // closed then.
    bool write(u64 time_us, const u8* data, u32 len);
    // Pushes buffered records to the file; false (closed then) when that fails.
    bool flush();
    // Flushes and closes; false when the last records could not be written.
    bool close();

    Pcap_File(const Pcap_File&) = delete;
    Pcap_File& operator=(const Pcap_File&) = delete;

private:
    struct Impl;
    Impl* impl_ = nullptr;
};
