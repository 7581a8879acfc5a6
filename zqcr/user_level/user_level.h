#pragma once

// PCI functions reached from user level when the vendor's kernel module is
// not loaded: the scan of sysfs for supported functions, the name forms of
// the user-level open, and the set-ups of configuration-space and BAR
// handles. The public entry points (mdev_open_pci, mdev_close_pci, ...) are
// in zqcr.h.

#include <cstddef>
#include <cstdint>
#include <string>

#include "zqcr/zqcr_internal.h"

namespace zqcr {

// ---- a function's configuration header ----------------------------------------

// The first 64 bytes of the function's configuration space.
bool ReadConfigHeader(const std::string& address, uint8_t (&header)[kConfigHeaderSize]);

// ---- supported functions -------------------------------------------------------

// A GPU PCI id, or an id of the supported, flash-recovery or RMA tables.
bool is_supported_pci_device_id(uint32_t id);
// By the function's sysfs "device" file ("0000:03:00.0" names the function).
bool pci_function_supported(const char* address);
// 1 + the first function 0-7 of the same device with a supported id, or 0.
int first_supported_function(const char* address);
// An Ethernet or InfiniBand function of a device that has a supported function.
bool is_supported_network_function(const char* address);

// ---- the sysfs scan ------------------------------------------------------------

// PCI addresses of the supported functions, NUL-terminated one after the
// other: their number, -1 when the buffer is too small, -2 when sysfs cannot
// be read, 0 when the mask lacks KIND_PCI.
int ul_list_names(char* buffer, int size, uint32_t mask, int verbosity);
// One record per scanned function, or null (count 0).
mdev_info* ul_list_info(uint32_t mask, int* count, int verbosity);
// The listed function that carries an InfiniBand device name.
bool find_pci_by_ib_name(const char* name, unsigned& domain, unsigned& bus, unsigned& dev, unsigned& func);
// The handle's listing record: 0, 1 when the function is not listed, 2-4 out of memory.
int ul_set_dinfo(mfile* mf, const char* name, unsigned domain, unsigned bus, unsigned dev, unsigned func);

// ---- names and set-ups ---------------------------------------------------------

// Access kinds of parse_pci_device_name beyond the access types 8, 16 and 64.
constexpr uint32_t kDriverCrNodeKind = 0x80000;     // /dev/<address>_dvkcr
constexpr uint32_t kDriverConfigNodeKind = 0x40000; // /dev/<address>_dvkconf

struct PciDeviceName {
    bool force = false; // the name is the path to open
    unsigned domain = 0, bus = 0, dev = 0, func = 0;
    uint64_t gpuBarSize = 0; // BAR0 length of a GPU function, else 0
};

// The access kind a name asks for (8, 16, 64, or one of the two above), or 0
// with errno EINVAL when the name fits no form.
uint32_t parse_pci_device_name(const char* name, PciDeviceName& parsed);

// Configuration space through the file at path: 0, -1, or 14 when the
// vendor-specific capability cannot be read.
int pciconf_open(mfile* mf, const char* path, int mode);
// A BAR window through the file at window (a GPU's whole BAR0 when
// gpuBarSize is not 0, else 1 MiB at offset): 0, -1, or the window probe's
// nonzero answer.
int pci_memory_open(mfile* mf, const char* window, uint64_t offset, bool procfs, uint64_t gpuBarSize);

// The user-level open of a name into the handle: 0, or -1 with errno (the
// caller closes the handle). mdev_open_pci and the open of a PCI address in
// user-level mode go through it.
int OpenUserLevel(mfile* mf, const char* name, int mode);

}  // namespace zqcr
