/*
 * Turns command-line text into the values the sub-tasks need: a PCI id checked as one whole
 * number, the sub-options of "--i2c_add", and the indices of the values those sub-options take, so
 * the argument walk can skip them. ParseI2cAddOptions and I2cAddValues scan the same arguments
 * from index 2 and must agree on which index follows "--devices".
 */
#include "dvk_tool/DVKToolArguments.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "ztk_core/ztk_core_utils/Logger.h"

namespace dvk_tool {

unsigned long ParsePciId(const std::string& value)
{
    // strtoul itself skips leading blanks and accepts a sign; requiring a hex digit first refuses
    // both, e.g. " 5" and "-1".
    bool startsWithDigit = !value.empty() && std::isxdigit(static_cast<unsigned char>(value[0]));
    errno = 0;
    char* end = nullptr;
    unsigned long number = std::strtoul(value.c_str(), &end, 0);
    if (!startsWithDigit || end == value.c_str() || *end != '\0' || errno == ERANGE) {
        ZTK_THROW("Invalid PCI ID: " + value);
    }
    return number;
}

I2cAddOptions ParseI2cAddOptions(int argc, const char* const* argv)
{
    I2cAddOptions options;
    // Example: "--devices m1,m2" appends masters m1 and m2 and skips past the value; an empty item
    // between commas, as in "a,,b", is kept as an empty name.
    for (int j = 2; j < argc; ++j) {
        std::string argument = argv[j];
        if (argument == "--with_chipset") {
            options.kinds.push_back(1);
        } else if (argument == "--with_retimer") {
            options.kinds.push_back(2);
        } else if (argument == "--ignore_dev-i2c") {
            options.ignoreDevI2c = true;
        } else if (argument == "--devices") {
            if (j + 1 >= argc) {
                ZTK_THROW("--Missing value for --devices option");
            }
            std::istringstream list(argv[j + 1]);
            std::string master;
            while (std::getline(list, master, ',')) {
                ZTK_LOG_DEBUG("I2C master added: " + master);
                options.masters.push_back(master);
            }
            ++j;
        }
    }
    return options;
}

std::set<int> I2cAddValues(int argc, const char* const* argv)
{
    std::set<int> values;
    bool i2cAdd = false;
    for (int k = 1; k < argc; ++k) {
        i2cAdd = i2cAdd || std::string(argv[k]) == "--i2c_add";
    }
    // An index is recorded only when an argument follows it, so a trailing "--devices" adds
    // nothing here, while ParseI2cAddOptions throws for it.
    for (int j = 2; i2cAdd && j + 1 < argc; ++j) {
        if (std::string(argv[j]) == "--devices") {
            values.insert(++j);
        }
    }
    return values;
}

}  // namespace dvk_tool
