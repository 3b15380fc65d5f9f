// Memory for packets, recycled.
//
// Every datagram has its packet, made on one thread and released on another
// (a caller thread and the net thread, or the net thread and the business
// thread), some hundred thousand times a second. Through malloc each of those
// frees takes the allocating thread's arena lock and touches cold chunk
// headers. The pool keeps released blocks instead: per thread a small cache
// that needs no lock, behind it one shared list that blocks move to and from
// in batches, so a lock is taken once per batch. (Windows has no per-thread
// caches: msp_packet_pool_win32.cpp says why.)
#pragma once

#include <cstddef>

// Block of size bytes; null when none can be had. Sizes other than the one the
// pool is made for go to malloc.
void* msp_packet_pool_take(std::size_t size) noexcept;
// Gives back a block from msp_packet_pool_take(size). Null is ignored.
void msp_packet_pool_give(void* block, std::size_t size) noexcept;
// Blocks kept for reuse in the shared list and the calling thread's cache (for tests).
std::size_t msp_packet_pool_kept() noexcept;
