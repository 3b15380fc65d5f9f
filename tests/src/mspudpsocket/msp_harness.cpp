#include "msp_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>

#include <vazerir/mc_byte_stream.h>
#include <vazerir/mc_net_util.h>
#include <vazerir/mc_tick.h>

#include "mspudp_listener.h"
#include "mspudppacket/msp_sbc_header.h"
#include "mspudppacket/msp_udp_pdu.h"

namespace {

#if defined(_WIN32)
constexpr int ADDRESS_IN_USE = WSAEADDRINUSE;
#else
constexpr int ADDRESS_IN_USE = EADDRINUSE;
#endif
constexpr int OPEN_ATTEMPTS = 3;

// Runs a function on the engine it is posted to and lets the poster wait for it.
struct Net_Task : MC_Object {
    std::function<void()> fn;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    void on_post_message(u32, void*) override {
        if (fn) fn();
        // fn has already run without mu, so it may block for long; done is set under mu so that
        // the waiter cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(mu);
        done = true;
        cv.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(mu);
        // The predicate covers a task that finished before the wait began as well as spurious
        // wake-ups. False means 20 seconds passed.
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
    }
};

}  // namespace

Msp_Harness::Msp_Harness(const char* local_ip, u16 local_port, u64 start_tick) {
    mc_tick_set_manual(start_tick);
    net.swallow_sends(true);
    EXPECT_EQ(business.init(64), 0);
    EXPECT_EQ(business.start(), 0);
    // A socket asked for port 0 draws a port of its own, which another
    // process may take between the draw and the bind; the socket would open
    // again 500 ms later, but tests count from a first open that worked. Such
    // a socket is made again (the script holds no fault yet: the failure was
    // the system's).
    for (int attempt = 1;; ++attempt) {
        // Through the exported factory, as a caller gets it.
        socket_ = static_cast<MSPUDPSocket*>(mcmsp_create_socket("t", &business, local_ip, local_port));
        EXPECT_NE(socket_, nullptr);
        if (socket_ == nullptr) return;
        // The harness's own reference, so the object outlives destroy() until
        // the harness has seen its engine end.
        socket_->add_reference();
        settle();
        if (local_port != 0 || attempt == OPEN_ATTEMPTS || !first_open_lost_its_port()) return;
        destroy();
        socket_->release_reference();
        socket_ = nullptr;
        trace.clear();
        net.forget_history();
    }
}

bool Msp_Harness::first_open_lost_its_port() {
    MSPUDPSocketState st{};
    st.struct_size = sizeof st;
    return mcmsp_get_socket_state(socket_, &st) == 0 && st.port_open == 0 && st.last_error == ADDRESS_IN_USE;
}

Msp_Harness::~Msp_Harness() {
    if (socket_ != nullptr) {
        // A test may have called destroy() itself; a stopped socket is not destroyed again.
        if (!socket_->is_stopped()) socket_->destroy();
        EXPECT_EQ(socket_->wait_stopped(20000), 0);
    }
    // The stop request must come first: run() occupies this same thread, which could not ask for a
    // stop later.
    business.stop(0xFFFFFFFF);
    business.run();
    if (socket_ != nullptr) socket_->release_reference();
    mc_tick_set_real();
}

void Msp_Harness::destroy() {
    socket_->destroy();
    EXPECT_EQ(socket_->wait_stopped(20000), 0);
    // Only the business side is pumped, since the socket's engine has ended and can answer no
    // task.
    pump_business();
}

void Msp_Harness::sync_net() {
    if (socket_ == nullptr || socket_->is_stopped()) return;
    // An empty function is enough: the task does nothing, but its completion shows that the net
    // thread has got past the messages queued before it.
    on_net(nullptr);
}

// fn must not call on_net() or settle(): they would wait for the very thread held here and fail
// after 20 seconds. An fn that itself takes longer than that makes the holder's on_net() report a
// failure.
void Msp_Harness::with_net_held(const std::function<void()>& fn) {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, go = false;
    // on_net() blocks until its task ends, so a helper thread makes the call and leaves this one
    // free for fn.
    std::thread holder([&] {
        on_net([&] {
            std::unique_lock<std::mutex> lock(mu);
            held = true;
            cv.notify_all();
            cv.wait(lock, [&] { return go; });
        });
    });
    {
        std::unique_lock<std::mutex> lock(mu);
        // Ensures the net thread is parked before fn posts anything. The socket's engine must
        // still take messages, because only the task sets held and this wait has no timeout.
        cv.wait(lock, [&] { return held; });
    }
    fn();
    {
        std::lock_guard<std::mutex> lock(mu);
        go = true;
    }
    cv.notify_all();
    // The task refers to mu, cv and go on this stack, so the thread must be finished before they
    // go out of scope.
    holder.join();
}

