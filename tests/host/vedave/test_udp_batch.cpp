// Batches on every system: argument checks, a round trip over loopback, and
// a seam that keeps batches off, through which every datagram of a batch
// passes on its own (as it always does on Windows).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <vedave/mc_net_fault.h>
#include <vedave/mc_socket.h>

#include "net_fault_script.h"
#include "udp_test_util.h"

using namespace udp_test;

namespace {

using Bytes = std::vector<u8>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The bytes of head and data must outlive the batch: literals, or strings
// the test keeps.
MC_Udp_Datagram datagram(const sockaddr_storage* to, const char* head, const char* data) {
    const u32 head_len = static_cast<u32>(strlen(head));
    return MC_Udp_Datagram{to, head_len > 0 ? reinterpret_cast<const u8*>(head) : nullptr, head_len,
                           reinterpret_cast<const u8*>(data), static_cast<u32>(strlen(data))};
}

// Reads by recv_batch into count slots of capacity bytes until nothing waits.
void read_all(IMC_Socket* s, u32 count, u32 capacity, std::vector<Datagram>* got) {
    for (int calls = 0; calls < 1000; ++calls) {
        std::vector<Bytes> buffers(count, Bytes(capacity));
        std::vector<MC_Udp_Received> slots(count);
        for (u32 k = 0; k < count; ++k) slots[k] = MC_Udp_Received{buffers[k].data(), capacity, 0, {}};
        const int n = s->recv_batch(slots.data(), count);
        if (n <= 0) return;
        for (int k = 0; k < n; ++k) {
            const MC_Udp_Received& slot = slots[static_cast<size_t>(k)];
            got->push_back(Datagram{Bytes(slot.buffer, slot.buffer + slot.length), slot.from});
        }
    }
}

// A sender and a receiver on IPv4 loopback.
class Udp_Batch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(engine_.ok());
        a_ = open_socket(engine_.get(), AF_INET, &ha_, "127.0.0.1");
        b_ = open_socket(engine_.get(), AF_INET, &hb_, "127.0.0.1");
        ASSERT_TRUE(a_ && b_);
        to_a_ = local_address(a_.get());
        to_b_ = local_address(b_.get());
        hb_.read_hook = [&](IMC_Socket* s) {
            std::lock_guard<std::mutex> lock(hb_.mutex);
            read_all(s, 3, 100, &hb_.received);
            return 0;
        };
    }
    void TearDown() override {
        a_.reset();
        b_.reset();
    }

    Pumped_Engine engine_;
    Recording_Handler ha_, hb_;
    Socket_Ptr a_, b_;
    sockaddr_storage to_a_{}, to_b_{};
};

