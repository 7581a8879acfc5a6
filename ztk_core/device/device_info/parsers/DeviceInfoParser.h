#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ztk_core {

// Reads typed fields of one device's entry in the device-information
// database. Every lookup takes the field name, then the group name.
class DeviceInfoParser {
public:
    virtual ~DeviceInfoParser() = default;
    virtual std::string GetStringValue(const std::string& field, const std::string& group) const = 0;
    virtual int32_t GetIntValue(const std::string& field, const std::string& group) const = 0;
    virtual bool GetBoolValue(const std::string& field, const std::string& group) const = 0;
    virtual std::vector<int32_t> GetIntArrayValue(const std::string& field, const std::string& group) const = 0;
};

}  // namespace ztk_core
