#pragma once

// Gearbox chips behind a switch, as the switch's firmware reaches them: it
// answers the tunnel register (MDDT, 0x9160) by carrying each request to the
// chip of the request's lane (a CR read or write, or a register access on
// the chip's own store) and putting the answer and the chip's register
// status into the register's image.
//
// The request, as the tunnel plug-in hands it on: byte 0 the lane (255 the
// manager), byte 2 the kind (0 register, 2 CR words), bytes 3 and 4 the
// words written and read, bytes 8-11 the CR address (host order) or the
// register id (16 bits, host order), method - 1 and the status, and the data
// from byte 12 (a register image as big-endian words).

#include <cstdint>
#include <map>
#include <memory>

#include "tests/sim/device/DeviceModel.h"
#include "tests/sim/firmware/TlvFirmware.h"

namespace ztk_sim::platform {

class TunnelledGearbox {
public:
    static constexpr uint16_t kTunnelRegister = 0x9160;

    // Serves the tunnel register of the switch's firmware; the store must
    // outlive this object's use.
    explicit TunnelledGearbox(TlvFirmware& switchRegisters);

    // The chip answering for a lane (255 for the manager).
    void AddChip(uint8_t lane, std::shared_ptr<DeviceModel> chip, std::shared_ptr<TlvFirmware> registers);

    // Requests carried so far.
    int Requests() const { return requests_; }

private:
    struct Chip {
        std::shared_ptr<DeviceModel> device;
        std::shared_ptr<TlvFirmware> registers;
    };
    uint8_t Carry(uint8_t* request, size_t size);

    std::map<uint8_t, Chip> chips_;
    int requests_ = 0;
};

}  // namespace ztk_sim::platform
