/*
 * Keeps the I2C addressing of a USB-attached master. When an I2C device file loads for the name,
 * the constructor takes width, secondary address, shift and hardware id from it, and the setters
 * then leave them alone. RegisterAddressBytes turns a register address into the bytes a subclass
 * sends.
 */
#include "ztk_core/device/usb_devices/USBDevice.h"

#include "ztk_core/ztk_core_utils/Logger.h"

namespace ztk_core {

USBDevice::USBDevice(const std::string& deviceName, eCommunicationType type) : Device(deviceName, type)
{
    int32_t width = 0;
    int32_t secondary = 0;
    int32_t shift = 0;
    int32_t id = 0;
    deviceFile_.GetJsonData(deviceName, width, secondary, shift, id);
    // Without a loaded file the fields keep their defaults of 0, and whatever GetJsonData left in
    // the locals is dropped.
    if (deviceFile_.IsLoaded()) {
        addressWidth_ = static_cast<uint32_t>(width);
        secondaryAddress_ = static_cast<uint32_t>(secondary);
        addressShift_ = static_cast<uint32_t>(shift);
        hwDeviceId_ = static_cast<uint32_t>(id);
    }
}

USBDevice::~USBDevice() = default;

void USBDevice::SetAddressWidth(int32_t addressWidth)
{
    if (!deviceFile_.IsLoaded()) {
        addressWidth_ = static_cast<uint32_t>(addressWidth);
    }
}

void USBDevice::SetSecondaryAddress(uint8_t secondaryAddress)
{
    if (!deviceFile_.IsLoaded()) {
        secondaryAddress_ = secondaryAddress;
    }
}

bool USBDevice::GetJsonInfo(uint32_t& hwDeviceId, uint8_t& secondaryAddress)
{
    if (!deviceFile_.IsLoaded()) {
        return false;
    }
    hwDeviceId = hwDeviceId_;
    secondaryAddress = static_cast<uint8_t>(secondaryAddress_);
    return true;
}

std::vector<uint8_t> USBDevice::RegisterAddressBytes(uint32_t address) const
{
    if (addressWidth_ != 0 && addressWidth_ != 1 && addressWidth_ != 2 && addressWidth_ != 4) {
        ZTK_THROW("Unsupported I2C address width " + std::to_string(addressWidth_));
    }
    uint32_t shifted = deviceFile_.AddressShift(address);
    std::vector<uint8_t> bytes(addressWidth_);
    for (uint32_t i = 0; i < addressWidth_; ++i) {
        // For width 2 and a shifted address of 0x1234 the bytes are {0x34, 0x12}; width 0 gives no
        // bytes.
        bytes[i] = static_cast<uint8_t>(shifted >> (8 * i));
    }
    return bytes;
}

}  // namespace ztk_core
