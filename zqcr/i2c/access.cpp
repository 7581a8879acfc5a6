// I2C block transfers at a secondary address with a register-address width,
// for every kind of I2C master a handle may have: a remote server, Linux
// i2c-dev, the USB-to-I2C adapter and bridge, a target an I2C device file
// describes, and the I2C gateway inside a PCI device. Also the handle's
// secondary and address width, the choice of the secondary at open, and the
// software mux of a gearbox behind an I2C master.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zqcr/i2c/i2c_internal.h"
#include "zqcr/remote/remote_client.h"
#include "zqcr/zqcr_internal.h"
#include "ztk_core/device/DeviceWrapper.h"

namespace zqcr {
namespace {

constexpr int kMaxI2cBlock = 64;
constexpr uint32_t kHwIdWord = 0xf0014;
constexpr int kUsbBufferSize = 256;
constexpr uint8_t kSecondary0x47 = 0x47;
constexpr int kIdRereads = 100;
constexpr useconds_t kIdRereadPauseUs = 10000;

constexpr uint32_t kKnownDeviceIds[] = {
    0x1f5, 0x1ff, 0x1f7, 0x247, 0x249, 0x209, 0x20b, 0x20d, 0x20f, 0x212, 0x216, 0x218, 0x21e,
    0x211, 0x214, 0x21c, 0x220, 0x24b, 0xd,   0x11,  0x19,  0x3,   0x24e, 0x24d, 0x257, 0x25b,
    0x6e,  0x6b,  0x72,  0x7f,  0x80,  0x282, 0xcafe, 0x250, 0x254, 0x270, 0x274, 0x276, 0x252,
    0x253, 0x256, 0x259, 0x2900, 0x82, 0x3000, 0x278, 0x36, 0x224, 0x288,
    // RMA ids
    0x25c, 0x21f, 0x283, 0x258, 0x219, 0x21d, 0x255, 0x225,
};

constexpr uint32_t kSecondary0x47Ids[] = {
    0x218, 0x21e, 0x257, 0x25b, 0x21c, 0x220, 0x254, 0x282, 0x278, 0x270, 0x274, 0x276, 0x224, 0x288,
};

// Classic gateway ids that take one byte per transfer without permission,
// and those that need it but still take one byte per transfer.
constexpr uint32_t kFreeGatewayIds[] = {0x1f5, 0x1f7, 0x1ff};
constexpr uint32_t kClassicGatewayIds[] = {0x209, 0x20b, 0x247, 0x249, 0x24b};

// The address-width mode of a width in bytes; -1 for a width that has none.
int ModeOfWidth(int width)
{
    switch (width) {
    case 2: return kI2cTwoBytes;
    case 4: return kI2cFourBytes;
    case 1: return kI2cOneByte;
    case 0: return kI2cNoAddress;
    default: return -1;
    }
}

bool IsRemote(const mfile* mf)
{
    return mf->remote.connected || mf->access_type == ACCESS_REMOTE;
}

bool IsUsbMaster(const mfile* mf)
{
    return mf->access_type == ACCESS_USB_ADAPTER || mf->access_type == ACCESS_USB_BRIDGE;
}

bool ThroughGateway(const mfile* mf)
{
    switch (mf->access_type) {
    case ACCESS_PCI_MEMORY: case ACCESS_PCI_CONFIG: case ACCESS_RECOVERY_PCI: case ACCESS_PCI_RESOURCE:
        return true;
    default:
        return false;
    }
}

// The gateway of a PCI device is used when its device allows it, when it is
// in recovery mode, or when FORCE_I2C asks for it.
bool GatewayAllowed(mfile* mf)
{
    return mdev_i2c_gateway_policy(mf) == 0 || mf->recovery_mode != 0 || std::getenv("FORCE_I2C") != nullptr;
}

// The device object's own addressing before a USB or i2c-dev transfer.
void SelectOnDevice(mfile* mf, uint8_t secondary, int addressBytes)
{
    if (mf->access_type == ACCESS_I2C) {
        device_wrapper_i2c_set_secondary_address(secondary, mf->device);
        device_wrapper_i2c_set_address_width(addressBytes, mf->device);
    } else {
        device_wrapper_usb_set_secondary_address(secondary, mf->device);
        device_wrapper_usb_set_address_width(addressBytes, mf->device);
    }
}

// Addresses the target on a USB master's device object; the address word
// of the transfer. A USB master gets the register offset encoded by the
// handle's mode, its bytes in memory order: the master sends the word least
// significant byte first, so the bytes go out most significant first. A
// target an I2C device file describes gets the plain offset.
uint32_t SelectUsbTarget(mfile* mf, uint8_t secondary, int addressWidth, unsigned int offset)
{
    if (mf->access_type == ACCESS_USB_I2C_TARGET) {
        SelectOnDevice(mf, secondary, addressWidth);
        return offset;
    }
    uint8_t encoded[4] = {};
    int count = i2c_encode_address(encoded, mf->i2c_addr_width, offset);
    SelectOnDevice(mf, secondary, count);
    uint32_t word = 0;
    std::memcpy(&word, encoded, sizeof(word));
    return word;
}

int GatewayRead(mfile* mf, unsigned int offset, uint8_t* data, int length)
{
    if (!GatewayAllowed(mf)) {
        errno = EPERM;
        return -1;
    }
    int step = mf->i2c_gw.smbus_mode ? 4 : 1;
    for (int done = 0; done < length; done += step) {
        int count = std::min(step, length - done);
        uint32_t value = 0;
        unsigned int at = offset + static_cast<unsigned int>(done);
        int moved = mf->i2c_gw.smbus_mode ? smbus_gateway_read(mf, &value, at, count)
                                          : i2c_gateway_read(mf, &value, at, count);
        if (moved < 0) {
            return moved;
        }
        if (moved == 0) {
            return done;
        }
        for (int i = 0; i < count; ++i) {
            data[done + i] = static_cast<uint8_t>(value >> (8 * (count - 1 - i)));
        }
    }
    return length;
}

int GatewayWrite(mfile* mf, unsigned int offset, const uint8_t* data, int length)
{
    if (!GatewayAllowed(mf)) {
        errno = EPERM;
        return -1;
    }
    int step = mf->i2c_gw.smbus_mode ? 4 : 1;
    for (int done = 0; done < length; done += step) {
        int count = std::min(step, length - done);
        unsigned int at = offset + static_cast<unsigned int>(done);
        int moved;
        if (mf->i2c_gw.smbus_mode) {
            // The bytes as a word in host order, which the gateway sends as they lie.
            uint32_t value = 0;
            std::memcpy(&value, data + done, static_cast<size_t>(count));
            moved = smbus_gateway_write(mf, value, at, count);
        } else {
            moved = i2c_gateway_write(mf, data[done], at, count);
        }
        if (moved < 0) {
            return moved;
        }
        if (moved == 0) {
            return done;
        }
    }
    return length;
}

// The device id at the handle's current secondary; false when unreadable.
bool ReadIdAtSecondary(mfile* mf, uint32_t& id)
{
    return read_device_id(mf, &id) >= 0;
}

void UseSecondary(mfile* mf, uint8_t secondary)
{
    mf->i2c_secondary = secondary;
    if (IsUsbMaster(mf)) {
        device_wrapper_usb_set_secondary_address(secondary, mf->device);
    }
}

// The device at 0x47 answers an id of the 0x47 list: 0, else 1 (staying at 0x47).
int TrySecondary0x47(mfile* mf)
{
    UseSecondary(mf, kSecondary0x47);
    uint32_t id = 0;
    if (!ReadIdAtSecondary(mf, id)) {
        return 1;
    }
    Debug("Device id from 0x47 is 0x%x\n", id);
    if (InTable(kSecondary0x47Ids, id)) {
        Debug("I2C secondary set to 0x47\n");
        return 0;
    }
    return 1;
}

}  // namespace
}  // namespace zqcr

