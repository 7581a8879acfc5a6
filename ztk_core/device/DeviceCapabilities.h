#pragma once

#include <cstdint>

namespace ztk_core {

// Operations that only some device classes offer. A class adds the
// interfaces it serves to its bases, and the flat function interface
// (DeviceWrapper.h) finds them with dynamic_cast, so neither the factory nor
// the flat interface depends on any device class. A device without the
// interface gets the flat function's failure value.

// A device behind an I2C master (i2c-dev, the USB-to-I2C adapter, the USB
// bridge).
class I2CAddressedDevice {
public:
    virtual ~I2CAddressedDevice() = default;
    // Register-address width in bytes (1, 2 or 4).
    virtual void SetAddressWidth(int32_t addressWidth) = 0;
    virtual void SetSecondaryAddress(uint8_t secondaryAddress) = 0;
    // True when the device was described by an I2C device file; both outputs
    // are written only then.
    virtual bool GetJsonInfo(uint32_t& hwDeviceId, uint8_t& secondaryAddress) = 0;
};

// An I2C master that can tell which secondary addresses answer.
class I2CSecondaryScanner {
public:
    virtual ~I2CSecondaryScanner() = default;
    // present holds 128 flags, one per secondary address; 0 on success.
    virtual int32_t ScanI2CSecondary(uint8_t* present) = 0;
};

// A device reached by InfiniBand management datagrams.
class InbandMadDevice {
public:
    virtual ~InbandMadDevice() = default;
    // method: 1 GET, 2 SET.
    virtual bool IsGmpSupported(int32_t method) = 0;
    virtual bool IsClassASupported(int32_t method) = 0;
    // Bytes of CR space carried by one MAD.
    virtual int32_t GetMaxBlockSize() = 0;
    // One SMP MAD with the given method; the answer replaces the payload.
    virtual int32_t SendSmpMad(uint8_t* data, uint32_t attributeId, uint32_t attributeModifier, int32_t method) = 0;
};

// A device reached through the switch operating system's register library.
class SwitchOSRegisterDevice {
public:
    virtual ~SwitchOSRegisterDevice() = default;
    virtual int32_t GetMaxRegisterSize() = 0;
};

}  // namespace ztk_core
