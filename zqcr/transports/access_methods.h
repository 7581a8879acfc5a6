#pragma once

// Access functions that the user-level and in-band opens install into a
// handle's method table (zqcr_access_methods). Each has the signature of its
// member.

#include "zqcr/zqcr_internal.h"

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

// Releases a window attempt of the user-level open: both descriptors, then
// the window (bar_size bytes).
int UserLevelClose(mfile* mf);

// Sets the handle up as an in-band device (the in-band row) and, for an
// in-band name, creates its device object. 0, or -1 when the name makes no
// in-band device.
int inband_open(mfile* mf, const char* name);

// ---- the rows of the user-level open --------------------------------------------
// Each takes whole blocks, switches with its paired node, and answers the id
// of a listed GPU function from its PCI id.

extern const zqcr_transport kDriverCrNodeTransport;     // second driver's CR node
extern const zqcr_transport kDriverConfigNodeTransport; // second driver's configuration node
extern const zqcr_transport kGpuWindowTransport;        // a GPU function's whole BAR0
extern const zqcr_transport kBarWindowTransport;        // 1 MiB BAR window (sysfs, procfs, /dev/mem)
extern const zqcr_transport kVsecWindowTransport;       // configuration file, VSEC window
extern const zqcr_transport kLegacyWindowTransport;     // configuration file, older window
extern const zqcr_transport kConfigFileTransport;       // configuration file without a usable window

// What the user-level rows share.
int UserLevelIdWord(mfile* mf, unsigned int address, uint32_t* word);
int UserLevelBlockSize(mfile* mf);

}  // namespace zqcr