using namespace zqcr;

extern "C" {

int mdev_is_known_device_id(uint32_t hw_dev_id)
{
    return InTable(kKnownDeviceIds, hw_dev_id & 0xffff);
}

int mdev_is_secondary_0x47_device(uint32_t id)
{
    return InTable(kSecondary0x47Ids, id);
}

int mdev_set_address_width(mfile* mf, int width)
{
    int mode = ModeOfWidth(width);
    if (mf == nullptr || mode < 0) {
        return 1;
    }
    mf->i2c_addr_width = static_cast<uint32_t>(mode);
    return 0;
}

int mdev_get_address_width(mfile* mf, uint8_t* width)
{
    if (mf == nullptr || width == nullptr || mf->i2c_addr_width > kI2cNoAddress) {
        return 1;
    }
    *width = static_cast<uint8_t>(I2cAddressBytes(mf->i2c_addr_width));
    return 0;
}

int mdev_set_i2c_secondary(mfile* mf, uint8_t secondary)
{
    if (mf == nullptr) {
        return 255;
    }
    uint8_t previous = mf->i2c_secondary;
    mf->default_i2c_secondary = secondary;
    mf->i2c_secondary = secondary;
    if (IsRemote(mf)) {
        if (mf->remote_minor > 6) {
            remote_set_secondary(mf, secondary);
        }
    } else if (IsUsbMaster(mf)) {
        device_wrapper_usb_set_secondary_address(secondary, mf->device);
    } else if (mf->access_type == ACCESS_I2C) {
        device_wrapper_i2c_set_secondary_address(secondary, mf->device);
    }
    return previous;
}

int mdev_get_i2c_secondary(mfile* mf)
{
    return mf == nullptr ? 0 : mf->i2c_secondary;
}

int mdev_i2c_gateway_policy(mfile* mf)
{
    // The id word alone: this is asked before every gateway transfer.
    uint32_t id = 0;
    if (mf == nullptr || mread4(mf, mf->cr_base + kHwIdWord, &id) != 4) {
        return 0;
    }
    id &= 0xffff;
    if (InTable(kFreeGatewayIds, id)) {
        return 0;
    }
    if (InTable(kClassicGatewayIds, id)) {
        bool forced = std::getenv("FORCE_SMBUS") != nullptr;
        mf->i2c_gw.smbus_mode = forced ? 1 : 0;
        mf->i2c_gw.smbus_forced = forced ? 1 : mf->i2c_gw.smbus_forced;
        return 1;
    }
    mf->i2c_gw.smbus_mode = 1;
    return 1;
}

int mi2c_read_block(mfile* mf, uint8_t secondary, int address_width, unsigned int offset, void* data, int length)
{
    if (mf == nullptr || length < 0 || length > kMaxI2cBlock || (data == nullptr && length > 0) ||
        mdev_set_address_width(mf, address_width) != 0) {
        errno = EINVAL;
        return -1;
    }
    mf->i2c_secondary = secondary;
    auto* bytes = static_cast<uint8_t*>(data);
    if (IsRemote(mf)) {
        return remote_i2c_read(mf, address_width, secondary, offset, data, length);
    }
    uint32_t words[kUsbBufferSize / 4] = {};
    switch (mf->access_type) {
    case ACCESS_I2C: {
        SelectOnDevice(mf, secondary, address_width);
        int result = device_wrapper_read(offset, static_cast<uint32_t>(length), words, mf->device);
        if (result < 0) {
            return result;
        }
        std::memcpy(bytes, words, static_cast<size_t>(length));
        return length;
    }
    case ACCESS_USB_ADAPTER:
    case ACCESS_USB_BRIDGE:
    case ACCESS_USB_I2C_TARGET: {
        uint32_t address = SelectUsbTarget(mf, secondary, address_width, offset);
        if (device_wrapper_read_status(address, static_cast<uint32_t>(length), words, mf->device) != 0) {
            errno = EIO;
            return -1;
        }
        std::memcpy(bytes, words, static_cast<size_t>(length));
        return length;
    }
    default:
        if (ThroughGateway(mf)) {
            return GatewayRead(mf, offset, bytes, length);
        }
        errno = EPERM;
        return -1;
    }
}

int mi2c_write_block(mfile* mf, uint8_t secondary, int address_width, unsigned int offset, const void* data,
                     int length)
{
    if (mf == nullptr || length < 0 || length > kMaxI2cBlock || (data == nullptr && length > 0) ||
        mdev_set_address_width(mf, address_width) != 0) {
        errno = EINVAL;
        return -1;
    }
    mf->i2c_secondary = secondary;
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (IsRemote(mf)) {
        return remote_i2c_write(mf, address_width, secondary, offset, data, length);
    }
    uint32_t words[kUsbBufferSize / 4] = {};
    if (length > 0) {
        std::memcpy(words, bytes, static_cast<size_t>(length));
    }
    switch (mf->access_type) {
    case ACCESS_I2C: {
        SelectOnDevice(mf, secondary, address_width);
        int result = device_wrapper_write(offset, static_cast<uint32_t>(length), words, mf->device);
        return result < 0 ? result : length;
    }
    case ACCESS_USB_ADAPTER:
    case ACCESS_USB_BRIDGE:
    case ACCESS_USB_I2C_TARGET: {
        uint32_t address = SelectUsbTarget(mf, secondary, address_width, offset);
        if (device_wrapper_write_status(address, static_cast<uint32_t>(length), words, mf->device) != 0) {
            errno = EIO;
            return -1;
        }
        return length;
    }
    default:
        if (ThroughGateway(mf)) {
            return GatewayWrite(mf, offset, bytes, length);
        }
        errno = EPERM;
        return -1;
    }
}

int mi2c_read_at_secondary(mfile* mf, unsigned int offset, void* data, int length)
{
    if (mf == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return mi2c_read_block(mf, mf->i2c_secondary, I2cAddressBytes(mf->i2c_addr_width), offset, data, length);
}

int mi2c_write_at_secondary(mfile* mf, unsigned int offset, const void* data, int length)
{
    if (mf == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return mi2c_write_block(mf, mf->i2c_secondary, I2cAddressBytes(mf->i2c_addr_width), offset, data, length);
}

int mdev_detect_i2c_secondary(mfile* mf)
{
    if (mf == nullptr) {
        return 1;
    }
    if (!IsUsbMaster(mf) && mf->access_type != ACCESS_I2C) {
        return 0;
    }
    if (mf->default_i2c_secondary != -1) {
        UseSecondary(mf, static_cast<uint8_t>(mf->default_i2c_secondary));
        return 0;
    }
    Debug("trying to read from 0x48\n");
    uint32_t at0x48 = 0;
    if (!ReadIdAtSecondary(mf, at0x48)) {
        return 1;
    }
    Debug("Device id from 0x48 is 0x%x\n", at0x48);
    if (!mdev_is_known_device_id(at0x48)) {
        Debug("Not supported device, trying to read from 0x47\n");
        return TrySecondary0x47(mf);
    }
    if (!InTable(kSecondary0x47Ids, at0x48)) {
        return 0; // a known device that answers at 0x48
    }
    UseSecondary(mf, kSecondary0x47);
    uint32_t at0x47 = 0;
    if (!ReadIdAtSecondary(mf, at0x47)) {
        return 1;
    }
    Debug("Device id from 0x47 is 0x%x\n", at0x47);
    for (int reread = 0; at0x47 != at0x48; ++reread) {
        if (reread == kIdRereads) {
            return 1;
        }
        usleep(kIdRereadPauseUs);
        if (!ReadIdAtSecondary(mf, at0x47)) {
            return 1;
        }
    }
    Debug("I2C secondary set to 0x47\n");
    return 0;
}

int configure_gearbox_mux(mfile* mf)
{
    constexpr uint8_t kMuxSecondary = 0x32;
    constexpr unsigned int kMuxOffset = 0x25dc;
    constexpr uint16_t kManagerCode = 16;
    constexpr uint16_t kFirstLaneCode = 0x20;
    if (mf == nullptr) {
        return -1;
    }
    uint16_t code;
    if (mf->gbox.is_gearbox_manager) {
        code = kManagerCode;
    } else if (mf->gbox.is_gearbox_lane && mf->gbox.gearbox_lane >= 0 && mf->gbox.gearbox_lane <= 3) {
        code = static_cast<uint16_t>(kFirstLaneCode + mf->gbox.gearbox_lane);
    } else {
        std::printf("-E- Device is not gearbox. No configuration is needed.\n");
        return -1;
    }
    uint8_t secondary = mf->i2c_secondary;
    int width = I2cAddressBytes(mf->i2c_addr_width);
    uint32_t mode = mf->i2c_addr_width;
    uint16_t current = 0;
    int result = 0;
    if (mi2c_read_block(mf, kMuxSecondary, 2, kMuxOffset, &current, 2) != 2) {
        std::printf("-E- Count not configure SW Mux for gearbox. Can't read from GW address.\n");
        result = -1;
    } else if (current != code && mi2c_write_block(mf, kMuxSecondary, 2, kMuxOffset, &code, 2) != 2) {
        std::printf("-E- Count not configure SW Mux for gearbox. Can't write to GW address.\n");
        result = -1;
    }
    if (result == 0) {
        // One read at the gearbox's own secondary, so the mux has switched before the next access.
        uint8_t ignored[4];
        mi2c_read_block(mf, secondary, width, 0xf0014, ignored, width);
    }
    mf->i2c_addr_width = mode;
    UseSecondary(mf, secondary);
    return result;
}

}  // extern "C"
