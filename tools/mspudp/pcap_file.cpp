// The pcap file through libpcap: pcap_open_dead gives the link type and
// snapshot length, pcap_dump_open (or _append) the file, pcap_dump a record.
#include "pcap_file.h"

#include <pcap/pcap.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

struct Pcap_File::Impl {
    pcap_t* dead = nullptr;
    pcap_dumper_t* dumper = nullptr;
    u32 snaplen = 0;
};

namespace {

void set_why(std::string* why, const char* text) {
    if (why == nullptr) return;
    try {
        *why = text != nullptr && *text != '\0' ? text : "cannot be written";
    } catch (const std::bad_alloc&) {
        // The caller still learns that it failed.
    }
}

// libpcap's message starts with the path; the caller names the file itself.
const char* reason_of(const char* message, const std::string& path) {
    const size_t n = path.size();
    if (std::strncmp(message, path.c_str(), n) == 0 && message[n] == ':' && message[n + 1] == ' ')
        return message + n + 2;
    return message;
}

// libpcap takes its own DLT_ value and writes the file's LINKTYPE_ for it;
// raw IP is the one whose numbers differ.
int dlt_of(u32 link_type) { return link_type == 101 ? DLT_RAW : static_cast<int>(link_type); }

}  // namespace

Pcap_File::~Pcap_File() {
    close();
    delete impl_;
}

bool Pcap_File::is_open() const { return impl_ != nullptr && impl_->dumper != nullptr; }

bool Pcap_File::open(const std::string& path, bool append, u32 link_type, u32 snaplen, std::string* why) {
    close();
    if (impl_ == nullptr) impl_ = new (std::nothrow) Impl;
    if (impl_ == nullptr) {
        set_why(why, "out of memory");
        return false;
    }
    impl_->dead =
        pcap_open_dead_with_tstamp_precision(dlt_of(link_type), static_cast<int>(snaplen), PCAP_TSTAMP_PRECISION_MICRO);
    if (impl_->dead == nullptr) {
        set_why(why, "out of memory");
        return false;
    }
    impl_->snaplen = snaplen;
    impl_->dumper =
        append ? pcap_dump_open_append(impl_->dead, path.c_str()) : pcap_dump_open(impl_->dead, path.c_str());
    if (impl_->dumper == nullptr) {
        const char* message = pcap_geterr(impl_->dead);
        // libpcap says the file is of another kind in its own words.
        if (append && std::strstr(message, "different") != nullptr)
            set_why(why, "not a raw-IP pcap file");
        else
            set_why(why, reason_of(message, path));
        close();
        return false;
    }
    // The header is on disk at once: a reader may open the file right away.
    if (pcap_dump_flush(impl_->dumper) != 0) {
        set_why(why, std::strerror(errno));
        close();
        return false;
    }
    return true;
}

bool Pcap_File::write(u64 time_us, const u8* data, u32 len) {
    if (!is_open()) return false;
    pcap_pkthdr h;
    std::memset(&h, 0, sizeof h);
    h.ts.tv_sec = static_cast<decltype(h.ts.tv_sec)>(time_us / 1000000u);
    h.ts.tv_usec = static_cast<decltype(h.ts.tv_usec)>(time_us % 1000000u);
    h.caplen = len;
    h.len = len;
    pcap_dump(reinterpret_cast<u_char*>(impl_->dumper), &h, data);
    // pcap_dump reports nothing: the stream's error flag tells of a full disk.
    if (std::ferror(pcap_dump_file(impl_->dumper)) != 0) {
        close();
        return false;
    }
    return true;
}

bool Pcap_File::flush() {
    if (!is_open()) return false;
    if (pcap_dump_flush(impl_->dumper) == 0) return true;
    close();
    return false;
}

bool Pcap_File::close() {
    if (impl_ == nullptr) return true;
    bool ok = true;
    if (impl_->dumper != nullptr) {
        FILE* f = pcap_dump_file(impl_->dumper);
        ok = std::fflush(f) == 0 && std::ferror(f) == 0;
        pcap_dump_close(impl_->dumper);  // closes the stream
        impl_->dumper = nullptr;
    }
    if (impl_->dead != nullptr) {
        pcap_close(impl_->dead);
        impl_->dead = nullptr;
    }
    return ok;
}