// Must not be called from the net thread, which would then wait for itself. Failures are recorded
// without stopping the test, so getters built on this return their initial 0 or null.
void Msp_Harness::on_net(const std::function<void()>& fn) {
    MC_Ref<Net_Task> task = MC_Ref<Net_Task>::adopt(new Net_Task());
    task->fn = fn;
    MC_Server_Engine* engine = socket_;
    if (engine->post_message(task.get(), 1, nullptr) != 0) {
        ADD_FAILURE() << "the socket's engine takes no messages";
        return;
    }
    if (!task->wait()) ADD_FAILURE() << "the net thread did not answer";
}

void Msp_Harness::pump_business() {
    // The cap of 10000 keeps handlers that post to each other without end from hanging the test.
    for (int i = 0; i < 10000 && business.poller_wait_event(0) > 0; ++i) {
    }
}

void Msp_Harness::settle() {
    // Handlers post to each other (a bind message posts a send, a sink call
    // may call back into the socket): a few rounds reach the end of every chain.
    for (int i = 0; i < 4; ++i) {
        sync_net();
        pump_business();
    }
}

void Msp_Harness::advance(u32 ms, u32 step) {
    // A step of 0 would make d 0 and the loop endless.
    if (step == 0) step = 1;
    while (ms > 0) {
        // The last step is cut to what is left: advance(25, 10) moves 10, 10 and 5, settling three
        // times. With ms 0 nothing is settled.
        u32 d = ms < step ? ms : step;
        mc_tick_advance(d);
        ms -= d;
        settle();
    }
}

u32 Msp_Harness::now() const { return mc::get_tick_count(); }

u32 Msp_Harness::rebind_timer() {
    u32 id = 0;
    on_net([&] { id = Access::rebind_timer(socket_); });
    return id;
}

// The pointer is a snapshot: a read error or a rebind can replace the raw socket, so fetch it
// again after such a step.
IMC_Socket* Msp_Harness::raw_socket() {
    IMC_Socket* raw = nullptr;
    on_net([&] { raw = Access::raw_socket(socket_); });
    return raw;
}

u16 Msp_Harness::local_port() {
    u16 port = 0;
    on_net([&] { port = Access::local_port(socket_); });
    return port;
}

u32 Msp_Harness::queued() {
    u32 n = 0;
    on_net([&] { n = Access::queued_entries(socket_); });
    return n;
}

MSPUDPBinding Msp_Harness::binding_or_zero(u16 tag) {
    MSPUDPBinding b;
    std::memset(&b, 0, sizeof b);
    on_net([&] {
        auto& m = Access::bindings(socket_);
        // find() rather than operator[], which would add a binding to the socket's map for an
        // unknown tag.
        auto it = m.find(tag);
        if (it != m.end()) b = it->second;
    });
    return b;
}

void Msp_Harness::read_error() {
    // The failure is scripted first so that the on_read() call below runs into it.
    net.fail_next_recv(-1);
    on_net([&] { socket_->on_read(nullptr); });
    settle();
}

bool Msp_Harness::deliver(const std::vector<u8>& datagram, const sockaddr_storage& from) {
    IMC_Socket* raw = nullptr;
    on_net([&] { raw = Access::raw_socket(socket_); });
    if (raw == nullptr) return false;
    // False can also mean that net refused the datagram. True says only that it was fed, not that
    // the socket accepted it.
    bool fed = net.feed(raw, datagram.data(), datagram.size(), from) == 0;
    settle();
    return fed;
}

