/*
 * Drives a JTAG adapter through a vendor SDK loaded at run time. Construction parses the adapter
 * index from the device name, resolves the SDK's init, delete, read and write entry points and
 * calls init; destruction calls delete. Read and Write pass one 32-bit word and the adapter index
 * straight to the SDK and return its result, and register access always throws.
 */
#include "ztk_core/device/tqjtag/TQJTAGDevice.h"

#include <cstdlib>
#include <stdexcept>

#include "ztk_core/device/DeviceFactory.h"
#include "ztk_core/ztk_core_utils/Logger.h"

namespace ztk_core {
// strtoul with base 0 reads the prefix and stops at the first character that is no digit:
// "tqjtag_0x10" gives 16 and "tqjtag_010" gives 8.
uint32_t TQJTAGDevice::ParseAdapterIndex(const std::string& name)
{
    size_t underscore = name.find('_');
    std::string text = underscore == std::string::npos ? name : name.substr(underscore + 1);
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
}

TQJTAGDevice::TQJTAGDevice(const std::string& deviceName, eCommunicationType type)
    : Device(deviceName, type), adapterIndex_(ParseAdapterIndex(deviceName))
{
    // init_ stays null until LoadSDK resolves it, so loading has to come first.
    LoadSDK();
    init_();
}

TQJTAGDevice::~TQJTAGDevice()
{
    if (delete_ != nullptr) {
        delete_();
    }
}

void TQJTAGDevice::LoadSDK()
{
    CreateDynamicLinking(linking_);
    linking_->LoadDynamicLibrary(kSdkPath);
    try {
        init_ = reinterpret_cast<InitFunction>(linking_->GetFunctionAddress("TQJTAGInit", false));
        delete_ = reinterpret_cast<DeleteFunction>(linking_->GetFunctionAddress("TQJTAGDelete", false));
        read_ = reinterpret_cast<ReadFunction>(linking_->GetFunctionAddress("TQJTAGRead", false));
        write_ = reinterpret_cast<WriteFunction>(linking_->GetFunctionAddress("TQJTAGWrite", false));
    } catch (const std::invalid_argument& missing) {
        // Nothing of an SDK without all its functions is ever called.
        delete_ = nullptr;
        ZTK_THROW(missing.what());
    }
}

int32_t TQJTAGDevice::Read(uint32_t address, uint32_t length, uint32_t* data)
{
    // Lengths below 4 bytes cannot hold the word the SDK fills.
    if (data == nullptr || length < 4) {
        ZTK_THROW("A JTAG read needs room for one word");
    }
    return read_(adapterIndex_, address, data);
}

int32_t TQJTAGDevice::Write(uint32_t address, uint32_t length, const uint32_t* data)
{
    if (data == nullptr || length < 4) {
        ZTK_THROW("A JTAG write needs one word");
    }
    return write_(adapterIndex_, address, data[0]);
}

int32_t TQJTAGDevice::AccessRegisterSend(uint32_t*, uint32_t, uint32_t, int32_t&)
{
    ZTK_THROW("AccessRegister is not implemented for JTAG Device!");
}

int32_t TQJTAGDevice::AccessRegisterGet(uint32_t*, uint32_t, uint32_t, int32_t&)
{
    ZTK_THROW("AccessRegister is not implemented for JTAG Device!");
}

}  // namespace ztk_core

ZTK_REGISTER_DEVICE_CLASS(ztk_device_class_TQJTAGDevice, ztk_core::TQJTAGDevice, ztk_core::COMM_JTAG)
