// Register GETs per second against a firmware that answers at once, per
// route, with the CR operations one GET costs beside it (requests that
// reached the kernel module, or the remote server); the baselines are one CR
// word read through the same module and over the same server.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/sim/SimulatedMachine.h"
#include "tests/sim/firmware/ServeIcmd.h"
#include "tests/sim/remote/RemoteServer.h"
#include "zqcr/zqcr.h"

namespace {

constexpr uint16_t kRegister = 0x9042;

struct Routes {
    std::vector<std::unique_ptr<ztk_sim::SimulatedFirmware>> firmware;
    // Servers of version 1.4 (mailbox words) and 1.7 ("I" commands), after
    // the firmware they call.
    std::unique_ptr<ztk_sim::RemoteServer> wordServer;
    std::unique_ptr<ztk_sim::RemoteServer> commandServer;
    ztk_sim::SimulatedMachine machine;
};

// One machine for the whole run: an adapter with ICMD, and the two HCR
// devices, one whose mailbox takes block writes and one that does not; the
// adapter is also served remotely.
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
            return device;
        };
        auto adapter = add(1, 0x20b, "zq4001", true);
        add(2, 0x1f5, "zq4002", true);
        add(3, 0x1f7, "zq4003", false);
        made->machine.Start();
        for (auto [server, minor] : {std::pair{&made->wordServer, 4}, std::pair{&made->commandServer, 7}}) {
            *server = std::make_unique<ztk_sim::RemoteServer>(ztk_sim::RemoteServer::Options{.minor = minor});
            (*server)->AddDevice("zq4001_pciconf0", adapter);
            (*server)->SetIcmdExecutor(ztk_sim::ServeIcmdFrom(*made->firmware.front()));
            (*server)->Start();
        }
        return made;
    }();
    return *routes;
}

// The requests one GET costs, where the route's requests are counted.
struct Route {
    std::string name;
    std::function<size_t()> requests;
    std::function<void()> clear;
};

Route KernelModule(const char* node)
{
    auto& module = Machine().machine.module();
    return {node, [&module] { return module.Requests().size(); }, [&module] { module.ClearRequests(); }};
}

Route Remote(ztk_sim::RemoteServer& server)
{
    setenv("SSH_TIMEOUT", "0", 1); // plain TCP
    return {server.Name("zq4001_pciconf0"), [&server] { return server.Requests().size(); },
            [&server] { server.ClearRequests(); }};
}

void ReportCrOperations(benchmark::State& state, const Route& route)
{
    state.counters["CR ops/GET"] =
        benchmark::Counter(static_cast<double>(route.requests()), benchmark::Counter::kAvgIterations);
    route.clear();
}

void WordReads(benchmark::State& state, const Route& route)
{
    mfile* mf = mdev_open(route.name.c_str());
    if (mf == nullptr) {
        state.SkipWithError("the device does not open");
        return;
    }
    route.clear();
    uint32_t value = 0;
    for (auto _ : state) {
        if (mread4(mf, 0x10000, &value) != 4) {
            state.SkipWithError("read failed");
            break;
        }
    }
    ReportCrOperations(state, route);
    mdev_close(mf);
}

void RegisterGets(benchmark::State& state, const Route& route)
{
    mfile* mf = mdev_open(route.name.c_str());
    const auto size = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> image(size);
    int status = 0;
    // The first access sets the mailbox up; it is not what is measured.
    if (mf == nullptr || maccess_reg(mf, kRegister, 1, image.data(), size, size, size, &status) != 0) {
        state.SkipWithError("no register access");
        mdev_close(mf);
        return;
    }
    route.clear();
    for (auto _ : state) {
        if (maccess_reg(mf, kRegister, 1, image.data(), size, size, size, &status) != 0) {
            state.SkipWithError("GET failed");
            break;
        }
    }
    ReportCrOperations(state, route);
    state.SetItemsProcessed(state.iterations());
    mdev_close(mf);
}

void BM_CrWordReadKernelModule(benchmark::State& state)
{
    WordReads(state, KernelModule("/dev/dvk/zq4001_pciconf0"));
}
BENCHMARK(BM_CrWordReadKernelModule)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CrWordReadRemote(benchmark::State& state)
{
    WordReads(state, Remote(*Machine().commandServer));
}
BENCHMARK(BM_CrWordReadRemote)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RegisterGetIcmdKernelModule(benchmark::State& state)
{
    RegisterGets(state, KernelModule("/dev/dvk/zq4001_pciconf0"));
}
BENCHMARK(BM_RegisterGetIcmdKernelModule)->Arg(16)->Arg(256)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RegisterGetIcmdRemoteWords(benchmark::State& state)
{
    RegisterGets(state, Remote(*Machine().wordServer));
}
BENCHMARK(BM_RegisterGetIcmdRemoteWords)->Arg(16)->Arg(256)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RegisterGetIcmdRemoteCommand(benchmark::State& state)
{
    RegisterGets(state, Remote(*Machine().commandServer));
}
BENCHMARK(BM_RegisterGetIcmdRemoteCommand)->Arg(16)->Arg(256)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RegisterGetToolsHcrBlock(benchmark::State& state)
{
    RegisterGets(state, KernelModule("/dev/dvk/zq4002_pci_cr0"));
}
BENCHMARK(BM_RegisterGetToolsHcrBlock)->Arg(16)->Arg(256)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RegisterGetToolsHcrPieces(benchmark::State& state)
{
    RegisterGets(state, KernelModule("/dev/dvk/zq4003_pci_cr0"));
}
BENCHMARK(BM_RegisterGetToolsHcrPieces)->Arg(16)->Arg(256)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
