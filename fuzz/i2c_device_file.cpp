// I2C device files: the JSON description of a target behind an I2C master,
// read by the devices of i2c-dev, the USB-to-I2C adapter and the USB bridge.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tests/support/ScratchDirectory.h"
#include "ztk_core/ztk_core_utils/i2c_device_utils/I2CDeviceUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Named as the device-node helper names them: master, '_', secondary, device.
    static const ztk_test::ScratchDirectory directory;
    static const std::string path = directory.File("dev-i2c-3_0x50-device");
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    ztk_core::I2CDeviceUtils utils;
    int32_t width = 0;
    int32_t secondary = 0;
    int32_t shift = 0;
    int32_t id = 0;
    try {
        utils.GetJsonData(path, width, secondary, shift, id);
        utils.AddressShift(0x12345678);
        if (utils.IsLoaded() && static_cast<uint32_t>(utils.GetSecondaryAddress()) > 0x7f) {
            __builtin_trap(); // a secondary address that does not fit the wire was taken
        }
    } catch (const std::exception&) {
        // Missing members, numbers that are none and unknown shifts are refused.
    }
    std::remove(path.c_str());
    return 0;
}
