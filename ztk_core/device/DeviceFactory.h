#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "ztk_core/device/Device.h"

namespace ztk_core {

// Makes the device a name asks for: of the device classes the name forms of
// DeviceNames.h find in the name, the lowest type decides. Null when no marker
// occurs, or when the class of that type is not linked into the program.
// Constructor failures reach the caller.
std::unique_ptr<Device> CreateDevice(const std::string& deviceName);

bool FindCommunicationType(const std::string& deviceName, eCommunicationType& type);
std::unique_ptr<Device> CreateDeviceByType(const std::string& deviceName, eCommunicationType type);

using DeviceConstructor = std::unique_ptr<Device> (*)(const std::string& deviceName, eCommunicationType type);

// Makes constructor the class of each of the types (a later registration of
// a type replaces an earlier one; null removes it). False when a type has no
// name marker, so no name could ever select it.
bool RegisterDeviceClass(std::initializer_list<eCommunicationType> types, DeviceConstructor constructor);

}  // namespace ztk_core

// Registers Class with the factory for the given types when the program
// starts. The registration is the only thing in its object file that nothing
// calls, so the library must be declared with ztk_device_class() in CMake,
// which tells the linker to keep the symbol `registration`:
//
//     ZTK_REGISTER_DEVICE_CLASS(ztk_device_class_I2CDevice, ztk_core::I2CDevice, ztk_core::COMM_I2C)
#define ZTK_REGISTER_DEVICE_CLASS(registration, Class, ...)                             \
    extern "C" {                                                                        \
    extern const bool registration;                                                     \
    const bool registration = ::ztk_core::RegisterDeviceClass(                          \
        {__VA_ARGS__},                                                                  \
        [](const std::string& deviceName,                                               \
           ::ztk_core::eCommunicationType type) -> std::unique_ptr<::ztk_core::Device> { \
            return std::make_unique<Class>(deviceName, type);                           \
        });                                                                             \
    }
