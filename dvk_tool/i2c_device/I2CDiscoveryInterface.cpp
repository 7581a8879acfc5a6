/*
 * Maps a discovery kind to one of three recognisers, each passing the shared base its address
 * width, the address its id is read from, its address shift and the device types it accepts.
 * ConvertRawDeviceId turns the four bytes read at that address into the id, and Accepts tells
 * whether a device type found for that id is one it reports.
 */
#include "dvk_tool/i2c_device/I2CDiscoveryInterface.h"

#include <algorithm>

#include "ztk_core/device/device_info/DeviceInfo.h"

namespace {

constexpr int kHwIdAddress = 0xF0014;

// Bytes 2 and 3 form a big-endian word, and bytes 0 and 1 are ignored. Example: {0x00, 0x00, 0x02,
// 0x0F} gives 0x020F, which is 527.
uint32_t HwIdWord(const uint8_t raw[4])
{
    return static_cast<uint32_t>(raw[2]) * 256 + raw[3];
}

}  // namespace

bool I2CDiscoveryInterface::Accepts(int deviceType) const
{
    return std::find(acceptedTypes_.begin(), acceptedTypes_.end(), deviceType) != acceptedTypes_.end();
}

std::unique_ptr<I2CDiscoveryInterface> I2CDiscoveryInterface::ForKind(int kind)
{
    switch (kind) {
    case 0:
        return std::make_unique<DefaultDeviceDiscovery>();
    case 1:
        return std::make_unique<ChipsetDeviceDiscovery>();
    case 2:
        return std::make_unique<RetimerDeviceDiscovery>();
    // Any other kind, negative ones included, gets no interface.
    default:
        return nullptr;
    }
}

DefaultDeviceDiscovery::DefaultDeviceDiscovery()
    : I2CDiscoveryInterface(4, kHwIdAddress, 0, {ztk_core::DEVICE_TYPE_NIC, ztk_core::DEVICE_TYPE_SWITCH})
{
}

uint32_t DefaultDeviceDiscovery::ConvertRawDeviceId(const uint8_t raw[4]) const
{
    return HwIdWord(raw);
}

ChipsetDeviceDiscovery::ChipsetDeviceDiscovery() : I2CDiscoveryInterface(2, 0x14, 2, {ztk_core::DEVICE_TYPE_CABLON}) {}

uint32_t ChipsetDeviceDiscovery::ConvertRawDeviceId(const uint8_t raw[4]) const
{
    // Only the last byte is the id.
    return raw[3];
}

RetimerDeviceDiscovery::RetimerDeviceDiscovery()
    : I2CDiscoveryInterface(4, kHwIdAddress, 0, {ztk_core::DEVICE_TYPE_RETIMER})
{
}

uint32_t RetimerDeviceDiscovery::ConvertRawDeviceId(const uint8_t raw[4]) const
{
    return HwIdWord(raw);
}
