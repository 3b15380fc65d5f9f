// Linux's batches over loopback: segmented sends and vectors out (seen by
// plain receivers), coalesced trains in (sent by a segmenting sender built
// here), and what a batch does when one of its system calls fails.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <vedave/mc_net_fault.h>
#include <vedave/mc_socket.h>

#include "trace_capture.h"
#include "udp_peer.h"
#include "udp_test_util.h"

using namespace udp_test;
using test_support::Udp_Peer;

namespace {

using Bytes = std::vector<u8>;

// Lets batches run as without a seam and sees each of their system calls; a
// scripted error fails the next call (or every segmented one) as the system
// would have. Every call comes on the test's thread (the engine is pumped).
class Batch_Seam : public IMC_Net_Fault_Seam {
public:
    struct Call {
        u32 count;
        bool segmented;
        int error;  // what the seam made it fail with; 0: the system answered
    };
    Batch_Seam() { mcnet_set_fault_seam(this); }
    ~Batch_Seam() override { mcnet_set_fault_seam(nullptr); }
    Batch_Seam(const Batch_Seam&) = delete;
    Batch_Seam& operator=(const Batch_Seam&) = delete;

    bool allows_batches(IMC_Socket*) override { return true; }
    bool on_send_batch(IMC_Socket*, u32 count, bool segmented, int* error) override {
        int e = 0;
        if (segmented && refuse_segmented != 0) {
            e = refuse_segmented;
        } else if (!next.empty()) {
            e = next.front();
            next.pop_front();
        }
        calls.push_back(Call{count, segmented, e});
        if (e == 0) return false;
        *error = e;
        return true;
    }

    std::deque<int> next;      // errors of the next calls in order; 0: the system answers
    int refuse_segmented = 0;  // when set, every segmented call fails with it
    std::vector<Call> calls;
};

bool operator==(const Batch_Seam::Call& a, const Batch_Seam::Call& b) {
    return a.count == b.count && a.segmented == b.segmented && a.error == b.error;
}
void PrintTo(const Batch_Seam::Call& c, std::ostream* os) {
    *os << "{" << c.count << (c.segmented ? " segmented" : " vector") << " error " << c.error << "}";
}

// One datagram of a batch: to receiver peer 0 or 1 (or 2: port 0, which the
// system refuses), head and data lengths.
struct Out {
    int peer;
    u32 head;
    u32 data;
};

std::vector<Out> run(int peer, int n, u32 data) { return std::vector<Out>(static_cast<size_t>(n), Out{peer, 0, data}); }
std::vector<Out> operator+(std::vector<Out> a, const std::vector<Out>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
std::vector<Out> interleaved(int n, u32 data) {
    std::vector<Out> v;
    for (int k = 0; k < n; ++k) v.push_back(Out{k % 2, 0, data});
    return v;
}

// Bytes no other datagram of the test has at the same place: its index first.
Bytes pattern(u32 index, u32 length, u8 salt) {
    Bytes b(length);
    for (u32 j = 0; j < length; ++j) b[j] = static_cast<u8>(index * 13 + j * 7 + salt);
    if (length >= 2) {
        b[0] = static_cast<u8>(index >> 8);
        b[1] = static_cast<u8>(index);
    }
    return b;
}

// A batch's datagrams with their bytes, kept alive while it is sent.
struct Batch {
    std::vector<Bytes> heads, datas;
    std::vector<MC_Udp_Datagram> d;
    std::vector<std::vector<Bytes>> expected;  // per peer: head + data, in the order sent

    Batch(const std::vector<Out>& outs, const sockaddr_storage* to) : expected(3) {
        for (u32 k = 0; k < outs.size(); ++k) {
            heads.push_back(pattern(k, outs[k].head, 0xA5));
            datas.push_back(pattern(k, outs[k].data, 0x11));
        }
        for (u32 k = 0; k < outs.size(); ++k) {
            d.push_back(MC_Udp_Datagram{&to[outs[k].peer], heads[k].empty() ? nullptr : heads[k].data(), outs[k].head,
                                        datas[k].data(), outs[k].data});
        }
        for (u32 k = 0; k < outs.size(); ++k) {
            Bytes whole = heads[k];
            whole.insert(whole.end(), datas[k].begin(), datas[k].end());
            expected[static_cast<size_t>(outs[k].peer)].push_back(whole);
        }
    }
    u32 count() const { return static_cast<u32>(d.size()); }
    // What each peer must receive when only the first n datagrams went.
    std::vector<std::vector<Bytes>> first(const std::vector<Out>& outs, u32 n) const {
        std::vector<std::vector<Bytes>> e(3);
        std::vector<size_t> at(3, 0);
        for (u32 k = 0; k < n; ++k) {
            const size_t p = static_cast<size_t>(outs[k].peer);
            e[p].push_back(expected[p][at[p]++]);
        }
        return e;
    }
};

// A train as a segmenting sender makes it: one sendmsg with UDP_SEGMENT,
// cut by the system into datagrams of segment bytes (the last may be shorter).
bool send_train(Udp_Peer& from, const sockaddr_storage& to, u16 segment, const Bytes& bytes) {
    iovec iov{const_cast<u8*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(u16))];
    memset(control, 0, sizeof(control));
    msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = const_cast<sockaddr_storage*>(&to);
    msg.msg_namelen = static_cast<socklen_t>(test_support::address_length(to));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(u16));
    memcpy(CMSG_DATA(c), &segment, sizeof(segment));
    return sendmsg(from.fd(), &msg, 0) == static_cast<ssize_t>(bytes.size());
}

