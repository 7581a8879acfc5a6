#pragma once

// A ztk_core::Device class of the tests, registered for the framework's
// device kinds, that reaches a simulated device the way each kind's
// transport does: plain words for the switch OS, JTAG, mailbox and
// GPU devices; big-endian words at an I2C secondary address for i2c-dev, the
// USB masters and their targets (the USB masters also take the register
// address as leading bytes of the address word). A GPU refuses CR writes.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "tests/sim/device/DeviceModel.h"

namespace zqcr_test {

struct FrameworkDeviceState {
    std::shared_ptr<ztk_sim::DeviceModel> device;
    int instances = 0;
    int reads = 0;
    int addressWidth = -1;
    int secondary = -1;
    bool described = false; // an I2C device file describes the target
    uint32_t describedHwId = 0;
    uint8_t describedSecondary = 0;
    // Registers, for the kinds whose device object answers them: images by
    // id, the register status answered, and the accesses made (id, method).
    std::map<uint32_t, std::vector<uint8_t>> registers;
    int registerStatus = 0;
    std::vector<std::pair<uint32_t, int>> registerAccesses;
    // Switch OS: the largest register.
    int switchOsMaxRegisterSize = 0;
};

// The one simulated device every instance of the class reaches.
FrameworkDeviceState& FrameworkDevice();

}  // namespace zqcr_test
