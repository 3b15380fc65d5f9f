// One received datagram through the whole receive path: the socket's
// on_read (fed through the network fault seam), process_packet, the
// handshake handlers and delivery to sinks, for three bound users whose
// conferences use GCM, CBC and no encryption.
//   byte 0, bits 0-1: the source: the server's address, its IP with another
//                     port, another IP with its port, or an SBC's address
//   byte 0, bit 2:    0: the rest is the datagram, as it comes;
//                     1: the rest is a plain packet (header fields, then the
//                        payload) that is encrypted properly with the key of
//                        the user it names before it is fed, so that fuzzed
//                        bytes pass the GCM tag and the CBC layout and reach
//                        the delivery behind them
// fuzz_encrypted is this target built with FUZZ_ENCRYPTED_ONLY: every input
// takes the second form, so that the fuzzer spends all its time behind the
// cipher checks.
// Before every input the server answers the three users again. A response
// is taken only while a request is outstanding, so this binds them at the
// start, and again after a time-out has made the socket ask anew (when a
// fuzzed Binding_Rsp may have answered first and moved a binding
// elsewhere). Tracing runs at level 3 into a callback, so every trace line
// is formatted.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include <vazerir/mc_byte_stream.h>
#include <vazerir/mc_engine.h>
#include <vazerir/mc_net_util.h>
#include <vazerir/mc_object.h>
#include <vazerir/mc_tick.h>
#include <vazerir/mc_trace.h>
#include <vedave/mc_net_fault.h>

#include "fuzz_common.h"
#include "imspudpsocket.h"
#include "mspudppacket/msp_udp_packet.h"
#include "mspudppacket/msp_udp_pdu.h"
#include "mspudpsocket/msp_udp_socket.h"

namespace {

using Bytes = std::vector<u8>;

constexpr const char* SERVER_IP = "192.0.2.1";
constexpr u16 SERVER_PORT = 5000;

// Feeds datagrams to the socket and swallows everything it sends (the
// server's address is made up). Threads: feed on the fuzzer's thread, the
// calls on the socket's; guarded by mu.
class Seam : public IMC_Net_Fault_Seam {
public:
    bool on_create(IMC_Socket* s) override {
        std::lock_guard<std::mutex> lock(mu);
        socket = s;
        return true;
    }
    bool on_recv_from(IMC_Socket*, u8* buffer, u32 capacity, sockaddr_storage* from, int* result) override {
        std::lock_guard<std::mutex> lock(mu);
        if (fed.empty()) return false;  // the real socket: nothing waits there
        const auto& d = fed.front();
        const u32 n = d.first.size() < capacity ? static_cast<u32>(d.first.size()) : capacity;
        std::memcpy(buffer, d.first.data(), n);
        *from = d.second;
        *result = static_cast<int>(n);
        fed.pop_front();
        return true;
    }
    bool on_send_to(IMC_Socket*, const sockaddr_storage*, const u8*, u32 head_len, const u8*, u32 data_len,
                    int* result) override {
        *result = static_cast<int>(head_len + data_len);
        return true;
    }
    void feed(const Bytes& b, const sockaddr_storage& from) {
        std::lock_guard<std::mutex> lock(mu);
        fed.emplace_back(b, from);
    }
    IMC_Socket* current() {
        std::lock_guard<std::mutex> lock(mu);
        return socket;
    }

private:
    std::mutex mu;
    IMC_Socket* socket = nullptr;
    std::deque<std::pair<Bytes, sockaddr_storage>> fed;
};

// The conference of user i uses ALGS[i]; touches every byte it is given.
struct Sink : IMSPUDPUserSink {
    explicit Sink(int mode) : mode_(mode) {}
    void on_user_data(u16, u32, u32, u8, u8, const u8* data, u32 len) override {
        u32 sum = 0;
        for (u32 i = 0; i < len; ++i) sum += data[i];
        checksum += sum;
        ++deliveries;
    }
    void on_user_bound(u16, u32) override {}
    void on_user_error(u16, u32, u32) override {}
    const u8* get_encrypt_key(u32) override { return mode_ == 2 ? nullptr : FUZZ_KEY; }
    u8 get_encrypt_alg(u32) override { return mode_ == 0 ? ENCRYPT_ALG_AES_256_GCM : ENCRYPT_ALG_AES_256_CBC; }
    const u8* get_encrypt_iv(u32) override { return FUZZ_IV; }
    int mode_;
    u32 checksum = 0;
    u64 deliveries = 0;  // business thread, which is the fuzzer's
};

// Runs on the socket's thread after everything posted before it.
struct Sync : MC_Object {
    void on_post_message(u32, void*) override {
        std::lock_guard<std::mutex> lock(mu);
        done = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [this] { return done; });
    }
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
};

void on_trace(void*, int, const char* line) {
    volatile size_t n = std::strlen(line);
    (void)n;
}

sockaddr_storage address(const char* ip, u16 port) {
    sockaddr_storage a;
    std::memset(&a, 0, sizeof a);
    mc::ip2sockaddr(ip, port, &a);
    return a;
}

