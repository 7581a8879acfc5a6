/*
 * Reads a device's JSON file into four hexadecimal settings and keeps them, then uses the stored
 * address shift to turn register addresses into the form the device expects. GetJsonData must
 * succeed before AddressShift changes anything.
 */
#include "ztk_core/ztk_core_utils/i2c_device_utils/I2CDeviceUtils.h"

#include <json/json.h>

#include <fstream>
#include <limits>
#include <stdexcept>

#include "ztk_core/ztk_core_utils/Logger.h"

namespace ztk_core {

namespace {

constexpr uint32_t kShiftByteSwap = 0;
constexpr uint32_t kShiftWordAddress = 2;

// The member's text (a JSON number gives its decimal digits) read as an
// unsigned hexadecimal number, "0x" allowed.
int32_t HexMember(const Json::Value& member)
{
    // Base 16 accepts a "0x" prefix; a JSON number 10 arrives as the text "10" and becomes 16.
    unsigned long value = std::stoul(member.asString(), nullptr, 16);
    // unsigned long may be 64 bits wide, so a value such as 0x100000000 is refused here; values
    // from 0x80000000 up turn negative in the cast.
    if (value > std::numeric_limits<uint32_t>::max()) {
        throw std::out_of_range("stoul");
    }
    return static_cast<int32_t>(value);
}

}  // namespace

void I2CDeviceUtils::GetJsonData(const std::string& deviceName, int32_t& addressWidth, int32_t& secondaryAddress,
                                 int32_t& addressShift, int32_t& hwDeviceId)
{
    if (deviceName.find('_') == std::string::npos) {
        return;
    }
    std::ifstream file(deviceName);
    if (!file.is_open()) {
        ZTK_LOG_DEBUG("Failed to open the JSON device file " + deviceName);
        return;
    }
    Json::Value root;
    Json::CharReaderBuilder reader;
    std::string errors;
    if (!Json::parseFromStream(reader, file, &root, &errors)) {
        ZTK_LOG_DEBUG("Failed to parse JSON " + errors);
        return;
    }
    struct Member {
        const char* key;
        int32_t& out;
    };
    const Member members[] = {
        {"Address width", addressWidth},
        {"i2c Address", secondaryAddress},
        {"Address shift", addressShift},
        {"HW Device ID", hwDeviceId},
    };
    for (const Member& member : members) {
        if (!root.isObject() || !root.isMember(member.key)) {
            ZTK_THROW(std::string("Missing '") + member.key + "' in JSON file.");
        }
        member.out = HexMember(root[member.key]);
    }
    // The secondary address goes on the wire in 7 bits.
    if (static_cast<uint32_t>(secondaryAddress) > 0x7f) {
        ZTK_THROW("Bad 'i2c Address' in JSON file.");
    }
    // The object changes only after every check has passed, although a throw above may leave some
    // outputs already written.
    addressWidth_ = addressWidth;
    secondaryAddress_ = secondaryAddress;
    addressShift_ = addressShift;
    hwDeviceId_ = hwDeviceId;
    loaded_ = true;
}

uint32_t I2CDeviceUtils::AddressShift(uint32_t address) const
{
    if (!loaded_) {
        return address;
    }
    switch (static_cast<uint32_t>(addressShift_)) {
    case kShiftByteSwap:
        // Reverses all four bytes, so 0x00001234 becomes 0x34120000.
        return __builtin_bswap32(address);
    case kShiftWordAddress:
        // Drops the low two bits, then swaps the low 16 bits: 0x1234 becomes 0x048D, then 0x8D04.
        return __builtin_bswap16(static_cast<uint16_t>(address >> 2));
    default:
        ZTK_THROW("Unknown address shift.");
    }
}

}  // namespace ztk_core
