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

void RunArgument(Walk& walk, int k)
{
    const char* argument = walk.argv[k];
    if (Is(argument, "--with_planarized_device_pci", "-p")) {
        AggregatedPort aggregated(0);
    } else if (Is(argument, "--is_gpu_pci_dev", "-g")) {
        IsGpuPciDevice(walk, k);
    }
}

}  // namespace

int DvkToolMain(int argc, char** argv)
{
    Walk walk{argc, argv, {}};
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
