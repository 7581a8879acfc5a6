#pragma once

// CR space from user level through a PCI function's configuration file (the
// handle's fd): the vendor-specific capability (VSEC) window, the older
// window at configuration offsets 0x58/0x5c, and the 1 MiB BAR window mapped
// through sysfs or procfs. The user-level open installs these functions in
// the handle's method table.

#include <cstdint>

#include "zqcr/zqcr.h"

namespace zqcr {

// Codes of the window's steps (0 on success).
enum PciconfCode {
    kPciconfBadAddress = 3,
    kPciconfSemaphoreLocked = 6,    // ME_SEMAPHORE_LOCKED
    kPciconfReadFailed = 14,        // ME_VSEC_READ_FAILED
    kPciconfWriteFailed = 15,       // ME_VSEC_WRITE_FAILED
    kPciconfSpaceNotSupported = 16, // ME_VSEC_SPACE_NOT_SUPPORTED
    kPciconfFlagTimeout = 17,       // ME_VSEC_FLAG_TIMEOUT
};

// The offset of capability id in configuration space, or 0.
uint32_t find_pci_capability(mfile* mf, uint8_t id);
// Takes (take set) or releases the VSEC semaphore: 0 or a code.
int pciconf_semaphore(mfile* mf, bool take);
// Selects a space and, when the device has it, sets its bit in vsec_spaces:
// 1 when supported, else 0.
int pciconf_probe_space(mfile* mf, int space);
// Bit of an address space in vsec_spaces (0 for a space without one).
int pciconf_space_cap_bit(int space);

// VSEC window methods.
int zqcr_pciconf_mread4(mfile* mf, unsigned int offset, uint32_t* value);
int zqcr_pciconf_mwrite4(mfile* mf, unsigned int offset, uint32_t value);
int mread4_block_pciconf(mfile* mf, unsigned int offset, void* data, int length);
int mwrite4_block_pciconf(mfile* mf, unsigned int offset, const void* data, int length);

// Older window methods, and the probe that sets write_only_address for them.
void legacy_window_probe(mfile* mf);
int legacy_window_read4(mfile* mf, unsigned int offset, uint32_t* value);
int legacy_window_write4(mfile* mf, unsigned int offset, uint32_t value);

// The 1 MiB BAR window (big-endian words): the read flushes a pending write
// first; the write leaves a flush pending when the handle flushes.
int mapped_bar_read4(mfile* mf, unsigned int offset, uint32_t* value);
int mapped_bar_write4(mfile* mf, unsigned int offset, uint32_t value);

// Blocks as words through the handle's read4 / write4.
int method_read4_block(mfile* mf, unsigned int offset, void* data, int length);
int method_write4_block(mfile* mf, unsigned int offset, const void* data, int length);

// The flush workaround at the open of a BAR window or a second-driver CR
// node: 0, 1 when the window is present but not usable, -1 on failure.
int user_flush_workaround(mfile* mf);

// Close of a configuration-file handle: 0, or 1 when the last id read failed.
int pciconf_close(mfile* mf);

// The pause between looks at the semaphore and at the completion flag. A
// test replaces it so that the bound of 2049 looks costs no seconds; null
// restores the real sleep.
using PciconfSleep = void (*)(unsigned int microseconds);
void SetPciconfSleep(PciconfSleep sleep);

}  // namespace zqcr
