#pragma once

// Access functions that the user-level and in-band opens install into a
// handle's method table (zqcr_access_methods). Each has the signature of its
// member.

#include "zqcr/zqcr.h"

namespace zqcr {

// Nodes of the second kernel driver (<address>_dvkcr, <address>_dvkconf).
int DriverRead4(mfile* mf, unsigned int offset, uint32_t* value);          // plain word read
int DriverRead4Flushed(mfile* mf, unsigned int offset, uint32_t* value);   // flushes a pending write first
int DriverWrite4(mfile* mf, unsigned int offset, uint32_t value);
int DriverRead4Block(mfile* mf, unsigned int offset, void* data, int length);
int DriverWrite4Block(mfile* mf, unsigned int offset, const void* data, int length);
// Flushes now: a write of 0 to flush_addr that reads back as 0. 0 or -1.
int DriverFlush(mfile* mf);
// Block read of a configuration node with a usable VSEC, in pieces of 256 bytes.
int driver_mread4_block(mfile* mf, unsigned int offset, void* data, int length);

// A BAR window the open mapped itself (a GPU function's sysfs resource).
int WindowRead4(mfile* mf, unsigned int offset, uint32_t* value);
int WindowWrite4(mfile* mf, unsigned int offset, uint32_t value);

// The close of the driver-node and window handles: both descriptors, then
// the window (bar_size bytes).
int UserLevelClose(mfile* mf);

// Installs the in-band methods (CR space and SET MADs through the handle's
// in-band device object) and, for an in-band name, creates that object.
// 0, or -1 when the name makes no in-band device.
int inband_open(mfile* mf, const char* name);

}  // namespace zqcr
