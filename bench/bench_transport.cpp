// End-to-end throughput and latency of the transport socket over loopback,
// each beside a plain-socket baseline measured in the same run.
//
//   send path     baseline_sendto_<alg>: a plain sendto loop to a counting
//                 peer, the denominator of every send ratio;
//                 send_<alg>: send_data on a caller thread -> the socket ->
//                 the same peer;
//                 limit_sendmmsg_<alg>, limit_gso_<alg>: the same datagrams by
//                 sendmmsg, 32 at a time, and by one UDP_SEGMENT sendmsg of 32
//                 iovecs: what the kernel path allows at most.
//   receive path  a blaster offering prepared data packets in GSO trains of 32
//                 to: baseline_recvfrom_<alg>, a plain recvfrom loop (the
//                 denominator); receive_<alg>, a bound socket delivering to
//                 on_user_data on the business thread; limit_recvmmsg_<alg>
//                 and limit_gro_<alg>, recvmmsg by 64 without and with UDP_GRO;
//   no-loss check the same blast in trains of 8 paced at 80 % of the rate the
//                 library received at in the same repetition;
//   latency       one-way, send path and receive path, at a steady rate,
//                 against plain sockets through the same echoing peer.
//
// The counting peer receives by recvmmsg and UDP_GRO, so that it takes more
// than any sender here offers: a figure is the sender's, not the peer's.
// Every throughput line also reports the CPU time (user + system) per
// datagram of the thread that does its socket work: the loop's own thread,
// or the socket's net thread (the thread that carries the socket's name).
// Where the kernel refuses GSO or GRO, the lines that need it report 0.
//
// Every ratio is against the plain loop within one repetition; the report
// gives the median over repetitions. Speed is reported, never judged: the
// exit code is 1 only when a measurement could not be made at all.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <openssl/evp.h>

#include <vazerir/mc_byte_stream.h>
#include <vazerir/mc_engine.h>
#include <vazerir/mc_trace.h>

#include "imspudpsocket.h"
#include "mspudp_stats.h"
#include "mspudppacket/msp_udp_packet.h"
#include "mspudppacket/msp_udp_pdu.h"

namespace {

u64 now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000000000ull + static_cast<u64>(ts.tv_nsec);
}

// Spins until t (ns): pacing at tens of thousands per second needs finer
// steps than a sleep gives.
void spin_until(u64 t) {
    while (now_ns() < t) {
    }
}

const u8 KEY[32] = {0x42, 0x17, 0x9a, 0x03, 0x5c, 0xe1, 0x28, 0x7f, 0x90, 0x0d, 0xb4, 0x66, 0x31, 0xca, 0x58, 0x2e,
                    0x07, 0xf3, 0x8b, 0x14, 0xad, 0x62, 0x39, 0xd0, 0x75, 0x1e, 0xc7, 0x4a, 0x83, 0x2b, 0xee, 0x50};
const u8 IV[12] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc};
constexpr u8 DATA_TYPE = 1;
// The socket's name, which its net thread carries: the CPU per datagram of
// the library is that thread's.
constexpr const char* NET_THREAD = "bench";
// The business engine's thread, where data is decrypted and delivered.
constexpr const char* BUSINESS_THREAD = "bench_business";
constexpr u32 CONF_ID = 7;

struct Options {
    u32 count = 200000;  // datagrams per throughput measurement
    u32 size = 1000;     // payload bytes
    u32 users = 8;       // bound users sharing the socket
    u32 runs = 5;        // repetitions
    u32 window = 512;    // send path: datagrams in flight at most
    u32 blasters = 3;    // plain receive lines: sender threads at once
    u32 latency_rate = 20000;
    u32 latency_count = 20000;
    bool json = false;
    std::string only;  // empty: everything; else send, receive or latency
    std::string alg;   // empty: both; else none or gcm (throughput only)
};

// The buffer sizes the transport socket asks for: a plain socket that stands
// for it in a baseline gets the same, so that neither has more room for a burst.
constexpr int LIBRARY_RCVBUF = 589823;
constexpr int LIBRARY_SNDBUF = 327679;

// like_library: a baseline's stand-in for the transport socket; otherwise the
// peer, with large buffers, so that a burst waits in the kernel instead of
// being dropped while its thread is descheduled (the same peer serves the
// baseline and the library).
int udp_socket_on_loopback(sockaddr_in* bound, bool like_library = false) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (like_library) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &LIBRARY_RCVBUF, sizeof LIBRARY_RCVBUF);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &LIBRARY_SNDBUF, sizeof LIBRARY_SNDBUF);
    } else {
        // FORCE needs privileges; the plain option is the fallback.
        int big = 16 * 1024 * 1024;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    }
    // Receivers poll their stop flag this often.
    timeval tv{0, 50000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *bound = a;
    return fd;
}

// A note on stderr, once per run of the program: a refused feature is worth
// saying, not repeating every repetition.
void note_once(const std::string& what) {
    static std::set<std::string> said;
    if (said.insert(what).second) std::fprintf(stderr, "note: %s\n", what.c_str());
}

u64 thread_cpu_ns(clockid_t clock = CLOCK_THREAD_CPUTIME_ID) {
    timespec ts;
    if (clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<u64>(ts.tv_sec) * 1000000000ull + static_cast<u64>(ts.tv_nsec);
}

// The CPU clock of the thread named `name` in this process: the socket's net
// thread carries the name given to mcmsp_create_socket. Linux makes a
// thread's clock id from its tid ((~tid) << 3 | 6, CPUCLOCK_SCHED per thread).
bool thread_clock_by_name(const char* name, clockid_t* out) {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
        FILE* f = std::fopen(path.c_str(), "r");
        if (f == nullptr) continue;
        char comm[32] = {};
        const bool read = std::fgets(comm, sizeof comm, f) != nullptr;
        std::fclose(f);
        comm[std::strcspn(comm, "\n")] = '\0';
        if (!read || std::strcmp(comm, name) != 0) continue;
        const unsigned tid = static_cast<unsigned>(std::strtoul(e->d_name, nullptr, 10));
        *out = static_cast<clockid_t>((~tid << 3) | 6u);
        found = true;
        break;
    }
    closedir(dir);
    return found;
}

