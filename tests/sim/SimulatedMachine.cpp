#include "tests/sim/SimulatedMachine.h"

namespace ztk_sim {

SimulatedMachine::SimulatedMachine() : sysfs_(sandbox_)
{
    // No configuration: the programs find their device database beside them.
    sandbox_.Tmpfs("/etc/ztk");
    sandbox_.Tmpfs("/tmp/dvkkestrun_lockfiles");
    sandbox_.EnsureMountPoint("/dev/dvk");
}

SimulatedMachine::~SimulatedMachine()
{
    module_.Unmount();
}

std::shared_ptr<DeviceModel> SimulatedMachine::AddAdapter(const PciAddress& address, uint32_t hwIdWord,
                                                          const std::string& nodePrefix,
                                                          KernelModuleFs::Function options,
                                                          SysfsPciFunction sysfsOptions)
{
    auto device = std::make_shared<DeviceModel>(hwIdWord);
    options.address = address;
    options.device = device;
    if (options.crNode == KernelModuleFs::Function{}.crNode) {
        options.crNode = nodePrefix + "_pci_cr0";
    }
    if (options.configNode == KernelModuleFs::Function{}.configNode) {
        options.configNode = nodePrefix + "_pciconf0";
    }
    module_.AddFunction(options);
    sysfsOptions.address = address;
    sysfs_.Add(sysfsOptions);
    return device;
}

void SimulatedMachine::Start()
{
    module_.Mount("/dev/dvk");
    sandbox_.Adopt("/dev/dvk");
}

}  // namespace ztk_sim
