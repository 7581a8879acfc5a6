#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ztk_core/device/Device.h"
#include "ztk_core/device/DeviceCapabilities.h"
#include "ztk_core/ztk_core_utils/i2c_device_utils/I2CDeviceUtils.h"

namespace ztk_core {

// An I2C master attached over USB, and the one I2C target its reads and
// writes go to: the target's secondary address and the width of the
// register address sent before the data. A name holding '_' is an I2C
// device file that fixes both; otherwise callers set them (width 0 and
// secondary 0 until then).
class USBDevice : public Device, public I2CAddressedDevice, public I2CSecondaryScanner {
public:
    USBDevice(const std::string& deviceName, eCommunicationType type);
    ~USBDevice() override;

    // The master's own operations; what the codes mean is the master's.
    virtual int32_t GetI2CFrequency() = 0;
    virtual int32_t SetI2CFrequency(uint32_t frequencyCode) = 0;
    // Sets the flag of each secondary address that answered (128 flags).
    int32_t ScanI2CSecondary(uint8_t* flags) override = 0;
    virtual int32_t GetFWVersion(int32_t& major, int32_t& minor) = 0;
    virtual void GetSerialNumber(uint32_t& serialNumber) = 0;

    // No effect once a device file gave the addressing; unchecked here, a
    // transfer refuses a width it cannot send.
    void SetAddressWidth(int32_t addressWidth) override;
    void SetSecondaryAddress(uint8_t secondaryAddress) override;
    bool GetJsonInfo(uint32_t& hwDeviceId, uint8_t& secondaryAddress) override;

    uint32_t GetAddressWidth() const { return addressWidth_; }
    uint32_t GetSecondaryAddress() const { return secondaryAddress_; }
    bool IsDescribedByFile() const { return deviceFile_.IsLoaded(); }

protected:
    // The register address of a transfer as the master sends it: transformed
    // by the device file's address shift, then its address-width lowest
    // bytes, least significant first. Throws ZtkGeneralException for a width
    // other than 0, 1, 2 and 4, before anything is shifted.
    std::vector<uint8_t> RegisterAddressBytes(uint32_t address) const;

    uint32_t addressShift_ = 0;
    uint32_t addressWidth_ = 0;
    uint32_t secondaryAddress_ = 0;
    uint32_t hwDeviceId_ = 0;
    I2CDeviceUtils deviceFile_;
};

}  // namespace ztk_core
