#pragma once

// The I2C parts of the library: register-offset encoding and the I2C
// masters inside PCI devices, driven through CR space.

#include <cstddef>
#include <cstdint>

#include "zqcr/zqcr.h"

namespace zqcr {

// Address-width modes of a handle (i2c_addr_width) and their bytes.
enum I2cAddressMode : uint32_t {
    kI2cTwoBytes = 0,
    kI2cFourBytes = 1,
    kI2cOneByte = 2,
    kI2cNoAddress = 3,
};
int I2cAddressBytes(uint32_t mode);

// Gateway address of a handle of the main open that has no hardware-id
// entry, and of every other handle.
constexpr uint32_t kClassicGatewayDefault = 0xf0180;
constexpr uint32_t kClassicGatewayOther = 0x3180;

}  // namespace zqcr
