// The bridge tool's command line: the input is split at NUL bytes into
// arguments, and the tool's options are parsed and checked as upb_tool
// parses them (nothing is run).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "upb/UPBTool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr size_t kMaxArguments = 32;
    std::vector<std::string> arguments{"upb_tool"};
    std::string current;
    for (size_t i = 0; i < size && arguments.size() < kMaxArguments; ++i) {
        if (data[i] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (!current.empty() && arguments.size() < kMaxArguments) {
        arguments.push_back(current);
    }
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    UPBTool tool;
    tool.Parse(static_cast<int>(argv.size()), argv.data());
    return 0;
}