// CPU time of one thread over a measurement; per_dgram is 0 when the thread's
// clock could not be read.
class CpuMeter {
public:
    // The calling thread.
    CpuMeter() : clock_(CLOCK_THREAD_CPUTIME_ID), ok_(true) {}
    // The thread named `name`.
    explicit CpuMeter(const char* name) : ok_(thread_clock_by_name(name, &clock_)) {
        if (!ok_) note_once(std::string("no thread named \"") + name + "\": its CPU per datagram is reported as 0");
    }
    void start() { start_ = ok_ ? thread_cpu_ns(clock_) : 0; }
    void stop() { used_ = ok_ ? thread_cpu_ns(clock_) - start_ : 0; }
    double per_dgram(u64 dgrams) const {
        return ok_ && dgrams > 0 ? static_cast<double>(used_) / static_cast<double>(dgrams) : 0.0;
    }

private:
    clockid_t clock_ = CLOCK_THREAD_CPUTIME_ID;
    bool ok_ = false;
    u64 start_ = 0;
    u64 used_ = 0;
};

constexpr u32 TRAIN = 32;     // datagrams per GSO sendmsg or sendmmsg
constexpr u32 RX_BATCH = 64;  // buffers per recvmmsg

enum class Sent { ok, refused, failed };

// One sendmsg of n datagrams of `segment` bytes each (the last may be
// shorter), one iovec per datagram, which the kernel cuts into datagrams
// (UDP_SEGMENT): no copy into one buffer. EIO and EINVAL are the kernel's
// refusal (no checksum offload, too old a kernel).
Sent send_gso_train(int fd, const sockaddr_in& to, iovec* iov, u32 n, u16 segment) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(u16))] = {};
    msghdr m{};
    m.msg_name = const_cast<sockaddr_in*>(&to);
    m.msg_namelen = sizeof to;
    m.msg_iov = iov;
    m.msg_iovlen = n;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(u16));
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    if (sendmsg(fd, &m, 0) >= 0) return Sent::ok;
    return errno == EIO || errno == EINVAL || errno == ENOPROTOOPT ? Sent::refused : Sent::failed;
}

bool enable_gro(int fd) {
    int on = 1;
    return setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
}

// recvmmsg into RX_BATCH buffers, each large enough for a coalesced GRO
// buffer when gro is set. Not movable: the headers point into the object.
class BatchReceiver {
public:
    explicit BatchReceiver(bool gro) : slot_(gro ? 65536 : 2048), buf_(RX_BATCH * slot_) {
        for (u32 i = 0; i < RX_BATCH; ++i) {
            iov_[i] = iovec{buf_.data() + i * slot_, slot_};
            msghdr& h = msgs_[i].msg_hdr;
            h.msg_name = &from_[i];
            h.msg_iov = &iov_[i];
            h.msg_iovlen = 1;
            h.msg_control = control_[i];
        }
    }
    BatchReceiver(const BatchReceiver&) = delete;
    BatchReceiver& operator=(const BatchReceiver&) = delete;

    // Waits for the first buffer (up to the socket's receive timeout) and
    // takes what else is queued; returns the number of buffers.
    u32 receive(int fd) {
        for (u32 i = 0; i < RX_BATCH; ++i) {
            msgs_[i].msg_hdr.msg_namelen = sizeof from_[i];
            msgs_[i].msg_hdr.msg_controllen = sizeof control_[i];
        }
        const int n = recvmmsg(fd, msgs_, RX_BATCH, MSG_WAITFORONE, nullptr);
        return n > 0 ? static_cast<u32>(n) : 0;
    }

    // Calls f(data, length, from) for every datagram of the first n buffers,
    // cutting a coalesced buffer by the segment size the kernel gives for it;
    // returns the number of datagrams.
    template <class F>
    u64 for_each(u32 n, F&& f) {
        u64 count = 0;
        for (u32 i = 0; i < n; ++i) {
            msghdr& h = msgs_[i].msg_hdr;
            u8* p = buf_.data() + i * slot_;
            const u32 len = msgs_[i].msg_len;
            u32 segment = len;
            for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
                if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
                int s = 0;
                std::memcpy(&s, CMSG_DATA(c), sizeof s);
                if (s > 0) segment = static_cast<u32>(s);
            }
            for (u32 off = 0; off < len; off += segment, ++count) f(p + off, std::min(segment, len - off), from_[i]);
        }
        return count;
    }

private:
    const u32 slot_;
    std::vector<u8> buf_;
    mmsghdr msgs_[RX_BATCH] = {};
    iovec iov_[RX_BATCH] = {};
    sockaddr_in from_[RX_BATCH] = {};
    alignas(cmsghdr) char control_[RX_BATCH][CMSG_SPACE(sizeof(int))] = {};
};

// The server side: answers binding requests and keep-alives, counts the data
// packets it receives, and in echo mode stamps each one and sends it back to
// its sender's tag. Its own thread; the counters are read by others. It
// receives in batches and, where the kernel allows, coalesced (GRO), so
// that no sender here outruns it.
class Peer {
public:
    bool open() {
        fd_ = udp_socket_on_loopback(&addr_);
        if (fd_ >= 0 && !enable_gro(fd_)) note_once("UDP_GRO refused: the peer receives datagram by datagram");
        return fd_ >= 0;
    }
    void start(bool echo) {
        echo_ = echo;
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "bench_peer");
            run();
        });
    }
    void stop() {
        stopping_.store(true);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    ~Peer() { stop(); }

    int fd() const { return fd_; }
    u16 port() const { return ntohs(addr_.sin_port); }
    const sockaddr_in& addr() const { return addr_; }
    u64 data() const { return data_.load(std::memory_order_acquire); }
    u64 last_data_ns() const { return last_ns_.load(std::memory_order_acquire); }
    void reset_counts() {
        data_.store(0);
        last_ns_.store(0);
    }
    // The socket's address, as the binding requests came from it.
    bool client(sockaddr_in* out) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!have_client_) return false;
        *out = client_;
        return true;
    }
    // Send-path one-way samples (ns) gathered in echo mode; read after stop.
    std::vector<u64>& send_samples() { return send_samples_; }
    void expect_samples(size_t n) { send_samples_.reserve(n); }
    void set_sample_from(u64 first_seq) { sample_from_ = first_seq; }

