#pragma once

// The parts of dvk_tool's command line that take values apart: the PCI id
// of the GPU question and the sub-options of "--i2c_add". Both throw
// ztk_core::ZtkGeneralException for a value they refuse.

#include <set>
#include <string>
#include <vector>

namespace dvk_tool {

// The whole value as a number in C notation (decimal, 0x hexadecimal, 0
// octal); a trailing rest, a sign, blanks or a value past the range is refused.
unsigned long ParsePciId(const std::string& value);

struct I2cAddOptions {
    std::vector<int> kinds{0}; // the default interface always comes first
    std::vector<std::string> masters;
    bool ignoreDevI2c = false;
};

// The sub-options of "--i2c_add", found anywhere from the second argument on.
I2cAddOptions ParseI2cAddOptions(int argc, const char* const* argv);

// Indices of the arguments that are values of "--i2c_add"'s sub-options
// when "--i2c_add" stands on the command line: they are never options.
std::set<int> I2cAddValues(int argc, const char* const* argv);

}  // namespace dvk_tool
