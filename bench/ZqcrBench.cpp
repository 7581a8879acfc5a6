// The device access library against the simulated kernel module: a 1 MiB
// block read through the mapped BAR beside a plain memcpy of 1 MiB and a
// plain loop of byte-swapped 32-bit loads over the same mapping, and the
// cost of an open and close (which lists every device) with 1 to 256 PCI
// functions, beside the listing alone, with the file-system requests each
// listed function costs. From user space: CR words through
// the vendor-specific capability of the simulated configuration file,
// beside one configuration-space read, with the number of configuration-
// space system calls each word costs and the least the window's protocol
// needs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/sim/SimulatedMachine.h"
#include "zqcr/zqcr.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kBlock = 1 << 20;
constexpr int kFunctions = 64;

// One machine at a time, with the given number of functions under /dev/dvk
// (64 unless a benchmark asks for another), made anew when a benchmark asks
// for another number.
ztk_sim::SimulatedMachine& Machine(int functions = kFunctions)
{
    static std::unique_ptr<ztk_sim::SimulatedMachine> machine;
    static int made = 0;
    if (machine == nullptr || made != functions) {
        machine.reset();
        machine = std::make_unique<ztk_sim::SimulatedMachine>();
        for (int i = 0; i < functions; ++i) {
            auto device = machine->AddAdapter({0, static_cast<uint8_t>(i / 32 + 1), static_cast<uint8_t>(i % 32), 0},
                                              0x21e, "zq" + std::to_string(4000 + i));
            // The spaces a usable vendor-specific capability offers.
            device->AddSpace(1, 0x100000);
            device->AddSpace(10, 0x100000);
        }
        machine->Start();
        made = functions;
    }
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

// The least a mapped block read can cost: whole 32-bit loads from the same
// mapping, each byte-swapped, into the same buffer.
void BM_MappedBarVolatileLoopBaseline(benchmark::State& state)
{
    Machine();
    mfile* mf = mdev_open("/dev/dvk/zq4000_pci_cr0");
    if (mf == nullptr || mf->bar == nullptr || mf->bar_size < 0x100000 + kBlock) {
        state.SkipWithError("the CR node has no window");
        mdev_close(mf);
        return;
    }
    std::vector<uint8_t> buffer(kBlock);
    mread4_block(mf, 0x100000, buffer.data(), kBlock);
    const auto* words = reinterpret_cast<const volatile uint32_t*>(static_cast<uint8_t*>(mf->bar) + 0x100000);
    uint8_t* out = buffer.data();
    for (auto _ : state) {
        for (size_t i = 0; i < kBlock / 4; ++i) {
            uint32_t word = __builtin_bswap32(words[i]);
            std::memcpy(out + 4 * i, &word, 4);
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kBlock);
    mdev_close(mf);
}
BENCHMARK(BM_MappedBarVolatileLoopBaseline);

// The file-system requests each listed function cost per iteration.
void ReportRequestsPerFunction(benchmark::State& state, uint64_t before, int functions)
{
    // The releases of the last closes arrive after them.
    usleep(20000);
    double requests = static_cast<double>(Machine(functions).FileSystemRequests() - before);
    state.counters["fs_requests_per_function"] =
        requests / static_cast<double>(state.iterations()) / static_cast<double>(functions);
}

// The listing alone, which every open makes: the baseline of the open.
void BM_Listing(benchmark::State& state)
{
    const auto functions = static_cast<int>(state.range(0));
    uint64_t before = Machine(functions).FileSystemRequests();
    for (auto _ : state) {
        int count = 0;
        mdev_info* devices = mdev_list_info(0xffffff, &count, 1);
        if (count != functions) {
            state.SkipWithError("wrong listing");
        }
        mdev_info_free(devices, count);
    }
    ReportRequestsPerFunction(state, before, functions);
}
BENCHMARK(BM_Listing)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_OpenAndClose(benchmark::State& state)
{
    const auto functions = static_cast<int>(state.range(0));
    uint64_t before = Machine(functions).FileSystemRequests();
    const std::string node = "/dev/dvk/zq" + std::to_string(4000 + functions / 2) + "_pci_cr0";
    for (auto _ : state) {
        mfile* mf = mdev_open(node.c_str());
        if (mf == nullptr) {
            state.SkipWithError("the CR node does not open");
            break;
        }
        mdev_close(mf);
    }
    ReportRequestsPerFunction(state, before, functions);
}
BENCHMARK(BM_OpenAndClose)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->UseRealTime()->Unit(benchmark::kMicrosecond);

constexpr const char* kUserLevelFunction = "/sys/bus/pci/devices/0000:01:00.0/config";
constexpr uint32_t kVsecData = ztk_sim::PciConfigSpace::kVsecOffset + 20;

// The protocol's own configuration accesses: to take the semaphore (read
// it, read the counter, write the ticket, read it back), select the space
// (read, write, read back) and release it (write) once per access or
// block; per word, the address write, one look at the flag and the data
// read (data write, address write and one look for a write).
constexpr double kAccessesPerCycle = 8;
constexpr double kAccessesPerWord = 3;

void ReportConfigAccesses(benchmark::State& state, double words)
{
    double accesses = static_cast<double>(Machine().sysfs().ConfigAccesses().size());
    Machine().sysfs().ClearConfigAccesses();
    double wordsPerCycle = static_cast<double>(state.range(0));
    state.counters["accesses_per_word"] = accesses / words;
    state.counters["floor_per_word"] = kAccessesPerWord + kAccessesPerCycle / wordsPerCycle;
    state.SetItemsProcessed(static_cast<int64_t>(words));
}

void BM_ConfigSpaceReadBaseline(benchmark::State& state)
{
    Machine();
    int fd = open(kUserLevelFunction, O_RDWR);
    if (fd < 0) {
        state.SkipWithError("the configuration file does not open");
        return;
    }
    uint32_t word = 0;
    for (auto _ : state) {
        if (pread(fd, &word, 4, kVsecData) != 4) {
            state.SkipWithError("short read");
            break;
        }
        benchmark::DoNotOptimize(word);
    }
    close(fd);
    Machine().sysfs().ClearConfigAccesses();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConfigSpaceReadBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Words one at a time (range 1) or in blocks of range(0) words.
void BM_VsecWindowRead(benchmark::State& state)
{
    Machine();
    mfile* mf = mdev_open_pci(kUserLevelFunction, 0);
    if (mf == nullptr || mf->access_type != ACCESS_PCI_CONFIG || !mdev_vsec_usable(mf)) {
        state.SkipWithError("no usable VSEC window");
        mdev_close(mf);
        return;
    }
    const int words = static_cast<int>(state.range(0));
    std::vector<uint32_t> buffer(static_cast<size_t>(words));
    Machine().sysfs().ClearConfigAccesses();
    for (auto _ : state) {
        int done = words == 1 ? mread4(mf, 0x10000, buffer.data())
                              : mread4_block(mf, 0x10000, buffer.data(), 4 * words);
        if (done != (words == 1 ? 4 : 4 * words)) {
            state.SkipWithError("failed read");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    ReportConfigAccesses(state, static_cast<double>(state.iterations()) * words);
    mdev_close(mf);
}
BENCHMARK(BM_VsecWindowRead)->Arg(1)->Arg(64)->Arg(256)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
