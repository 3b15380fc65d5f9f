// The packet pool: recycled blocks come back as new packets, across threads
// and thread exits, and the pool keeps a bounded number of them.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include <vazerir/mc_object.h>

#include "mspudppacket/msp_packet_pool.h"
#include "mspudppacket/msp_udp_packet.h"

namespace {

using Packet = MC_Ref<MSPUDPPacket>;

std::string key_of(const void* p) {
    char want[64];
    std::snprintf(want, sizeof want, "MSPUDPPacket_0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return want;
}

TEST(MSPUDPPacketPool, ARecycledBlockIsANewPacket) {
    Packet first = Packet::adopt(MSPUDPPacket::create());
    ASSERT_TRUE(first);
    const void* block = first.get();
    // Everything a used packet carries: bytes, length, ticks, a formatted key.
    ASSERT_TRUE(first->encrypt_user_data(reinterpret_cast<const u8*>("stale"), 5, 0, nullptr, nullptr));
    first->buffer[0] |= MSPUDPPacket::FLAG_EXTENSION;
    first->buffer[8] = 200;
    first->buffer[1499] = 0xEE;
    first->queue_tick = 77;
    EXPECT_EQ(key_of(block), first->get_obj_key());
    first.reset();

    // The same thread's next packet takes the block it just gave back.
    Packet again = Packet::adopt(MSPUDPPacket::create());
    ASSERT_TRUE(again);
    EXPECT_EQ(again.get(), block);
    EXPECT_EQ(again->buffer_size, MSPUDPPacket::BUFFER_SIZE);
    // The header starts over; what lies behind it is the producer's to write
    // (test_packet.cpp shows that nothing of it ever goes out or is read).
    for (u32 i = 0; i <= MSPUDPPacket::HEADER_SIZE; ++i) ASSERT_EQ(again->buffer[i], 0) << i;
    EXPECT_EQ(again->data_length, 0u);
    EXPECT_EQ(again->queue_tick, 0u);
    EXPECT_EQ(again->header_length(), MSPUDPPacket::HEADER_SIZE);
    EXPECT_EQ(again->get_ref_cnt(), 1u);
    EXPECT_TRUE(again->check_object_valid());
    EXPECT_EQ(key_of(block), again->get_obj_key());
}

TEST(MSPUDPPacketPool, PacketsMadeOnOneThreadAndReleasedOnAnotherAreReused) {
    // The send path's pattern: a producer makes packets, a consumer releases
    // them; the producer's later packets come from what the consumer gave back.
    constexpr int ROUNDS = 20;
    constexpr int PER_ROUND = 500;
    std::vector<const void*> seen;
    int reused = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<MSPUDPPacket*> made;
        for (int i = 0; i < PER_ROUND; ++i) {
            MSPUDPPacket* p = MSPUDPPacket::create();
            ASSERT_NE(p, nullptr);
            p->buffer[0] = static_cast<u8>(i);
            made.push_back(p);
        }
        // Blocks move between the threads' caches and the shared list in
        // chains: none may be handed out twice.
        ASSERT_EQ(std::set<const void*>(made.begin(), made.end()).size(), made.size()) << "round " << round;
        if (round > 0) {
            for (MSPUDPPacket* p : made)
                for (const void* old : seen)
                    if (old == p) {
                        ++reused;
                        break;
                    }
        }
        seen.assign(made.begin(), made.end());
        std::thread consumer([&made] {
            for (MSPUDPPacket* p : made) p->release_reference();
        });
        consumer.join();
    }
    // The consumer thread's cache goes to the shared list when it ends, so
    // nearly every later packet is a recycled one.
    EXPECT_GT(reused, (ROUNDS - 1) * PER_ROUND / 2);
}

TEST(MSPUDPPacketPool, KeepsABoundedNumberOfBlocks) {
    std::vector<MSPUDPPacket*> many;
    for (int i = 0; i < 20000; ++i) {
        MSPUDPPacket* p = MSPUDPPacket::create();
        ASSERT_NE(p, nullptr);
        many.push_back(p);
    }
    for (MSPUDPPacket* p : many) p->release_reference();
    // The rest went back to the system: the pool is not a leak that grows
    // with the largest burst ever seen.
    EXPECT_LE(msp_packet_pool_kept(), 4096u + 256u);
    EXPECT_GE(msp_packet_pool_kept(), 256u);
}

TEST(MSPUDPPacketPool, OtherSizesGoToTheHeap) {
    void* odd = msp_packet_pool_take(sizeof(MSPUDPPacket) + 1);
    ASSERT_NE(odd, nullptr);
    msp_packet_pool_give(odd, sizeof(MSPUDPPacket) + 1);
    msp_packet_pool_give(nullptr, sizeof(MSPUDPPacket));
}

}  // namespace
