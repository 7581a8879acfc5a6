// The device access library against the simulated kernel module: a 1 MiB
// block read through the mapped BAR beside a plain memcpy of 1 MiB, and the
// cost of an open and close (which lists every device) with 64 PCI
// functions, beside the listing alone.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tests/sim/SimulatedMachine.h"
#include "zqcr/zqcr.h"

namespace {

constexpr int kBlock = 1 << 20;
constexpr int kFunctions = 64;

// One machine for the whole run, with 64 functions under /dev/dvk.
ztk_sim::SimulatedMachine& Machine()
{
    static std::unique_ptr<ztk_sim::SimulatedMachine> machine = [] {
        auto made = std::make_unique<ztk_sim::SimulatedMachine>();
        for (int i = 0; i < kFunctions; ++i) {
            made->AddAdapter({0, static_cast<uint8_t>(i + 1), 0, 0}, 0x21e, "zq" + std::to_string(4000 + i));
        }
        made->Start();
        return made;
    }();
    return *machine;
}

void BM_MemcpyBaseline(benchmark::State& state)
{
    std::vector<uint8_t> from(kBlock, 0x5a), to(kBlock);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kBlock);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_MemcpyBaseline);

void BM_MappedBarBlockRead(benchmark::State& state)
{
    Machine();
    mfile* mf = mdev_open("/dev/dvk/zq4000_pci_cr0");
    if (mf == nullptr) {
        state.SkipWithError("the CR node does not open");
        return;
    }
    std::vector<uint8_t> buffer(kBlock);
    mread4_block(mf, 0x100000, buffer.data(), kBlock); // the window's pages are in memory from here on
    for (auto _ : state) {
        if (mread4_block(mf, 0x100000, buffer.data(), kBlock) != kBlock) {
            state.SkipWithError("short block");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * kBlock);
    mdev_close(mf);
}
BENCHMARK(BM_MappedBarBlockRead);

void BM_ListingOf64Functions(benchmark::State& state)
{
    Machine();
    for (auto _ : state) {
        int count = 0;
        mdev_info* devices = mdev_list_info(0xffffff, &count, 1);
        if (count != kFunctions) {
            state.SkipWithError("wrong listing");
        }
        mdev_info_free(devices, count);
    }
}
BENCHMARK(BM_ListingOf64Functions)->Unit(benchmark::kMicrosecond);

void BM_OpenAndCloseWith64Functions(benchmark::State& state)
{
    Machine();
    for (auto _ : state) {
        mfile* mf = mdev_open("/dev/dvk/zq4031_pci_cr0");
        if (mf == nullptr) {
            state.SkipWithError("the CR node does not open");
            break;
        }
        mdev_close(mf);
    }
}
BENCHMARK(BM_OpenAndCloseWith64Functions)->Unit(benchmark::kMicrosecond);

}  // namespace
