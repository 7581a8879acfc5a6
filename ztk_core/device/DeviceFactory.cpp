#include "ztk_core/device/DeviceFactory.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <string_view>

namespace ztk_core {

namespace {

struct DeviceNameMarkers {
    eCommunicationType type;
    std::array<std::string_view, 3> markers;  // empty entries unused
};

// Walked top to bottom, so a name holding markers of two types gets the
// lower type ("lid-" before "gpu", "zqusb-" before "/dev/bus/usb/",
// "dev-i2c" before "upb-").
constexpr DeviceNameMarkers kDeviceNameMarkers[] = {
    {COMM_SWITCH_OS, {"dstxsw-"}},
    {COMM_JTAG, {"tqjtag"}},
    {COMM_INBAND, {"lid-", "ibdr-", "tql-"}},
    {COMM_USB_ADAPTER, {"zqusb-"}},
    {COMM_USB_PATH, {"/dev/bus/usb/"}},
    {COMM_MAILBOX_FILE, {"vorla"}},
    {COMM_I2C, {"dev-i2c"}},
    {COMM_GPU_RM, {"gpu"}},
    {COMM_USB_BRIDGE, {"upb-"}},
};
static_assert(std::is_sorted(std::begin(kDeviceNameMarkers), std::end(kDeviceNameMarkers),
                             [](const auto& a, const auto& b) { return a.type < b.type; }));

constexpr size_t kClassCount = std::size(kDeviceNameMarkers);

// Zero before any static constructor runs, so classes may register from
// their own static initialisers in any order.
std::atomic<DeviceConstructor> gConstructors[kClassCount];

const DeviceNameMarkers* RowOf(eCommunicationType type)
{
    auto row = std::find_if(std::begin(kDeviceNameMarkers), std::end(kDeviceNameMarkers),
                            [type](const DeviceNameMarkers& r) { return r.type == type; });
    return row == std::end(kDeviceNameMarkers) ? nullptr : row;
}

}  // namespace

bool FindCommunicationType(const std::string& deviceName, eCommunicationType& type)
{
    for (const auto& row : kDeviceNameMarkers) {
        for (std::string_view marker : row.markers) {
            if (!marker.empty() && deviceName.find(marker) != std::string::npos) {
                type = row.type;
                return true;
            }
        }
    }
    return false;
}

std::unique_ptr<Device> CreateDeviceByType(const std::string& deviceName, eCommunicationType type)
{
    const DeviceNameMarkers* row = RowOf(type);
    if (row == nullptr) {
        return nullptr;
    }
    DeviceConstructor constructor = gConstructors[row - kDeviceNameMarkers].load(std::memory_order_acquire);
    return constructor == nullptr ? nullptr : constructor(deviceName, type);
}

std::unique_ptr<Device> CreateDevice(const std::string& deviceName)
{
    eCommunicationType type{};
    if (!FindCommunicationType(deviceName, type)) {
        return nullptr;
    }
    return CreateDeviceByType(deviceName, type);
}

bool RegisterDeviceClass(std::initializer_list<eCommunicationType> types, DeviceConstructor constructor)
{
    bool allKnown = true;
    for (eCommunicationType type : types) {
        const DeviceNameMarkers* row = RowOf(type);
        if (row == nullptr) {
            allKnown = false;
            continue;
        }
        gConstructors[row - kDeviceNameMarkers].store(constructor, std::memory_order_release);
    }
    return allKnown;
}

}  // namespace ztk_core
