#pragma once

// What the shipped device-information database says of a device id, as the
// simulated firmware needs it (its mailbox addresses, its kind).

#include <json/json.h>

#include <cstdint>
#include <string>

namespace ztk_sim {

// The entry of the id ("general_info", "zqcr_icmd_info", ...); throws
// std::runtime_error when the database has no readable entry for it.
Json::Value DatabaseEntry(uint16_t hwDeviceId);

// general_info.device_type: "NIC", "Switch", "Gearbox", ...
std::string DeviceTypeOf(uint16_t hwDeviceId);

}  // namespace ztk_sim