// The datagrams a train of count segments of size bytes, the last one last
// bytes long, is cut into.
std::vector<Bytes> train_datagrams(u32 first_index, u32 count, u32 size, u32 last) {
    std::vector<Bytes> v;
    for (u32 k = 0; k < count; ++k) v.push_back(pattern(first_index + k, k + 1 == count ? last : size, 0x3C));
    return v;
}
Bytes joined(const std::vector<Bytes>& datagrams) {
    Bytes b;
    for (const Bytes& d : datagrams) b.insert(b.end(), d.begin(), d.end());
    return b;
}

class Udp_Batch_Linux : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        family_ = GetParam();
        if (family_ == AF_INET6 && !ipv6_loopback_available()) GTEST_SKIP() << "::1 cannot be bound here";
        ASSERT_TRUE(engine_.ok());
        for (int k = 0; k < 2; ++k) {
            ASSERT_TRUE(peer_[k].open(loopback(family_)));
            // Room for a whole batch, read only once it has gone.
            const int room = 1 << 20;
            ASSERT_EQ(setsockopt(peer_[k].fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof(room)), 0);
            to_[k] = make_address(loopback(family_), peer_[k].port());
        }
        to_[2] = make_address(loopback(family_), 0);
    }

    Socket_Ptr open() { return open_socket(engine_.get(), family_, &h_, loopback(family_)); }

    // Reads what each peer got and compares it with expected, in order, each
    // from the sender s and nothing more.
    void expect_arrivals(IMC_Socket* s, const std::vector<std::vector<Bytes>>& expected) {
        const sockaddr_storage source = local_address(s);
        std::vector<u8> buf(65536);
        for (int p = 0; p < 2; ++p) {
            SCOPED_TRACE("peer " + std::to_string(p));
            for (size_t k = 0; k < expected[static_cast<size_t>(p)].size(); ++k) {
                sockaddr_storage from;
                const int n = peer_[p].receive(buf.data(), buf.size(), &from, 5000);
                ASSERT_GT(n, 0) << "datagram " << k << " never came";
                EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), expected[static_cast<size_t>(p)][k]) << "datagram " << k;
                EXPECT_TRUE(same_address(from, source));
            }
            EXPECT_EQ(peer_[p].receive(buf.data(), buf.size(), nullptr, 0), 0) << "more than was sent";
        }
    }

    int family_ = AF_INET;
    Pumped_Engine engine_;
    Recording_Handler h_;
    Udp_Peer peer_[2];
    sockaddr_storage to_[3]{};
};

