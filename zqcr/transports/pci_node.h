#pragma once

// What the transports of the kernel module's two nodes of a PCI function
// (the mapped CR node, its BAR gateway, the configuration node) share, and
// the CR layout that every way of reaching a PCI function sees.

#include <cstdint>

#include "zqcr/zqcr.h"

namespace zqcr {

// The 1 MiB BAR0 window of a device's CR space.
constexpr uint64_t kBarWindowSize = 0x100000;
// The word holding the hardware device id and revision.
constexpr uint32_t kHwIdAddress = 0xf0014;
// Function n's flush word is at kFlushBase + 4 * n; a flush polls it at most
// kFlushPolls times for the 0 that tells the device took the writes.
constexpr uint32_t kFlushBase = 0xf0384;
constexpr uint64_t kFlushPolls = 0x1000000;

// The word at offset of the handle's mapped window.
inline volatile uint32_t* MappedWord(mfile* mf, unsigned int offset)
{
    return reinterpret_cast<volatile uint32_t*>(static_cast<uint8_t*>(mf->bar) + offset);
}

// Maps the BAR of a CR node and runs the device-id and flush set-up.
int SetUpBarWindow(mfile* mf);
// Word access of the mapped window; the address must lie inside it.
int ReadWindowWord(mfile* mf, unsigned int offset, uint32_t* value);
int WriteWindowWord(mfile* mf, unsigned int offset, uint32_t value);

}  // namespace zqcr
