#pragma once

// A machine with the vendor's kernel module loaded, inside the test's own
// mount namespace: /dev/dvk served by the simulated module, PCI functions in
// /sys/bus/pci/devices, and the lock directory on a tmpfs.

#include <memory>
#include <string>

#include "tests/sim/device/DeviceModel.h"
#include "tests/sim/kernel_module/KernelModuleFs.h"
#include "tests/sim/sysfs/SysfsPciTree.h"
#include "tests/support/MountSandbox.h"

namespace ztk_sim {

class SimulatedMachine {
public:
    SimulatedMachine();
    ~SimulatedMachine();

    ztk_test::MountSandbox& sandbox() { return sandbox_; }
    KernelModuleFs& module() { return module_; }
    SysfsPciTree& sysfs() { return sysfs_; }

    // A PCI function with both kernel-module nodes ("<prefix>_pci_cr0" and
    // "<prefix>_pciconf0") and its sysfs directory; the device answers the
    // hardware id word.
    std::shared_ptr<DeviceModel> AddAdapter(const PciAddress& address, uint32_t hwIdWord,
                                            const std::string& nodePrefix = "zq4123",
                                            KernelModuleFs::Function options = {},
                                            SysfsPciFunction sysfsOptions = {});

    // Mounts the module over /dev/dvk; add functions and files first.
    void Start();

    static std::string Node(const std::string& name) { return "/dev/dvk/" + name; }

private:
    ztk_test::MountSandbox sandbox_;
    SysfsPciTree sysfs_;
    KernelModuleFs module_;
};

}  // namespace ztk_sim
