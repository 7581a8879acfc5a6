// The numbers the platform's device classes read from a device name: a
// switch's device number and a JTAG adapter's index.

#include <cstddef>
#include <cstdint>
#include <string>

#include "ztk_core/device/dastrion_os/DastrionOSDevice.h"
#include "ztk_core/device/tqjtag/TQJTAGDevice.h"
#include "ztk_core/ztk_core_utils/ZtkGeneralException.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string name(reinterpret_cast<const char*>(data), size);
    ztk_core::TQJTAGDevice::ParseAdapterIndex(name);
    try {
        ztk_core::DastrionOSDevice::ParseDeviceNumber(name);
    } catch (const ztk_core::ZtkGeneralException&) {
        // Names that hold no switch number are refused.
    }
    return 0;
}
