// The GUID file of the in-band planarized devices: system image GUIDs and
// the device names of each system.

#include <cstddef>
#include <cstdint>
#include <string>

#include "dvk_tool/aggregated_port/GuidFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    GuidMap guids;
    ParseSystemImageGuidFile(std::string(reinterpret_cast<const char*>(data), size), guids);
    for (const auto& entry : guids) {
        if (!IsValidSystemImageGuid(entry.first)) {
            __builtin_trap(); // a GUID that could lead a file name astray was kept
        }
    }
    return 0;
}
