// Devices the core framework serves: the open creates the framework's device
// object and keeps it in the handle; the close destroys it.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ztk_core/device/DeviceWrapper.h"
#include "ztk_core/device/device_info/wrapper/DeviceInfoWrapper.h"
#include "zqcr/zqcr_internal.h"
#include "zqcr/zqcr_plugin.h"

namespace zqcr {
namespace {

constexpr uint8_t kDefaultSecondary = 0x48;
constexpr uint32_t kUsbAdapterGateway = 10;

// An I2C device file describes what sits behind a USB master: the handle
// then reaches that target, with the file's id and secondary address.
bool UseI2cDeviceFile(mfile* mf)
{
    uint32_t id = 0;
    uint8_t secondary = 0;
    if (!device_wrapper_usb_get_json_info(&id, &secondary, mf->device)) {
        return false;
    }
    mf->access_type = ACCESS_USB_I2C_TARGET;
    SetHwId(mf, id);
    mf->i2c_secondary = secondary;
    return true;
}

// The secondary a program chose for its handles, else the usual one.
uint8_t ChosenI2cSecondary(const mfile* mf)
{
    return static_cast<uint8_t>(mf->default_i2c_secondary != -1 ? mf->default_i2c_secondary : kDefaultSecondary);
}

}  // namespace

int DetectI2cSecondary(mfile* mf)
{
    if (kLaterParts.detect_i2c_secondary == nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return kLaterParts.detect_i2c_secondary(mf) == 0 ? 0 : -1;
}

zqcr_plugin* LoadCablesPlugin()
{
    zqcr_plugin* plugin = load_plugin(ZQCR_PLUGIN_CABLES);
    return plugin != nullptr ? plugin : load_plugin(ZQCR_PLUGIN_CABLES_AGAIN);
}

int CablesChipOpen(mfile* mf, int chipIndex, int chipSubIndex)
{
    auto chipOpen = reinterpret_cast<int (*)(mfile*, int, int)>(zqcr_plugin_function(mf->plugin, QCABLES_CHIP_OPEN));
    if (chipOpen == nullptr || chipOpen(mf, chipIndex, chipSubIndex) != 0) {
        std::printf("failed to call qcables_chip_open\n");
        errno = EIO;
        return -1;
    }
    return 0;
}

int OpenCableChip(mfile* mf, int chipIndex, int chipSubIndex)
{
    mf->i2c_secondary = ChosenI2cSecondary(mf);
    zqcr_plugin* plugin = LoadCablesPlugin();
    if (plugin == nullptr) {
        errno = ENOENT;
        return -1;
    }
    mf->plugin = plugin;
    return CablesChipOpen(mf, chipIndex, chipSubIndex);
}

int OpenFrameworkDevice(mfile* mf, const char* path, int option, bool* handled, int chipIndex, int chipSubIndex,
                        bool chipFlag)
{
    *handled = false;
    int type = device_wrapper_create(path, &mf->device);
    if (std::strchr(path, ':') != nullptr) {
        return 0;
    }
    if (type == -1) {
        errno = ENODEV;
        return -1;
    }
    switch (type) {
    case ACCESS_MAILBOX_FILE: case ACCESS_JTAG: case ACCESS_SWITCH_OS: case ACCESS_USB_ADAPTER:
    case ACCESS_USB_BRIDGE: case ACCESS_I2C: case ACCESS_GPU_RM:
        mf->i2c_addr_width = static_cast<uint32_t>(option);
        *handled = true;
        break;
    default:
        // In-band devices and the rest are set up by the open itself.
        return 0;
    }
    switch (type) {
    case ACCESS_MAILBOX_FILE:
    case ACCESS_JTAG:
        mf->access_type = static_cast<uint32_t>(type);
        break;
    case ACCESS_SWITCH_OS:
        mf->access_type = ACCESS_SWITCH_OS;
        mf->kind = KIND_SWITCH_OS;
        break;
    case ACCESS_USB_ADAPTER:
        mf->kind = KIND_USB;
        mf->i2c_gw.gw_addr = kUsbAdapterGateway;
        mf->i2c_secondary = kDefaultSecondary;
        mf->access_type = ACCESS_USB_ADAPTER;
        if (!UseI2cDeviceFile(mf)) {
            const char* semaphore = std::getenv("ZQCR_I2C_SEM");
            // The bar field of a USB-adapter handle holds the I2C-semaphore flag.
            mf->bar = reinterpret_cast<void*>(static_cast<uintptr_t>(semaphore && std::strcmp(semaphore, "0") == 0 ? 0 : 1));
            if ((chipFlag ? OpenCableChip(mf, chipIndex, chipSubIndex) : DetectI2cSecondary(mf)) != 0) {
                return -1;
            }
        }
        break;
    case ACCESS_USB_BRIDGE:
        mf->kind = KIND_USB;
        mf->access_type = ACCESS_USB_BRIDGE;
        if (!UseI2cDeviceFile(mf)) {
            mf->i2c_secondary = kDefaultSecondary;
            if (DetectI2cSecondary(mf) != 0) {
                return -1;
            }
        }
        break;
    case ACCESS_I2C: {
        mf->access_type = ACCESS_I2C;
        mf->kind = KIND_USB;
        mf->i2c_secondary = ChosenI2cSecondary(mf);
        uint32_t id = 0;
        uint8_t secondary = 0;
        if (device_wrapper_i2c_get_json_info(&id, &secondary, mf->device)) {
            SetHwId(mf, id);
        }
        break;
    }
    case ACCESS_GPU_RM:
        mf->access_type = ACCESS_GPU_RM;
        mf->kind = KIND_GPU;
        break;
    }
    return 0;
}

void ReleaseFrameworkObjects(mfile* mf)
{
    destroy_device_info(&mf->device_info);
    device_wrapper_destroy(mf->device);
    mf->device = nullptr;
}

}  // namespace zqcr
