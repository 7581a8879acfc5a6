// The simulated kernel module as a program: serves /dev/dvk with two
// simulated adapters (the first with its firmware) (and their sysfs
// entries) inside a private mount namespace of its own, runs the given
// command there, and ends with the command's exit status. With --user-level the module is not loaded: the
// adapters are only in sysfs and procfs, reached through their
// configuration space. /etc/ztk/ztk.conf leads to the build's device
// database, so installed programs run there too. The first adapter's tracer
// sees steady traffic: each dump of its FIFO carries one more round of a
// doorbell (event id 33), a CQ overrun (32) and a core trace line (1), the
// ids a tool that configured CQ_OVERRUN, ITRACE1 and SXP_DOORBELL gave them,
// and a timestamp.
//
//   ztk_sim_kernel_module [--user-level] -- <program> [arguments...]


#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "tests/sim/SimulatedMachine.h"
#include "tests/sim/firmware/ResourceDumpFirmware.h"
#include "tests/sim/firmware/SimulatedFirmware.h"
#include "tests/support/RunCommand.h"

namespace {

// Rounds of events as the adapter's tracer lays them out: the id in bits
// 0-7, the time's low 7 bits in bits 8-14, the data from bit 16; a
// timestamp (id 255) carries the time's low 8 bits in bits 8-15 and the
// rest from bit 16.
class SteadyTraffic : public ztk_sim::TraceEventSource {
public:
    std::vector<uint64_t> TakeEvents(size_t maxEvents) override
    {
        std::vector<uint64_t> round = {
            Event(33, time_, 0x1234ull << 16 | (count_ & 0xffff) << 40 | (count_ & 1) << 56),
            Event(32, time_ + 2, 3ull << 16 | 0xffffull << 40),
            Event(1, time_ + 4, 0x77ull << 16 | (count_ & 0xffff) << 32),
            255 | ((time_ + 8) & 0xff) << 8 | ((time_ + 8) >> 8) << 16,
        };
        time_ += 16;
        ++count_;
        round.resize(std::min(round.size(), maxEvents));
        return round;
    }

private:
    static uint64_t Event(uint64_t id, uint64_t time, uint64_t data) { return id | (time & 0x7f) << 8 | data; }
    uint64_t time_ = 0x1000;
    uint64_t count_ = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    const bool userLevel = argc > 1 && std::strcmp(argv[1], "--user-level") == 0;
    char** command = ztk_test::CommandAfterOptions(argc, argv, userLevel ? 2 : 1, "[--user-level] ");
    if (command == nullptr) {
        return 2;
    }
    try {
        ztk_sim::SimulatedMachine machine;
        ztk_sim::SysfsPciFunction sysfs;
        sysfs.infinibandNames = {"krx5_0"};
        sysfs.netNames = {"eth3"};
        std::shared_ptr<ztk_sim::DeviceModel> adapter;
        if (userLevel) {
            sysfs.address = {0, 3, 0, 0};
            adapter = machine.AddUserLevelFunction(sysfs, 0x0001021e);
            ztk_sim::SysfsPciFunction other;
            other.address = {0, 0x81, 0, 0};
            auto second = machine.AddUserLevelFunction(other, 0x00000224);
            second->AddSpace(1, 0x100000);
            second->AddSpace(10, 0x100000);
        } else {
            adapter = machine.AddAdapter({0, 3, 0, 0}, 0x0001021e, "zq4123", {}, sysfs);
            machine.AddAdapter({0, 0x81, 0, 0}, 0x00000224, "zq4124");
        }
        for (uint32_t space : {1u, 3u, 10u, 12u}) {
            adapter->AddSpace(space, 0x100000);
        }
        adapter->Poke(ztk_sim::DeviceModel::kCrSpace, 0x1000, 0xcafe0001);
        // Its firmware answers the module register PMAOS (module 3 up),
        // register 0x9042 and resource dumps (an empty tracer FIFO among
        // them) through the ICMD mailbox.
        ztk_sim::SimulatedFirmware firmware(adapter);
        firmware.registers().SetRegister(0x5012, {0, 3, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        firmware.registers().AddRegister(0x9042, 64);
        firmware.dumps().SetTraceEventSource(std::make_shared<SteadyTraffic>());
        machine.module().AddFile("planarized_device_pci", "[]\n");
        ztk_sim::ConfigureBuildDatabase(machine.sandbox());
        machine.Start();

        return ztk_test::RunCommand(command);
    } catch (const std::exception& error) {
        std::cerr << "ztk_sim_kernel_module: " << error.what() << "\n";
        return 1;
    }
}
