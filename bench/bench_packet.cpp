// Packet creation and release, against a bare calloc/free of the same
// 1500-byte buffer.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "mspudppacket/msp_udp_packet.h"

namespace {

// How many packets are alive at once in the batch forms: a burst of received
// datagrams waiting for delivery, where the allocator cannot hand the same
// block back every time.
constexpr int BATCH = 64;

void BM_Packet_CreateRelease(benchmark::State& state) {
    for (auto _ : state) {
        MSPUDPPacket* p = MSPUDPPacket::create();
        if (p == nullptr) {
            state.SkipWithError("no packet");
            break;
        }
        benchmark::DoNotOptimize(p);
        p->release_reference();
    }
}

void BM_Baseline_Calloc_Free(benchmark::State& state) {
    for (auto _ : state) {
        void* b = std::calloc(1, MSPUDPPacket::BUFFER_SIZE);
        if (b == nullptr) {
            state.SkipWithError("no memory");
            break;
        }
        benchmark::DoNotOptimize(b);
        std::free(b);
    }
}

void BM_Packet_CreateRelease_Batch64(benchmark::State& state) {
    MSPUDPPacket* p[BATCH];
    for (auto _ : state) {
        for (auto& q : p) q = MSPUDPPacket::create();
        benchmark::DoNotOptimize(p);
        for (auto& q : p) MC_Object::safe_release_reference(q);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * BATCH);
}

void BM_Baseline_Calloc_Free_Batch64(benchmark::State& state) {
    void* b[BATCH];
    for (auto _ : state) {
        for (auto& q : b) q = std::calloc(1, MSPUDPPacket::BUFFER_SIZE);
        benchmark::DoNotOptimize(b);
        for (auto& q : b) std::free(q);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * BATCH);
}

BENCHMARK(BM_Packet_CreateRelease);
BENCHMARK(BM_Baseline_Calloc_Free);
BENCHMARK(BM_Packet_CreateRelease_Batch64);
BENCHMARK(BM_Baseline_Calloc_Free_Batch64);

}  // namespace

BENCHMARK_MAIN();
