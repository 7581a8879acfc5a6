#pragma once

// A machine inside the test's own mount namespace: /dev/dvk served by the
// simulated kernel module (empty unless functions are added to it, which
// leaves the library working from user space), PCI functions in sysfs and
// procfs, the second kernel driver's per-function nodes under /dev, and the
// lock directory on a tmpfs. /dev/mem is an empty directory, so that no test
// ever maps physical memory.

#include <memory>
#include <string>
#include <vector>

#include "tests/sim/device/DeviceModel.h"
#include "tests/sim/kernel_module/KernelModuleFs.h"
#include "tests/sim/sysfs/SysfsPciTree.h"
#include "tests/support/MountSandbox.h"

namespace ztk_sim {

// Writes /etc/ztk/ztk.conf (under a Tmpfs of the sandbox) leading to the
// build's device database, so that installed programs run in a simulator as
// the built ones do.
void ConfigureBuildDatabase(ztk_test::MountSandbox& sandbox);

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

    // A function the kernel module does not serve, as sysfs and procfs show
    // it; its device answers the hardware id word.
    std::shared_ptr<DeviceModel> AddUserLevelFunction(SysfsPciFunction function, uint32_t hwIdWord);

    // The second kernel driver's nodes /dev/<address>_dvkconf and, with
    // crNode, /dev/<address>_dvkcr.
    void AddSecondDriverFunction(const PciAddress& address, std::shared_ptr<DeviceModel> device,
                                 uint32_t functionIndex = 0, bool vsecUsable = true, bool crNode = true);
    KernelModuleFs& secondDriver() { return secondDriver_; }

    // Mounts the module over /dev/dvk; add functions and files first.
    void Start();
    // As Start, but /dev/dvk is a directory (0755) on which programs create
    // files of their own beside the module's nodes, as on a host whose
    // device directory lives in devtmpfs: each node is bound into it.
    void StartWithWritableDirectory();

    // The requests the machine's file systems have served so far.
    uint64_t FileSystemRequests() const
    {
        return sysfs_.FileSystemRequests() + module_.FileSystemRequests() + secondDriver_.FileSystemRequests();
    }

    static std::string Node(const std::string& name) { return "/dev/dvk/" + name; }

private:
    ztk_test::MountSandbox sandbox_;
    SysfsPciTree sysfs_;
    KernelModuleFs module_;
    KernelModuleFs secondDriver_;
    std::vector<std::string> secondDriverNodes_;
    std::vector<std::string> boundModuleNodes_; // paths under /dev/dvk
};

}  // namespace ztk_sim
