#pragma once

// The GPU firmware behind the GPU driver's register controls: the device
// model's firmware tracer and resource dumps, one of each per GPU. A register
// control's record: byte 0 is 1 for SET and 0 for GET; bytes 1 to 496 answer
// the register's image; the request's fields follow from byte 497 in the
// command's own layout, each a little-endian integer of its bytes, which the
// driver puts into the register's image before the firmware sees it. The
// resource-dump register (MORD) answers the first 200 bytes of its image,
// so a reply carries at most 38 words of inline data. The tracer's
// memory-buffer pointers (MTDC) have no control: GPUs trace through their
// performance monitor, not into a tracer buffer.

#include <cstdint>
#include <map>
#include <memory>

#include "tests/sim/firmware/ResourceDumpFirmware.h"
#include "tests/sim/firmware/TracerFirmware.h"

namespace ztk_sim {

class SimGpuFirmware {
public:
    static bool IsRegisterCommand(uint32_t command);

    // One control on card's subdevice: the driver status answered.
    uint32_t Control(int card, uint32_t command, uint8_t* record, uint32_t size);

    // The card's firmware parts (made on first use).
    TracerFirmware& Tracer(int card);
    ResourceDumpFirmware& Dumps(int card);
    void Reset() { cards_.clear(); }

private:
    struct Card {
        TracerFirmware tracer;
        ResourceDumpFirmware dumps;
    };
    Card& CardAt(int card);

    std::map<int, std::unique_ptr<Card>> cards_;
};

}  // namespace ztk_sim
