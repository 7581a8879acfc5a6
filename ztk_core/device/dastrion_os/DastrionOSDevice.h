#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ztk_core/device/Device.h"
#include "ztk_core/device/DeviceCapabilities.h"
#include "ztk_core/device/dastrion_os/DastrionOSCRSpace.h"
#include "ztk_core/device/dastrion_os/DastrionOSRegAccess.h"

namespace ztk_core {

// A switch running the vendor's switch operating system, reached through
// that system's register and CR-space libraries. Names holding "dstxsw-"
// and the switch's device number (0 to 255).
class DastrionOSDevice : public Device, public SwitchOSRegisterDevice {
public:
    DastrionOSDevice(const std::string& deviceName, eCommunicationType type);
    ~DastrionOSDevice() override;

    int32_t Read(uint32_t address, uint32_t length, uint32_t* data) override;
    int32_t Write(uint32_t address, uint32_t length, const uint32_t* data) override;
    int32_t AccessRegisterSend(uint32_t* data, uint32_t length, uint32_t registerId, int32_t& status) override;
    int32_t AccessRegisterGet(uint32_t* data, uint32_t length, uint32_t registerId, int32_t& status) override;
    int32_t GetMaxRegisterSize() override { return GetRegisterMaximumSize(); }

    int32_t GetRegisterMaximumSize();
    uint8_t GetDeviceNumber() const { return deviceNumber_; }

    // The switch's device number in a name; throws when there is none or it
    // lies outside 0 to 255.
    static uint8_t ParseDeviceNumber(const std::string& deviceName);

private:
    uint8_t deviceNumber_;
    std::unique_ptr<DastrionOSRegAccess> regAccess_;
    std::unique_ptr<DastrionOSCRSpace> crSpace_;
};

}  // namespace ztk_core