std::vector<Sent_Packet> Msp_Harness::sent() const {
    std::vector<Sent_Packet> out;
    std::vector<Net_Fault_Script::Sent_Datagram> all = net.sent();
    // clear_sent() only moves this mark; net keeps its whole history.
    for (size_t i = sent_mark_; i < all.size(); ++i) {
        Sent_Packet p;
        p.to = all[i].to;
        p.bytes = all[i].bytes;
        const std::vector<u8>& b = all[i].bytes;
        size_t off = 0;
        // Strictly greater, so a datagram of just the header's size is not taken as framed.
        if (b.size() > MSP_SBC_HEADER_SIZE && is_sbc_framed(b.data(), b.size())) {
            p.sbc = true;
            p.sbc_header.assign(b.begin(), b.begin() + MSP_SBC_HEADER_SIZE);
            off = MSP_SBC_HEADER_SIZE;
        }
        // A shorter datagram keeps zero fields and an empty payload, but is still listed with its
        // bytes. Behind a 24-byte SBC header, type is read from byte 25.
        if (b.size() >= off + 8) {
            p.flags = b[off];
            p.type = b[off + 1];
            p.channel = b[off + 2];
            // High byte first: 0x01 0x2C gives 1 * 256 + 44 = 300.
            p.tag = static_cast<u16>(b[off + 4] << 8 | b[off + 5]);
            p.seq = static_cast<u16>(b[off + 6] << 8 | b[off + 7]);
            p.payload.assign(b.begin() + static_cast<std::ptrdiff_t>(off + 8), b.end());
        }
        out.push_back(std::move(p));
    }
    return out;
}

void Msp_Harness::clear_sent() { sent_mark_ = net.sent().size(); }

sockaddr_storage Msp_Harness::address(const char* ip, u16 port) {
    sockaddr_storage ss;
    // Zeroes the unused bytes too, because same_address() compares the whole structure.
    std::memset(&ss, 0, sizeof ss);
    mc::ip2sockaddr(ip, port, &ss);
    return ss;
}

namespace {
std::vector<u8> packet_bytes(u8 type, u16 tag, const MC_Byte_Stream& payload) {
    MC_Ref<MSPUDPPacket> p = MC_Ref<MSPUDPPacket>::adopt(MSPUDPPacket::create());
    p->encrypt_user_data(payload.data(), static_cast<u16>(payload.length()), 0, nullptr, nullptr);
    p->set_packet_type(type);
    p->set_tag(tag);
    // Copied out because p drops its reference on return. The copy holds the header and payload,
    // ready for deliver().
    return std::vector<u8>(p->buffer, p->buffer + p->data_length);
}
}  // namespace

// client_tag goes into the packet header to address the socket's user; server_tag travels in the
// body, and the socket puts it on what it later sends to that server.
std::vector<u8> Msp_Harness::binding_rsp(u16 client_tag, u16 server_tag) {
    MSP_UDP_Pdu_Binding_Rsp rsp;
    make_transport_address("127.0.0.1", 5000, rsp.addr);
    rsp.server_tag = server_tag;
    MC_Byte_Stream s(64);
    rsp.encode(s);
    return packet_bytes(MSPUDPPacket::MSP_UDP_Binding_Rsp, client_tag, s);
}

std::vector<u8> Msp_Harness::keep_alive(u16 client_tag) {
    MSP_UDP_Pdu_Keep_Alive ka;
    MC_Byte_Stream s(16);
    ka.encode(s);
    return packet_bytes(MSPUDPPacket::MSP_UDP_Keep_Alive, client_tag, s);
}

std::vector<u8> Msp_Harness::data_packet(u16 client_tag, u16 seq, u8 channel, u8 data_type, const std::vector<u8>& data,
                                         u8 alg, const u8* iv, const u8* key) {
    MC_Ref<MSPUDPPacket> p = MC_Ref<MSPUDPPacket>::adopt(MSPUDPPacket::create());
    EXPECT_TRUE(p->encrypt_user_data(data.data(), static_cast<u16>(data.size()), alg, iv, key));
    // The type on the wire is shifted by the offset, so tests that inspect sent() must add it to
    // data_type as well.
    p->set_packet_type(static_cast<u8>(data_type + MSPUDPPacket::USER_DATA_TYPE_OFFSET));
    p->set_channel_id(channel);
    p->set_tag(client_tag);
    p->set_seq(seq);
    return std::vector<u8>(p->buffer, p->buffer + p->data_length);
}

std::vector<u8> Msp_Harness::sbc_framed(const std::vector<u8>& packet, const char* nat_ip) {
    MC_Byte_Stream s(MSP_SBC_HEADER_SIZE);
    EXPECT_EQ(encode_sbc_header(s, nat_ip), MSP_SBC_HEADER_SIZE) << nat_ip;
    std::vector<u8> out(s.data(), s.data() + s.length());
    out.insert(out.end(), packet.begin(), packet.end());
    return out;
}