Bytes binding_rsp(u16 client_tag, u16 server_tag) {
    MSP_UDP_Pdu_Binding_Rsp rsp;
    make_transport_address("198.51.100.9", 40000, rsp.addr);
    rsp.server_tag = server_tag;
    MC_Byte_Stream pdu(32);
    rsp.encode(pdu);
    MC_Ref<MSPUDPPacket> p = MC_Ref<MSPUDPPacket>::adopt(MSPUDPPacket::create());
    if (!p || !p->encrypt_user_data(pdu.data(), static_cast<u16>(pdu.length()), 0, nullptr, nullptr)) return {};
    p->set_packet_type(MSPUDPPacket::MSP_UDP_Binding_Rsp);
    p->set_tag(client_tag);
    return Bytes(p->buffer, p->buffer + p->data_length);
}

struct World {
    Seam seam;
    MC_Server_Engine business{"fuzz_business"};
    Sink sinks[3] = {Sink(0), Sink(1), Sink(2)};
    MSPUDPSocket* socket = nullptr;
    u16 tags[3] = {};
    sockaddr_storage server = address(SERVER_IP, SERVER_PORT);
    sockaddr_storage sources[4] = {server, address(SERVER_IP, SERVER_PORT + 1), address("192.0.2.2", SERVER_PORT),
                                   address("203.0.113.5", 6000)};

    bool start() {
        fuzz_setup();
        mc_set_trace_callback(&on_trace, nullptr);
        mc_set_trace_level(3);
        // Time stands still: no keep-alive, time-out or reopen happens behind the inputs.
        mc_tick_set_manual(1000000);
        mcnet_set_fault_seam(&seam);
        if (business.init(64) != 0 || business.start() != 0) return false;
        socket = static_cast<MSPUDPSocket*>(mcmsp_create_socket("fuzz", &business, "127.0.0.1", 0));
        if (socket == nullptr) return false;
        for (int i = 0; i < 3; ++i) {
            tags[i] = socket->attach_user(&sinks[i], 10 + i, 20 + i, i, i, SERVER_IP, SERVER_PORT, "");
            if (tags[i] == 0) return false;
        }
        settle();
        return true;
    }

    // Lets the socket read what was fed, then delivers on this thread.
    void settle() {
        if (IMC_Socket* s = seam.current()) mcnet_raise_readable(s);
        for (int round = 0; round < 2; ++round) {
            MC_Ref<Sync> sync = MC_Ref<Sync>::adopt(new Sync());
            if (socket->post_message(sync.get(), 1, nullptr) != 0) return;
            sync->wait();
            while (business.poller_wait_event(0) > 0) {
            }
        }
    }

    void bind_all() {
        for (int i = 0; i < 3; ++i) seam.feed(binding_rsp(tags[i], static_cast<u16>(100 + i)), server);
    }
};

World* world() {
    static World* w = [] {
        World* made = new World();
        if (!made->start()) abort();
        // FUZZ_RECEIVE_STATS=1: how many inputs reached each sink, at exit
        // (to see that the corpus gets through decryption).
        if (std::getenv("FUZZ_RECEIVE_STATS") != nullptr) {
            std::atexit([] {
                World& x = *world();
                std::fprintf(stderr, "deliveries: gcm %llu, cbc %llu, plain %llu\n",
                             static_cast<unsigned long long>(x.sinks[0].deliveries),
                             static_cast<unsigned long long>(x.sinks[1].deliveries),
                             static_cast<unsigned long long>(x.sinks[2].deliveries));
            });
        }
        return made;
    }();
    return w;
}

// A plain packet from the input, encrypted with the key of the user it names.
//   data[0]: user (mod 3), or, when >= 0xF0, a tag nobody has
//   data[1..3]: packet_type, channel_id, a flags mask (bits other than the
//               ones the cipher sets); data[4..5]: seq; the rest: the payload
Bytes encrypted_packet(World& w, const u8* data, size_t size) {
    if (size < 7) return {};
    const int user = data[0] % 3;
    const u16 len = static_cast<u16>(size - 6 > MSP_MAX_PACKET_BYTES ? MSP_MAX_PACKET_BYTES : size - 6);
    Sink& sink = w.sinks[user];
    MC_Ref<MSPUDPPacket> p = MC_Ref<MSPUDPPacket>::adopt(MSPUDPPacket::create());
    if (!p ||
        !p->encrypt_user_data(data + 6, len, sink.get_encrypt_alg(0), sink.get_encrypt_iv(0), sink.get_encrypt_key(0)))
        return {};
    p->set_packet_type(data[1]);
    p->set_channel_id(data[2]);
    p->buffer[0] = static_cast<u8>(p->buffer[0] ^ (data[3] & MSPUDPPacket::FLAG_EXTENSION));
    p->set_tag(data[0] >= 0xF0 ? static_cast<u16>(data[4] << 8 | data[5]) : w.tags[user]);
    p->set_seq(static_cast<u16>(data[4] << 8 | data[5]));
    return Bytes(p->buffer, p->buffer + p->data_length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    World& w = *world();
    w.bind_all();
    const sockaddr_storage& from = w.sources[data[0] & 3];
#ifdef FUZZ_ENCRYPTED_ONLY
    // fuzz_encrypted: every input is a plain packet, encrypted properly.
    const bool encrypt = true;
#else
    const bool encrypt = (data[0] & 4) != 0;
#endif
    Bytes datagram = encrypt ? encrypted_packet(w, data + 1, size - 1) : Bytes(data + 1, data + size);
    // An empty read means "nothing waiting" to the socket, not a datagram.
    if (!datagram.empty()) w.seam.feed(datagram, from);
    w.settle();
    return 0;
}