private:
    void run() {
        u64 last_keep_alive = now_ns();
        while (!stopping_.load(std::memory_order_relaxed)) {
            const u32 buffers = rx_.receive(fd_);
            const u64 t = now_ns();
            // A client that only sends hears nothing back and would time out
            // after 15 s: keep every binding alive, as a server's traffic would.
            if (t - last_keep_alive > 1000000000ull) {
                last_keep_alive = t;
                for (const auto& c : bound_) send_control(MSPUDPPacket::MSP_UDP_Keep_Alive, c.first, c.second);
            }
            u64 data = 0;
            rx_.for_each(buffers, [&](u8* p, u32 n, const sockaddr_in& from) {
                if (n < MSPUDPPacket::HEADER_SIZE + 1u) return;
                const u8 type = p[1];
                if (type >= MSPUDPPacket::USER_DATA_TYPE_OFFSET) {
                    ++data;
                    on_data(p, n, from, t);
                } else if (type == MSPUDPPacket::MSP_UDP_Binding_Req || type == MSPUDPPacket::MSP_UDP_Keep_Alive) {
                    on_control(p, n, from);
                }
            });
            if (data > 0) {
                data_.fetch_add(data, std::memory_order_relaxed);
                last_ns_.store(t, std::memory_order_release);
            }
        }
    }

    void on_data(u8* p, u32 n, const sockaddr_in& from, u64 t) {
        if (!echo_) return;
        // Echo mode: the payload (unencrypted) starts with the sequence and
        // the send time; record the send path's one-way time, stamp our send
        // time and return the packet to the sender's tag.
        const u32 head = MSPUDPPacket::HEADER_SIZE;
        if (n < head + 24) return;
        u64 seq, sent;
        std::memcpy(&seq, p + head, 8);
        std::memcpy(&sent, p + head + 8, 8);
        if (seq >= sample_from_ && send_samples_.size() < send_samples_.capacity()) send_samples_.push_back(t - sent);
        const u16 server_tag = static_cast<u16>((p[4] << 8) | p[5]);
        const u16 client_tag = static_cast<u16>(server_tag - SERVER_TAG_BASE);
        p[4] = static_cast<u8>(client_tag >> 8);
        p[5] = static_cast<u8>(client_tag);
        const u64 out = now_ns();
        std::memcpy(p + head + 16, &out, 8);
        sendto(fd_, p, n, 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    }

    void on_control(u8* raw, u32 n, const sockaddr_in& from) {
        MC_Ref<MSPUDPPacket> in = MC_Ref<MSPUDPPacket>::adopt(MSPUDPPacket::create());
        if (!in || n > in->buffer_size) return;
        std::memcpy(in->buffer, raw, n);
        in->data_length = n;
        u8* payload = nullptr;
        u16 len = 0;
        if (!in->decrypt_user_data(&payload, &len, 0, nullptr, nullptr)) return;
        MC_Byte_Stream pdu_in(static_cast<const u8*>(payload), len);
        if (in->packet_type() == MSPUDPPacket::MSP_UDP_Binding_Req) {
            MSP_UDP_Pdu_Binding_Req req;
            req.decode(pdu_in);
            if (pdu_in.failed() || req.client_tag == 0) return;
            const u16 client_tag = req.client_tag;
            MC_Byte_Stream pdu(32);
            MSP_UDP_Pdu_Binding_Rsp rsp;
            char ip[64];
            inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
            make_transport_address(ip, ntohs(from.sin_port), rsp.addr);
            rsp.server_tag = static_cast<u16>(client_tag + SERVER_TAG_BASE);
            rsp.encode(pdu);
            bound_[client_tag] = from;
            send_control(MSPUDPPacket::MSP_UDP_Binding_Rsp, client_tag, from, &pdu);
            std::lock_guard<std::mutex> lock(mu_);
            client_ = from;
            have_client_ = true;
        } else {
            send_control(MSPUDPPacket::MSP_UDP_Keep_Alive, static_cast<u16>(in->get_tag() - SERVER_TAG_BASE), from);
        }
    }

    // A binding response (with its PDU) or a keep-alive, to client_tag at to.
    void send_control(u8 type, u16 client_tag, const sockaddr_in& to, MC_Byte_Stream* rsp = nullptr) {
        MC_Byte_Stream ka_pdu(8);
        if (rsp == nullptr) {
            MSP_UDP_Pdu_Keep_Alive ka;
            ka.encode(ka_pdu);
        }
        MC_Byte_Stream& pdu = rsp != nullptr ? *rsp : ka_pdu;
        MC_Ref<MSPUDPPacket> out = MC_Ref<MSPUDPPacket>::adopt(MSPUDPPacket::create());
        if (!out || pdu.failed() ||
            !out->encrypt_user_data(pdu.data(), static_cast<u16>(pdu.length()), 0, nullptr, nullptr))
            return;
        out->set_packet_type(type);
        out->set_tag(client_tag);
        sendto(fd_, out->buffer, out->data_length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

public:
    // Server tags are the client's tags moved by this much, so that a test
    // that mixes them up fails visibly.
    static constexpr u16 SERVER_TAG_BASE = 20000;

private:
    int fd_ = -1;
    sockaddr_in addr_{};
    BatchReceiver rx_{true};  // peer thread only
    bool echo_ = false;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<u64> data_{0};
    std::atomic<u64> last_ns_{0};
    std::mutex mu_;
    sockaddr_in client_{};              // guarded by mu_
    bool have_client_ = false;          // guarded by mu_
    std::map<u16, sockaddr_in> bound_;  // peer thread only: client tag and address
    std::vector<u64> send_samples_;     // peer thread only, until stop
    u64 sample_from_ = 0;               // set before start
};

// The sink of every user: counts deliveries (business thread) and, for
// latency, records the receive path's one-way time.
class Sink : public IMSPUDPUserSink {
public:
    void on_user_data(u16, u32, u32, u8, u8, const u8* data, u32 len) override {
        const u64 t = now_ns();
        delivered.fetch_add(1, std::memory_order_relaxed);
        last_ns.store(t, std::memory_order_release);
        if (!latency || len < 24) return;
        u64 seq, echoed;
        std::memcpy(&seq, data, 8);
        std::memcpy(&echoed, data + 16, 8);
        if (seq >= sample_from && samples.size() < samples.capacity()) samples.push_back(t - echoed);
    }
    void on_user_bound(u16, u32) override { bound.fetch_add(1, std::memory_order_acq_rel); }
    void on_user_error(u16, u32, u32) override { errors.fetch_add(1, std::memory_order_relaxed); }
    const u8* get_encrypt_key(u32) override { return gcm ? KEY : nullptr; }
    u8 get_encrypt_alg(u32) override { return ENCRYPT_ALG_AES_256_GCM; }
    const u8* get_encrypt_iv(u32) override { return IV; }

    bool gcm = false;
    bool latency = false;
    u64 sample_from = 0;
    std::atomic<u64> delivered{0};
    std::atomic<u64> last_ns{0};
    std::atomic<u32> bound{0};
    std::atomic<u32> errors{0};
    std::vector<u64> samples;  // business thread, until the socket is destroyed
};

// Datagrams the socket's net thread has read from the system so far.
u64 datagrams_read(IMSPUDPSocket* socket) {
    MSPUDPSocketStats st{};
    st.struct_size = sizeof(st);
    return mcmsp_get_socket_stats(socket, &st) == 0 ? st.datagrams_received : 0;
}

// One socket with its business engine and users, bound to a peer.
class Client {
public:
    bool open(Peer& peer, u32 users, Sink* sink) {
        business_ = new (std::nothrow) MC_Detached_Server_EngineEx(BUSINESS_THREAD);
        if (business_ == nullptr || business_->init(64) != 0 || business_->start() != 0) return false;
        socket_ = mcmsp_create_socket(NET_THREAD, business_, "127.0.0.1", 0);
        if (socket_ == nullptr) return false;
        for (u32 i = 0; i < users; ++i) {
            const u16 tag = socket_->attach_user(sink, CONF_ID, i + 1, i, i, "127.0.0.1", peer.port(), "");
            if (tag == 0) return false;
            tags_.push_back(tag);
        }
        const u64 deadline = now_ns() + 10000000000ull;
        while (sink->bound.load() < users) {
            if (now_ns() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return peer.client(&addr_);
    }
    void close_all() {
        if (socket_ != nullptr) socket_->destroy();
        socket_ = nullptr;
        if (business_ != nullptr) {
            business_->destroy();
            delete business_;
        }
        business_ = nullptr;
    }
    ~Client() { close_all(); }

    IMSPUDPSocket* socket() const { return socket_; }
    const std::vector<u16>& tags() const { return tags_; }
    const sockaddr_in& addr() const { return addr_; }

private:
    MC_Detached_Server_EngineEx* business_ = nullptr;
    IMSPUDPSocket* socket_ = nullptr;
    std::vector<u16> tags_;
    sockaddr_in addr_{};
};

// Waits until counter reaches target or stops moving for a while; returns its value.
template <class Get>
u64 wait_for_count(Get get, u64 target) {
    u64 last = get();
    u64 still_since = now_ns();
    for (;;) {
        const u64 v = get();
        if (v >= target) return v;
        if (v != last) {
            last = v;
            still_since = now_ns();
        } else if (now_ns() - still_since > 300000000ull) {
            return v;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

struct Rate {
    double per_s = 0;  // datagrams per second that arrived
    u64 arrived = 0;
    u64 sent = 0;
    double cpu_ns = 0;           // CPU per datagram of the thread doing the socket work
    double business_cpu_ns = 0;  // the library's receive path: its business thread's, per datagram delivered
    bool ok = false;
};

double rate_of(u64 arrived, u64 start, u64 last) {
    return last > start ? static_cast<double>(arrived) * 1e9 / static_cast<double>(last - start) : 0.0;
}

// Wire size of one data packet: header, payload, and the GCM tag.
u32 wire_size(u32 size, bool gcm) { return MSPUDPPacket::HEADER_SIZE + size + (gcm ? 16 : 0); }

// Baseline of the send path: a plain sendto loop to the counting peer.
Rate baseline_send(const Options& o, bool gcm) {
    Rate r;
    Peer peer;
    sockaddr_in self{};
    if (!peer.open()) return r;
    const int fd = udp_socket_on_loopback(&self, true);
    if (fd < 0) return r;
    peer.start(false);
    std::vector<u8> datagram(wire_size(o.size, gcm), 0);
    datagram[1] = MSPUDPPacket::USER_DATA_TYPE_OFFSET + DATA_TYPE;
    CpuMeter cpu;
    cpu.start();
    const u64 start = now_ns();
    for (u32 i = 0; i < o.count; ++i) {
        sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&peer.addr()),
               sizeof(sockaddr_in));
    }
    cpu.stop();
    r.sent = o.count;
    r.arrived = wait_for_count([&] { return peer.data(); }, o.count);
    r.per_s = rate_of(r.arrived, start, peer.last_data_ns());
    r.cpu_ns = cpu.per_dgram(r.sent);
    r.ok = r.arrived > 0;
    peer.stop();
    close(fd);
    return r;
}

// Limits of the send path: the plain loop's datagrams, TRAIN at a time, by
// sendmmsg or by one GSO sendmsg. A refused GSO gives 0, not a failure.
Rate limit_send(const Options& o, bool gcm, bool gso) {
    Rate r;
    Peer peer;
    sockaddr_in self{};
    if (!peer.open()) return r;
    const int fd = udp_socket_on_loopback(&self, true);
    if (fd < 0) return r;
    peer.start(false);
    const u32 wire = wire_size(o.size, gcm);
    std::vector<u8> datagrams(TRAIN * wire, 0);
    iovec iov[TRAIN];
    mmsghdr msgs[TRAIN] = {};
    for (u32 j = 0; j < TRAIN; ++j) {
        datagrams[j * wire + 1] = MSPUDPPacket::USER_DATA_TYPE_OFFSET + DATA_TYPE;
        iov[j] = iovec{datagrams.data() + j * wire, wire};
        msgs[j].msg_hdr.msg_name = const_cast<sockaddr_in*>(&peer.addr());
        msgs[j].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        msgs[j].msg_hdr.msg_iov = &iov[j];
        msgs[j].msg_hdr.msg_iovlen = 1;
    }
    bool refused = false;
    CpuMeter cpu;
    cpu.start();
    const u64 start = now_ns();
    while (r.sent < o.count) {
        const u32 n = static_cast<u32>(std::min<u64>(TRAIN, o.count - r.sent));
        if (gso) {
            const Sent s = send_gso_train(fd, peer.addr(), iov, n, static_cast<u16>(wire));
            refused = s == Sent::refused;
            if (s != Sent::ok) break;
            r.sent += n;
        } else {
            const int k = sendmmsg(fd, msgs, n, 0);
            if (k <= 0) break;
            r.sent += static_cast<u32>(k);
        }
    }
    cpu.stop();
    if (refused) {
        note_once("UDP_SEGMENT refused by the kernel: limit_gso lines report 0");
        r.sent = 0;
        r.ok = true;
    } else {
        r.arrived = wait_for_count([&] { return peer.data(); }, r.sent);
        r.per_s = rate_of(r.arrived, start, peer.last_data_ns());
        r.cpu_ns = cpu.per_dgram(r.sent);
        r.ok = r.arrived > 0;
    }
    peer.stop();
    close(fd);
    return r;
}

// The send path: send_data for the bound users in turn, on this thread.
Rate library_send(const Options& o, bool gcm) {
    Rate r;
    Peer peer;
    Sink sink;
    if (!peer.open()) return r;
    peer.start(false);
    {
        Client client;
        if (!client.open(peer, o.users, &sink)) return r;
        std::vector<u8> payload(o.size, 0x5a);
        const auto& tags = client.tags();
        IMSPUDPSocket* s = client.socket();
        CpuMeter cpu(NET_THREAD);
        cpu.start();
        const u64 start = now_ns();
        for (u32 i = 0; i < o.count; ++i) {
            // A window of datagrams in flight, as a media source that runs
            // ahead of the network by a few milliseconds at most: without it
            // the caller queues the whole run in memory and the figure is the
            // cost of cold memory, not of sending.
            // The caller sleeps while the window is full instead of spinning:
            // a spinning thread on a sibling of the net thread's core would
            // slow the net thread down and be counted against the library.
            u64 stalled_since = 0;
            while (i - peer.data() >= o.window) {
                // Datagrams lost on the way never come back to open the window.
                const u64 t = now_ns();
                if (stalled_since == 0) stalled_since = t;
                if (t - stalled_since > 1000000000ull) break;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            s->send_data(tags[i % tags.size()], 0, DATA_TYPE, payload.data(), static_cast<u16>(o.size),
                         ENCRYPT_ALG_AES_256_GCM, gcm ? IV : nullptr, gcm ? KEY : nullptr);
        }
        r.sent = o.count;
        r.arrived = wait_for_count([&] { return peer.data(); }, o.count);
        cpu.stop();
        r.per_s = rate_of(r.arrived, start, peer.last_data_ns());
        r.cpu_ns = cpu.per_dgram(r.sent);
        r.ok = r.arrived > 0;
    }
    peer.stop();
    return r;
}

// One prepared data packet per destination tag, as a server would send it.
std::vector<std::vector<u8>> prepared_packets(const std::vector<u16>& tags, u32 size, bool gcm) {
    std::vector<std::vector<u8>> out;
    std::vector<u8> payload(size, 0xa5);
    for (u16 tag : tags) {
        MC_Ref<MSPUDPPacket> p = MC_Ref<MSPUDPPacket>::adopt(MSPUDPPacket::create());
        if (!p || !p->encrypt_user_data(payload.data(), static_cast<u16>(size), ENCRYPT_ALG_AES_256_GCM,
                                        gcm ? IV : nullptr, gcm ? KEY : nullptr))
            return {};
        p->set_packet_type(MSPUDPPacket::USER_DATA_TYPE_OFFSET + DATA_TYPE);
        p->set_tag(tag);
        out.emplace_back(p->buffer, p->buffer + p->data_length);
    }
    return out;
}

struct Blast {
    u64 start = 0;  // ns
    u64 sent = 0;   // datagrams the kernel took
};

// Offers count packets from fd to `to` in GSO trains of `train` datagrams
// (at most TRAIN), cycling through the packets (all of one size) and stamping
// each with its sequence in bytes 6-7; paced at rate per second when rate is
// not 0, the trains spaced so that the average rate is right. Where the kernel
// refuses GSO it goes on datagram by datagram.
Blast blast(int fd, const sockaddr_in& to, const std::vector<std::vector<u8>>& packets, u32 count, double rate,
            u32 train) {
    const u32 wire = static_cast<u32>(packets[0].size());
    // A train's datagrams in their own buffers, as each carries its own
    // sequence; a slot is refilled only when it changes packet.
    std::vector<u8> slots(TRAIN * wire);
    std::vector<size_t> held(TRAIN, packets.size());
    iovec iov[TRAIN];
    bool gso = true;
    Blast b;
    b.start = now_ns();
    const double step = rate > 0 ? 1e9 / rate : 0;
    for (u32 i = 0; i < count; i += train) {
        const u32 n = std::min(train, count - i);
        for (u32 j = 0; j < n; ++j) {
            u8* slot = slots.data() + j * wire;
            const size_t k = (i + j) % packets.size();
            if (held[j] != k) std::memcpy(slot, packets[k].data(), wire);
            held[j] = k;
            slot[6] = static_cast<u8>((i + j) >> 8);
            slot[7] = static_cast<u8>(i + j);
            iov[j] = iovec{slot, wire};
        }
        if (rate > 0) spin_until(b.start + static_cast<u64>(step * i));
        if (gso) {
            const Sent s = send_gso_train(fd, to, iov, n, static_cast<u16>(wire));
            if (s == Sent::ok) b.sent += n;
            if (s != Sent::refused) continue;
            note_once("UDP_SEGMENT refused by the kernel: the blaster sends datagram by datagram");
            gso = false;
        }
        for (u32 j = 0; j < n; ++j) {
            if (sendto(fd, iov[j].iov_base, wire, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) ++b.sent;
        }
    }
    return b;
}

// How a plain socket receives the blast: the recvfrom loop (the baseline),
// or recvmmsg by RX_BATCH without or with GRO (the limits).
enum class Receiver { recvfrom, recvmmsg, gro };

// The receive path's baseline and limits: the blast into a plain socket.
// A refused GRO gives 0, not a failure.
Rate socket_receive(const Options& o, bool gcm, Receiver how) {
    Rate r;
    Peer sender;  // used for its socket only
    sockaddr_in self{};
    if (!sender.open()) return r;
    const int fd = udp_socket_on_loopback(&self, true);
    if (fd < 0) return r;
    BatchReceiver rx(how == Receiver::gro);
    if (how == Receiver::gro && !enable_gro(fd)) {
        note_once("UDP_GRO refused by the kernel: limit_gro lines report 0");
        close(fd);
        r.ok = true;
        return r;
    }
    std::atomic<bool> stop{false};
    std::atomic<u64> got{0}, last{0};
    CpuMeter cpu;  // the receiver's, read after join
    std::thread receiver([&] {
        CpuMeter mine;
        mine.start();
        std::vector<u8> buf(2048);
        while (!stop.load(std::memory_order_relaxed)) {
            u64 n = 0;
            if (how == Receiver::recvfrom) {
                sockaddr_in from{};
                socklen_t flen = sizeof from;
                n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen) > 0 ? 1 : 0;
            } else {
                n = rx.for_each(rx.receive(fd), [](u8*, u32, const sockaddr_in&) {});
            }
            if (n > 0) {
                got.fetch_add(n, std::memory_order_relaxed);
                last.store(now_ns(), std::memory_order_release);
            }
        }
        mine.stop();
        cpu = mine;
    });
    std::vector<u16> tags(o.users);
    for (u32 i = 0; i < o.users; ++i) tags[i] = static_cast<u16>(i + 1);
    auto packets = prepared_packets(tags, o.size, gcm);
    if (!packets.empty()) {
        // Several senders at once: a plain socket has no GRO, so each GSO
        // train is cut on its sender's thread, and one sender alone would
        // bound the rate before the receiver does.
        std::vector<Peer> more(o.blasters - 1);
        std::vector<int> fds{sender.fd()};
        for (Peer& p : more)
            if (p.open()) fds.push_back(p.fd());
        std::vector<Blast> blasts(fds.size());
        std::atomic<bool> go{false};
        std::vector<std::thread> senders;
        for (size_t k = 0; k < fds.size(); ++k) {
            const u32 share = o.count / static_cast<u32>(fds.size()) + (k == 0 ? o.count % fds.size() : 0);
            senders.emplace_back([&, k, share] {
                while (!go.load(std::memory_order_acquire)) {
                }
                blasts[k] = blast(fds[k], self, packets, share, 0, TRAIN);
            });
        }
        go.store(true, std::memory_order_release);
        for (std::thread& t : senders) t.join();
        u64 start = blasts[0].start;
        for (const Blast& b : blasts) {
            r.sent += b.sent;
            start = std::min(start, b.start);
        }
        r.arrived = wait_for_count([&] { return got.load(); }, r.sent);
        r.per_s = rate_of(r.arrived, start, last.load());
        r.ok = r.arrived > 0;
    }
    stop.store(true);
    receiver.join();
    r.cpu_ns = cpu.per_dgram(r.arrived);
    close(fd);
    return r;
}

// The receive path: the peer blasts data packets for the bound users, in
// trains of `train`, paced at rate per second when rate is not 0.
Rate library_receive(const Options& o, bool gcm, double rate, u32 train) {
    Rate r;
    Peer peer;
    Sink sink;
    sink.gcm = gcm;
    if (!peer.open()) return r;
    peer.start(false);
    {
        Client client;
        if (!client.open(peer, o.users, &sink)) return r;
        auto packets = prepared_packets(client.tags(), o.size, gcm);
        if (!packets.empty()) {
            CpuMeter cpu(NET_THREAD);
            CpuMeter business(BUSINESS_THREAD);
            const u64 read_before = datagrams_read(client.socket());
            cpu.start();
            business.start();
            const Blast b = blast(peer.fd(), client.addr(), packets, o.count, rate, train);
            r.sent = b.sent;
            r.arrived = wait_for_count([&] { return sink.delivered.load(); }, b.sent);
            cpu.stop();
            business.stop();
            r.per_s = rate_of(r.arrived, b.start, sink.last_ns.load());
            // Per datagram the net thread read (what the kernel drops at a
            // full socket costs it nothing); the business thread's per
            // datagram delivered.
            r.cpu_ns = cpu.per_dgram(datagrams_read(client.socket()) - read_before);
            r.business_cpu_ns = business.per_dgram(r.arrived);
            r.ok = r.arrived > 0;
        }
    }
    peer.stop();
    return r;
}

struct Latency {
    std::vector<u64> send_ns, receive_ns;  // one-way samples
    bool ok = false;
};

// Latency through the library: send_data at a steady rate for one user; the
// peer notes the send path's time, echoes, and the sink notes the receive
// path's. Unencrypted, so that the peer can read and stamp the payload.
Latency library_latency(const Options& o) {
    Latency l;
    Peer peer;
    Sink sink;
    sink.latency = true;
    const u64 warmup = o.latency_count / 10;
    sink.sample_from = warmup;
    sink.samples.reserve(o.latency_count);
    if (!peer.open()) return l;
    peer.expect_samples(o.latency_count);
    peer.set_sample_from(warmup);
    peer.start(true);
    {
        Client client;
        if (!client.open(peer, 1, &sink)) return l;
        std::vector<u8> payload(std::max<u32>(o.size, 24), 0);
        const u64 start = now_ns();
        const double step = 1e9 / o.latency_rate;
        for (u64 i = 0; i < o.latency_count; ++i) {
            spin_until(start + static_cast<u64>(step * static_cast<double>(i)));
            const u64 t = now_ns();
            std::memcpy(payload.data(), &i, 8);
            std::memcpy(payload.data() + 8, &t, 8);
            client.socket()->send_data(client.tags()[0], 0, DATA_TYPE, payload.data(), static_cast<u16>(payload.size()),
                                       0, nullptr, nullptr);
        }
        wait_for_count([&] { return sink.delivered.load(); }, o.latency_count);
        client.close_all();  // no sink call after this
        l.receive_ns = sink.samples;
    }
    peer.stop();
    l.send_ns = peer.send_samples();
    l.ok = !l.send_ns.empty() && !l.receive_ns.empty();
    return l;
}

// The same through plain sockets: sendto at the same rate, the same peer,
// recvfrom on a thread of the sender's socket.
Latency raw_latency(const Options& o) {
    Latency l;
    Peer peer;
    const u64 warmup = o.latency_count / 10;
    if (!peer.open()) return l;
    peer.expect_samples(o.latency_count);
    peer.set_sample_from(warmup);
    peer.start(true);
    sockaddr_in self{};
    const int fd = udp_socket_on_loopback(&self, true);
    if (fd < 0) return l;
    std::atomic<bool> stop{false};
    std::atomic<u64> got{0};
    l.receive_ns.reserve(o.latency_count);
    std::thread receiver([&] {
        std::vector<u8> buf(2048);
        while (!stop.load(std::memory_order_relaxed)) {
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            const u64 t = now_ns();
            if (n < static_cast<ssize_t>(MSPUDPPacket::HEADER_SIZE) + 24) continue;
            u64 seq, echoed;
            std::memcpy(&seq, buf.data() + MSPUDPPacket::HEADER_SIZE, 8);
            std::memcpy(&echoed, buf.data() + MSPUDPPacket::HEADER_SIZE + 16, 8);
            if (seq >= warmup && l.receive_ns.size() < l.receive_ns.capacity()) l.receive_ns.push_back(t - echoed);
            got.fetch_add(1, std::memory_order_release);
        }
    });
    std::vector<u8> datagram(wire_size(std::max<u32>(o.size, 24), false), 0);
    datagram[0] = MSPUDPPacket::FLAG_EVEN_LENGTH;
    datagram[1] = MSPUDPPacket::USER_DATA_TYPE_OFFSET + DATA_TYPE;
    const u16 server_tag = Peer::SERVER_TAG_BASE + 1;
    datagram[4] = static_cast<u8>(server_tag >> 8);
    datagram[5] = static_cast<u8>(server_tag);
    const u64 start = now_ns();
    const double step = 1e9 / o.latency_rate;
    for (u64 i = 0; i < o.latency_count; ++i) {
        spin_until(start + static_cast<u64>(step * static_cast<double>(i)));
        const u64 t = now_ns();
        std::memcpy(datagram.data() + MSPUDPPacket::HEADER_SIZE, &i, 8);
        std::memcpy(datagram.data() + MSPUDPPacket::HEADER_SIZE + 8, &t, 8);
        sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&peer.addr()),
               sizeof(sockaddr_in));
    }
    wait_for_count([&] { return got.load(); }, o.latency_count);
    stop.store(true);
    receiver.join();
    close(fd);
    peer.stop();
    l.send_ns = peer.send_samples();
    l.ok = !l.send_ns.empty() && !l.receive_ns.empty();
    return l;
}

double percentile_us(std::vector<u64> v, double q) {
    if (v.empty()) return 0;
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
    return static_cast<double>(v[i]) / 1000.0;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Figures by name, one value per repetition, in the order first reported.
class Report {
public:
    void add(const std::string& name, double value) {
        if (values_.find(name) == values_.end()) order_.push_back(name);
        values_[name].push_back(value);
    }
    double median_of(const std::string& name) const {
        auto it = values_.find(name);
        return it == values_.end() ? 0 : median(it->second);
    }
    const std::vector<std::string>& names() const { return order_; }
    const std::vector<double>& values(const std::string& name) const { return values_.at(name); }

private:
    std::vector<std::string> order_;
    std::map<std::string, std::vector<double>> values_;
};

bool is_ratio(const std::string& name) { return name.rfind("ratio ", 0) == 0; }

void print_text(const Report& rep, const Options& o) {
    std::printf("payload %u bytes, %u users, %u datagrams per throughput run, %u repetitions (medians)\n", o.size,
                o.users, o.count, o.runs);
    for (const std::string& name : rep.names()) {
        if (is_ratio(name)) continue;
        std::printf("%-40s %12.1f\n", name.c_str(), rep.median_of(name));
    }
    for (const std::string& name : rep.names()) {
        if (is_ratio(name)) std::printf("%s = %.3f\n", name.c_str(), rep.median_of(name));
    }
}

void print_json(const Report& rep, const Options& o) {
    std::printf("{\n  \"payload_bytes\": %u,\n  \"users\": %u,\n  \"count\": %u,\n  \"runs\": %u,\n", o.size, o.users,
                o.count, o.runs);
    for (int pass = 0; pass < 2; ++pass) {
        std::printf("  \"%s\": {", pass == 0 ? "figures" : "ratios");
        bool first = true;
        for (const std::string& name : rep.names()) {
            if (is_ratio(name) != (pass == 1)) continue;
            const std::string key = pass == 1 ? name.substr(6) : name;
            std::printf("%s\n    \"%s\": {\"median\": %.4f, \"runs\": [", first ? "" : ",", key.c_str(),
                        rep.median_of(name));
            const auto& v = rep.values(name);
            for (size_t i = 0; i < v.size(); ++i) std::printf("%s%.4f", i ? ", " : "", v[i]);
            std::printf("]}");
            first = false;
        }
        std::printf("\n  }%s\n", pass == 0 ? "," : "");
    }
    std::printf("}\n");
}

// The business thread's own limit with GCM: the decryption of one
// datagram's payload on a context kept with its key, as the library keeps
// one, with nothing else per datagram. Warm: one buffer, in this core's
// cache. Cold: each payload written by another thread just before, in
// batches of 64 buffers, as a delivered datagram was written by the net
// thread; only the decryptions are timed, not the waits for a batch. CPU
// per datagram; 0 when OpenSSL could not run it.
double kept_gcm_decrypt_ns(const Options& o, bool cold) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const int len = static_cast<int>(o.size);
    std::vector<u8> plain(o.size, 0xa5), sealed(o.size + 16), out(o.size + 16);
    u8 tag[16] = {};
    int n = 0, f = 0;
    bool ok = cipher != nullptr && ctx != nullptr && EVP_EncryptInit_ex(ctx, cipher, nullptr, KEY, IV) == 1 &&
              EVP_EncryptUpdate(ctx, sealed.data(), &n, plain.data(), len) == 1 &&
              EVP_EncryptFinal_ex(ctx, sealed.data() + n, &f) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1 &&
              EVP_DecryptInit_ex(ctx, cipher, nullptr, KEY, nullptr) == 1;
    auto decrypt = [&](const u8* in, u8* to) {
        return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, IV) == 1 &&
               EVP_DecryptUpdate(ctx, to, &n, in, len) == 1 &&
               EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
               EVP_DecryptFinal_ex(ctx, to + n, &f) == 1;
    };
    const u32 rounds = std::max<u32>(1000, std::min<u32>(o.count, 200000));
    constexpr u32 RING = 64;  // cold: buffers per batch
    u64 used = 0;
    if (!cold) {
        const u64 t0 = thread_cpu_ns();
        for (u32 i = 0; ok && i < rounds; ++i) ok = decrypt(sealed.data(), out.data());
        used = thread_cpu_ns() - t0;
    } else {
        const u32 batches = rounds / RING;
        std::vector<std::vector<u8>> ring(RING, std::vector<u8>(o.size + 16));
        std::atomic<u32> written{0}, taken{0};
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            for (u32 b = 0; b < batches && !stop.load(); ++b) {
                while (taken.load(std::memory_order_acquire) != b && !stop.load()) std::this_thread::yield();
                for (std::vector<u8>& buf : ring) std::memcpy(buf.data(), sealed.data(), o.size);
                written.store(b + 1, std::memory_order_release);
            }
        });
        for (u32 b = 0; ok && b < batches; ++b) {
            while (written.load(std::memory_order_acquire) != b + 1) std::this_thread::yield();
            const u64 t0 = thread_cpu_ns();
            // In place, as the library decrypts a packet.
            for (u32 i = 0; ok && i < RING; ++i) ok = decrypt(ring[i].data(), ring[i].data());
            used += thread_cpu_ns() - t0;
            taken.store(b + 1, std::memory_order_release);
        }
        stop.store(true);
        writer.join();
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    const u32 done = cold ? rounds / RING * RING : rounds;
    return ok && done > 0 ? static_cast<double>(used) / done : 0.0;
}

// A line's figures: its rate, its loss and its CPU per datagram.
void add_line(Report& rep, const std::string& line, const Rate& r) {
    rep.add(line + " dgram/s", r.per_s);
    rep.add(line + " lost", static_cast<double>(r.sent - r.arrived));
    rep.add(line + " cpu ns/dgram", r.cpu_ns);
}

double ratio_of(double over, double base) { return base > 0 ? over / base : 0; }

bool run_throughput(const Options& o, Report& rep) {
    bool ok = true;
    for (bool gcm : {false, true}) {
        const std::string alg = gcm ? "gcm" : "none";
        if (!o.alg.empty() && o.alg != alg) continue;
        if (o.only.empty() || o.only == "send") {
            const Rate base = baseline_send(o, gcm);
            const Rate lib = library_send(o, gcm);
            const Rate mmsg = limit_send(o, gcm, false);
            const Rate gso = limit_send(o, gcm, true);
            ok = ok && base.ok && lib.ok && mmsg.ok && gso.ok;
            add_line(rep, "baseline_sendto_" + alg, base);
            add_line(rep, "send_" + alg, lib);
            add_line(rep, "limit_sendmmsg_" + alg, mmsg);
            add_line(rep, "limit_gso_" + alg, gso);
            rep.add("ratio send_" + alg, ratio_of(lib.per_s, base.per_s));
            rep.add("ratio limit_sendmmsg_" + alg, ratio_of(mmsg.per_s, base.per_s));
            rep.add("ratio limit_gso_" + alg, ratio_of(gso.per_s, base.per_s));
            rep.add("ratio cpu send_" + alg, ratio_of(lib.cpu_ns, base.cpu_ns));
        }
        if (o.only.empty() || o.only == "receive") {
            const Rate base = socket_receive(o, gcm, Receiver::recvfrom);
            const Rate lib = library_receive(o, gcm, 0, TRAIN);
            const Rate mmsg = socket_receive(o, gcm, Receiver::recvmmsg);
            const Rate gro = socket_receive(o, gcm, Receiver::gro);
            ok = ok && base.ok && lib.ok && mmsg.ok && gro.ok;
            add_line(rep, "baseline_recvfrom_" + alg, base);
            add_line(rep, "receive_" + alg, lib);
            rep.add("receive_" + alg + " business cpu ns/dgram", lib.business_cpu_ns);
            add_line(rep, "limit_recvmmsg_" + alg, mmsg);
            add_line(rep, "limit_gro_" + alg, gro);
            rep.add("ratio receive_" + alg, ratio_of(lib.per_s, base.per_s));
            rep.add("ratio limit_recvmmsg_" + alg, ratio_of(mmsg.per_s, base.per_s));
            rep.add("ratio limit_gro_" + alg, ratio_of(gro.per_s, base.per_s));
            rep.add("ratio cpu receive_" + alg, ratio_of(lib.cpu_ns, base.cpu_ns));
            if (gcm) {
                const double limit = kept_gcm_decrypt_ns(o, false);
                const double cold = kept_gcm_decrypt_ns(o, true);
                ok = ok && limit > 0 && cold > 0;
                rep.add("limit_decrypt_gcm_kept cpu ns/dgram", limit);
                rep.add("limit_decrypt_gcm_kept_cold cpu ns/dgram", cold);
                rep.add("ratio business cpu receive_gcm / limit_decrypt_gcm_kept",
                        ratio_of(lib.business_cpu_ns, limit));
                rep.add("ratio business cpu receive_gcm / limit_decrypt_gcm_kept_cold",
                        ratio_of(lib.business_cpu_ns, cold));
            }
            if (gcm) {
                // No loss at 80 % of the library's own rate, offered in
                // short trains so that the pace is even.
                const double paced = 0.8 * lib.per_s;
                const Rate at80 = library_receive(o, gcm, paced, 8);
                ok = ok && at80.ok;
                rep.add("receive_gcm_at_80pct offered dgram/s", paced);
                rep.add("receive_gcm_at_80pct lost", static_cast<double>(at80.sent - at80.arrived));
            }
        }
    }
    return ok;
}

bool run_latency(const Options& o, Report& rep) {
    Latency raw = raw_latency(o);
    Latency lib = library_latency(o);
    if (!raw.ok || !lib.ok) return false;
    struct Row {
        const char* name;
        const std::vector<u64>& v;
    };
    for (const Row& row : {Row{"latency_raw_send", raw.send_ns}, Row{"latency_raw_receive", raw.receive_ns},
                           Row{"latency_send", lib.send_ns}, Row{"latency_receive", lib.receive_ns}}) {
        rep.add(std::string(row.name) + " p50 us", percentile_us(row.v, 0.50));
        rep.add(std::string(row.name) + " p99 us", percentile_us(row.v, 0.99));
    }
    rep.add("latency_send added p99 us", percentile_us(lib.send_ns, 0.99) - percentile_us(raw.send_ns, 0.99));
    rep.add("latency_receive added p99 us", percentile_us(lib.receive_ns, 0.99) - percentile_us(raw.receive_ns, 0.99));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"End-to-end throughput and latency of the transport socket over loopback, beside plain sockets"};
    app.add_option("--count", o.count, "datagrams per throughput measurement")->check(CLI::Range(1u, 100000000u));
    app.add_option("--size", o.size, "payload bytes")->check(CLI::Range(1u, 1429u));
    app.add_option("--users", o.users, "bound users sharing the socket")->check(CLI::Range(1u, 1000u));
    app.add_option("--window", o.window, "send path: datagrams in flight at most")->check(CLI::Range(1u, 1000000u));
    app.add_option("--runs", o.runs, "repetitions; medians are reported")->check(CLI::Range(1u, 1000u));
    app.add_option("--blasters", o.blasters,
                   "plain receive lines: sender threads blasting at once, so that the receiver bounds the rate")
        ->check(CLI::Range(1u, 16u));
    app.add_option("--latency-rate", o.latency_rate, "datagrams per second of the latency test")
        ->check(CLI::Range(1u, 1000000u));
    app.add_option("--latency-count", o.latency_count, "datagrams of the latency test")
        ->check(CLI::Range(10u, 100000000u));
    app.add_option("--only", o.only, "send, receive or latency")->check(CLI::IsMember({"send", "receive", "latency"}));
    app.add_option("--alg", o.alg, "throughput with none or gcm only")->check(CLI::IsMember({"none", "gcm"}));
    app.add_flag("--json", o.json, "print the results as one JSON object");
    CLI11_PARSE(app, argc, argv);

    // The library's own trace lines would cost time on its threads; only
    // faults matter here.
    if (std::getenv("ZOR_CONF_TRACE_LEVEL") == nullptr) mc_set_trace_level(1);

    Report rep;
    bool ok = true;
    for (u32 run = 0; run < o.runs; ++run) {
        if (o.only.empty() || o.only != "latency") ok = run_throughput(o, rep) && ok;
        if (o.only.empty() || o.only == "latency") ok = run_latency(o, rep) && ok;
        if (!o.json) std::fprintf(stderr, "repetition %u of %u done\n", run + 1, o.runs);
    }
    if (o.json)
        print_json(rep, o);
    else
        print_text(rep, o);
    if (!ok) std::fprintf(stderr, "some measurement could not be made\n");
    return ok ? 0 : 1;
}
