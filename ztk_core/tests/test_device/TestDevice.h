#pragma once

// Device classes that exist only in the tests: they answer every operation
// from what the test sets and record what they were asked, so the factory
// and the flat interface can be checked without any transport.

#include <cstdint>
#include <vector>

#include "ztk_core/device/Device.h"
#include "ztk_core/device/DeviceCapabilities.h"

namespace ztk_test {

// What an operation throws instead of answering.
enum class Fault {
    kNone,
    kFramework,   // ztk_core::ZtkGeneralException
    kStandard,    // std::runtime_error
    kAllocation,  // std::bad_alloc
    kNotAnException,
};

void Raise(Fault fault);

// Registered for names with "dev-i2c". A name holding "ctor-framework",
// "ctor-standard" or "ctor-allocation" makes the constructor throw.
class TestDevice : public ztk_core::Device,
                   public ztk_core::I2CAddressedDevice,
                   public ztk_core::I2CSecondaryScanner,
                   public ztk_core::InbandMadDevice,
                   public ztk_core::SwitchOSRegisterDevice {
public:
    TestDevice(const std::string& name, ztk_core::eCommunicationType type);

    int32_t Read(uint32_t address, uint32_t length, uint32_t* data) override;
    int32_t Write(uint32_t address, uint32_t length, const uint32_t* data) override;
    int32_t AccessRegisterSend(uint32_t* data, uint32_t length, uint32_t registerId, int32_t& registerStatus) override;
    int32_t AccessRegisterGet(uint32_t* data, uint32_t length, uint32_t registerId, int32_t& registerStatus) override;

    void SetAddressWidth(int32_t addressWidth) override;
    void SetSecondaryAddress(uint8_t secondaryAddress) override;
    bool GetJsonInfo(uint32_t& hwDeviceId, uint8_t& secondaryAddress) override;
    int32_t ScanI2CSecondary(uint8_t* present) override;
    bool IsGmpSupported(int32_t method) override;
    bool IsClassASupported(int32_t method) override;
    int32_t GetMaxBlockSize() override;
    int32_t SendSmpMad(uint8_t* data, uint32_t attributeId, uint32_t attributeModifier, int32_t method) override;
    int32_t GetMaxRegisterSize() override;

    // Set by the test.
    Fault fault = Fault::kNone;
    int32_t shortBy = 0;             // bytes a transfer falls short of the length
    int32_t registerResult = 0;      // result of a register access or MAD
    int32_t registerStatusOut = 0;   // written before a register access answers or fails
    bool described = false;          // GetJsonInfo: a device file was read
    uint32_t describedHwId = 0;
    uint8_t describedSecondary = 0;

    // Recorded.
    struct RegisterCall {
        uint32_t registerId;
        uint32_t length;
        bool set;
    };
    std::vector<RegisterCall> registerCalls;
    std::vector<uint32_t> writtenWords;
    int32_t addressWidth = 0;
    int32_t secondaryAddress = -1;
    int32_t madMethod = 0;
    uint32_t madAttributeId = 0;
    uint32_t madAttributeModifier = 0;

private:
    int32_t Transferred(uint32_t length) const;
    int32_t AccessRegister(uint32_t length, uint32_t registerId, int32_t& registerStatus, bool set);
};

// Registered for names with "vorla": a device with the four common
// operations only.
class PlainTestDevice : public ztk_core::Device {
public:
    using Device::Device;
    int32_t Read(uint32_t, uint32_t length, uint32_t*) override { return static_cast<int32_t>(length); }
    int32_t Write(uint32_t, uint32_t length, const uint32_t*) override { return static_cast<int32_t>(length); }
    int32_t AccessRegisterSend(uint32_t*, uint32_t, uint32_t, int32_t&) override { return 0; }
    int32_t AccessRegisterGet(uint32_t*, uint32_t, uint32_t, int32_t&) override { return 0; }
};

}  // namespace ztk_test
