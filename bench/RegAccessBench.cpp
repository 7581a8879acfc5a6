// Register GETs per second against a firmware that answers at once, per
// route, with the CR operations one GET costs (requests that reached the
// kernel module) beside it; the baseline is one CR word read through the
// same module.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/sim/SimulatedMachine.h"
#include "tests/sim/firmware/SimulatedFirmware.h"
#include "zqcr/zqcr.h"

namespace {

constexpr uint16_t kRegister = 0x9042;

struct Routes {
    ztk_sim::SimulatedMachine machine;
    std::vector<std::unique_ptr<ztk_sim::SimulatedFirmware>> firmware;
};

// One machine for the whole run: an adapter with ICMD, and the two HCR
// devices, one whose mailbox takes block writes and one that does not.
Routes& Machine()
{
    static std::unique_ptr<Routes> routes = [] {
        auto made = std::make_unique<Routes>();
        auto add = [&made](uint8_t bus, uint32_t hwId, const char* prefix, bool blockWritable) {
            auto device = made->machine.AddAdapter({0, bus, 0, 0}, hwId, prefix);
            ztk_sim::ToolsHcrOptions hcr;
            hcr.blockWritable = blockWritable;
            made->firmware.push_back(std::make_unique<ztk_sim::SimulatedFirmware>(device, ztk_sim::IcmdOptions{}, hcr));
            made->firmware.back()->registers().AddRegister(kRegister, 256);
        };
        add(1, 0x20b, "zq4001", true);
        add(2, 0x1f5, "zq4002", true);
        add(3, 0x1f7, "zq4003", false);
        made->machine.Start();
        return made;
    }();
    return *routes;
}

void ReportCrOperations(benchmark::State& state)
{
    state.counters["CR ops/GET"] = benchmark::Counter(
        static_cast<double>(Machine().machine.module().Requests().size()), benchmark::Counter::kAvgIterations);
    Machine().machine.module().ClearRequests();
}

void BM_CrWordRead(benchmark::State& state)
{
    mfile* mf = (Machine(), mdev_open("/dev/dvk/zq4001_pciconf0"));
    if (mf == nullptr) {
        state.SkipWithError("the configuration node does not open");
        return;
    }
    Machine().machine.module().ClearRequests();
    uint32_t value = 0;
    for (auto _ : state) {
        if (mread4(mf, 0x10000, &value) != 4) {
            state.SkipWithError("read failed");
            break;
        }
    }
    ReportCrOperations(state);
    mdev_close(mf);
}
BENCHMARK(BM_CrWordRead)->Unit(benchmark::kMicrosecond);

void RegisterGets(benchmark::State& state, const char* node)
{
    mfile* mf = (Machine(), mdev_open(node));
    const auto size = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> image(size);
    int status = 0;
    // The first access sets the mailbox up; it is not what is measured.
    if (mf == nullptr || maccess_reg(mf, kRegister, 1, image.data(), size, size, size, &status) != 0) {
        state.SkipWithError("no register access");
        mdev_close(mf);
        return;
    }
    Machine().machine.module().ClearRequests();
    for (auto _ : state) {
        if (maccess_reg(mf, kRegister, 1, image.data(), size, size, size, &status) != 0) {
            state.SkipWithError("GET failed");
            break;
        }
    }
    ReportCrOperations(state);
    state.SetItemsProcessed(state.iterations());
    mdev_close(mf);
}

void BM_RegisterGetIcmdKernelModule(benchmark::State& state)
{
    RegisterGets(state, "/dev/dvk/zq4001_pciconf0");
}
BENCHMARK(BM_RegisterGetIcmdKernelModule)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);

void BM_RegisterGetToolsHcrBlock(benchmark::State& state)
{
    RegisterGets(state, "/dev/dvk/zq4002_pci_cr0");
}
BENCHMARK(BM_RegisterGetToolsHcrBlock)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);

void BM_RegisterGetToolsHcrPieces(benchmark::State& state)
{
    RegisterGets(state, "/dev/dvk/zq4003_pci_cr0");
}
BENCHMARK(BM_RegisterGetToolsHcrPieces)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace
