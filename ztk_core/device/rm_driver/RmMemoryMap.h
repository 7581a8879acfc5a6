#pragma once

// Mapping GPU driver memory objects into the process, for the trace tool's
// performance-monitor stream. Uses the resource-manager client's control
// descriptor: call after TqRmAllocRoot.

#include <cstdint>

#include "ztk_core/device/rm_driver/RmStatus.h"

// Flags: bits 0-1 protection (0 read-write, 1 read-only, 2 write-only);
// kRmMapPlacementHint: *address is where to place the mapping;
// kRmMapKeepReserved: the range stays reserved (inaccessible) once unmapped.
inline constexpr uint32_t kRmMapPlacementHint = 0x40000;
inline constexpr uint32_t kRmMapKeepReserved = 0x80000;

// Maps length bytes from offset of the memory object; *address receives the
// user address of byte offset.
TqStatus TqRmMapMemory(uint32_t client, uint32_t device, uint32_t memory, uint64_t offset, uint64_t length,
                       void** address, uint32_t flags);

// Undoes one mapping made by TqRmMapMemory at address.
TqStatus TqRmUnmapMemory(uint32_t client, uint32_t device, uint32_t memory, void* address, uint32_t flags);
