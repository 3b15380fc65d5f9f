// The packet pool: per-thread caches (where the platform has them) in front
// of one shared list.
#include "mspudppacket/msp_packet_pool.h"

#include <cstdlib>
#include <mutex>
#include <new>

#include "mspudppacket/msp_packet_pool_thread.h"
#include "mspudppacket/msp_udp_packet.h"

#if defined(__SANITIZE_ADDRESS__)
#define MSP_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MSP_POOL_ASAN 1
#endif
#endif
#ifdef MSP_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

using msp_pool::Block_List;
using msp_pool::Free_Block;

namespace {

constexpr std::size_t BLOCK_SIZE = sizeof(MSPUDPPacket);
constexpr unsigned LOCAL_MAX = 256;    // a thread's cache; beyond it a batch moves to the shared list
constexpr unsigned BATCH = 128;        // blocks moved under one lock
constexpr unsigned SHARED_MAX = 4096;  // about 6 MB kept at most; beyond it blocks go back to the system

// A block in the pool is poisoned for ASan but for its link, so a packet used
// after its release is still reported.
void poison(Free_Block* b) {
#ifdef MSP_POOL_ASAN
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(b) + sizeof(Free_Block), BLOCK_SIZE - sizeof(Free_Block));
#else
    (void)b;
#endif
}

void unpoison(Free_Block* b) {
#ifdef MSP_POOL_ASAN
    ASAN_UNPOISON_MEMORY_REGION(b, BLOCK_SIZE);
#else
    (void)b;
#endif
}

// The shared list: chains of blocks, each moved to and from a thread's
// cache whole. A move then touches one block under the lock, not every
// block of the batch: the blocks were last written on another core, and
// walking them one by one was a chain of cache misses for each batch.
struct Chain_Stack {
    Free_Block* top = nullptr;  // first block of the first chain
    unsigned count = 0;         // blocks in all chains

    // head..tail (linked by next, tail's null) as one chain of n.
    void push(Free_Block* head, unsigned n) {
        head->next_chain = top;
        head->chain_count = n;
        top = head;
        count += n;
    }
    // The first chain whole, as a list; empty when there is none.
    Block_List pop_chain() {
        Block_List out;
        if (top == nullptr) return out;
        out.head = top;
        out.count = top->chain_count;
        top = top->next_chain;
        count -= out.count;
        return out;
    }
    // One block: the first chain loses its head.
    Free_Block* pop_one() {
        Free_Block* b = top;
        if (b == nullptr) return nullptr;
        Free_Block* rest = b->next;
        if (rest != nullptr) {
            rest->next_chain = b->next_chain;
            rest->chain_count = b->chain_count - 1;
            top = rest;
        } else {
            top = b->next_chain;
        }
        --count;
        b->next = nullptr;
        return b;
    }
};

// Guarded by mu. Never destroyed: an engine thread may release its last
// packets after the process's static objects are gone.
struct Shared_Pool {
    std::mutex mu;
    Chain_Stack chains;
};

Shared_Pool& shared_pool() {
    static Shared_Pool* pool = new Shared_Pool;
    return *pool;
}

// Moves up to n blocks from the front of from to the shared list as one
// chain, or back to the system when the list holds enough.
void give_to_shared(Block_List& from, unsigned n) {
    if (from.head == nullptr || n == 0) return;
    // The cache's own blocks, warm in this core's cache.
    Free_Block* head = from.head;
    Free_Block* tail = head;
    unsigned k = 1;
    for (; k < n && tail->next != nullptr; ++k) tail = tail->next;
    from.head = tail->next;
    from.count -= k;
    tail->next = nullptr;
    Shared_Pool& pool = shared_pool();
    {
        std::lock_guard<std::mutex> lock(pool.mu);
        if (pool.chains.count + k <= SHARED_MAX) {
            pool.chains.push(head, k);
            return;
        }
    }
    while (head != nullptr) {
        Free_Block* b = head;
        head = head->next;
        unpoison(b);
        std::free(b);
    }
}

}  // namespace

void msp_pool::give_back(Thread_Cache& cache) noexcept {
    while (cache.list.head != nullptr) give_to_shared(cache.list, BATCH);
}

void* msp_packet_pool_take(std::size_t size) noexcept {
    if (size != BLOCK_SIZE) return std::malloc(size);
    Free_Block* b = nullptr;
    if (msp_pool::Thread_Cache* cache = msp_pool::thread_cache()) {
        Block_List& local = cache->list;
        if (local.head == nullptr) {
            Shared_Pool& pool = shared_pool();
            std::lock_guard<std::mutex> lock(pool.mu);
            local = pool.chains.pop_chain();
        }
        b = local.pop();
    } else {
        Shared_Pool& pool = shared_pool();
        std::lock_guard<std::mutex> lock(pool.mu);
        b = pool.chains.pop_one();
    }
    if (b == nullptr) return std::malloc(BLOCK_SIZE);
    unpoison(b);
    return b;
}

void msp_packet_pool_give(void* block, std::size_t size) noexcept {
    if (block == nullptr) return;
    if (size != BLOCK_SIZE) {
        std::free(block);
        return;
    }
    Free_Block* b = static_cast<Free_Block*>(block);
    poison(b);
    msp_pool::Thread_Cache* cache = msp_pool::thread_cache();
    if (cache == nullptr) {
        Block_List one;
        one.push(b);
        give_to_shared(one, 1);
        return;
    }
    Block_List& local = cache->list;
    local.push(b);
    if (local.count > LOCAL_MAX) give_to_shared(local, BATCH);
}

std::size_t msp_packet_pool_kept() noexcept {
    // No count shared by all threads: one atomic line bouncing between a
    // producer and a consumer thread costs more than the pool saves.
    Shared_Pool& pool = shared_pool();
    std::lock_guard<std::mutex> lock(pool.mu);
    const msp_pool::Thread_Cache* cache = msp_pool::thread_cache();
    return pool.chains.count + (cache != nullptr ? cache->list.count : 0);
}
