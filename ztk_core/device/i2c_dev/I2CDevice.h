#pragma once

#include <cstdint>
#include <string>

#include "ztk_core/device/Device.h"
#include "ztk_core/device/DeviceCapabilities.h"
#include "ztk_core/device/DeviceNodeCalls.h"
#include "ztk_core/ztk_core_utils/i2c_device_utils/I2CDeviceUtils.h"

namespace ztk_core {

// A device behind a Linux I2C master, reached through the master's i2c-dev
// node with combined transfers (the register address and the data in one
// I2C_RDWR request). Names holding "dev-i2c"; a name holding '_' is an I2C
// device file that gives the addressing and names the master's node before
// its first '_'. Register access is not offered.
class I2CDevice : public Device, public I2CAddressedDevice {
public:
    static constexpr int32_t kDefaultSecondaryAddress = 0x48;
    // Register-address bytes and data of one write, as the kernel takes it.
    static constexpr uint32_t kMaxWriteMessage = 68;

    I2CDevice(const std::string& deviceName, eCommunicationType type);
    ~I2CDevice() override;

    // length bytes at the register address into data: the length, or -1
    // with errno (the kernel's, or EINVAL for a transfer that does not fit).
    int32_t Read(uint32_t address, uint32_t length, uint32_t* data) override;
    int32_t Write(uint32_t address, uint32_t length, const uint32_t* data) override;
    int32_t AccessRegisterSend(uint32_t* data, uint32_t length, uint32_t registerId, int32_t& status) override;
    int32_t AccessRegisterGet(uint32_t* data, uint32_t length, uint32_t registerId, int32_t& status) override;

    // Both change nothing once a device file gave the addressing.
    void SetAddressWidth(int32_t addressWidth) override;
    void SetSecondaryAddress(uint8_t secondaryAddress) override;
    bool GetJsonInfo(uint32_t& hwDeviceId, uint8_t& secondaryAddress) override;

    void ParseFileDescriptor(const std::string& nodePath);

    // The calls every I2CDevice makes on its node.
    static DeviceNodeCalls& NodeCalls();

private:
    int32_t secondaryAddress_ = kDefaultSecondaryAddress;
    int32_t addressWidth_ = 0;
    int32_t addressShift_ = 0; // from the device file; the master's transfers do not use it
    int32_t hwDeviceId_ = 0;
    int fd_ = -1;
    I2CDeviceUtils deviceFile_;
};

}  // namespace ztk_core
