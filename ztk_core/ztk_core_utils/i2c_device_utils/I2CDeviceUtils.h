#pragma once

#include <cstdint>
#include <string>

namespace ztk_core {

// The I2C device file of a device found behind an I2C master (written by
// dvk_tool under /dev/dvk, named "<master>_0x<secondary>-<device name>"),
// and the register-address transformation it asks for.
class I2CDeviceUtils {
public:
    virtual ~I2CDeviceUtils() = default;

    // For a name holding '_', reads the file of that path. A file that is
    // absent or not JSON leaves the device undescribed (Debug log only); a
    // file that lacks a member, or whose secondary address needs more than 7
    // bits, throws ZtkGeneralException, a member that is
    // no hexadecimal number std::invalid_argument, one above 32 bits
    // std::out_of_range. Each output is written as soon as its member is read.
    void GetJsonData(const std::string& deviceName, int32_t& addressWidth, int32_t& secondaryAddress,
                     int32_t& addressShift, int32_t& hwDeviceId);

    // The register address as the file's address shift transforms it;
    // unchanged when no file was read.
    uint32_t AddressShift(uint32_t address) const;

    bool IsLoaded() const { return loaded_; }
    int32_t GetAddressWidth() const { return addressWidth_; }
    int32_t GetSecondaryAddress() const { return secondaryAddress_; }
    int32_t GetAddressShift() const { return addressShift_; }
    int32_t GetHwDeviceId() const { return hwDeviceId_; }

private:
    int32_t addressWidth_ = 0;
    int32_t secondaryAddress_ = 0;
    int32_t addressShift_ = 0;
    int32_t hwDeviceId_ = 0;
    bool loaded_ = false;
};

}  // namespace ztk_core
