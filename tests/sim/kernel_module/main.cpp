// The simulated kernel module as a program: serves /dev/dvk with two
// simulated adapters (the first with its firmware) (and their sysfs
// entries) inside a private mount namespace of its own, runs the given
// command there, and ends with the command's exit status. With --user-level the module is not loaded: the
// adapters are only in sysfs and procfs, reached through their
// configuration space. /etc/ztk/ztk.conf leads to the build's device
// database, so installed programs run there too. The first adapter's tracer
// sees steady traffic (ztk_sim::SteadyTraceTraffic): each dump of its FIFO
// carries one more round of events.
//
//   ztk_sim_kernel_module [--user-level] -- <program> [arguments...]


#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "tests/sim/SimulatedMachine.h"
#include "tests/sim/firmware/ResourceDumpFirmware.h"
#include "tests/sim/firmware/SimulatedFirmware.h"
#include "tests/support/RunCommand.h"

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
        firmware.dumps().SetTraceEventSource(std::make_shared<ztk_sim::SteadyTraceTraffic>());
        machine.module().AddFile("planarized_device_pci", "[]\n");
        ztk_sim::ConfigureBuildDatabase(machine.sandbox());
        machine.Start();

        return ztk_test::RunCommand(command);
    } catch (const std::exception& error) {
        std::cerr << "ztk_sim_kernel_module: " << error.what() << "\n";
        return 1;
    }
}
