/*
 * Drives an I2C device through a Linux master node. The device's JSON data supplies the address
 * width, secondary address, shift and hardware id, and the node path depends on whether that data
 * loaded. Reads send the register address and then read in one combined I2C_RDWR transfer, while
 * writes send address bytes and data as a single message. All system calls go through one shared
 * table.
 */
#include "ztk_core/device/i2c_dev/I2CDevice.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "ztk_core/device/DeviceFactory.h"
#include "ztk_core/ztk_core_utils/Logger.h"

namespace ztk_core {

namespace {

constexpr unsigned long kCombinedTransfer = 0x0707;
// The request code used below is asserted to equal the header's I2C_RDWR.
static_assert(kCombinedTransfer == I2C_RDWR);
static_assert(I2C_M_RD == 1);

// The register address as it goes before the data: the low byte, the low 16
// bits or all 32 bits, most significant byte first. The count of bytes, or
// -1 for a width the master cannot send.
int RegisterAddressBytes(int32_t width, uint32_t address, uint8_t (&bytes)[4])
{
    // Width 2 with address 0x1234 gives {0x12, 0x34}. Width 1 keeps only 0x34. A width of 3 gives
    // -1.
    switch (width) {
    case 0:
        return 0;
    case 1:
    case 2:
    case 4:
        for (int i = 0; i < width; ++i) {
            bytes[i] = static_cast<uint8_t>(address >> (8 * (width - 1 - i)));
        }
        return width;
    default:
        return -1;
    }
}

}  // namespace

DeviceNodeCalls& I2CDevice::NodeCalls()
{
    // This is a function-local static, initialised once on first use. Because the function returns
    // a reference, entries replaced through it affect every device.
    static DeviceNodeCalls calls = SystemDeviceNodeCalls();
    return calls;
}

I2CDevice::I2CDevice(const std::string& deviceName, eCommunicationType type) : Device(deviceName, type)
{
    // The values read here are the ones the setters below refuse to override once the file has
    // loaded.
    deviceFile_.GetJsonData(deviceName, addressWidth_, secondaryAddress_, addressShift_, hwDeviceId_);
    ParseFileDescriptor(MasterNodePath(deviceName, deviceFile_.IsLoaded()));
}

I2CDevice::~I2CDevice()
{
    if (fd_ >= 0) {
        NodeCalls().close(fd_);
    }
}

void I2CDevice::ParseFileDescriptor(const std::string& nodePath)
{
    // O_CLOEXEC keeps the descriptor from passing to programs started through exec.
    int fd = NodeCalls().open(nodePath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        ZTK_THROW("Failed to open I2C device");
    }
    // The new node is opened before the old one is closed, so a failed open leaves the previous
    // descriptor in place.
    if (fd_ >= 0) {
        NodeCalls().close(fd_);
    }
    fd_ = fd;
}

int32_t I2CDevice::Read(uint32_t address, uint32_t length, uint32_t* data)
{
    uint8_t addressBytes[4] = {};
    int addressCount = RegisterAddressBytes(addressWidth_, address, addressBytes);
    // length counts bytes, not uint32_t words, and must fit the 16-bit i2c_msg length. Setting
    // errno lets callers read the reason the same way as for a failed ioctl.
    if (addressCount < 0 || length > UINT16_MAX || (length > 0 && data == nullptr)) {
        errno = EINVAL;
        return -1;
    }
    auto target = static_cast<uint16_t>(secondaryAddress_);
    i2c_msg messages[2] = {
        {target, 0, static_cast<uint16_t>(addressCount), addressBytes},
        {target, I2C_M_RD, static_cast<uint16_t>(length), reinterpret_cast<uint8_t*>(data)},
    };
    // Without address bytes the read alone goes out, of exactly the length asked.
    i2c_rdwr_ioctl_data request = {addressCount > 0 ? messages : messages + 1, addressCount > 0 ? 2u : 1u};
    // Both messages go in one ioctl so the read follows the address write without a stop in
    // between. On failure, errno is whatever the ioctl left.
    if (NodeCalls().ioctl(fd_, kCombinedTransfer, &request) < 0) {
        return -1;
    }
    // The return value is the byte count requested, not a count measured from the transfer.
    return static_cast<int32_t>(length);
}

int32_t I2CDevice::Write(uint32_t address, uint32_t length, const uint32_t* data)
{
    uint8_t message[kMaxWriteMessage] = {};
    uint8_t addressBytes[4] = {};
    int addressCount = RegisterAddressBytes(addressWidth_, address, addressBytes);
    // The limit leaves room for the address bytes. With width 2, for example, data may take
    // kMaxWriteMessage minus 2 bytes.
    if (addressCount < 0 || length > kMaxWriteMessage - static_cast<uint32_t>(addressCount) ||
        (length > 0 && data == nullptr)) {
        errno = EINVAL;
        return -1;
    }
    std::memcpy(message, addressBytes, static_cast<size_t>(addressCount));
    if (length > 0) {
        std::memcpy(message + addressCount, data, length);
    }
    // Address and data go out as one message with no read.
    i2c_msg write = {static_cast<uint16_t>(secondaryAddress_), 0, static_cast<uint16_t>(addressCount + length), message};
    i2c_rdwr_ioctl_data request = {&write, 1};
    if (NodeCalls().ioctl(fd_, kCombinedTransfer, &request) < 0) {
        return -1;
    }
    // The count excludes the address bytes.
    return static_cast<int32_t>(length);
}

int32_t I2CDevice::AccessRegisterSend(uint32_t*, uint32_t, uint32_t, int32_t&)
{
    ZTK_THROW("AccessRegister is not implemented for I2C Device!");
}

int32_t I2CDevice::AccessRegisterGet(uint32_t*, uint32_t, uint32_t, int32_t&)
{
    ZTK_THROW("AccessRegister is not implemented for I2C Device!");
}

void I2CDevice::SetAddressWidth(int32_t addressWidth)
{
    // Once the device file has loaded, its value wins and this call is silently ignored.
    if (!deviceFile_.IsLoaded()) {
        addressWidth_ = addressWidth;
    }
}

void I2CDevice::SetSecondaryAddress(uint8_t secondaryAddress)
{
    if (!deviceFile_.IsLoaded()) {
        secondaryAddress_ = secondaryAddress;
    }
}

bool I2CDevice::GetJsonInfo(uint32_t& hwDeviceId, uint8_t& secondaryAddress)
{
    // Returns false without touching the outputs when no device file loaded.
    if (!deviceFile_.IsLoaded()) {
        return false;
    }
    hwDeviceId = static_cast<uint32_t>(hwDeviceId_);
    secondaryAddress = static_cast<uint8_t>(secondaryAddress_);
    return true;
}

}  // namespace ztk_core

ZTK_REGISTER_DEVICE_CLASS(ztk_device_class_I2CDevice, ztk_core::I2CDevice, ztk_core::COMM_I2C)
