#pragma once

// PCI functions as Linux shows them to a program, served over FUSE inside
// the test's mount sandbox:
// - /sys/bus/pci/devices/<address>/: vendor, device, class, numa_node,
//   resource, config (the function's configuration space, with the vendor-
//   specific capability's side effects), resource0 (the BAR, mappable),
//   infiniband/ and net/ (or "infiniband:<name>" entries), virtfn<n> and
//   physfn links;
// - /proc/bus/pci/: devices, and <bus>/<dev>.<fn> (domain 0) or
//   <domain>:<bus>/<dev>.<fn> with the configuration space;
// - /sys/class/infiniband/<name>/device, a link to the function.
// Functions may be added while the tree is served.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/sim/device/PciAddress.h"
#include "tests/sim/device/PciConfigSpace.h"
#include "tests/sim/fuse/SimFs.h"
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
    bool isVirtualFunction = false; // physfn links to the function that lists it
    bool configReadable = true;     // false: reading "config" fails with EIO

    // The device behind the function. Without one, configuration space is
    // the header alone and there is no resource0.
    std::shared_ptr<DeviceModel> device;
    PciConfigSpace::Capabilities capabilities = PciConfigSpace::Capabilities::kFunctionalVsec;
    bool writeOnlyAddress = false;
    uint64_t barAddress = 0xfb000000;
    uint64_t barSize = 0x100000;
    bool littleEndianBar = false; // GPUs: CR words in the BAR are little-endian
    bool resource0 = true;        // false: the BAR cannot be mapped through sysfs
};

class SysfsPciTree {
public:
    // Serves the (empty) tree over /sys/bus/pci/devices, /proc/bus/pci and
    // /sys/class/infiniband until destroyed.
    explicit SysfsPciTree(ztk_test::MountSandbox& sandbox);
    ~SysfsPciTree();

    void Add(const SysfsPciFunction& function);
    PciConfigSpace& ConfigSpace(const PciAddress& address);

    // Replaces the text of /proc/bus/pci/devices (made from the functions
    // otherwise).
    void SetProcDevices(std::optional<std::string> text);
    // Whether /proc/bus/pci is served (it is not where the system has no /proc/bus).
    bool ServesProcfs() const { return servesProcfs_; }

    // Every read and write of a configuration space, oldest first.
    struct ConfigAccess {
        PciAddress address;
        bool write;
        uint32_t offset;
        uint32_t size;
    };
    std::vector<ConfigAccess> ConfigAccesses() const;
    void ClearConfigAccesses();

    // The file-system requests served so far.
    uint64_t FileSystemRequests() const { return fs_.RequestCount(); }
    // Opens of the file, or readings of the directory, at a path the tree
    // serves ("/sys/bus/pci/devices/0000:03:00.0/config").
    uint64_t Reads(const std::string& path) const { return fs_.Reads(path); }

    static std::string Directory(const PciAddress& address);

private:
    class ConfigFile;
    struct Entry {
        SysfsPciFunction function;
        std::shared_ptr<PciConfigSpace> config;
    };

    std::string ProcDevices() const;
    std::string PhysicalFunctionOf(const PciAddress& address) const;
    void Record(const ConfigAccess& access);

    SimFs fs_;
    bool servesProcfs_ = false;
    mutable std::mutex mutex_;
    std::vector<Entry> functions_;
    std::optional<std::string> procDevices_;
    std::vector<ConfigAccess> accesses_;
};

}  // namespace ztk_sim
