#include "ztk_core/device/rm_driver/RmDriverDevice.h"

#include <cstdlib>
#include <string>

#include "ztk_core/device/rm_driver/RmClient.h"
#include "ztk_core/ztk_core_utils/Logger.h"

namespace ztk_core {

namespace {

constexpr uint32_t kDeviceClass = 0x80;
constexpr uint32_t kSubdeviceClass = 0x2080;

// The number after the first "gpu" of the name, read as strtoul reads it.
uint32_t GpuIndexOf(const std::string& name)
{
    const size_t at = name.find("gpu");
    if (at == std::string::npos) {
        return 0;
    }
    return static_cast<uint32_t>(strtoul(name.c_str() + at + 3, nullptr, 10));
}

}  // namespace

RmDriverDevice::RmDriverDevice(std::string name, eCommunicationType type) : Device(std::move(name), type)
{
    gpuIndex_ = GpuIndexOf(name_);
    TqStatus status = TqRmAllocRoot(&clientHandle);
    if (status != TQ_OK) {
        ZTK_THROW(std::string("RM client allocation failed: ") + tqstatusToString(status));
    }
    ZTK_LOG_INFO("Attempting to allocate DeviceID " + std::to_string(gpuIndex_));
    uint32_t deviceParams[14] = {gpuIndex_, clientHandle};
    status = TqRmAlloc(clientHandle, clientHandle, deviceHandle, kDeviceClass, deviceParams);
    if (status == TQ_OK) {
        uint32_t subdeviceParams = 0;
        status = TqRmAlloc(clientHandle, deviceHandle, subdeviceHandle, kSubdeviceClass, &subdeviceParams);
    }
    if (status != TQ_OK) {
        // Freeing the client frees whatever was made under it.
        TqRmFree(clientHandle, clientHandle, clientHandle);
        ZTK_THROW(std::string("RM device allocation failed: ") + tqstatusToString(status));
    }
    rawRegisterControl = name_.find("quix") != std::string::npos;
}

RmDriverDevice::~RmDriverDevice()
{
    TqRmFree(clientHandle, deviceHandle, subdeviceHandle);
    // The client goes too, or every device object would leave one behind.
    TqRmFree(clientHandle, clientHandle, clientHandle);
}

int32_t RmDriverDevice::Read(uint32_t, uint32_t, uint32_t*)
{
    ZTK_LOG_ERROR("RM driver device: CR-space reads are not supported");
    return 0;
}

int32_t RmDriverDevice::Write(uint32_t, uint32_t, const uint32_t*)
{
    ZTK_LOG_ERROR("RM driver does not support CR-space writes");
    return 0;
}

int32_t RmDriverDevice::AccessRegisterSend(uint32_t* data, uint32_t length, uint32_t registerId,
                                           int32_t& registerStatus)
{
    return AccessRegister(reinterpret_cast<uint8_t*>(data), length, registerId, registerStatus, true);
}

int32_t RmDriverDevice::AccessRegisterGet(uint32_t* data, uint32_t length, uint32_t registerId,
                                          int32_t& registerStatus)
{
    return AccessRegister(reinterpret_cast<uint8_t*>(data), length, registerId, registerStatus, false);
}

}  // namespace ztk_core
