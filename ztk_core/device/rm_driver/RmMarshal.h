#pragma once

// Control records that hold pointers to further arrays, and the flat records
// the GPU driver takes in their place: one row per command. Exposed for the
// deep copy's own tests and the fuzz target.

#include <cstddef>
#include <cstdint>

#include "ztk_core/device/rm_driver/RmStatus.h"

namespace rm_driver {

struct RmControlParams;

// The deep copy of one record and the arrays it points to: the handler works
// on copies, and the caller's arrays and record receive what it wrote.
struct RmMarshalBuffer {
    uint8_t* copy = nullptr;
    uint64_t callerPointer = 0;
    uint32_t elementSize = 0;
    uint32_t pointerOffset = 0;
    uint32_t countOffset = 0;
    uint8_t multiply = 0;
    uint32_t bytes = 0;
};

struct RmMarshalContext {
    uint8_t* root = nullptr;
    void* callerRecord = nullptr;
    uint32_t rootSize = 0;
    uint32_t buffersInUse = 1;  // the root
    RmMarshalBuffer buffers[3];
};

TqStatus RmMarshalAddBuffer(RmMarshalContext& context, uint32_t pointerOffset, uint32_t countOffset, bool multiply,
                            uint32_t elementSize);
TqStatus RmMarshalCopyIn(RmMarshalContext& context, void* callerRecord);
void RmMarshalCopyOut(RmMarshalContext& context);

// The commands the table takes, in table order (for tests).
struct RmMarshalArrayInfo {
    uint32_t pointerOffset;
    uint32_t countOffset;
    uint32_t elementSize;
    bool multiply;
};
struct RmMarshalRowInfo {
    uint32_t command;
    uint32_t flatCommand;
    uint32_t flatSize;
    bool gated;
    uint32_t rootSize;
    bool nested;  // the entries-with-arrays record (its pointers at 24 + 24 i, 32 + 24 i and 408)
    uint32_t arrayCount;
    RmMarshalArrayInfo arrays[3];
};
size_t RmMarshalRowCount();
RmMarshalRowInfo RmMarshalRow(size_t index);

}  // namespace rm_driver
