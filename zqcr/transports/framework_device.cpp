// Devices the core framework serves (switch OS, JTAG, shared-file
// mailbox, GPU, i2c-dev, the USB-to-I2C adapter and bridge, and I2C targets
// behind them): CR space through the handle's ztk_core::Device.

#include <byteswap.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ztk_core/device/DeviceNames.h"
#include "ztk_core/device/DeviceWrapper.h"
#include "zqcr/zqcr_gpu_id.h"
#include "zqcr/zqcr_internal.h"

namespace zqcr {

extern const Transport kUsbI2cTargetTransport;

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

// Blocks at the handle's secondary address travel as big-endian words; the
// caller's block stays as it was.
int I2cReadBlock(mfile* mf, unsigned int offset, void* data, int length)
{
    int result = mi2c_read_at_secondary(mf, offset, data, length);
    if (result == length) {
        SwapWholeWords(data, length);
    }
    return result;
}

int I2cWriteBlock(mfile* mf, unsigned int offset, const void* data, int length)
{
    if (length > kMaxTransfer) {
        errno = EINVAL;
        return -1;
    }
    WordBuffer buffer;
    std::memcpy(buffer.words, data, static_cast<size_t>(length));
    SwapWholeWords(buffer.words, length);
    return mi2c_write_at_secondary(mf, offset, buffer.words, length);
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

// ---- set-ups: what each kind of framework device makes of the handle ----

constexpr uint8_t kDefaultSecondary = 0x48;
constexpr uint32_t kUsbAdapterGateway = 10;

// The secondary a program chose for its handles, else the usual one.
uint8_t ChosenI2cSecondary(const mfile* mf)
{
    return static_cast<uint8_t>(mf->default_i2c_secondary != -1 ? mf->default_i2c_secondary : kDefaultSecondary);
}

// An I2C device file describes what sits behind a USB master: the handle
// then reaches that target, with the file's id and secondary address.
bool UseI2cDeviceFile(mfile* mf)
{
    uint32_t id = 0;
    uint8_t secondary = 0;
    if (!device_wrapper_usb_get_json_info(&id, &secondary, mf->device)) {
        return false;
    }
    UseTransport(mf, &kUsbI2cTargetTransport);
    SetHwId(mf, id);
    mf->i2c_secondary = secondary;
    return true;
}

bool IsGearbox(const mfile* mf)
{
    return mf->gbox.is_gearbox_lane || mf->gbox.is_gearbox_manager;
}

// A gearbox on a master's bus answers at the address of its lane or manager
// (the master's own probe would find the lanes' common one), with 4-byte
// register addresses.
int KeepGearboxAddressing(mfile* mf)
{
    gearbox_i2c_defaults(mf);
    return 0;
}

int SetUpSwitchOs(mfile* mf, const OpenArgs&)
{
    mf->kind = KIND_SWITCH_OS;
    return 0;
}

int SetUpGpu(mfile* mf, const OpenArgs&)
{
    mf->kind = KIND_GPU;
    // The open of a GPU handle ends before any id read: the handle gets the
    // id that read gives, so that its device information can be found.
    zqcr::SetHwId(mf, ZQCR_GPU_FAMILY_A_HW_ID);
    return 0;
}

int SetUpUsbAdapter(mfile* mf, const OpenArgs& args)
{
    mf->kind = KIND_USB;
    mf->i2c_gw.gw_addr = kUsbAdapterGateway;
    mf->i2c_secondary = kDefaultSecondary;
    if (UseI2cDeviceFile(mf)) {
        return 0;
    }
    const char* semaphore = std::getenv("ZQCR_I2C_SEM");
    // The bar field of a USB-adapter handle holds the I2C-semaphore flag.
    mf->bar = reinterpret_cast<void*>(static_cast<uintptr_t>(semaphore && std::strcmp(semaphore, "0") == 0 ? 0 : 1));
    if (IsGearbox(mf)) {
        return KeepGearboxAddressing(mf);
    }
    return args.chip ? OpenCableChip(mf, args.chipIndex, args.chipSubIndex) : DetectI2cSecondary(mf);
}

int SetUpUsbBridge(mfile* mf, const OpenArgs&)
{
    mf->kind = KIND_USB;
    if (UseI2cDeviceFile(mf)) {
        return 0;
    }
    mf->i2c_secondary = kDefaultSecondary;
    return DetectI2cSecondary(mf);
}

int SetUpI2cDev(mfile* mf, const OpenArgs&)
{
    mf->kind = KIND_USB;
    mf->i2c_secondary = ChosenI2cSecondary(mf);
    if (IsGearbox(mf)) {
        KeepGearboxAddressing(mf);
    }
    uint32_t id = 0;
    uint8_t secondary = 0;
    if (device_wrapper_i2c_get_json_info(&id, &secondary, mf->device)) {
        SetHwId(mf, id);
    }
    return 0;
}

// ---- ids the device object knows without a CR read ----

int GpuIdWord(mfile*, unsigned int, uint32_t* word)
{
    *word = ZQCR_GPU_FAMILY_A_HW_ID;
    return 4;
}

int TargetIdWord(mfile* mf, unsigned int, uint32_t* word)
{
    *word = mf->hw_dev_id | static_cast<uint32_t>(mf->hw_rev) << 16;
    return 4;
}

// The USB masters take blocks of 120 bytes, unless the device answers that
// it does not; the answer is the device's, so each handle asks its own.
struct UsbState {
    int blockAnswer = -1; // -1 not yet asked, 2 while being asked (counts as yes)
};

int UsbBlockSize(mfile* mf)
{
    auto* state = static_cast<UsbState*>(mf->transport_state);
    if (state == nullptr) {
        return 4;
    }
    if (state->blockAnswer == -1) {
        state->blockAnswer = 2;
        int answer = 1;
        if (is_gpu_hw_id(mf->hw_dev_id)) {
            answer = 0;
        } else {
            uint32_t words[2] = {};
            mread4_block_swapped(mf, 0xf0010, words, sizeof(words));
            answer = words[1] == 0xffffffffu ? 0 : 1;
        }
        state->blockAnswer = answer;
    }
    return state->blockAnswer != 0 ? 120 : 4;
}

// The USB masters keep their block answer; set up before the kind's own set-up.
int WithUsbState(mfile* mf)
{
    mf->transport_state = new (std::nothrow) UsbState;
    if (mf->transport_state == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

void FreeUsbState(mfile* mf)
{
    delete static_cast<UsbState*>(mf->transport_state);
    mf->transport_state = nullptr;
}

}  // namespace

extern const Transport kSwitchOsTransport = {
    .name = "switch operating system",
    .access_type = ACCESS_SWITCH_OS,
    .framework_device = true,
    .stage = Transport::Stage::kFramework,
    .setup = SetUpSwitchOs,
    .read4 = FrameworkRead4,
    .write4 = FrameworkWrite4,
    .read_block = ReadBlock,
    .write_block = WriteBlock,
};

extern const Transport kJtagTransport = {
    .name = "JTAG adapter",
    .access_type = ACCESS_JTAG,
    .framework_device = true,
    .stage = Transport::Stage::kFramework,
    .read4 = FrameworkRead4,
    .write4 = FrameworkWrite4,
};

extern const Transport kMailboxFileTransport = {
    .name = "shared-file mailbox",
    .access_type = ACCESS_MAILBOX_FILE,
    .framework_device = true,
    .stage = Transport::Stage::kFrameworkOnly,
    .read4 = FrameworkRead4,
    .write4 = FrameworkWrite4,
    .read_block = Words,
    .write_block = WriteWords,
};

extern const Transport kGpuTransport = {
    .name = "GPU driver",
    .access_type = ACCESS_GPU_RM,
    .framework_device = true,
    .stage = Transport::Stage::kFrameworkOnly,
    .setup = SetUpGpu,
    .read4 = FrameworkRead4,
    .write4 = FrameworkWrite4,
    .read_block = Words,
    .read_id_word = GpuIdWord,
};

extern const Transport kI2cDevTransport = {
    .name = "i2c-dev master",
    .access_type = ACCESS_I2C,
    .framework_device = true,
    .stage = Transport::Stage::kFramework,
    .setup = SetUpI2cDev,
    .read4 = I2cRead4,
    .write4 = I2cWrite4,
    .read_block = I2cReadBlock,
    .write_block = I2cWriteBlock,
    .block_size = I2cBlockSize,
};

extern const Transport kUsbAdapterTransport = {
    .name = "USB-to-I2C adapter",
    .access_type = ACCESS_USB_ADAPTER,
    .framework_device = true,
    .stage = Transport::Stage::kFramework,
    .setup = [](mfile* mf, const OpenArgs& args) { return WithUsbState(mf) == 0 ? SetUpUsbAdapter(mf, args) : -1; },
    .free_state = FreeUsbState,
    .read4 = UsbRead4,
    .write4 = UsbWrite4,
    .read_block = UsbRead,
    .write_block = I2cWriteBlock,
    .block_size = UsbBlockSize,
    .write_piece_limit = 64,
};

extern const Transport kUsbBridgeTransport = {
    .name = "USB bridge",
    .access_type = ACCESS_USB_BRIDGE,
    .framework_device = true,
    .stage = Transport::Stage::kFramework,
    .setup = [](mfile* mf, const OpenArgs& args) { return WithUsbState(mf) == 0 ? SetUpUsbBridge(mf, args) : -1; },
    .free_state = FreeUsbState,
    .read4 = UsbRead4,
    .write4 = UsbWrite4,
    .read_block = UsbRead,
    .write_block = I2cWriteBlock,
    .block_size = UsbBlockSize,
    .write_piece_limit = 64,
};

// Set up by the USB master's set-up when an I2C device file describes the target.
extern const Transport kUsbI2cTargetTransport = {
    .name = "I2C target behind a USB master",
    .access_type = ACCESS_USB_I2C_TARGET,
    .framework_device = true,
    .stage = Transport::Stage::kFramework,
    .free_state = FreeUsbState,
    .read4 = TargetRead4,
    .write4 = TargetWrite4,
    .read_block = TargetRead,
    .write_block = I2cWriteBlock,
    .read_id_word = TargetIdWord,
};

}  // namespace zqcr
