/*
 * Builds a device's record by asking the parser factory for a JSON parser of the device's id text.
 * It then answers type questions from the text of the device_type field in the general_info group.
 */
#include "ztk_core/device/device_info/DeviceInfo.h"

#include <map>

#include "ztk_core/device/device_info/parsers/DeviceInfoParserFactory.h"
#include "ztk_core/ztk_core_utils/OperatingSystemAPI.h"

namespace ztk_core {

namespace {

// Matching is exact and case-sensitive, so "switch" is not "Switch".
const std::map<std::string, eDeviceType, std::less<>> kDeviceTypes = {
    {"NIC", DEVICE_TYPE_NIC},       {"Switch", DEVICE_TYPE_SWITCH}, {"Gearbox", DEVICE_TYPE_GEARBOX},
    {"Cable", DEVICE_TYPE_CABLE},   {"Cablon", DEVICE_TYPE_CABLON}, {"Retimer", DEVICE_TYPE_RETIMER},
};

}  // namespace

DeviceInfo::DeviceInfo(int32_t hwDeviceId, const std::string& location)
    : hwDeviceId_(static_cast<uint32_t>(hwDeviceId)), idText_(FormatString("0x%x", static_cast<uint32_t>(hwDeviceId)))
{
    DeviceInfoParserFactory::CreateInstance(parser_, idText_, location, DEVICE_INFO_PARSER_JSON);
}

int32_t DeviceInfo::GetHwDeviceId() const
{
    // Base 0 lets the "0x" prefix select hexadecimal, so "0x1f5" gives 501.
    return std::stoi(idText_, nullptr, 0);
}

std::string DeviceInfo::GetDeviceName() const
{
    return parser_->GetStringValue(device_info_keys::device_name, device_info_keys::general_info);
}

eDeviceType DeviceInfo::GetDeviceType() const
{
    auto type = kDeviceTypes.find(parser_->GetStringValue(device_info_keys::device_type, device_info_keys::general_info));
    // A missing device_type field throws from the parser rather than falling to NIC.
    return type == kDeviceTypes.end() ? DEVICE_TYPE_NIC : type->second;
}

bool DeviceInfo::IsCablon() const
{
    eDeviceType type = GetDeviceType();
    // A retimer therefore answers true to both IsCablon and IsRetimer.
    return type == DEVICE_TYPE_CABLON || type == DEVICE_TYPE_RETIMER;
}

}  // namespace ztk_core
