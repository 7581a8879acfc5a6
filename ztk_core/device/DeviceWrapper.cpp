/*
 * Implements the flat entry points over ztk_core::Device. Each call casts the opaque pointer to
 * the interface it needs through Require and runs inside Guarded, so a null pointer, a device
 * class lacking that interface, or any exception becomes the function's failure value.
 * device_wrapper_create builds the device through the factory and hands it to the caller as a raw
 * owning pointer, which device_wrapper_destroy deletes. The usb_ functions forward to the i2c_
 * ones, so a USB-attached master is reached as an I2CAddressedDevice. The void setters give no
 * sign of failure.
 */
#include "ztk_core/device/DeviceWrapper.h"

#include "ztk_core/device/DeviceCapabilities.h"
#include "ztk_core/device/DeviceFactory.h"
#include "ztk_core/device/FlatCallGuard.h"

using ztk_core::Device;
using ztk_core::flat_call::Guarded;
using ztk_core::flat_call::Require;

namespace {

// The failure value of calls that return a byte count or a device status.
constexpr int kFailed = -1;
// The failure value of calls that report only success (0) or failure.
constexpr int kStatusFailed = 1;
// The library's bad-parameter code: register ids are 16 bits on the wire.
constexpr int kBadParameter = 3;
constexpr uint32_t kMaxRegisterId = 0xFFFF;

// A null status output becomes a throw, which the surrounding Guarded turns into -1, so the device
// is never handed a reference through null.
int32_t& StatusOut(int* regStatus)
{
    if (regStatus == nullptr) {
        throw std::invalid_argument("no place for the register status");
    }
    return *regStatus;
}

}  // namespace

extern "C" {

int device_wrapper_create(const char* device_name, void** device)
{
    return Guarded(kFailed, [&] {
        if (device_name == nullptr || device == nullptr) {
            return kFailed;
        }
        // A null result means no class matched the name; release then stores null in *device and
        // the type stays 0. A throw from the factory leaves *device unwritten.
        std::unique_ptr<Device> created = ztk_core::CreateDevice(device_name);
        int type = created ? created->GetCommunicationType() : 0;
        *device = created.release();
        return type;
    });
}

int device_wrapper_destroy(void* device)
{
    // Not guarded: deleting null does nothing, and any other pointer must come from
    // device_wrapper_create.
    delete static_cast<Device*>(device);
    return 0;
}

int device_wrapper_read(uint32_t address, uint32_t length, uint32_t* data, void* device)
{
    return Guarded(kFailed, [&] { return Require<Device>(device).Read(address, length, data); });
}

int device_wrapper_write(uint32_t address, uint32_t length, const uint32_t* data, void* device)
{
    return Guarded(kFailed, [&] { return Require<Device>(device).Write(address, length, data); });
}

int device_wrapper_read_status(uint32_t address, uint32_t length, uint32_t* data, void* device)
{
    return Guarded(kStatusFailed, [&] {
        // The byte count is dropped: only whether Read threw decides between 0 and 1.
        Require<Device>(device).Read(address, length, data);
        return 0;
    });
}

int device_wrapper_write_status(uint32_t address, uint32_t length, const uint32_t* data, void* device)
{
    return Guarded(kStatusFailed, [&] {
        Require<Device>(device).Write(address, length, data);
        return 0;
    });
}

int device_wrapper_reg_access_send(uint32_t* data, uint32_t length, uint32_t reg_id, int* reg_status, void* device)
{
    return Guarded(kFailed, [&] {
        // Checked before StatusOut, so an id above 0xFFFF returns 3 even with a null reg_status;
        // 0x10000 held in 16 bits would be register 0.
        if (reg_id > kMaxRegisterId) {
            return kBadParameter;  // cutting it would reach another register
        }
        return Require<Device>(device).AccessRegisterSend(data, length, reg_id, StatusOut(reg_status));
    });
}

int device_wrapper_reg_access_get(uint32_t* data, uint32_t length, uint32_t reg_id, int* reg_status, void* device)
{
    return Guarded(kFailed, [&] {
        if (reg_id > kMaxRegisterId) {
            return kBadParameter;  // cutting it would reach another register
        }
        return Require<Device>(device).AccessRegisterGet(data, length, reg_id, StatusOut(reg_status));
    });
}

void device_wrapper_i2c_set_address_width(int address_width, void* device)
{
    Guarded([&] { Require<ztk_core::I2CAddressedDevice>(device).SetAddressWidth(address_width); });
}

void device_wrapper_i2c_set_secondary_address(uint8_t secondary_address, void* device)
{
    Guarded([&] { Require<ztk_core::I2CAddressedDevice>(device).SetSecondaryAddress(secondary_address); });
}

int device_wrapper_i2c_get_json_info(uint32_t* hw_dev_id, uint8_t* secondary_address, void* device)
{
    return Guarded(0, [&] {
        if (hw_dev_id == nullptr || secondary_address == nullptr) {
            return 0;
        }
        // Both outputs are checked before the device, so null outputs give 0 whatever the pointer;
        // GetJsonInfo writes through them only via the references it receives.
        return Require<ztk_core::I2CAddressedDevice>(device).GetJsonInfo(*hw_dev_id, *secondary_address) ? 1 : 0;
    });
}

void device_wrapper_usb_set_address_width(int address_width, void* device)
{
    device_wrapper_i2c_set_address_width(address_width, device);
}

void device_wrapper_usb_set_secondary_address(uint8_t secondary_address, void* device)
{
    device_wrapper_i2c_set_secondary_address(secondary_address, device);
}

int device_wrapper_usb_get_json_info(uint32_t* hw_dev_id, uint8_t* secondary_address, void* device)
{
    return device_wrapper_i2c_get_json_info(hw_dev_id, secondary_address, device);
}

int device_wrapper_scan_i2c_secondaries(uint8_t* present, void* device)
{
    return Guarded(kStatusFailed, [&] {
        if (present == nullptr) {
            return kStatusFailed;
        }
        // The buffer is checked before the device, so a null buffer gives 1 without reaching it.
        return Require<ztk_core::I2CSecondaryScanner>(device).ScanI2CSecondary(present);
    });
}

int device_wrapper_is_gmp_supported(int method, void* device)
{
    // A device without InbandMadDevice makes Require throw, so the answer is 0, the same as "not
    // supported".
    return Guarded(0, [&] { return Require<ztk_core::InbandMadDevice>(device).IsGmpSupported(method) ? 1 : 0; });
}

int device_wrapper_is_class_a_supported(int method, void* device)
{
    return Guarded(0, [&] { return Require<ztk_core::InbandMadDevice>(device).IsClassASupported(method) ? 1 : 0; });
}

int device_wrapper_get_max_block_size(void* device)
{
    return Guarded(0, [&] { return Require<ztk_core::InbandMadDevice>(device).GetMaxBlockSize(); });
}

int device_wrapper_switch_os_max_register_size(void* device)
{
    return Guarded(0, [&] { return Require<ztk_core::SwitchOSRegisterDevice>(device).GetMaxRegisterSize(); });
}

}  // extern "C"
