// dvk_tool's command line: the arguments (separated by NUL bytes in the
// input) as the PCI id of the GPU question and as the sub-options and
// device lists of "--i2c_add".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dvk_tool/DVKToolArguments.h"
#include "ztk_core/ztk_core_utils/ZtkGeneralException.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> args{"dvk_tool"};
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    args.push_back(current);
    std::vector<const char*> argv;
    for (const auto& arg : args) {
        argv.push_back(arg.c_str());
    }
    const int argc = static_cast<int>(argv.size());

    for (int k : dvk_tool::I2cAddValues(argc, argv.data())) {
        if (k < 3 || k >= argc) {
            __builtin_trap(); // a value outside the sub-options' reach
        }
    }
    try {
        dvk_tool::I2cAddOptions options = dvk_tool::ParseI2cAddOptions(argc, argv.data());
        if (options.kinds.empty() || options.kinds[0] != 0 || options.kinds.size() > args.size()) {
            __builtin_trap();
        }
    } catch (const ztk_core::ZtkGeneralException&) {
        // "--devices" without its list.
    }
    for (const auto& arg : args) {
        try {
            unsigned long id = dvk_tool::ParsePciId(arg);
            char* end = nullptr;
            if (arg.empty() || std::strtoul(arg.c_str(), &end, 0) != id || *end != '\0') {
                __builtin_trap(); // a number taken from part of its text
            }
        } catch (const ztk_core::ZtkGeneralException&) {
            // Refused: not a whole number.
        }
    }
    return 0;
}