// ---- sending -----------------------------------------------------------------

struct Send_Case {
    const char* name;
    std::vector<Out> batch;
    std::vector<Batch_Seam::Call> calls;  // the system calls it must make
};

TEST_P(Udp_Batch_Linux, MixedBatchesArriveWholeAndInOrderByTheCallsTheyShouldTake) {
    using C = Batch_Seam::Call;
    const Send_Case cases[] = {
        // The shorter one ends its run; the next run starts after it.
        {"a run with a shorter last one",
         run(0, 5, 1000) + run(0, 1, 300) + run(0, 2, 1000),
         {C{6, true, 0}, C{2, true, 0}}},
        // The longer one cannot join the run: it goes alone.
        {"a longer one ends a run", run(0, 3, 500) + run(0, 1, 800), {C{3, true, 0}}},
        {"two destinations interleaved", interleaved(8, 200), {C{8, false, 0}}},
        // A head cannot be segmented: alone before the run, in a vector after.
        {"datagrams with a head",
         std::vector<Out>{{1, 24, 100}} + run(0, 3, 100) + std::vector<Out>{{1, 24, 50}, {0, 0, 60}},
         {C{3, true, 0}, C{2, false, 0}}},
        {"more than 64 to one destination", run(0, 100, 200), {C{64, true, 0}, C{36, true, 0}}},
        {"more than 64 mixed", interleaved(70, 100), {C{64, false, 0}, C{6, false, 0}}},
        // The system takes the vector up to the refused one, which then goes
        // alone (lost as UDP loses it, and counted); the rest by the vector.
        {"one refused amid a vector",
         interleaved(2, 100) + run(2, 1, 100) + interleaved(3, 100),
         {C{6, false, 0}, C{3, false, 0}}},
    };
    for (const Send_Case& c : cases) {
        SCOPED_TRACE(c.name);
        // First with no seam at all, then with one that only watches.
        for (bool watched : {false, true}) {
            SCOPED_TRACE(watched ? "watched" : "no seam");
            std::unique_ptr<Batch_Seam> seam(watched ? new Batch_Seam : nullptr);
            Socket_Ptr s = open();
            ASSERT_TRUE(s);
            Batch b(c.batch, to_);
            u32 sent = 99;
            EXPECT_EQ(s->send_batch(b.d.data(), b.count(), &sent), 0);
            EXPECT_EQ(sent, b.count());
            expect_arrivals(s.get(), b.expected);
            if (seam) {
                EXPECT_EQ(seam->calls, c.calls);
            }
            s.reset();
        }
    }
}

TEST_P(Udp_Batch_Linux, RefusedSegmentationIsTurnedOffOnceTracedAndEveryDatagramStillGoes) {
    struct Refusal {
        int error;
        const char* name;
    };
    const Refusal refusals[] = {
        {EIO, "EIO"}, {EINVAL, "EINVAL"}, {ENOPROTOOPT, "ENOPROTOOPT"}, {EOPNOTSUPP, "EOPNOTSUPP"}};
    const std::vector<Out> outs = run(0, 5, 300) + run(1, 4, 200);
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        Trace_Capture trace(1);
        Batch_Seam seam;
        seam.refuse_segmented = r.error;
        Socket_Ptr s = open();
        ASSERT_TRUE(s);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            Batch b(outs, to_);
            u32 sent = 0;
            EXPECT_EQ(s->send_batch(b.d.data(), b.count(), &sent), 0);
            EXPECT_EQ(sent, b.count());
            expect_arrivals(s.get(), b.expected);
        }
        // One refused segmented call, after which that run went one by one
        // and the next by the vector; the next batch tried no segmented call.
        using C = Batch_Seam::Call;
        EXPECT_EQ(seam.calls, (std::vector<C>{C{5, true, r.error}, C{4, false, 0}, C{9, false, 0}}));
        const std::string line = std::string("udp segmentation offload refused: ") + r.name + " (" +
                                 std::to_string(r.error) + "), sending without it";
        EXPECT_EQ(trace.count(line), 1u) << line;
        s.reset();
    }
}

