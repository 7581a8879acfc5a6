#pragma once

// A remote server's host running the ICMD commands of "I" requests on a
// device's firmware.

#include "tests/sim/firmware/SimulatedFirmware.h"
#include "tests/sim/remote/RemoteServer.h"

namespace ztk_sim {

// Runs the command on the firmware's ICMD mailbox; a device with the tools
// HCR instead has no ICMD to run it on.
inline RemoteServer::IcmdAnswer ServeIcmd(SimulatedFirmware& firmware, uint16_t opcode, std::vector<uint8_t>& image,
                                          bool readOnly)
{
    if (!firmware.HasIcmd()) {
        return {RemoteServer::kIcmdNotSupported, 0};
    }
    auto result = firmware.icmd().RunForServer(opcode, image, readOnly);
    return {result.code, result.syndrome};
}

// The executor of a server whose devices all have this firmware.
inline RemoteServer::IcmdExecutor ServeIcmdFrom(SimulatedFirmware& firmware)
{
    return [&firmware](DeviceModel&, uint16_t opcode, std::vector<uint8_t>& image, bool readOnly) {
        return ServeIcmd(firmware, opcode, image, readOnly);
    };
}

}  // namespace ztk_sim
