/*
 * Builds a simulated PCI tree in a private filesystem mounted over /sys/bus/pci/devices and
 * /sys/class/infiniband, and over /proc/bus/pci when the host has /proc/bus. Add stores each
 * function with its new configuration space under the mutex. It then fills the function's
 * directory with a config file, text files for its ids, class, NUMA node and resource table, an
 * optional BAR0 file, name entries and links. Reads and writes of config go through ConfigFile,
 * which reports each access to Record; ConfigAccesses and ClearConfigAccesses read and reset that
 * log. Links and the procfs device list are computed each time they are read, so they reflect
 * functions added later.
 */
#include "tests/sim/sysfs/SysfsPciTree.h"

#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>

#include "tests/sim/device/BarView.h"

namespace ztk_sim {

namespace {

constexpr const char* kDevices = "/sys/bus/pci/devices";
constexpr const char* kProcPci = "/proc/bus/pci";
constexpr const char* kInfiniband = "/sys/class/infiniband";

// Formats one number; the 32-byte buffer fits the formats used here, the longest being "0x%016llx
// " at 19 characters.
std::string Format(const char* format, unsigned long long value)
{
    char text[32];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

// The function's file under /proc/bus/pci, as Linux names it.
std::string ProcName(const PciAddress& a)
{
    // Domain 0 is left out: bus 0x03, device 0, function 1 gives "proc/bus/pci/03/00.1". Other
    // domains come first as "%04x:".
    char text[64];
    if (a.domain == 0) {
        std::snprintf(text, sizeof(text), "proc/bus/pci/%02x/%02x.%x", a.bus, a.device, a.function);
    } else {
        std::snprintf(text, sizeof(text), "proc/bus/pci/%04x:%02x/%02x.%x", a.domain, a.bus, a.device, a.function);
    }
    return text;
}

}  // namespace

// The configuration space as sysfs and procfs serve it: every read and write
// reaches the device and is recorded.
class SysfsPciTree::ConfigFile : public SimFile {
public:
    // configReadable is copied here, so later changes to the function do not reach this file.
    ConfigFile(SysfsPciTree& tree, const SysfsPciFunction& function, std::shared_ptr<PciConfigSpace> config)
        : tree_(tree), address_(function.address), readable_(function.configReadable), config_(std::move(config))
    {
    }
    uint64_t Size() override { return PciConfigSpace::kSize; }
    int Read(uint64_t offset, size_t size, std::vector<uint8_t>& bytes) override
    {
        // Refused reads return before Record, so they never appear in ConfigAccesses.
        if (!readable_) {
            return -EIO;
        }
        tree_.Record({address_, false, static_cast<uint32_t>(offset), static_cast<uint32_t>(size)});
        // A read at or past the end still returns 0 and leaves bytes as the caller passed it.
        if (offset < PciConfigSpace::kSize) {
            bytes = config_->Read(static_cast<uint32_t>(offset), static_cast<uint32_t>(size));
        }
        return 0;
    }
    int Write(uint64_t offset, const uint8_t* data, size_t size) override
    {
        // Writes are recorded before the range check, so a write refused with -ENOSPC still
        // appears in the log.
        tree_.Record({address_, true, static_cast<uint32_t>(offset), static_cast<uint32_t>(size)});
        if (offset >= PciConfigSpace::kSize) {
            return -ENOSPC;
        }
        config_->Write(static_cast<uint32_t>(offset), data, static_cast<uint32_t>(size));
        return static_cast<int>(size);
    }

private:
    SysfsPciTree& tree_;
    PciAddress address_;
    bool readable_;
    std::shared_ptr<PciConfigSpace> config_;
};

SysfsPciTree::SysfsPciTree(ztk_test::MountSandbox& sandbox)
{
    struct stat st {};
    // Without /proc/bus the procfs mount and devices file are skipped, and Add registers no procfs
    // names.
    servesProcfs_ = stat("/proc/bus", &st) == 0;
    std::vector<std::pair<std::string, std::string>> mounts = {{"sys/bus/pci/devices", kDevices},
                                                               {"sys/class/infiniband", kInfiniband}};
    if (servesProcfs_) {
        mounts.emplace_back("proc/bus/pci", kProcPci);
        // The callback rebuilds the list from ProcDevices on every read.
        fs_.AddFile("proc/bus/pci/devices", std::make_shared<TextFile>([this] { return ProcDevices(); }));
    }
    for (const auto& [path, mountPoint] : mounts) {
        fs_.AddDirectory(path);
        sandbox.EnsureMountPoint(mountPoint);
        fs_.Mount(path, mountPoint);
        sandbox.Adopt(mountPoint);
    }
}

SysfsPciTree::~SysfsPciTree()
{
    // The files served call back into this tree.
    fs_.Unmount();
}

std::string SysfsPciTree::Directory(const PciAddress& address)
{
    return std::string(kDevices) + "/" + address.Text();
}

void SysfsPciTree::Add(const SysfsPciFunction& function)
{
    PciConfigSpace::Identity identity{function.vendorId, function.deviceId, function.classCode,
                                      function.subsystemVendorId, function.subsystemId, function.barAddress};
    auto config = std::make_shared<PciConfigSpace>(identity, function.device, function.capabilities,
                                                   function.writeOnlyAddress);
    {
        std::lock_guard lock(mutex_);
        // functions_ is read under the same mutex by PhysicalFunctionOf, ConfigSpace and
        // ProcDevices, which link callbacks and tests may call at any time.
        functions_.push_back({function, config});
    }
    const std::string address = function.address.Text();
    const std::string directory = "sys/bus/pci/devices/" + address;
    fs_.AddDirectory(directory);
    // A single ConfigFile object serves both the sysfs config and the procfs name, so accesses
    // through either path are recorded alike.
    auto configFile = std::make_shared<ConfigFile>(*this, function, config);
    fs_.AddFile(directory + "/config", configFile);
    if (servesProcfs_) {
        fs_.AddFile(ProcName(function.address), configFile);
    }
    fs_.AddFile(directory + "/vendor", std::make_shared<TextFile>(Format("0x%04llx\n", function.vendorId)));
    fs_.AddFile(directory + "/device", std::make_shared<TextFile>(Format("0x%04llx\n", function.deviceId)));
    fs_.AddFile(directory + "/class", std::make_shared<TextFile>(Format("0x%06llx\n", function.classCode)));
    if (!function.numaNode.empty()) {
        fs_.AddFile(directory + "/numa_node", std::make_shared<TextFile>(function.numaNode + "\n"));
    }
    // Start, end and flags of BAR0, then the other resources, empty.
    std::string resource = Format("0x%016llx ", function.barAddress) +
                           Format("0x%016llx ", function.barAddress + function.barSize - 1) +
                           Format("0x%016llx\n", 0x140204);
    // Twelve all-zero lines follow BAR0's, 13 in all. With barAddress 0xf0000000 and barSize
    // 0x100000, BAR0's line reads 0x00000000f0000000 0x00000000f00fffff 0x0000000000140204.
    for (int i = 1; i < 13; ++i) {
        resource += "0x0000000000000000 0x0000000000000000 0x0000000000000000\n";
    }
    fs_.AddFile(directory + "/resource", std::make_shared<TextFile>(resource));
    // The BarView's third argument is the inverse of littleEndianBar.
    if (function.device != nullptr && function.resource0) {
        fs_.AddFile(directory + "/resource0", std::make_shared<BarFile>(std::make_shared<BarView>(
                                                  function.device, function.barSize, !function.littleEndianBar)));
    }
    // Each name becomes "<kind>:<name>" directly in the function directory when
    // namesInFunctionDirectory is set, otherwise "<kind>/<name>". For example, "net:eth0" versus
    // "net/eth0".
    auto addNames = [&](const std::vector<std::string>& names, const std::string& kind) {
        for (const auto& name : names) {
            fs_.AddDirectory(directory + (function.namesInFunctionDirectory ? "/" + kind + ":" : "/" + kind + "/") +
                             name);
        }
    };
    addNames(function.infinibandNames, "infiniband");
    addNames(function.netNames, "net");
    for (const auto& name : function.infinibandNames) {
        fs_.AddLink("sys/class/infiniband/" + name + "/device", [address] { return "../../../" + address; });
    }
    for (size_t i = 0; i < function.virtualFunctions.size(); ++i) {
        std::string vf = function.virtualFunctions[i].Text();
        // virtfn links are numbered by position in virtualFunctions, starting at 0.
        fs_.AddLink(directory + "/virtfn" + std::to_string(i), [vf] { return "../" + vf; });
    }
    if (function.isVirtualFunction) {
        PciAddress self = function.address;
        // The target is looked up at each read, so the physical function may be added after this
        // virtual function.
        fs_.AddLink(directory + "/physfn", [this, self] { return "../" + PhysicalFunctionOf(self); });
    }
}

std::string SysfsPciTree::PhysicalFunctionOf(const PciAddress& address) const
{
    std::lock_guard lock(mutex_);
    for (const auto& entry : functions_) {
        for (const auto& vf : entry.function.virtualFunctions) {
            if (vf == address) {
                return entry.function.address.Text();
            }
        }
    }
    // A function that no added function lists as virtual gets this address.
    return "0000:00:00.0";
}

PciConfigSpace& SysfsPciTree::ConfigSpace(const PciAddress& address)
{
    std::lock_guard lock(mutex_);
    for (const auto& entry : functions_) {
        if (entry.function.address == address) {
            // The reference points at the shared PciConfigSpace rather than the list entry, and
            // that object is held by functions_.
            return *entry.config;
        }
    }
    throw std::out_of_range("no simulated function " + address.Text());
}

// Passing nullopt restores the list generated from the added functions.
void SysfsPciTree::SetProcDevices(std::optional<std::string> text)
{
    std::lock_guard lock(mutex_);
    procDevices_ = std::move(text);
}

// One line per function, as Linux writes /proc/bus/pci/devices: bus and
// device-function, vendor and device, interrupt, seven resource starts (with
// their flags) and seven sizes, and the driver's name.
std::string SysfsPciTree::ProcDevices() const
{
    std::lock_guard lock(mutex_);
    if (procDevices_) {
        return *procDevices_;
    }
    std::string text;
    for (const auto& entry : functions_) {
        const SysfsPciFunction& f = entry.function;
        char line[512];
        // Bus 0x03, device 0, function 1, vendor 0x1234 and device 0x5678 start the line as
        // "0301\t12345678\t0". The second byte is device << 3 | function.
        int used = std::snprintf(line, sizeof(line), "%02x%02x\t%04x%04x\t%x", f.address.bus,
                                 f.address.device << 3 | f.address.function, f.vendorId, f.deviceId, 0);
        for (int i = 0; i < 14; ++i) {
            // The first column is BAR0's start ORed with 0xc, and column 7, the first size, is
            // barSize. Every other column is 0, and the line ends with a tab and an empty driver
            // name.
            unsigned long long value = i == 0 ? (f.barAddress | 0xc) : i == 7 ? f.barSize : 0;
            // One line needs about 255 bytes, well inside the 512-byte buffer.
            used += std::snprintf(line + used, sizeof(line) - static_cast<size_t>(used), "\t%16llx", value);
        }
        text += std::string(line, static_cast<size_t>(used)) + "\t\n";
    }
    return text;
}

void SysfsPciTree::Record(const ConfigAccess& access)
{
    std::lock_guard lock(mutex_);
    // Accesses accumulate until ClearConfigAccesses.
    accesses_.push_back(access);
}

std::vector<SysfsPciTree::ConfigAccess> SysfsPciTree::ConfigAccesses() const
{
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the mutex, so callers can read it while the served files keep
    // recording.
    return accesses_;
}

void SysfsPciTree::ClearConfigAccesses()
{
    std::lock_guard lock(mutex_);
    accesses_.clear();
}

}  // namespace ztk_sim
