// Packing and unpacking a register image sits on every register access; the
// 256-byte resource-dump page, read in a loop by the trace collector, is the
// largest. memcpy of the same bytes is the floor.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "tools_layouts/reg_access_hca_layouts.h"

namespace {

void BM_Memcpy256(benchmark::State& state)
{
    uint8_t source[256];
    uint8_t target[256];
    memset(source, 0x5A, sizeof(source));
    for (auto _ : state) {
        benchmark::DoNotOptimize(source);
        memcpy(target, source, sizeof(target));
        benchmark::DoNotOptimize(target);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 256);
}
BENCHMARK(BM_Memcpy256);

void BM_ResourceDumpPackUnpack(benchmark::State& state)
{
    reg_access_hca_resource_dump_ext dump{};
    dump.segment_type = 0x1000;
    dump.more_dump = 1;
    dump.index1 = 7;
    dump.device_opaque = 0x1122334455667788;
    for (uint32_t i = 0; i < 52; ++i) {
        dump.inline_data[i] = i * 0x01010101u;
    }
    uint8_t image[256] = {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(dump);
        reg_access_hca_resource_dump_ext_pack(&dump, image);
        benchmark::DoNotOptimize(image);
        reg_access_hca_resource_dump_ext_unpack(&dump, image);
        benchmark::DoNotOptimize(dump);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 256);
}
BENCHMARK(BM_ResourceDumpPackUnpack);

}  // namespace
