// The packet pool's per-thread caches, whose life differs by platform
// (msp_packet_pool_posix.cpp, msp_packet_pool_win32.cpp). The shared list and
// the moves between it and a cache are msp_packet_pool.cpp's.
#pragma once

namespace msp_pool {

struct Free_Block {
    Free_Block* next;
    // Set on the first block of a chain in the shared list only.
    Free_Block* next_chain;
    unsigned chain_count;
};

// Blocks linked through their first bytes.
struct Block_List {
    Free_Block* head = nullptr;
    unsigned count = 0;

    void push(Free_Block* b) {
        b->next = head;
        head = b;
        ++count;
    }
    Free_Block* pop() {
        Free_Block* b = head;
        if (b != nullptr) {
            head = b->next;
            --count;
        }
        return b;
    }
};

// One per thread, used by that thread only.
struct Thread_Cache {
    Block_List list;
};

// The calling thread's cache; null when it has none, and then its blocks go
// to and come from the shared list one at a time.
Thread_Cache* thread_cache() noexcept;

// Moves every block of a cache to the shared list (or back to the system
// beyond what that keeps): for a cache whose thread ends.
void give_back(Thread_Cache& cache) noexcept;

}  // namespace msp_pool
