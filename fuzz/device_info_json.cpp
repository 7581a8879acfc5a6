// A device-information JSON file, as the database directory may hold it:
// parsed for its device and every field of every group read as each kind.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <string>

#include "tests/support/ScratchDirectory.h"
#include "ztk_core/device/device_info/DeviceInfoKeys.h"
#include "ztk_core/device/device_info/parsers/DeviceInfoJsonParser.h"
#include "ztk_core/ztk_core_utils/Logger.h"

namespace keys = ztk_core::device_info_keys;

// Writes each input as the device's JSON file, then reads every field of every group through all
// four getters. Each read has its own try, so one refused read does not skip the rest.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Static, so one directory serves every run.
    static const ztk_test::ScratchDirectory scratch;
    const std::string& directory = scratch.path();
    // The same id names the file and is handed to the parser, so the parser reads this run's
    // input.
    const std::string id = "0x21e";
    {
        // Truncating drops the tail of a longer earlier input.
        std::ofstream file(directory + "/" + id + ".json", std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        // A constructor that throws ends the run through the outer catch, before any field is
        // read.
        ztk_core::DeviceInfoJsonParser parser(id, directory);
#define ZTK_FUZZ_GROUP(group)                                           \
    for (const char* field : kFields) {                                  \
        try {                                                            \
            parser.GetStringValue(field, keys::group);                   \
        } catch (const std::exception&) {                                \
        }                                                                \
        try {                                                            \
            parser.GetIntValue(field, keys::group);                      \
        } catch (const std::exception&) {                                \
        }                                                                \
        try {                                                            \
            parser.GetBoolValue(field, keys::group);                     \
        } catch (const std::exception&) {                                \
        }                                                                \
        try {                                                            \
            parser.GetIntArrayValue(field, keys::group);                 \
        } catch (const std::exception&) {                                \
        }                                                                \
    }
#define ZTK_FUZZ_FIELD(name) keys::name,
        // ZTK_DEVICE_INFO_FIELDS applies ZTK_FUZZ_FIELD to each field name, giving "keys::name,"
        // for each, so the array lists every field key. It must come before the group expansion,
        // whose loop names kFields.
        static const char* const kFields[] = {ZTK_DEVICE_INFO_FIELDS(ZTK_FUZZ_FIELD)};
        // Expands the group macro once per group, so each group gets a loop over all fields with
        // the four getters.
        ZTK_DEVICE_INFO_GROUPS(ZTK_FUZZ_GROUP)
#undef ZTK_FUZZ_FIELD
#undef ZTK_FUZZ_GROUP
    } catch (const std::exception&) {
        // Files that are no JSON, or hold no entry for the device, are refused.
    }
    return 0;
}