TEST_F(Udp_Batch, RoundTripKeepsOrderHeadsAndSourcesAndDropsWhatDoesNotFit) {
    const std::string big(150, 'B');
    // An empty datagram goes (and is read past), even alone; one too large
    // for its slot is dropped, even within a train.
    const MC_Udp_Datagram d[] = {
        datagram(&to_b_, "", ""),        datagram(&to_b_, "", "one"),       datagram(&to_b_, "", "two"),
        datagram(&to_b_, "hd", "three"), datagram(&to_b_, "", big.c_str()), datagram(&to_b_, "", "four"),
        datagram(&to_b_, "", "five"),
    };
    u32 sent = 0;
    ASSERT_EQ(a_->send_batch(d, 7, &sent), 0);
    EXPECT_EQ(sent, 7u);
    const std::vector<Bytes> expected{bytes_of("one"), bytes_of("two"), bytes_of("hdthree"), bytes_of("four"),
                                      bytes_of("five")};
    ASSERT_TRUE(engine_.pump_until([&] { return hb_.received_count() >= expected.size(); }));
    engine_.pump_turns(3);
    ASSERT_EQ(hb_.received_count(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(hb_.received[k].bytes, expected[k]) << k;
        EXPECT_TRUE(same_address(hb_.received[k].from, to_a_)) << k;
    }
}

TEST_F(Udp_Batch, ArgumentsAreCheckedAndAMalformedDatagramStopsTheBatchWhereItIs) {
    u32 sent = 99;
    EXPECT_EQ(a_->send_batch(nullptr, 2, &sent), -1);
    EXPECT_EQ(sent, 0u);
    sent = 99;
    EXPECT_EQ(a_->send_batch(nullptr, 0, &sent), 0);
    EXPECT_EQ(sent, 0u);
    const MC_Udp_Datagram ok = datagram(&to_b_, "", "ok");
    EXPECT_EQ(a_->send_batch(&ok, 0, &sent), 0);
    EXPECT_EQ(a_->send_batch(&ok, 1, nullptr), 0);  // no count asked for

    // The datagrams before a malformed one go, it and those after do not.
    const u8 x[4] = {'x', 'x', 'x', 'x'};
    struct Malformed {
        const char* name;
        MC_Udp_Datagram d;
    };
    const Malformed cases[] = {
        {"null data with a length", MC_Udp_Datagram{&to_b_, nullptr, 0, nullptr, 4}},
        {"null head with a length", MC_Udp_Datagram{&to_b_, nullptr, 4, x, 4}},
        {"null target", MC_Udp_Datagram{nullptr, nullptr, 0, x, 4}},
    };
    for (const Malformed& c : cases) {
        SCOPED_TRACE(c.name);
        const MC_Udp_Datagram d[] = {datagram(&to_b_, "", "before"), c.d, datagram(&to_b_, "", "after")};
        sent = 99;
        EXPECT_EQ(a_->send_batch(d, 3, &sent), -1);
        EXPECT_EQ(sent, 1u);
    }
    ASSERT_TRUE(engine_.pump_until([&] { return hb_.received_count() >= 4; }));
    engine_.pump_turns(3);
    ASSERT_EQ(hb_.received_count(), 4u);
    EXPECT_EQ(hb_.received[0].bytes, bytes_of("ok"));
    for (size_t k = 1; k < 4; ++k) EXPECT_EQ(hb_.received[k].bytes, bytes_of("before")) << k;

    // recv_batch: a refused call reads nothing.
    hb_.read_hook = [](IMC_Socket*) { return 0; };
    ASSERT_EQ(a_->send_to(&to_b_, nullptr, 0, x, 4), 4);
    ASSERT_TRUE(engine_.pump_until([&] { return hb_.reads.load() > 0; }));
    u8 buf[16];
    MC_Udp_Received slots[2] = {{buf, sizeof(buf), 0, {}}, {nullptr, 8, 0, {}}};
    EXPECT_EQ(b_->recv_batch(nullptr, 2), -1);
    EXPECT_EQ(b_->recv_batch(nullptr, 0), 0);
    EXPECT_EQ(b_->recv_batch(slots, 2), -1);
    EXPECT_EQ(b_->recv_batch(slots, 0), 0);
    EXPECT_EQ(b_->recv_batch(slots, 1), 1);
    EXPECT_EQ(slots[0].length, 4u);
    EXPECT_TRUE(same_address(slots[0].from, to_a_));
}

// A seam that keeps batches off (the default) and fails the nth read of its
// own (counting from 1) with a result, after which it feeds as the script does.
class Read_Script : public Net_Fault_Script {
public:
    bool on_recv_from(IMC_Socket* socket, u8* buffer, u32 capacity, sockaddr_storage* from, int* result) override {
        ++reads;
        if (reads == fail_at) {
            *result = fail_result;
            return true;
        }
        return Net_Fault_Script::on_recv_from(socket, buffer, capacity, from, result);
    }
    int reads = 0;  // the engine is pumped by the test's thread
    int fail_at = 0;
    int fail_result = 0;
};

TEST(Udp_Batch_Seam, EveryDatagramOfASendBatchPassesTheSeamAndAScriptedResultStopsIt) {
    struct Case {
        const char* name;
        int stop;    // what the second send_to returns
        int result;  // what the batch returns
    };
    const Case cases[] = {{"the system takes nothing now", 0, 0}, {"the socket failed", -1, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Net_Fault_Script script;
        Pumped_Engine engine;
        Recording_Handler ha, hb;
        Socket_Ptr a = open_socket(engine.get(), AF_INET, &ha, "127.0.0.1");
        Socket_Ptr b = open_socket(engine.get(), AF_INET, &hb, "127.0.0.1");
        ASSERT_TRUE(a && b);
        const sockaddr_storage to_b = local_address(b.get());
        const MC_Udp_Datagram d[] = {datagram(&to_b, "h1", "one"), datagram(&to_b, "", "two"),
                                     datagram(&to_b, "", "three"), datagram(&to_b, "", "four")};
        u32 sent = 0;
        // Unscripted: each goes through on_send_to to the system, in order.
        ASSERT_EQ(a->send_batch(d, 4, &sent), 0);
        EXPECT_EQ(sent, 4u);
        std::vector<Net_Fault_Script::Sent_Datagram> seen = script.sent();
        ASSERT_EQ(seen.size(), 4u);
        EXPECT_EQ(seen[0].bytes, bytes_of("h1one"));
        EXPECT_EQ(seen[3].bytes, bytes_of("four"));
        EXPECT_TRUE(same_address(seen[2].to, to_b));
        ASSERT_TRUE(engine.pump_until([&] { return hb.received_count() == 4; }));

        script.fail_next_sends(1, 5);  // taken, as the system would
        script.fail_next_sends(1, c.stop);
        sent = 99;
        EXPECT_EQ(a->send_batch(d, 4, &sent), c.result);
        EXPECT_EQ(sent, 1u);
        EXPECT_EQ(script.sent().size(), 6u);  // nothing tried after the stop
        if (c.stop == 0) {
            ASSERT_TRUE(engine.pump_until([&] { return ha.writes.load() == 1; }));
        } else {
            engine.pump_turns(3);
            EXPECT_EQ(ha.writes.load(), 0);
        }
        a.reset();
        b.reset();
    }
}

TEST(Udp_Batch_Seam, EveryReadOfARecvBatchPassesTheSeamAndAScriptedResultEndsIt) {
    struct Case {
        const char* name;
        int third;      // what the third read returns
        int next_call;  // what the next recv_batch returns
    };
    const Case cases[] = {{"nothing waiting", 0, 1}, {"the socket failed", -1, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Read_Script script;
        Pumped_Engine engine;
        Recording_Handler h;
        h.read_hook = [](IMC_Socket*) { return 0; };  // the test reads
        Socket_Ptr s = open_socket(engine.get(), AF_INET, &h, "127.0.0.1");
        ASSERT_TRUE(s);
        const sockaddr_storage fake = make_address("192.0.2.7", 4000);
        ASSERT_EQ(script.feed(s.get(), "one", 3, fake), 0);
        ASSERT_EQ(script.feed(s.get(), "two!", 4, fake), 0);
        ASSERT_EQ(script.feed(s.get(), "three", 5, fake), 0);
        script.fail_at = 3;
        script.fail_result = c.third;

        std::vector<Datagram> got;
        u8 buf[4][16];
        MC_Udp_Received slots[4];
        for (int k = 0; k < 4; ++k) slots[k] = MC_Udp_Received{buf[k], sizeof(buf[k]), 0, {}};
        ASSERT_EQ(s->recv_batch(slots, 4), 2);
        EXPECT_EQ(Bytes(buf[0], buf[0] + slots[0].length), bytes_of("one"));
        EXPECT_EQ(Bytes(buf[1], buf[1] + slots[1].length), bytes_of("two!"));
        EXPECT_TRUE(same_address(slots[1].from, fake));
        EXPECT_EQ(script.reads, 3);
        EXPECT_EQ(s->recv_batch(slots, 4), c.next_call);
        if (c.next_call > 0) {
            EXPECT_EQ(Bytes(buf[0], buf[0] + slots[0].length), bytes_of("three"));
        } else {
            EXPECT_EQ(s->recv_from(buf[0], sizeof(buf[0]), nullptr), -1);  // the failure stays
        }
        s.reset();
    }
}

}  // namespace
