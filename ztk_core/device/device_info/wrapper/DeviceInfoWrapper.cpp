/*
 * Exposes DeviceInfo through C functions that never throw. Each body runs inside Guarded along
 * with the fallback it passes, -1 for creation and 0 elsewhere. Getters receive the opaque pointer
 * returned by create_device_info, and is_cable builds a temporary object of its own.
 */
#include "ztk_core/device/device_info/wrapper/DeviceInfoWrapper.h"

#include <stdexcept>

#include "ztk_core/device/FlatCallGuard.h"
#include "ztk_core/device/device_info/DeviceInfo.h"

using ztk_core::DeviceInfo;
using ztk_core::LogSite;
using ztk_core::flat_call::Guarded;

namespace {

// A null pointer throws invalid_argument, which Guarded turns into the fallback 0. A non-null
// pointer must come from create_device_info.
const DeviceInfo& ObjectOf(void* deviceInfoPtr)
{
    if (deviceInfoPtr == nullptr) {
        throw std::invalid_argument("device_info_ptr cannot be null");
    }
    return *static_cast<const DeviceInfo*>(deviceInfoPtr);
}

template <typename Read>
int ReadGuarded(const LogSite& site, void* deviceInfoPtr, Read&& read) noexcept
{
    // static_cast<int> turns each boolean test into 1 or 0.
    return Guarded(site, 0, [&] { return static_cast<int>(read(ObjectOf(deviceInfoPtr))); });
}

}  // namespace

extern "C" {

int create_device_info(void** device_info_ptr, int hw_dev_id)
{
    int result = Guarded(ZTK_LOG_SITE, -1, [&] {
        if (device_info_ptr == nullptr) {
            throw std::invalid_argument("device_info_ptr cannot be null");
        }
        *device_info_ptr = new DeviceInfo(hw_dev_id, ztk_core::device_info_keys::kDefaultLocation);
        return 0;
    });
    // The throw comes before *device_info_ptr is assigned. The pointer must therefore hold null or
    // an object from create_device_info, because that object is deleted here. If device_info_ptr
    // is null, destroy does nothing.
    if (result != 0) {
        destroy_device_info(device_info_ptr);
    }
    return result;
}

int destroy_device_info(void** device_info_ptr)
{
    if (device_info_ptr != nullptr) {
        delete static_cast<DeviceInfo*>(*device_info_ptr);
        *device_info_ptr = nullptr;
    }
    return 0;
}

// Each getter and test reads one operation of the object; the site is the
// function's own, for its log lines.
#define ZTK_DEVICE_INFO_READER(function, operation)                                                                \
    int function(void* device_info_ptr)                                                                              \
    {                                                                                                                \
        return ReadGuarded(ZTK_LOG_SITE, device_info_ptr, [](const DeviceInfo& info) { return info.operation(); }); \
    }

// Each line defines an extern "C" function. GetHwDeviceId can throw std::out_of_range for ids
// above 0x7fffffff, which comes back as 0.
ZTK_DEVICE_INFO_READER(get_device_hw_id, GetHwDeviceId)
ZTK_DEVICE_INFO_READER(get_cmd_ptr_address, GetCmdPtrAddress)
ZTK_DEVICE_INFO_READER(get_cmd_ptr_bitlen, GetCmdPtrBitlen)
ZTK_DEVICE_INFO_READER(get_semaphore_address, GetSemaphoreAddress)
ZTK_DEVICE_INFO_READER(get_static_cfg_not_done_address, GetStaticCfgNotDoneAddress)
ZTK_DEVICE_INFO_READER(get_static_cfg_not_done_offset, GetStaticCfgNotDoneOffset)
ZTK_DEVICE_INFO_READER(get_version_bit_offset, GetVersionBitOffset)
ZTK_DEVICE_INFO_READER(get_version_bitlen, GetVersionBitlen)
ZTK_DEVICE_INFO_READER(get_version_address, GetVersionAddress)
ZTK_DEVICE_INFO_READER(is_lq3, IsLinqor3)
ZTK_DEVICE_INFO_READER(is_lq3pro, IsLinqor3Pro)
ZTK_DEVICE_INFO_READER(is_tamsele_sddv, IsTamseleSddv)
ZTK_DEVICE_INFO_READER(is_cablon, IsCablon)
ZTK_DEVICE_INFO_READER(is_retimer, IsRetimer)

#undef ZTK_DEVICE_INFO_READER

int is_cable(int hw_dev_id)
{
    // Every call builds and discards a DeviceInfo, reading the JSON file again. An unknown id
    // gives 0.
    return Guarded(ZTK_LOG_SITE, 0, [hw_dev_id] {
        return DeviceInfo(hw_dev_id, ztk_core::device_info_keys::kDefaultLocation).IsCable() ? 1 : 0;
    });
}

}  // extern "C"
