/*
 * Builds the simulated machine inside a mount sandbox. The constructor lays out tmpfs directories
 * and mount points. The Add calls register each PCI function with the kernel-module file system,
 * the sysfs tree or the second driver, and record which /dev nodes the second driver will need.
 * Start or StartWithWritableDirectory then mounts those file systems under /dev, so functions have
 * to be added before either is called. The destructor removes every bind under /dev before
 * unmounting the driver file systems behind them.
 */
#include "tests/sim/SimulatedMachine.h"

#include <dirent.h>
#include <sys/mount.h>

#include <string>
#include <vector>

namespace ztk_sim {

void ConfigureBuildDatabase(ztk_test::MountSandbox& sandbox)
{
    // The prefix macro is a string literal, so it is joined into the file contents at compile
    // time.
    sandbox.WriteFile("/etc/ztk/ztk.conf",
                      "ztk_prefix_location=" ZTK_SIM_DEVICE_INFO_PREFIX "\ndevice_info=/device_info\n");
}

SimulatedMachine::SimulatedMachine() : sysfs_(sandbox_)
{
    // No configuration: the programs find their device database beside them.
    sandbox_.Tmpfs("/etc/ztk");
    // A fresh tmpfs starts empty, so lock files from outside the sandbox are never seen here.
    sandbox_.Tmpfs("/tmp/dvkkestrun_lockfiles");
    // Only the mount point is made here; Start mounts the module on it, or
    // StartWithWritableDirectory covers it with a tmpfs.
    sandbox_.EnsureMountPoint("/dev/dvk");
    // Opening it for reading and writing fails (EISDIR).
    sandbox_.Tmpfs("/dev/mem");
}

SimulatedMachine::~SimulatedMachine()
{
    // The driver's nodes under /dev keep its file system mounted; they go
    // first, or its serving threads would never see the unmount.
    for (const auto& node : secondDriverNodes_) {
        // MNT_DETACH detaches at once even if a node is still open, so an open file cannot keep
        // teardown waiting; failures are ignored.
        umount2(("/dev/" + node).c_str(), MNT_DETACH);
    }
    // Filled only by StartWithWritableDirectory; after Start this loop does nothing.
    for (const auto& path : boundModuleNodes_) {
        umount2(path.c_str(), MNT_DETACH);
    }
    // Only after the binds above are gone can the driver file systems be unmounted.
    secondDriver_.Unmount();
    module_.Unmount();
}

std::shared_ptr<DeviceModel> SimulatedMachine::AddAdapter(const PciAddress& address, uint32_t hwIdWord,
                                                          const std::string& nodePrefix,
                                                          KernelModuleFs::Function options,
                                                          SysfsPciFunction sysfsOptions)
{
    // The module function and the sysfs entry share this one model, unless sysfsOptions brings a
    // device of its own.
    auto device = std::make_shared<DeviceModel>(hwIdWord);
    options.address = address;
    options.device = device;
    // A node name equal to the default-constructed one is replaced; with the default prefix this
    // gives "zq4123_pci_cr0" and "zq4123_pciconf0".
    if (options.crNode == KernelModuleFs::Function{}.crNode) {
        options.crNode = nodePrefix + "_pci_cr0";
    }
    if (options.configNode == KernelModuleFs::Function{}.configNode) {
        options.configNode = nodePrefix + "_pciconf0";
    }
    module_.AddFunction(options);
    sysfsOptions.address = address;
    // If the caller supplied a sysfs device, the returned device is only the one the module
    // serves.
    if (sysfsOptions.device == nullptr) {
        sysfsOptions.device = device;
    }
    sysfs_.Add(sysfsOptions);
    return device;
}

std::shared_ptr<DeviceModel> SimulatedMachine::AddUserLevelFunction(SysfsPciFunction function, uint32_t hwIdWord)
{
    // hwIdWord is used only when the function has no device yet; otherwise it is ignored.
    if (function.device == nullptr) {
        function.device = std::make_shared<DeviceModel>(hwIdWord);
    }
    sysfs_.Add(function);
    return function.device;
}

void SimulatedMachine::AddSecondDriverFunction(const PciAddress& address, std::shared_ptr<DeviceModel> device,
                                               uint32_t functionIndex, bool vsecUsable, bool crNode)
{
    secondDriver_.AddDriverFunction(address, std::move(device), functionIndex, vsecUsable);
    // Start later creates a mount point and a bind for every name recorded here.
    secondDriverNodes_.push_back(address.Text() + "_dvkconf");
    if (crNode) {
        secondDriverNodes_.push_back(address.Text() + "_dvkcr");
    }
}

void SimulatedMachine::Start()
{
    // Every mount point under /dev first: making one covers /dev anew, and
    // a file system mounted there before would then be mounted twice.
    const std::string staging = "/run/ztk-sim-second-driver";
    for (const auto& node : secondDriverNodes_) {
        sandbox_.EnsureMountPoint("/dev/" + node, false);
    }
    // Without second-driver functions no staging mount is made at all.
    if (!secondDriverNodes_.empty()) {
        // The driver's nodes live beside the system's own under /dev.
        sandbox_.EnsureMountPoint(staging);
        secondDriver_.Mount(staging);
        sandbox_.Adopt(staging);
        for (const auto& node : secondDriverNodes_) {
            sandbox_.Bind(staging + "/" + node, "/dev/" + node);
        }
    }
    // The module goes over /dev/dvk last, after every other mount point under /dev exists.
    module_.Mount("/dev/dvk");
    sandbox_.Adopt("/dev/dvk");
}

void SimulatedMachine::StartWithWritableDirectory()
{
    // The module is mounted aside first, so its nodes can be listed before /dev/dvk becomes a
    // plain tmpfs.
    const std::string staging = "/run/ztk-sim-kernel-module";
    sandbox_.EnsureMountPoint(staging);
    module_.Mount(staging);
    sandbox_.Adopt(staging);
    sandbox_.Tmpfs("/dev/dvk");
    std::vector<std::string> nodes;
    // If the directory cannot be opened, no node is bound and /dev/dvk stays an empty tmpfs.
    if (DIR* directory = opendir(staging.c_str())) {
        while (dirent* entry = readdir(directory)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                nodes.push_back(name);
            }
        }
        closedir(directory);
    }
    for (const auto& node : nodes) {
        // A bind onto a file needs an existing file as its target, so an empty one is created
        // first.
        sandbox_.WriteFile("/dev/dvk/" + node, "");
        sandbox_.Bind(staging + "/" + node, "/dev/dvk/" + node);
        // Recorded so the destructor can detach each bind before unmounting the module.
        boundModuleNodes_.push_back("/dev/dvk/" + node);
    }
}

}  // namespace ztk_sim
