#pragma once

// The GPU's registers behind the driver's register controls.
//
// Each register control (one command per register) answers in its record's
// answer area (bytes 1 to 496) with what the register holds; a SET answers
// the same way, as the driver returns the register after applying it. The
// raw pass-through control (0x20803b03) reads and writes registers by id in
// its data area. Tests set what a register holds and which status a command
// answers; the store plugs into SimulatedGpuDriver::ServeControl.

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "tests/sim/gpu_driver/SimulatedGpuDriver.h"

namespace ztk_sim {

class SimGpuRegisters {
public:
    static constexpr uint32_t kRawControl = 0x20803b03;

    explicit SimGpuRegisters(SimulatedGpuDriver& driver) : driver_(driver) {}

    // Answers this register command from now on.
    void Serve(uint32_t command);
    // Answers the raw pass-through control, registers chosen by id.
    void ServeRaw();

    // What the register of this command (or raw id) holds, up to 496 bytes.
    void Hold(uint32_t command, std::vector<uint8_t> content);
    void HoldRaw(uint16_t id, std::vector<uint8_t> content);
    std::vector<uint8_t> RawContent(uint16_t id) const;
    // The command's status from now on; with beforeAnswer the driver fails
    // before it writes anything into the record.
    void AnswerStatus(uint32_t command, uint32_t status, bool beforeAnswer = false);

private:
    struct Register {
        std::vector<uint8_t> content;
        uint32_t status = 0;
        bool failBeforeAnswer = false;
    };

    uint32_t Answer(uint32_t command, std::vector<uint8_t>& record);
    uint32_t AnswerRaw(std::vector<uint8_t>& record);

    SimulatedGpuDriver& driver_;
    mutable std::mutex mutex_;
    std::map<uint32_t, Register> registers_;
    std::map<uint16_t, std::vector<uint8_t>> raw_;
};

}  // namespace ztk_sim