// A batch call that the seam fails: what the batch returns, how many count
// as sent (exactly those that reached their peer), and whether on_write
// follows. Sending the batch again afterwards takes the same calls as if
// nothing had happened.
struct Failure_Case {
    const char* name;
    std::vector<Out> batch;
    std::deque<int> script;
    int result;
    u32 sent;
    std::vector<Batch_Seam::Call> calls;
};

TEST_P(Udp_Batch_Linux, AFailedBatchCallCountsWhatWentBeforeAndEndsAsTheErrorSays) {
    using C = Batch_Seam::Call;
    const std::vector<Out> head_then_run = std::vector<Out>{{1, 24, 50}} + run(0, 4, 200);
    const std::vector<Out> run_then_mixed = run(0, 4, 200) + std::vector<Out>{{1, 0, 100}} + interleaved(3, 100);
    const Failure_Case cases[] = {
        {"segmented call full", head_then_run, {EAGAIN}, 0, 1, {C{4, true, EAGAIN}}},
        {"vector call full", run_then_mixed, {0, EAGAIN}, 0, 4, {C{4, true, 0}, C{4, false, EAGAIN}}},
        // The datagram that met the error goes alone; the rest by the vector.
        {"vector call refused", interleaved(6, 100), {ECONNREFUSED}, 0, 6, {C{6, false, ECONNREFUSED}, C{5, false, 0}}},
        // Refused for its destination: no reason to stop segmenting.
        {"segmented call refused for its destination",
         run(0, 4, 200),
         {ECONNREFUSED},
         0,
         4,
         {C{4, true, ECONNREFUSED}}},
        {"segmented call, the socket failed", head_then_run, {EBADF}, -1, 1, {C{4, true, EBADF}}},
        {"vector call, the socket failed", run_then_mixed, {0, EBADF}, -1, 4, {C{4, true, 0}, C{4, false, EBADF}}},
    };
    for (const Failure_Case& c : cases) {
        SCOPED_TRACE(c.name);
        Trace_Capture trace(1);
        Batch_Seam seam;
        Socket_Ptr s = open();
        ASSERT_TRUE(s);
        h_.writes = 0;
        Batch b(c.batch, to_);
        u32 sent = 0;
        // As the batch goes when nothing fails.
        ASSERT_EQ(s->send_batch(b.d.data(), b.count(), &sent), 0);
        expect_arrivals(s.get(), b.expected);
        const std::vector<C> clean = seam.calls;

        seam.calls.clear();
        seam.next = c.script;
        sent = 99;
        EXPECT_EQ(s->send_batch(b.d.data(), b.count(), &sent), c.result);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(seam.calls, c.calls);
        expect_arrivals(s.get(), b.first(c.batch, c.sent));
        if (c.result < 0) {
            EXPECT_EQ(trace.count("send failed: EBADF (9)"), 1u);
        }
        if (c.result == 0 && c.sent < b.count()) {
            ASSERT_TRUE(engine_.pump_until([&] { return h_.writes.load() == 1; }));
        } else {
            engine_.pump_turns(3);
            EXPECT_EQ(h_.writes.load(), 0);
        }

        // Nothing of the failure stays behind.
        seam.calls.clear();
        sent = 0;
        EXPECT_EQ(s->send_batch(b.d.data(), b.count(), &sent), 0);
        EXPECT_EQ(sent, b.count());
        EXPECT_EQ(seam.calls, clean);
        expect_arrivals(s.get(), b.expected);
        s.reset();
    }
}

// ---- receiving ---------------------------------------------------------------

struct Got {
    Bytes bytes;
    sockaddr_storage from;
};