// The counts compared at the end of a round cover everything net has seen, so no other raw socket
// on net may be open meanwhile.
void race_reset_against_destroy(MC_Server_Engine& business, const Net_Fault_Script& net, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        MSPUDPSocket* s = MSPUDPSocket::create("race", &business, "127.0.0.1", 0);
        ASSERT_NE(s, nullptr);
        s->add_reference();  // keeps the object for the resetter after destroy
        std::atomic<bool> started{false};
        std::thread resetter([&] {
            started = true;
            for (int i = 0; i < 50; ++i) s->reset_local_ip("127.0.0.1");
        });
        while (!started.load()) std::this_thread::yield();
        s->destroy();
        // The resetter uses s, so it must end before the reference is released; the counts are
        // compared only once the engine has stopped.
        resetter.join();
        ASSERT_EQ(s->wait_stopped(20000), 0);
        s->release_reference();
        ASSERT_EQ(net.released_count(), net.created_count()) << "round " << round;
    }
}

void Recording_Sink::on_user_data(u16 local_tag, u32 site_num, u32 user_context, u8 channel_id, u8 data_type,
                                  const u8* d, u32 data_len) {
    std::string c = "data tag=" + std::to_string(local_tag) + " site=" + std::to_string(site_num) +
                    " ctx=" + std::to_string(user_context) + " ch=" + std::to_string(channel_id) +
                    " type=" + std::to_string(data_type) + " len=" + std::to_string(data_len);
    calls.push_back(c);
    // The bytes are copied, one entry per call even when empty, so tests can read them after the
    // call.
    data.emplace_back(d, d + data_len);
    // The hook gets the local string, so it may clear or extend calls without invalidating its
    // argument.
    if (after) after(c);
}

void Recording_Sink::on_user_bound(u16 local_tag, u32 site_num) {
    std::string c = "bound tag=" + std::to_string(local_tag) + " site=" + std::to_string(site_num);
    calls.push_back(c);
    if (after) after(c);
}

void Recording_Sink::on_user_error(u16 local_tag, u32 site_num, u32 reason) {
    std::string c = "error tag=" + std::to_string(local_tag) + " site=" + std::to_string(site_num) +
                    " reason=" + std::to_string(reason);
    calls.push_back(c);
    if (after) after(c);
}

const u8* Recording_Sink::get_encrypt_key(u32 conf_id) {
    calls.push_back("key conf=" + std::to_string(conf_id));
    return key;
}

u8 Recording_Sink::get_encrypt_alg(u32 conf_id) {
    calls.push_back("alg conf=" + std::to_string(conf_id));
    return alg;
}

const u8* Recording_Sink::get_encrypt_iv(u32 conf_id) {
    calls.push_back("iv conf=" + std::to_string(conf_id));
    return iv;
}

size_t Recording_Sink::count(const std::string& prefix) const {
    size_t n = 0;
    // A plain prefix match: "bound tag=1" also counts "bound tag=10 site=2", so end the prefix
    // with a space where that matters.
    for (const std::string& c : calls) n += c.compare(0, prefix.size(), prefix) == 0;
    return n;
}

size_t exact_lines(const Trace_Capture& t, int level, const std::string& text) {
    size_t n = 0;
    for (const std::string& l : t.lines_at(level)) {
        size_t pos = l.find("[T120] [");
        // Compares through to the end of the line, so extra text after a match rules it out, while
        // anything before the key is ignored.
        if (pos != std::string::npos && l.compare(pos, std::string::npos, KEY + text) == 0) ++n;
    }
    return n;
}

bool exact_line_at(const Trace_Capture& t, int level, const std::string& text) {
    const std::string whole = KEY + text;
    for (const std::string& l : t.lines_at(level))
        if (l.size() >= whole.size() && l.compare(l.size() - whole.size(), whole.size(), whole) == 0) return true;
    return false;
}

size_t lines_starting(const Trace_Capture& t, const std::string& prefix) { return t.count(KEY + prefix); }

std::vector<std::string> socket_texts(const Trace_Capture& t, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : t.lines()) {
        size_t at = l.find(KEY);
        if (at == std::string::npos) continue;
        std::string text = l.substr(at + KEY.size());
        if (text.compare(0, prefix.size(), prefix) == 0) out.push_back(text);
    }
    return out;
}

u16 be16(const std::vector<u8>& b, size_t off) {
    // 0xFFFF can also be a real value. request_client_tag() reads at 7 + 4 + 4 = 15, so it needs a
    // payload of at least 17 bytes.
    return off + 2 <= b.size() ? static_cast<u16>(b[off] << 8 | b[off + 1]) : 0xFFFF;
}

// Padding and unused bytes count too, so both sides should start zeroed, as address() does.
bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
