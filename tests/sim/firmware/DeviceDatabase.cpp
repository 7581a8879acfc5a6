/*
 * Reads the entry for a device id from the JSON file named after the id's hex form, and reads the
 * device type from that entry.
 */
#include "tests/sim/firmware/DeviceDatabase.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace ztk_sim {

Json::Value DatabaseEntry(uint16_t hwDeviceId)
{
    char name[32];
    std::snprintf(name, sizeof(name), "0x%x", hwDeviceId);
    std::ifstream file(std::string(ZTK_SIM_DEVICE_INFO_JSON_DIR) + "/" + name + ".json");
    Json::Value root;
    Json::CharReaderBuilder reader;
    std::string errors;
    // A missing file, bad JSON or an entry that is not an object all throw the same error.
    if (!file || !Json::parseFromStream(reader, file, &root, &errors) || !root[name].isObject()) {
        throw std::runtime_error(std::string("no device-information entry for ") + name);
    }
    return root[name];
}

std::string DeviceTypeOf(uint16_t hwDeviceId)
{
    return DatabaseEntry(hwDeviceId)["general_info"]["device_type"].asString();
}

}  // namespace ztk_sim
