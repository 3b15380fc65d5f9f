// MC_Data buffers and the shared packet's lifetime (leaks show under ASan).
#include <gtest/gtest.h>

#include <cstring>

#include "vazerir/mc_data.h"

namespace {

bool all_zero(const u8* p, u32 n) {
    for (u32 i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

TEST(Data, allocate_gives_zero_filled_memory_and_replaces) {
    MC_Data d;
    EXPECT_EQ(d.buffer, nullptr);
    EXPECT_EQ(d.buffer_size, 0u);

    ASSERT_TRUE(d.allocate_buffer(1500));
    EXPECT_EQ(d.buffer_size, 1500u);
    EXPECT_EQ(d.data_length, 0u);
    EXPECT_TRUE(all_zero(d.buffer, 1500));
    std::memset(d.buffer, 0xFF, 1500);
    d.data_length = 1500;

    // Reused memory comes back zeroed too.
    ASSERT_TRUE(d.allocate_buffer(1500));
    EXPECT_TRUE(all_zero(d.buffer, 1500));
    EXPECT_EQ(d.data_length, 0u);

    ASSERT_TRUE(d.allocate_buffer(64));
    EXPECT_EQ(d.buffer_size, 64u);
    d.buffer[63] = 1;  // the whole size is usable (ASan checks)

    ASSERT_TRUE(d.allocate_buffer(0));
    EXPECT_NE(d.buffer, nullptr);
    EXPECT_EQ(d.buffer_size, 0u);

    d.free_buffer();
    EXPECT_EQ(d.buffer, nullptr);
    EXPECT_EQ(d.buffer_size, 0u);
    EXPECT_EQ(d.data_length, 0u);
    d.free_buffer();  // twice is harmless
}

TEST(Data, last_release_of_a_packet_frees_it_and_its_buffer) {
    MC_Shared_Data_Packet* p = new MC_Shared_Data_Packet();
    ASSERT_TRUE(p->allocate_buffer(2048));
    p->data_length = 16;
    p->add_reference();
    EXPECT_EQ(p->release_reference(), 1u);
    EXPECT_EQ(p->buffer_size, 2048u);
    EXPECT_EQ(p->release_reference(), 0u);  // deleted here, buffer with it
}

}  // namespace
