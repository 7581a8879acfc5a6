// dvk_tool: the device-management script's companion. Each argument is
// compared with the options in turn and runs its sub-task in the order in
// which the options stand.

#include "dvk_tool/DVKTool.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dvk_tool/aggregated_port/AggregatedPort.h"
#include "dvk_tool/aggregated_port/IbPlanarizedDevices.h"
#include "dvk_tool/i2c_device/I2CDiscoveryFactory.h"
#include "dvk_tool/redfish/DVKRedfishDevice.h"
#include "zqcr/zqcr_gpu_id.h"
#include "ztk_core/ztk_core_utils/Logger.h"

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

// The whole value as a number in C notation (decimal, 0x hexadecimal, 0
// octal); anything else, a sign or a value past the range is refused.
unsigned long ParsePciId(const std::string& value)
{
    bool digitsOnly = !value.empty() && std::isxdigit(static_cast<unsigned char>(value[0]));
    errno = 0;
    char* end = nullptr;
    unsigned long number = std::strtoul(value.c_str(), &end, 0);
    if (!digitsOnly || end == value.c_str() || *end != '\0' || errno == ERANGE) {
        ZTK_THROW("Invalid PCI ID: " + value);
    }
    return number;
}

void IsGpuPciDevice(Walk& walk, int k)
{
    if (k + 1 >= walk.argc) {
        ZTK_THROW("--is_gpu_pci_dev requires PCI ID argument");
    }
    walk.consumed.insert(k + 1);
    unsigned long id = ParsePciId(walk.argv[k + 1]);
    std::cout << (is_gpu_pci_id(static_cast<uint32_t>(id & 0xffff)) ? "1" : "0") << std::endl;
}

// The sub-options of "--i2c_add" stand anywhere from the second argument on.
void I2cAdd(Walk& walk)
{
    std::vector<int> kinds{0};
    std::vector<std::string> masters;
    bool ignoreDevI2c = false;
    for (int j = 2; j < walk.argc; ++j) {
        std::string argument = walk.argv[j];
        if (argument == "--with_chipset") {
            kinds.push_back(1);
        } else if (argument == "--with_retimer") {
            kinds.push_back(2);
        } else if (argument == "--ignore_dev-i2c") {
            ignoreDevI2c = true;
        } else if (argument == "--devices") {
            if (j + 1 >= walk.argc) {
                ZTK_THROW("--Missing value for --devices option");
            }
            std::istringstream list(walk.argv[j + 1]);
            std::string master;
            while (std::getline(list, master, ',')) {
                ZTK_LOG_DEBUG("I2C master added: " + master);
                masters.push_back(master);
            }
            ++j;
        }
    }
    I2CDiscoveryFactory factory;
    factory.Run(kinds, masters, ignoreDevI2c);
}

// The values of "--devices" belong to "--i2c_add" wherever it stands.
void ConsumeI2cValues(Walk& walk)
{
    bool i2cAdd = false;
    for (int k = 1; k < walk.argc; ++k) {
        i2cAdd = i2cAdd || std::string(walk.argv[k]) == "--i2c_add";
    }
    for (int j = 2; i2cAdd && j + 1 < walk.argc; ++j) {
        if (std::string(walk.argv[j]) == "--devices") {
            walk.consumed.insert(++j);
        }
    }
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
        DVKRedfishDevice bmc(walk.argv[k + 1], walk.argv[k + 2]);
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
    ConsumeI2cValues(walk);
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
