// dvk_tool: the device-management script's companion. Each argument is
// compared with the options in turn and runs its sub-task in the order in
// which the options stand.

#include "dvk_tool/DVKTool.h"

#include <unistd.h>

#include <array>
#include <exception>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dvk_tool/DVKToolArguments.h"
#include "dvk_tool/aggregated_port/AggregatedPort.h"
#include "dvk_tool/aggregated_port/IbPlanarizedDevices.h"
#include "dvk_tool/i2c_device/I2CDiscoveryFactory.h"
#include "dvk_tool/redfish/DVKRedfishDevice.h"
#include "zqcr/zqcr_gpu_id.h"
#include "ztk_core/ztk_core_utils/Logger.h"
#include "ztk_core/ztk_core_utils/OperatingSystemAPI.h"

namespace {

struct Walk {
    int argc;
    char** argv;
    // Indices of values an option has taken: they are never options themselves.
    std::set<int> consumed;
};

bool Is(const char* argument, const char* longForm, const char* shortForm = nullptr)
{
    std::string text(argument);
    return text == longForm || (shortForm != nullptr && text == shortForm);
}

void IsGpuPciDevice(Walk& walk, int k)
{
    if (k + 1 >= walk.argc) {
        ZTK_THROW("--is_gpu_pci_dev requires PCI ID argument");
    }
    walk.consumed.insert(k + 1);
    unsigned long id = dvk_tool::ParsePciId(walk.argv[k + 1]);
    std::cout << (is_gpu_pci_id(static_cast<uint32_t>(id & 0xffff)) ? "1" : "0") << std::endl;
}

void I2cAdd(Walk& walk)
{
    dvk_tool::I2cAddOptions options = dvk_tool::ParseI2cAddOptions(walk.argc, walk.argv);
    I2CDiscoveryFactory factory;
    factory.Run(options.kinds, options.masters, options.ignoreDevI2c);
}

// Any user can read a token given on the command line (/proc/<pid>/cmdline)
// for the whole run; "-" reads it from the first line of standard input, at
// most kTokenLineBytes of it, without echo on a terminal.
constexpr int kTokenLineBytes = 4096;

std::string BmcToken(const std::string& argument)
{
    if (argument != "-") {
        return argument;
    }
    std::array<char, kTokenLineBytes> line{};
    if (isatty(STDIN_FILENO)) {
        std::cerr << "BMC access token: " << std::flush;
        std::unique_ptr<ztk_core::OperatingSystemAPI> os;
        ztk_core::CreateOperatingSystemAPI(os);
        os->ReadLineWithoutEcho(line.data(), kTokenLineBytes);
        std::cerr << std::endl; // the line break typed was not echoed
    } else {
        std::cin.getline(line.data(), kTokenLineBytes);
    }
    // A full buffer without the line's end fails the stream.
    if (std::cin.fail() && std::cin.gcount() == kTokenLineBytes - 1) {
        ZTK_THROW("The BMC access token on standard input is too long: more than " +
                  std::to_string(kTokenLineBytes - 1) + " characters");
    }
    // The count includes the line break, unless the input ended first.
    auto taken = static_cast<size_t>(std::cin.gcount());
    if (taken > 0 && !std::cin.eof()) {
        --taken;
    }
    std::string token(line.data(), taken);
    if (!token.empty() && token.back() == '\r') {
        token.pop_back();
    }
    if (token.empty()) {
        ZTK_THROW("No BMC access token on standard input");
    }
    return token;
}

void RunArgument(Walk& walk, int k)
{
    const char* argument = walk.argv[k];
    if (Is(argument, "--with_planarized_device_pci", "-p")) {
        AggregatedPort aggregated(0);
    } else if (Is(argument, "--with_planarized_device_ib", "-b")) {
        CreateIbPlanarizedDevices();
    } else if (Is(argument, "--redfish_add", "-r")) {
        if (k + 3 > walk.argc) {
            ZTK_THROW("Missing arguments for --redfish_add. Usage: dvk redfish add <BMC_ADDRESS> <BMC_TOKEN>");
        }
        walk.consumed.insert({k + 1, k + 2});
        DVKRedfishDevice bmc(walk.argv[k + 1], BmcToken(walk.argv[k + 2]));
        bmc.AddDevices();
    } else if (Is(argument, "--display_redfish_devices")) {
        DisplayRedfishDevices();
    } else if (Is(argument, "--i2c_add")) {
        I2cAdd(walk);
    } else if (Is(argument, "--is_gpu_pci_dev", "-g")) {
        IsGpuPciDevice(walk, k);
    }
}

}  // namespace

int DvkToolMain(int argc, char** argv)
{
    Walk walk{argc, argv, {}};
    walk.consumed = dvk_tool::I2cAddValues(argc, argv);
    for (int k = 1; k < argc; ++k) {
        if (walk.consumed.count(k) != 0) {
            continue;
        }
        try {
            RunArgument(walk, k);
        } catch (const std::exception& e) {
            // The framework's exception and any other (the JSON library's,
            // an allocation failure) end the run the same orderly way.
            std::cout << "Exception occurred: " << e.what() << std::endl;
            return 255;
        }
    }
    return 0;
}
