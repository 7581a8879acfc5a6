#include "tests/sim/sysfs/SysfsPciTree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace ztk_sim {

namespace {

constexpr const char* kDevices = "/sys/bus/pci/devices";

void PutLittleEndian(std::string& bytes, size_t at, uint32_t value, int size)
{
    for (int i = 0; i < size; ++i) {
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

std::string Hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%04x\n", value);
    return text;
}

}  // namespace

SysfsPciTree::SysfsPciTree(ztk_test::MountSandbox& sandbox) : sandbox_(sandbox)
{
    sandbox_.Tmpfs(kDevices);
}

std::string SysfsPciTree::Directory(const PciAddress& address)
{
    return std::string(kDevices) + "/" + address.Text();
}

void SysfsPciTree::Add(const SysfsPciFunction& function)
{
    std::string directory = Directory(function.address);
    std::filesystem::create_directories(directory);
    // The first 64 bytes of configuration space, little-endian.
    std::string header(64, '\0');
    PutLittleEndian(header, 0, function.vendorId, 2);
    PutLittleEndian(header, 2, function.deviceId, 2);
    PutLittleEndian(header, 8, function.classCode << 8, 4);
    PutLittleEndian(header, 44, function.subsystemVendorId, 2);
    PutLittleEndian(header, 46, function.subsystemId, 2);
    if (function.configReadable) {
        sandbox_.WriteFile(directory + "/config", header);
    } else {
        std::filesystem::create_directories(directory + "/config");
    }
    sandbox_.WriteFile(directory + "/vendor", Hex(function.vendorId));
    sandbox_.WriteFile(directory + "/device", Hex(function.deviceId));
    if (!function.numaNode.empty()) {
        sandbox_.WriteFile(directory + "/numa_node", function.numaNode + "\n");
    }
    auto addNames = [&](const std::vector<std::string>& names, const std::string& kind) {
        for (const auto& name : names) {
            std::string path = function.namesInFunctionDirectory ? directory + "/" + kind + ":" + name
                                                                 : directory + "/" + kind + "/" + name;
            std::filesystem::create_directories(path);
        }
    };
    addNames(function.infinibandNames, "infiniband");
    addNames(function.netNames, "net");
    for (size_t i = 0; i < function.virtualFunctions.size(); ++i) {
        std::filesystem::create_symlink("../" + function.virtualFunctions[i].Text(),
                                        directory + "/virtfn" + std::to_string(i));
    }
    if (function.isVirtualFunction) {
        std::filesystem::create_symlink("../0000:00:00.0", directory + "/physfn");
    }
}

}  // namespace ztk_sim
