#pragma once

// PCI functions as /sys/bus/pci/devices shows them, written as plain files,
// directories and links into a tmpfs the test's mount sandbox placed there.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/sim/kernel_module/KernelModuleFs.h"
#include "tests/support/MountSandbox.h"

namespace ztk_sim {

struct SysfsPciFunction {
    PciAddress address;
    uint16_t vendorId = 0x1d0a;
    uint16_t deviceId = 0x101b;
    uint32_t classCode = 0x020000;
    uint16_t subsystemVendorId = 0x1d0a;
    uint16_t subsystemId = 0x0042;
    std::string numaNode = "0"; // empty: no numa_node file
    std::vector<std::string> infinibandNames;
    std::vector<std::string> netNames;
    bool namesInFunctionDirectory = false; // "infiniband:<name>" entries instead of subdirectories
    std::vector<PciAddress> virtualFunctions;
    bool isVirtualFunction = false;
    bool configReadable = true; // false: "config" is a directory, so reading it fails
};

class SysfsPciTree {
public:
    // Covers /sys/bus/pci/devices with an empty tmpfs.
    explicit SysfsPciTree(ztk_test::MountSandbox& sandbox);

    void Add(const SysfsPciFunction& function);

    static std::string Directory(const PciAddress& address);

private:
    ztk_test::MountSandbox& sandbox_;
};

}  // namespace ztk_sim
