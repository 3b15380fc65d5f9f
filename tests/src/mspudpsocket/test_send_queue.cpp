// MSPUDPSendQueue on its own: order, the drop rule, references and spare entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <vazerir/mc_object.h>

#include "mspudpsocket/msp_udp_send_queue.h"

namespace {

constexpr u8 REQ = MSPUDPPacket::MSP_UDP_Binding_Req;
constexpr u8 KA = MSPUDPPacket::MSP_UDP_Keep_Alive;
constexpr u8 DATA = MSPUDPPacket::USER_DATA_TYPE_OFFSET + 1;

// The references a packet holds now.
u32 refs(MSPUDPPacket* p) {
    const u32 n = p->add_reference();
    p->release_reference();
    return n - 1;
}

// Packets made for one test; each keeps the test's own reference until the end.
struct Packets {
    ~Packets() {
        for (MSPUDPPacket* p : all) p->release_reference();
    }
    MSPUDPPacket* make(u8 type) {
        MSPUDPPacket* p = MSPUDPPacket::create();
        p->set_packet_type(type);
        all.push_back(p);
        return p;
    }
    std::vector<MSPUDPPacket*> all;
};

std::vector<u16> list_tags(const MSPUDPQueueEntry* e) {
    std::vector<u16> out;
    for (; e != nullptr; e = e->next) out.push_back(e->tag);
    return out;
}

TEST(MspSendQueue, SendsInOrderAndABatchIsFinishedBeforeNewerPackets) {
    Packets ps;
    MSPUDPSendQueue q;
    EXPECT_FALSE(q.take_batch());
    EXPECT_EQ(q.front(), nullptr);
    q.pop();  // nothing to pop: no effect
    for (u16 tag = 1; tag <= 3; ++tag) ASSERT_TRUE(q.push(tag, ps.make(DATA)));
    EXPECT_EQ(q.front(), nullptr) << "nothing is sent before a batch is taken";
    ASSERT_TRUE(q.take_batch());
    ASSERT_TRUE(q.push(4, ps.make(DATA)));
    ASSERT_TRUE(q.take_batch());
    EXPECT_EQ(list_tags(q.sending_list_head()), (std::vector<u16>{1, 2, 3}));
    EXPECT_EQ(list_tags(q.send_queue_head()), (std::vector<u16>{4})) << "waits until the batch is out";
    EXPECT_EQ(q.size(), 4u);

    std::vector<u16> sent;
    while (q.take_batch()) {
        sent.push_back(q.front()->tag);
        q.pop();
    }
    EXPECT_EQ(sent, (std::vector<u16>{1, 2, 3, 4}));
    EXPECT_EQ(q.size(), 0u);
}

// One queue laid out as a test names it: entries 0.. in send order, the
// first `sending` of them in sending_list, the rest in send_queue; each
// entry's tag is its index.
struct Trim_Case {
    const char* name;
    std::vector<u8> types;
    size_t sending;
    u16 dropped;
};

TEST(MspSendQueue, TrimDropsTheOldestDataFirstAndBindingRequestsLast) {
    const Trim_Case cases[] = {
        {"all data in send_queue: the oldest", {DATA, DATA, DATA}, 0, 0},
        {"sending_list goes before send_queue", {DATA, DATA, DATA}, 2, 0},
        {"a request at the head of sending_list is passed over", {REQ, DATA, DATA}, 2, 1},
        {"requests in sending_list, data in send_queue", {REQ, REQ, DATA, DATA}, 2, 2},
        {"a keep-alive is not spared", {REQ, KA, DATA}, 1, 1},
        {"the tail of send_queue", {REQ, REQ, DATA}, 1, 2},
        {"only requests: the oldest of all", {REQ, REQ, REQ}, 1, 0},
        {"only requests, none in sending_list", {REQ, REQ}, 0, 0},
    };
    for (const Trim_Case& c : cases) {
        SCOPED_TRACE(c.name);
        Packets ps;
        MSPUDPSendQueue q;
        for (size_t i = 0; i < c.types.size(); ++i) {
            if (i == c.sending) q.take_batch();
            ASSERT_TRUE(q.push(static_cast<u16>(i), ps.make(c.types[i])));
        }
        if (c.sending == c.types.size()) q.take_batch();
        MSPUDPSendQueue::Dropped d{};
        ASSERT_TRUE(q.trim(&d));
        EXPECT_EQ(d.tag, c.dropped);
        EXPECT_EQ(d.type, c.types[c.dropped]);
        EXPECT_EQ(refs(ps.all[c.dropped]), 1u) << "the queue's reference went with the entry";
        EXPECT_EQ(q.size(), c.types.size() - 1);

        // What is left keeps its order, and send_queue still appends at its
        // end (a dropped tail must not leave a dangling tail behind).
        std::vector<u16> want;
        for (u16 i = 0; i < c.types.size(); ++i)
            if (i != c.dropped) want.push_back(i);
        want.push_back(99);
        ASSERT_TRUE(q.push(99, ps.make(DATA)));
        std::vector<u16> left = list_tags(q.sending_list_head());
        for (u16 t : list_tags(q.send_queue_head())) left.push_back(t);
        EXPECT_EQ(left, want);
    }
}

TEST(MspSendQueue, TrimOfAnEmptyQueueDropsNothing) {
    MSPUDPSendQueue q;
    MSPUDPSendQueue::Dropped d{7, 7};
    EXPECT_FALSE(q.trim(&d));
    EXPECT_EQ(d.tag, 7u);
}

TEST(MspSendQueue, HoldsOneReferencePerEntryAndGivesEveryOneBack) {
    Packets ps;
    MSPUDPPacket* p = ps.make(DATA);
    {
        MSPUDPSendQueue q;
        ASSERT_TRUE(q.push(1, p));
        ASSERT_TRUE(q.push(2, p));
        EXPECT_EQ(refs(p), 3u);
        q.take_batch();
        q.pop();
        EXPECT_EQ(refs(p), 2u);
        ASSERT_TRUE(q.push(3, p));  // one in each list
        q.clear();
        EXPECT_EQ(refs(p), 1u);
        EXPECT_EQ(q.size(), 0u);
        EXPECT_EQ(q.spare_count(), 0u) << "clear frees the spare entries too";
        ASSERT_TRUE(q.push(4, p));
    }
    EXPECT_EQ(refs(p), 1u) << "the destructor gives back what is still queued";
}

TEST(MspSendQueue, ReusesSentEntriesAndKeepsAtMostTheSpareLimit) {
    Packets ps;
    MSPUDPPacket* p = ps.make(DATA);
    MSPUDPSendQueue q;
    const u32 n = MSP_SPARE_ENTRIES + 10;
    for (u32 i = 0; i < n; ++i) ASSERT_TRUE(q.push(static_cast<u16>(i), p));
    q.take_batch();
    while (q.front() != nullptr) q.pop();
    EXPECT_EQ(q.spare_count(), MSP_SPARE_ENTRIES);
    EXPECT_EQ(refs(p), 1u);

    // A steady stream takes its entries from the spares, and makes none.
    ASSERT_TRUE(q.push(1, p));
    EXPECT_EQ(q.spare_count(), MSP_SPARE_ENTRIES - 1);
    q.take_batch();
    const MSPUDPQueueEntry* reused = q.front();
    q.pop();
    ASSERT_TRUE(q.push(2, p));
    q.take_batch();
    EXPECT_EQ(q.front(), reused) << "a popped entry is the next one pushed";
    EXPECT_EQ(q.front()->tag, 2u);
    EXPECT_EQ(q.front()->next, nullptr) << "a reused entry starts clean";
}

}  // namespace
