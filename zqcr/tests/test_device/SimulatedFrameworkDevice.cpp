/*
 * Implements the framework's Device class for the tests, registered under seven communication
 * kinds, with every instance forwarding to one shared FrameworkDeviceState that holds the
 * simulated DeviceModel, counters and register images. CR reads and writes go one word at a time
 * through the model's CR space. For USB masters the address is repacked first, and words are
 * byte-swapped for I2C and USB kinds. Register gets and sends are answered from the state's
 * register map only for the switch OS and GPU kinds, and each access is logged. The state's device
 * must be set before any CR read or write.
 */
#include "zqcr/tests/test_device/SimulatedFrameworkDevice.h"

#include <byteswap.h>

#include <algorithm>
#include <cstring>

#include "ztk_core/device/Device.h"
#include "ztk_core/device/DeviceCapabilities.h"
#include "ztk_core/device/DeviceFactory.h"
#include "ztk_core/ztk_core_utils/Logger.h"

namespace zqcr_test {

FrameworkDeviceState& FrameworkDevice()
{
    // A function-local static: built on first use, then shared by every instance and every test
    // until a test resets it.
    static FrameworkDeviceState state;
    return state;
}

namespace {

using ztk_core::eCommunicationType;

class SimulatedFrameworkDevice : public ztk_core::Device,
                                 public ztk_core::I2CAddressedDevice,
                                 public ztk_core::I2CSecondaryScanner,
                                 public ztk_core::SwitchOSRegisterDevice {
public:
    SimulatedFrameworkDevice(const std::string& name, eCommunicationType type) : Device(name, type)
    {
        ++FrameworkDevice().instances;
    }
    ~SimulatedFrameworkDevice() override { --FrameworkDevice().instances; }

    int32_t Read(uint32_t address, uint32_t length, uint32_t* data) override
    {
        ++FrameworkDevice().reads;
        uint32_t first = CrAddress(address);
        // length counts bytes, so only length / 4 whole words move. The full length is still
        // returned, for example length 10 moves two words and returns 10.
        for (uint32_t i = 0; i < length / 4; ++i) {
            uint32_t word = 0;
            FrameworkDevice().device->Read(ztk_sim::DeviceModel::kCrSpace, first + 4 * i, word);
            data[i] = BigEndianWire() ? bswap_32(word) : word;
        }
        return static_cast<int32_t>(length);
    }

    int32_t Write(uint32_t address, uint32_t length, const uint32_t* data) override
    {
        // The GPU kind throws before the model is touched, so no partial write happens.
        if (communicationType_ == ztk_core::COMM_GPU_RM) {
            ZTK_THROW("CrSpace Write is not implemented for this device");
        }
        uint32_t first = CrAddress(address);
        for (uint32_t i = 0; i < length / 4; ++i) {
            FrameworkDevice().device->Write(ztk_sim::DeviceModel::kCrSpace, first + 4 * i,
                                            BigEndianWire() ? bswap_32(data[i]) : data[i]);
        }
        return static_cast<int32_t>(length);
    }

    int32_t AccessRegisterSend(uint32_t* data, uint32_t length, uint32_t registerId, int32_t& status) override
    {
        // Method 2 stores into the register image, and method 1 (the get below) reads it out.
        return AccessRegister(data, length, registerId, status, 2);
    }
    int32_t AccessRegisterGet(uint32_t* data, uint32_t length, uint32_t registerId, int32_t& status) override
    {
        return AccessRegister(data, length, registerId, status, 1);
    }

    void SetAddressWidth(int32_t width) override { FrameworkDevice().addressWidth = width; }
    void SetSecondaryAddress(uint8_t secondary) override { FrameworkDevice().secondary = secondary; }
    bool GetJsonInfo(uint32_t& hwDeviceId, uint8_t& secondary) override
    {
        // When no device file is described, both outputs are left as the caller passed them.
        if (FrameworkDevice().described) {
            hwDeviceId = FrameworkDevice().describedHwId;
            secondary = FrameworkDevice().describedSecondary;
        }
        return FrameworkDevice().described;
    }

    // The targets on the device's I2C bus answer.
    int32_t ScanI2CSecondary(uint8_t* present) override
    {
        for (uint8_t secondary : FrameworkDevice().device->I2c().Secondaries()) {
            // present is indexed by the secondary address itself, so it needs an entry for each of
            // the 256 possible values. Only entries for listed secondaries are set.
            present[secondary] = 1;
        }
        return 0;
    }

    int32_t GetMaxRegisterSize() override { return FrameworkDevice().switchOsMaxRegisterSize; }

private:
    // The kinds that take registers answer from the register store; the
    // others refuse them, as their classes do.
    int32_t AccessRegister(uint32_t* data, uint32_t length, uint32_t registerId, int32_t& status, int method)
    {
        auto& state = FrameworkDevice();
        auto stored = state.registers.find(registerId);
        // Throws both for kinds other than switch OS and GPU, and for an id missing from the map,
        // so an unregistered id fails even on a kind that takes registers.
        if ((communicationType_ != ztk_core::COMM_SWITCH_OS && communicationType_ != ztk_core::COMM_GPU_RM) ||
            stored == state.registers.end()) {
            ZTK_THROW("Register access is not supported by this device");
        }
        // Only accesses that pass the checks are logged, in call order.
        state.registerAccesses.emplace_back(registerId, method);
        status = state.registerStatus;
        auto* bytes = reinterpret_cast<uint8_t*>(data);
        // Copies the smaller of length and the image size, so the image never grows. For example,
        // length 8 against a 4-byte image copies 4 bytes and leaves the rest of the caller's
        // buffer as it was.
        size_t size = std::min<size_t>(length, stored->second.size());
        if (method == 2) {
            std::memcpy(stored->second.data(), bytes, size);
        } else {
            std::memcpy(bytes, stored->second.data(), size);
        }
        return 0;
    }

    bool BigEndianWire() const
    {
        return communicationType_ == ztk_core::COMM_I2C || UsbMaster();
    }
    bool UsbMaster() const
    {
        return communicationType_ == ztk_core::COMM_USB_ADAPTER || communicationType_ == ztk_core::COMM_USB_BRIDGE;
    }
    // A USB master receives the register address as the leading bytes of
    // the address word, big-endian, as many as the address width; a target
    // described by a device file gets the plain address.
    uint32_t CrAddress(uint32_t address) const
    {
        // Non-USB kinds and device-file targets keep the address unchanged.
        if (!UsbMaster() || FrameworkDevice().described) {
            return address;
        }
        uint8_t bytes[4];
        std::memcpy(bytes, &address, 4);
        uint32_t cr = 0;
        // Packs the first addressWidth bytes of the address, in host memory order, most
        // significant first. On a little-endian host, address 0x1234 with width 2 gives bytes
        // 0x34, 0x12 and so cr 0x3412. With the default width of -1, cr stays 0.
        for (int i = 0; i < FrameworkDevice().addressWidth; ++i) {
            cr = cr << 8 | bytes[i];
        }
        return cr;
    }
};

}  // namespace
}  // namespace zqcr_test

ZTK_REGISTER_DEVICE_CLASS(zqcr_test_framework_device, zqcr_test::SimulatedFrameworkDevice, ztk_core::COMM_SWITCH_OS,
                          ztk_core::COMM_JTAG, ztk_core::COMM_USB_ADAPTER,
                          ztk_core::COMM_MAILBOX_FILE, ztk_core::COMM_I2C, ztk_core::COMM_GPU_RM,
                          ztk_core::COMM_USB_BRIDGE)
