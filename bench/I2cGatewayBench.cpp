// One I2C block read of 64 bytes (mi2c_read_block) from an EEPROM behind
// the CR-space I2C gateway of the simulated kernel module, through the
// classic gateway (one byte per transfer) and the SMBus gateway (four bytes
// per transfer, the offset as a transfer of its own or with a repeated
// start), beside one 64-byte CR block read of the same node. Each reports the CR operations
// (kernel-module word requests) it made per byte, and the least the
// gateway's protocol needs: every step waited out with a single read.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "tests/sim/SimulatedMachine.h"
#include "tests/sim/device/I2cGateway.h"
#include "zqcr/zqcr.h"

namespace {

constexpr int kBytes = 64;
constexpr uint32_t kSmbusPrimary = 0xf4200;

struct Rig {
    ztk_sim::SimulatedMachine machine;
    std::shared_ptr<ztk_sim::DeviceModel> classic;
    std::shared_ptr<ztk_sim::DeviceModel> smbus;
    std::unique_ptr<ztk_sim::ClassicI2cGateway> classicGateway;
    std::unique_ptr<ztk_sim::SmbusI2cGateway> smbusGateway;
};

Rig& Machine()
{
    static std::unique_ptr<Rig> rig = [] {
        auto made = std::make_unique<Rig>();
        std::vector<uint8_t> eeprom(256);
        for (size_t i = 0; i < eeprom.size(); ++i) {
            eeprom[i] = static_cast<uint8_t>(i);
        }
        made->classic = made->machine.AddAdapter({0, 1, 0, 0}, 0x1f5, "zq4001");
        made->classic->I2c().AddTarget(0x50, eeprom);
        made->classicGateway = std::make_unique<ztk_sim::ClassicI2cGateway>(made->classic, 0xf0180);
        made->smbus = made->machine.AddAdapter({0, 2, 0, 0}, 0x250, "zq4002");
        made->smbus->I2c().AddTarget(0x50, eeprom);
        made->smbusGateway = std::make_unique<ztk_sim::SmbusI2cGateway>(made->smbus, kSmbusPrimary, kSmbusPrimary);
        made->machine.Start();
        setenv("FORCE_I2C", "1", 1); // the SMBus device's gateway needs permission
        return made;
    }();
    return *rig;
}

// The block read of the library, which cuts it per byte or per four bytes.
bool ReadBlock(mfile* mf, uint8_t* data)
{
    return mi2c_read_block(mf, 0x50, 1, 0, data, kBytes) == kBytes;
}

void Run(benchmark::State& state, const char* node, double minimumPerByte)
{
    Rig& rig = Machine();
    mfile* mf = mdev_open(node);
    if (mf == nullptr) {
        state.SkipWithError("the node does not open");
        return;
    }
    uint8_t data[kBytes];
    ReadBlock(mf, data); // the gateway's address and set-up, once per handle
    rig.machine.module().ClearRequests();
    for (auto _ : state) {
        if (!ReadBlock(mf, data)) {
            state.SkipWithError("the gateway read failed");
            break;
        }
        benchmark::DoNotOptimize(data);
    }
    double operations = static_cast<double>(rig.machine.module().Requests().size());
    rig.machine.module().ClearRequests();
    state.counters["cr_ops_per_byte"] = operations / (static_cast<double>(state.iterations()) * kBytes);
    state.counters["minimum_cr_ops_per_byte"] = minimumPerByte;
    state.SetBytesProcessed(state.iterations() * kBytes);
    mdev_close(mf);
}

void BM_CrBlockReadBaseline(benchmark::State& state)
{
    Rig& rig = Machine();
    mfile* mf = mdev_open("/dev/dvk/zq4001_pciconf0");
    if (mf == nullptr) {
        state.SkipWithError("the node does not open");
        return;
    }
    uint8_t data[kBytes];
    rig.machine.module().ClearRequests();
    for (auto _ : state) {
        if (mread4_block(mf, 0x10000, data, kBytes) != kBytes) {
            state.SkipWithError("short block");
            break;
        }
        benchmark::DoNotOptimize(data);
    }
    double operations = static_cast<double>(rig.machine.module().Requests().size());
    rig.machine.module().ClearRequests();
    state.counters["cr_ops_per_byte"] = operations / (static_cast<double>(state.iterations()) * kBytes);
    state.SetBytesProcessed(state.iterations() * kBytes);
    mdev_close(mf);
}
BENCHMARK(BM_CrBlockReadBaseline);

// Per byte: the offset (data word, control, wait), the read (control, wait,
// data word) and the end (control, wait); per block, the device id that
// decides whether the gateway may be used.
void BM_ClassicGateway64ByteRead(benchmark::State& state)
{
    Run(state, "/dev/dvk/zq4001_pciconf0", 8.0 + 1.0 / kBytes);
}
BENCHMARK(BM_ClassicGateway64ByteRead);

// Per four bytes: enable (2), the offset transaction (clear nack 2, data
// word, control, wait 2), clear nack (2), the read (control, wait 2, data
// word), disable (2).
void BM_SmbusGateway64ByteRead(benchmark::State& state)
{
    unsetenv("ZQCR_SMBUS_READ_IN_SINGLE_TRANS");
    Run(state, "/dev/dvk/zq4002_pciconf0", 16.0 / 4 + 1.0 / kBytes);
}
BENCHMARK(BM_SmbusGateway64ByteRead);

// Per four bytes: enable (2), clear nack (2), data word, control, wait (2),
// data word, disable (2).
void BM_SmbusGatewaySingleTransaction64ByteRead(benchmark::State& state)
{
    setenv("ZQCR_SMBUS_READ_IN_SINGLE_TRANS", "1", 1);
    Run(state, "/dev/dvk/zq4002_pciconf0", 11.0 / 4 + 1.0 / kBytes);
    unsetenv("ZQCR_SMBUS_READ_IN_SINGLE_TRANS");
}
BENCHMARK(BM_SmbusGatewaySingleTransaction64ByteRead);

}  // namespace
