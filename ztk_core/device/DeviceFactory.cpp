#include "ztk_core/device/DeviceFactory.h"

#include <atomic>
#include <span>

#include "ztk_core/device/DeviceNames.h"

namespace ztk_core {

namespace {

// One constructor per name form that names a class, kept at the first such
// form of the class. Zero before any static constructor runs, so classes may
// register from their own static initialisers in any order.
std::atomic<DeviceConstructor> gConstructors[kMaxNameForms];

// The slot of a class, or -1 when no name form names it.
int SlotOf(eCommunicationType type)
{
    std::span<const NameForm> forms = NameForms();
    for (size_t i = 0; i < forms.size() && i < kMaxNameForms; ++i) {
        if (forms[i].deviceClass == type) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace

bool FindCommunicationType(const std::string& deviceName, eCommunicationType& type)
{
    int32_t found = DeviceClassOfName(deviceName);
    if (found == 0) {
        return false;
    }
    type = static_cast<eCommunicationType>(found);
    return true;
}

std::unique_ptr<Device> CreateDeviceByType(const std::string& deviceName, eCommunicationType type)
{
    int slot = SlotOf(type);
    if (slot < 0) {
        return nullptr;
    }
    DeviceConstructor constructor = gConstructors[slot].load(std::memory_order_acquire);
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
        int slot = SlotOf(type);
        if (slot < 0) {
            allKnown = false;
            continue;
        }
        gConstructors[slot].store(constructor, std::memory_order_release);
    }
    return allKnown;
}

}  // namespace ztk_core
