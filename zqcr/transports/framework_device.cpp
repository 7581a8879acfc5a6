// Devices the core framework serves (switch OS, JTAG, in-band, shared-file
// mailbox, GPU, i2c-dev, the USB-to-I2C adapter and bridge, and I2C targets
// behind them): CR space through the handle's ztk_core::Device.

#include <byteswap.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ztk_core/device/DeviceWrapper.h"
#include "zqcr/zqcr_internal.h"

namespace zqcr {

int FrameworkRead4(mfile* mf, unsigned int offset, uint32_t* value)
{
    return device_wrapper_read(offset, 4, value, mf->device);
}

int FrameworkWrite4(mfile* mf, unsigned int offset, uint32_t value)
{
    return device_wrapper_write(offset, 4, &value, mf->device);
}

namespace {

constexpr int kMaxTransfer = 256;

// A transfer through the device object, in whole words of local memory so
// the caller's buffer is never touched beyond its length.
struct WordBuffer {
    uint32_t words[kMaxTransfer / 4 + 1] = {};
};

// ---- devices whose words travel as they are ----

int ReadBlock(mfile* mf, unsigned int offset, void* data, int length)
{
    if (length > kMaxTransfer) {
        errno = EINVAL;
        return -1;
    }
    WordBuffer buffer;
    int moved = device_wrapper_read(offset, static_cast<uint32_t>(length), buffer.words, mf->device);
    if (moved > 0) {
        std::memcpy(data, buffer.words, static_cast<size_t>(std::min(moved, length)));
    }
    return moved;
}

int WriteBlock(mfile* mf, unsigned int offset, const void* data, int length)
{
    if (length > kMaxTransfer) {
        errno = EINVAL;
        return -1;
    }
    WordBuffer buffer;
    std::memcpy(buffer.words, data, static_cast<size_t>(length));
    return device_wrapper_write(offset, static_cast<uint32_t>(length), buffer.words, mf->device);
}

int Words(mfile* mf, unsigned int offset, void* data, int length)
{
    return mread4_words(mf, offset, data, length);
}

int WriteWords(mfile* mf, unsigned int offset, const void* data, int length)
{
    return mwrite4_words(mf, offset, data, length);
}

int InbandBlockSize(mfile* mf)
{
    return device_wrapper_get_max_block_size(mf->device);
}

// ---- i2c-dev: big-endian words at the handle's secondary address ----

// Address-width code of the handle to bytes on the wire.
int AddressBytes(uint32_t code)
{
    switch (code) {
    case 0: return 2;
    case 1: return 4;
    case 2: return 1;
    default: return 0;
    }
}

void SelectI2cTarget(mfile* mf)
{
    device_wrapper_i2c_set_secondary_address(mf->i2c_secondary, mf->device);
    device_wrapper_i2c_set_address_width(AddressBytes(mf->i2c_addr_width), mf->device);
}

int I2cRead4(mfile* mf, unsigned int offset, uint32_t* value)
{
    SelectI2cTarget(mf);
    uint32_t word = 0;
    int result = device_wrapper_read(offset, 4, &word, mf->device);
    if (result == 4) {
        *value = bswap_32(word);
    }
    return result;
}

int I2cWrite4(mfile* mf, unsigned int offset, uint32_t value)
{
    SelectI2cTarget(mf);
    uint32_t word = bswap_32(value);
    return device_wrapper_write(offset, 4, &word, mf->device);
}

int I2cReadBlock(mfile* mf, unsigned int offset, void* data, int length)
{
    if (kLaterParts.i2c_read_at_secondary == nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    int result = kLaterParts.i2c_read_at_secondary(mf, offset, data, length);
    if (result == length) {
        SwapWholeWords(data, length);
    }
    return result;
}

// The I2C block write carries big-endian words; the caller's block stays as it was.
int I2cWriteBlock(mfile* mf, unsigned int offset, const void* data, int length)
{
    if (kLaterParts.i2c_write_at_secondary == nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (length > kMaxTransfer) {
        errno = EINVAL;
        return -1;
    }
    WordBuffer buffer;
    std::memcpy(buffer.words, data, static_cast<size_t>(length));
    SwapWholeWords(buffer.words, length);
    return kLaterParts.i2c_write_at_secondary(mf, offset, buffer.words, length);
}

int I2cBlockSize(mfile*)
{
    return 32;
}

// ---- USB-to-I2C adapter and bridge: the register address travels as bytes ----

// The CR address as the leading bytes of a zeroed word (big-endian); their count.
int EncodeAddress(const mfile* mf, unsigned int offset, uint8_t* bytes)
{
    int count = AddressBytes(mf->i2c_addr_width);
    for (int i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(offset >> (8 * (count - 1 - i)));
    }
    return count;
}

int UsbRead(mfile* mf, unsigned int offset, void* data, int length)
{
    if (length > kMaxTransfer) {
        errno = EINVAL;
        return -1;
    }
    uint8_t encoded[4] = {};
    int count = EncodeAddress(mf, offset, encoded);
    uint32_t address;
    std::memcpy(&address, encoded, 4);
    device_wrapper_usb_set_secondary_address(mf->i2c_secondary, mf->device);
    device_wrapper_usb_set_address_width(count, mf->device);
    WordBuffer buffer;
    if (device_wrapper_read_status(address, static_cast<uint32_t>(length), buffer.words, mf->device) != 0) {
        errno = EIO;
        return -1;
    }
    std::memcpy(data, buffer.words, static_cast<size_t>(length));
    SwapWholeWords(data, length);
    return length;
}

int UsbRead4(mfile* mf, unsigned int offset, uint32_t* value)
{
    return UsbRead(mf, offset, value, 4);
}

int UsbWrite4(mfile* mf, unsigned int offset, uint32_t value)
{
    uint8_t buffer[8] = {};
    int count = EncodeAddress(mf, offset, buffer);
    uint32_t address;
    std::memcpy(&address, buffer, 4);
    uint32_t bigEndian = bswap_32(value);
    std::memcpy(buffer + count, &bigEndian, 4);
    uint32_t word;
    std::memcpy(&word, buffer + count, 4);
    device_wrapper_usb_set_address_width(count, mf->device);
    if (device_wrapper_write_status(address, 4, &word, mf->device) != 0) {
        errno = EIO;
        return -1;
    }
    return 4;
}

// ---- an I2C target an I2C device file describes ----

int TargetRead(mfile* mf, unsigned int offset, void* data, int length)
{
    if (length > kMaxTransfer) {
        errno = EINVAL;
        return -1;
    }
    WordBuffer buffer;
    if (device_wrapper_read_status(offset, static_cast<uint32_t>(length), buffer.words, mf->device) != 0) {
        errno = EIO;
        return -1;
    }
    std::memcpy(data, buffer.words, static_cast<size_t>(length));
    SwapWholeWords(data, length);
    return length;
}

int TargetRead4(mfile* mf, unsigned int offset, uint32_t* value)
{
    return TargetRead(mf, offset, value, 4);
}

int TargetWrite4(mfile* mf, unsigned int offset, uint32_t value)
{
    uint32_t word = bswap_32(value);
    if (device_wrapper_write_status(offset, 4, &word, mf->device) != 0) {
        errno = EIO;
        return -1;
    }
    return 4;
}

}  // namespace

extern const Transport kSwitchOsTransport = {
    .name = "switch operating system",
    .access_type = ACCESS_SWITCH_OS,
    .read4 = FrameworkRead4,
    .write4 = FrameworkWrite4,
    .read_block = ReadBlock,
    .write_block = WriteBlock,
};

extern const Transport kJtagTransport = {
    .name = "JTAG adapter",
    .access_type = ACCESS_JTAG,
    .read4 = FrameworkRead4,
    .write4 = FrameworkWrite4,
};

extern const Transport kInbandTransport = {
    .name = "in-band management datagrams",
    .access_type = ACCESS_INBAND,
    .setup = SetNameIndex,
    .read4 = FrameworkRead4,
    .write4 = FrameworkWrite4,
    .read_block = ReadBlock,
    .write_block = WriteBlock,
    .block_size = InbandBlockSize,
};

extern const Transport kMailboxFileTransport = {
    .name = "shared-file mailbox",
    .access_type = ACCESS_MAILBOX_FILE,
    .read4 = FrameworkRead4,
    .write4 = FrameworkWrite4,
    .read_block = Words,
    .write_block = WriteWords,
};

extern const Transport kGpuTransport = {
    .name = "GPU driver",
    .access_type = ACCESS_GPU_RM,
    .read4 = FrameworkRead4,
    .write4 = FrameworkWrite4,
    .read_block = Words,
};

extern const Transport kI2cDevTransport = {
    .name = "i2c-dev master",
    .access_type = ACCESS_I2C,
    .setup = SetNameIndex,
    .read4 = I2cRead4,
    .write4 = I2cWrite4,
    .read_block = I2cReadBlock,
    .write_block = I2cWriteBlock,
    .block_size = I2cBlockSize,
};

extern const Transport kUsbAdapterTransport = {
    .name = "USB-to-I2C adapter",
    .access_type = ACCESS_USB_ADAPTER,
    .setup = SetNameIndex,
    .read4 = UsbRead4,
    .write4 = UsbWrite4,
    .read_block = UsbRead,
    .write_block = I2cWriteBlock,
};

extern const Transport kUsbBridgeTransport = {
    .name = "USB bridge",
    .access_type = ACCESS_USB_BRIDGE,
    .setup = SetNameIndex,
    .read4 = UsbRead4,
    .write4 = UsbWrite4,
    .read_block = UsbRead,
    .write_block = I2cWriteBlock,
};

extern const Transport kUsbI2cTargetTransport = {
    .name = "I2C target behind a USB master",
    .access_type = ACCESS_USB_I2C_TARGET,
    .read4 = TargetRead4,
    .write4 = TargetWrite4,
    .read_block = TargetRead,
    .write_block = I2cWriteBlock,
};

}  // namespace zqcr