// One recv_batch into count slots of capacity bytes; appends what came.
int read_batch(IMC_Socket* s, u32 count, u32 capacity, std::vector<Got>* got) {
    std::vector<Bytes> buffers(count, Bytes(capacity));
    std::vector<MC_Udp_Received> slots(count);
    for (u32 k = 0; k < count; ++k) slots[k] = MC_Udp_Received{buffers[k].data(), capacity, 0, {}};
    const int n = s->recv_batch(slots.data(), count);
    for (int k = 0; k < n; ++k) {
        const Bytes& b = buffers[static_cast<size_t>(k)];
        got->push_back(Got{Bytes(b.begin(), b.begin() + slots[static_cast<size_t>(k)].length),
                           slots[static_cast<size_t>(k)].from});
    }
    return n;
}

void expect_got(const std::vector<Got>& got, const std::vector<Got>& expected) {
    ASSERT_EQ(got.size(), expected.size());
    for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].bytes, expected[k].bytes) << "datagram " << k;
        EXPECT_TRUE(same_address(got[k].from, expected[k].from)) << "datagram " << k;
    }
}

std::vector<Got> from_peer(const std::vector<Bytes>& datagrams, const sockaddr_storage& peer) {
    std::vector<Got> v;
    for (const Bytes& d : datagrams) v.push_back(Got{d, peer});
    return v;
}
std::vector<Got> operator+(std::vector<Got> a, const std::vector<Got>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_P(Udp_Batch_Linux, TrainsComeOutAsTheirDatagramsInOrderWhateverTheSlotCount) {
    for (u32 slots : {1u, 3u, 64u}) {
        SCOPED_TRACE(std::to_string(slots) + " slots");
        Recording_Handler h;
        std::vector<Got> got;
        // One call per on_read: what a call leaves of a train needs on_read again.
        h.read_hook = [&](IMC_Socket* s) {
            read_batch(s, slots, 2048, &got);
            return 0;
        };
        Socket_Ptr r = open_socket(engine_.get(), family_, &h, loopback(family_));
        ASSERT_TRUE(r);
        // The first read turns coalescing on: from then on trains stay whole.
        ASSERT_EQ(read_batch(r.get(), slots, 2048, &got), 0);
        const sockaddr_storage to_r = local_address(r.get());
        const std::vector<Bytes> single{pattern(900, 30, 0x77)};
        const std::vector<Bytes> a = train_datagrams(0, 8, 100, 40);
        const std::vector<Bytes> b = train_datagrams(100, 6, 64, 64);
        ASSERT_TRUE(peer_[0].send_to(single[0].data(), single[0].size(), to_r));
        ASSERT_TRUE(send_train(peer_[0], to_r, 100, joined(a)));
        // The last train: nothing waits behind it, so only the socket itself
        // can call on_read again for what is left of it.
        ASSERT_TRUE(send_train(peer_[1], to_r, 64, joined(b)));
        const std::vector<Got> expected = from_peer(single, to_[0]) + from_peer(a, to_[0]) + from_peer(b, to_[1]);
        ASSERT_TRUE(engine_.pump_until([&] { return got.size() >= expected.size(); }));
        engine_.pump_turns(3);
        expect_got(got, expected);
        r.reset();
    }
}

TEST_P(Udp_Batch_Linux, DatagramsLargerThanTheirSlotAreDroppedAndTheOthersKept) {
    Trace_Capture trace(1);
    Recording_Handler h;
    std::vector<Got> got;
    h.read_hook = [&](IMC_Socket* s) {
        while (read_batch(s, 8, 60, &got) > 0) {
        }
        return 0;
    };
    Socket_Ptr r = open_socket(engine_.get(), family_, &h, loopback(family_));
    ASSERT_TRUE(r);
    ASSERT_EQ(read_batch(r.get(), 8, 60, &got), 0);
    const sockaddr_storage to_r = local_address(r.get());
    const std::vector<Bytes> a = train_datagrams(0, 4, 100, 40);  // only the last fits
    const std::vector<Bytes> single{pattern(500, 50, 0x55)};
    const std::vector<Bytes> c = train_datagrams(200, 4, 30, 30);
    ASSERT_TRUE(send_train(peer_[0], to_r, 100, joined(a)));
    ASSERT_TRUE(peer_[1].send_to(single[0].data(), single[0].size(), to_r));
    ASSERT_TRUE(send_train(peer_[0], to_r, 30, joined(c)));
    const std::vector<Got> expected = from_peer({a.back()}, to_[0]) + from_peer(single, to_[1]) + from_peer(c, to_[0]);
    ASSERT_TRUE(engine_.pump_until([&] { return got.size() >= expected.size(); }));
    engine_.pump_turns(3);
    expect_got(got, expected);
    EXPECT_EQ(trace.count("larger than 60 bytes dropped"), 3u);
    r.reset();
}

TEST_P(Udp_Batch_Linux, RecvFromAfterRecvBatchHandsOutSingleDatagramsOfATrain) {
    Recording_Handler h;
    h.read_hook = [](IMC_Socket*) { return 0; };  // the test reads
    Socket_Ptr r = open_socket(engine_.get(), family_, &h, loopback(family_));
    ASSERT_TRUE(r);
    std::vector<Got> got;
    ASSERT_EQ(read_batch(r.get(), 2, 2048, &got), 0);
    const std::vector<Bytes> a = train_datagrams(0, 5, 100, 70);
    ASSERT_TRUE(send_train(peer_[0], local_address(r.get()), 100, joined(a)));
    ASSERT_TRUE(engine_.pump_until([&] { return h.reads.load() > 0; }));

    ASSERT_EQ(read_batch(r.get(), 2, 2048, &got), 2);
    for (int k = 0; k < 2; ++k) {
        Got one{Bytes(2048), {}};
        const int n = r->recv_from(one.bytes.data(), 2048, &one.from);
        ASSERT_GT(n, 0);
        one.bytes.resize(static_cast<size_t>(n));
        got.push_back(one);
    }
    ASSERT_EQ(read_batch(r.get(), 64, 2048, &got), 1);
    expect_got(got, from_peer(a, to_[0]));
    u8 buf[2048];
    EXPECT_EQ(r->recv_from(buf, sizeof(buf), nullptr), 0);
    EXPECT_EQ(read_batch(r.get(), 64, 2048, &got), 0);
    r.reset();
}

TEST_P(Udp_Batch_Linux, AFloodOfDatagramsTooLargeForTheSlotsCannotHoldTheLoop) {
    Trace_Capture trace(1);
    Recording_Handler h;
    h.read_hook = [](IMC_Socket*) { return 0; };  // the test reads
    Socket_Ptr r = open_socket(engine_.get(), family_, &h, loopback(family_));
    ASSERT_TRUE(r);
    const int room = 4 << 20;  // all of the flood waits at once
    ASSERT_EQ(r->set_option(MC_SOL_SOCKET, MC_SO_RCVBUF, &room, sizeof(room)), 0);
    std::vector<Got> got;
    ASSERT_EQ(read_batch(r.get(), 4, 100, &got), 0);
    const sockaddr_storage to_r = local_address(r.get());
    const int skips = 256;  // what one read may read past before it says "nothing now"
    const Bytes big = pattern(1, 200, 0x99);
    for (int k = 0; k < skips + 40; ++k) ASSERT_TRUE(peer_[0].send_to(big.data(), big.size(), to_r));
    const Bytes last = pattern(2, 50, 0x66);
    ASSERT_TRUE(peer_[0].send_to(last.data(), last.size(), to_r));

    // The first call gives up after reading past as many as a recv_from
    // would; the poller reports the socket again for the rest.
    EXPECT_EQ(read_batch(r.get(), 4, 100, &got), 0);
    EXPECT_LE(trace.count("larger than 100 bytes dropped"), static_cast<size_t>(skips));
    ASSERT_TRUE(engine_.pump_until([&] {
        read_batch(r.get(), 4, 100, &got);
        return !got.empty();
    }));
    expect_got(got, from_peer({last}, to_[0]));
    r.reset();
}

INSTANTIATE_TEST_SUITE_P(Families, Udp_Batch_Linux, ::testing::Values(AF_INET, AF_INET6), family_name);

}  // namespace
