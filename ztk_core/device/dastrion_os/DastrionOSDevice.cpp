/*
 * A Device for a switch running the switch OS. The constructor takes the switch number from the
 * name, then opens the register library and then the CR library for that switch. Reads and writes
 * go to CR space, and register SET and GET go to the register library. The class is registered
 * with the device factory under COMM_SWITCH_OS.
 */
#include "ztk_core/device/dastrion_os/DastrionOSDevice.h"

#include <cerrno>
#include <cstdlib>

#include "ztk_core/device/DeviceFactory.h"
#include "ztk_core/ztk_core_utils/Logger.h"

namespace ztk_core {
namespace {

constexpr const char* kMarker = "dstxsw-";

}  // namespace

// The decimal number after the marker. A number the device-number field
// cannot hold names no switch: it is refused, never taken modulo 256.
uint8_t DastrionOSDevice::ParseDeviceNumber(const std::string& name)
{
    size_t at = name.find(kMarker);
    if (at == std::string::npos) {
        ZTK_THROW("No switch device number in the name " + name);
    }
    // Points just past the first "dstxsw-" in the name.
    const char* text = name.c_str() + at + std::char_traits<char>::length(kMarker);
    char* end = nullptr;
    // Cleared so that ERANGE can come only from this strtol.
    errno = 0;
    // strtol skips leading spaces and takes a sign: "dstxsw-12" gives 12, "dstxsw-300" and
    // "dstxsw--1" throw, and "dstxsw-x" leaves end at text.
    long number = std::strtol(text, &end, 10);
    if (end == text) {
        ZTK_THROW("The switch device number of " + name + " is no number");
    }
    if (errno == ERANGE || number < 0 || number > 255) {
        ZTK_THROW("The switch device number of " + name + " lies outside 0 to 255");
    }
    return static_cast<uint8_t>(number);
}

DastrionOSDevice::DastrionOSDevice(const std::string& deviceName, eCommunicationType type)
    : Device(deviceName, type), deviceNumber_(ParseDeviceNumber(deviceName))
{
    regAccess_ = std::make_unique<DastrionOSRegAccess>(deviceNumber_);
    // If the CR library fails, the register access already made is destroyed with the members.
    crSpace_ = std::make_unique<DastrionOSCRSpace>(deviceNumber_);
}

DastrionOSDevice::~DastrionOSDevice()
{
    // Released in the reverse of the order of creation.
    crSpace_.reset();
    regAccess_.reset();
}

int32_t DastrionOSDevice::Read(uint32_t address, uint32_t length, uint32_t* data)
{
    return crSpace_->Read(address, length, data);
}

int32_t DastrionOSDevice::Write(uint32_t address, uint32_t length, const uint32_t* data)
{
    return crSpace_->Write(address, length, data);
}

int32_t DastrionOSDevice::AccessRegisterSend(uint32_t* data, uint32_t length, uint32_t registerId, int32_t& status)
{
    return regAccess_->Write(data, length, registerId, status);
}

int32_t DastrionOSDevice::AccessRegisterGet(uint32_t* data, uint32_t length, uint32_t registerId, int32_t& status)
{
    return regAccess_->Read(data, length, registerId, status);
}

int32_t DastrionOSDevice::GetRegisterMaximumSize()
{
    return regAccess_->GetRegisterMaximumSize();
}

}  // namespace ztk_core

ZTK_REGISTER_DEVICE_CLASS(ztk_device_class_DastrionOSDevice, ztk_core::DastrionOSDevice, ztk_core::COMM_SWITCH_OS)
