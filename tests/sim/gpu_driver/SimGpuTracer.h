#pragma once

// The GPU firmware's tracer (the device model's TracerFirmware) as the GPU
// driver's register controls reach it. A register control's record: byte 0
// is 1 for SET and 0 for GET; bytes 1 to 496 answer the register's image;
// the request's fields follow from byte 497 in the command's own layout,
// each a little-endian integer of its bytes, which the driver puts into the
// register's image before the firmware sees it. The tracer's memory-buffer
// pointers (MTDC) have no control: GPUs trace through their performance
// monitor, not into a tracer buffer.

#include <cstdint>
#include <map>
#include <memory>

#include "tests/sim/firmware/TracerFirmware.h"

namespace ztk_sim {

class SimGpuTracer {
public:
    static bool IsTracerCommand(uint32_t command);

    // One control on card's subdevice: the driver status answered.
    uint32_t Control(int card, uint32_t command, uint8_t* record, uint32_t size);

    // The card's tracer (made on first use).
    TracerFirmware& Tracer(int card);
    void Reset() { tracers_.clear(); }

private:
    std::map<int, std::unique_ptr<TracerFirmware>> tracers_;
};

}  // namespace ztk_sim
