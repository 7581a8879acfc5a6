#pragma once

// A device model as a device of the platform libraries' stand-ins: its CR
// space, and the register store of its firmware when it has one.

#include <memory>

#include "tests/sim/device/DeviceModel.h"
#include "tests/sim/firmware/TlvFirmware.h"
#include "tests/sim/platform/PlatformBus.h"

namespace ztk_sim::platform {

// A register access as the firmware's store takes it (an Operation TLV and a
// Reg TLV): the register status; the image is answered in place on success.
int AnswerRegister(TlvFirmware& registers, int method, uint16_t registerId, uint8_t* image, uint32_t size);

// registers may be null (the device then answers no register); it must
// outlive the endpoint's use.
Endpoint ModelEndpoint(std::shared_ptr<DeviceModel> device, TlvFirmware* registers = nullptr);

}  // namespace ztk_sim::platform
