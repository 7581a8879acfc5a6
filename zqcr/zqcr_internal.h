#pragma once

// Internals shared by the parts of the device access library.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zqcr/zqcr.h"

namespace zqcr {

// ---- diagnostics ------------------------------------------------------------

// Library diagnostics go to stderr only when ZTK_DEBUG is set (to any value).
bool DebugEnabled();
void Debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- small text helpers -------------------------------------------------------

// Copies src into dst (size bytes), cut to size - 1 characters, terminated.
void CopyText(char* dst, size_t size, const char* src);
bool Contains(const char* text, const char* part);
bool StartsWith(const char* text, const char* prefix);
// Byte-swaps each whole 32-bit word of length bytes; a tail shorter than a
// word stays as it is.
void SwapWholeWords(void* data, int length);

// ---- transports ---------------------------------------------------------------

// One way of reaching a device's CR space. Each transport lives in a file of
// its own under zqcr/transports/ and has one row in the registry; the public
// operations dispatch through the row of the handle, so a new transport is a
// new file and a new row.
//
// Every member may be null: the operation then fails as an access type
// without that transport does (EOPNOTSUPP for a word, EPERM for a block).
struct Transport {
    const char* name = nullptr;
    uint32_t access_type = 0;

    // Set-up once the open has chosen this access type (for local types: the
    // node file is open in fd). 0, or -1 with errno; on failure the open
    // releases the handle.
    int (*setup)(mfile* mf, const char* name, int option) = nullptr;
    // Releases what set-up acquired beyond fd and lock_fd, which the common
    // close releases. 0, or -1 with errno.
    int (*close)(mfile* mf) = nullptr;

    int (*read4)(mfile* mf, unsigned int offset, uint32_t* value) = nullptr;
    int (*write4)(mfile* mf, unsigned int offset, uint32_t value) = nullptr;
    // One transfer of at most block_size bytes: the bytes moved, or -1 with errno.
    int (*read_block)(mfile* mf, unsigned int offset, void* data, int length) = nullptr;
    int (*write_block)(mfile* mf, unsigned int offset, const void* data, int length) = nullptr;
    // Largest single block transfer; null means 4.
    int (*block_size)(mfile* mf) = nullptr;
    // The transport takes a whole block in one call whatever its length.
    bool whole_block = false;

    // Requests only a remote server answers.
    int (*read_device_id)(mfile* mf, uint32_t* word) = nullptr;
    int (*set_address_space)(mfile* mf, int space) = nullptr;
    int (*switch_path)(mfile* mf) = nullptr;
};

// The transport of a handle: its remote connection when it has one, else its
// access type. Null when no transport serves the access type.
const Transport* TransportOf(const mfile* mf);
const Transport* TransportForAccessType(uint32_t access_type);

// ---- parts of the library that plug into the open, the close and the listing --

// Entry points of library parts built on their own. A null entry means the
// part is not part of this build: the caller then fails the way the part
// fails when its device or plug-in is missing, never with a made-up success.
struct LaterParts {
    // Gearbox names: everything after the reset of the gearbox fields, for a
    // name holding "_gbox". 0, or 1 when the tunnel plug-in does not load.
    int (*parse_gearbox_name)(char* name, mfile* mf) = nullptr;
    // Software-mux configuration of a gearbox behind a USB adapter. 0 or -1.
    int (*gearbox_mux_config)(mfile* mf) = nullptr;
    // CR access tunnelled to a gearbox behind a switch.
    int (*gearbox_raw_access)(mfile* mf, unsigned int offset, void* data, int length, int type, int* result) = nullptr;
    // Choice of the I2C secondary of a USB adapter, bridge or i2c-dev handle. 0 or 1.
    int (*detect_i2c_secondary)(mfile* mf) = nullptr;
    // I2C block transfers at the handle's own secondary address.
    int (*i2c_read_at_secondary)(mfile* mf, unsigned int offset, void* data, int length) = nullptr;
    int (*i2c_write_at_secondary)(mfile* mf, unsigned int offset, const void* data, int length) = nullptr;
    // Tile windows of a mapped CR space.
    void (*tile_setup)(mfile* mf) = nullptr;
    // User-level PCI access (no kernel module).
    mfile* (*open_pci)(const char* name, int mode) = nullptr;
    int (*close_pci)(mfile* mf) = nullptr;
    int (*ul_list_names)(char* buffer, int size, uint32_t mask, int verbosity) = nullptr;
    mdev_info* (*ul_list_info)(uint32_t mask, int* count, int verbosity) = nullptr;
    // Releases a held ICMD semaphore.
    int (*icmd_close)(mfile* mf) = nullptr;
    // Register accesses of a gearbox lane behind a switch go through the
    // tunnel plug-in (all registers the tunnel takes).
    bool (*mddt_tunnel_applies)(mfile* mf, uint16_t reg_id) = nullptr;
    int (*mddt_access_reg)(mfile* mf, uint16_t reg_id, int method, void* data, uint32_t size, uint32_t r_size_reg,
                           uint32_t w_size_reg, int* reg_status) = nullptr;
    // A gearbox behind a USB adapter takes its registers as a raw frame.
    bool (*gearbox_raw_frame)(mfile* mf) = nullptr;
    // The device semaphore of in-band handles, taken by a vendor MAD: 1 when
    // the device has one; the MAD's result.
    int (*vs_mad_semaphore_query)(mfile* mf) = nullptr;
    int (*vs_mad_semaphore)(mfile* mf, int operation, uint32_t address, uint32_t key, uint32_t* out_key,
                            uint8_t* answer_flag, uint8_t* answer_byte, int method) = nullptr;
};

extern const LaterParts kLaterParts;

// ---- helpers shared by the open, the transports and the device id -------------

// Number after the last '_' of a name (0 without one); names holding "K7305"
// map n to n / 2 + 16 * (n % 2).
int ParseNameIndex(const char* name);
int SetNameIndex(mfile* mf, const char* name, int option);

// The value is one of a table's.
template <typename Entry, size_t N>
bool InTable(const Entry (&table)[N], uint32_t value)
{
    for (Entry entry : table) {
        if (entry == value) {
            return true;
        }
    }
    return false;
}

// Process-wide default I2C secondary address (-1 until a program sets one).
int DefaultI2cSecondary();

// The hardware device id (bits 0-15) and revision (bits 16-19) of an id word.
void SetHwId(mfile* mf, uint32_t word);

// A zeroed handle holding no descriptor, with the default I2C secondary;
// null with errno ENOMEM when it cannot be allocated.
mfile* NewHandle();
// Frees what a handle holds besides its descriptors and window (device
// objects, listing record, plug-in, method table), then the handle.
void ReleaseHandleRecord(mfile* mf);

// The kernel module's DMA page information of a configuration node.
void ReadDmaPageInfo(mfile* mf);
void FreeDmaPageInfo(mfile* mf);

// The names a listing call (mdev_list_names or the sysfs scan) writes, in
// a buffer that grows until they fit: the call's count, or its negative
// answer (-1 with ENOMEM when no buffer the memory allows holds them).
int CollectNames(int (*list)(char*, int, uint32_t, int), uint32_t mask, int verbosity,
                 std::vector<std::string>& names);

// The records of a listing call (mdev_list_info or the sysfs scan, verbosity
// 1) for the life of the object.
class Listing {
public:
    Listing(mdev_info* (*list)(uint32_t, int*, int), uint32_t mask) { records_ = list(mask, &count_, 1); }
    ~Listing() { mdev_info_free(records_, count_); }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

    const mdev_info* begin() const { return records_; }
    const mdev_info* end() const { return records_ ? records_ + count_ : records_; }

private:
    mdev_info* records_ = nullptr;
    int count_ = 0;
};

// The name is one of a record's null-terminated name list (which may be null).
bool NameInList(char** names, const char* name);

// Listing records owned by a handle.
mdev_info* CopyInfo(const mdev_info& record);
void FreeInfo(mdev_info* record);
// The InfiniBand and network interface names, NUMA node and virtual
// functions of the PCI function a record names.
void ReadInterfacesAndVirtualFunctions(mdev_info& record);

// ---- a PCI function's sysfs directory ------------------------------------------

constexpr const char* kSysfsPciDevices = "/sys/bus/pci/devices";
constexpr size_t kConfigHeaderSize = 64;

// "0000:03:00.0"
std::string PciAddressText(unsigned domain, unsigned bus, unsigned dev, unsigned func);
// /sys/bus/pci/devices/<address>/<file>
std::string SysfsFunctionFile(const std::string& address, const char* file);
// The path names an entry (a dangling link counts).
bool EntryExists(const std::string& path);
// Vendor, device, class and subsystem ids from the first 64 bytes of the
// function's configuration space.
void SetIdentityFromHeader(mdev_info& record, const uint8_t (&header)[kConfigHeaderSize]);

// The flush of a mapped window with the flush workaround; 0 or -1.
int FlushWindow(mfile* mf);

// ---- the core framework's devices ----------------------------------------------

// Creates the framework's device object for a device path and sets the handle
// up for the kinds the framework serves (handled set). 0 or -1.
int OpenFrameworkDevice(mfile* mf, const char* path, int option, bool* handled, int chipIndex, int chipSubIndex,
                        bool chipFlag);
// The symbol name of a slot of the cables plug-in, for traces.
const char* CablesFunctionName(int slot);
// Loads the cables plug-in and opens a chip through it. 0 or -1.
int OpenCableChip(mfile* mf, int chipIndex, int chipSubIndex);
// The cables plug-in under its first index, else its second; null when
// neither loads.
zqcr_plugin* LoadCablesPlugin();
// Opens a chip through the handle's cables plug-in: 0, or -1 with errno EIO
// (reported on stdout).
int CablesChipOpen(mfile* mf, int chipIndex, int chipSubIndex);
// Choice of the I2C secondary by the part that detects it: 0, or -1 (errno
// EOPNOTSUPP when the part is not built).
int DetectI2cSecondary(mfile* mf);
// A word through the handle's device object, as it travels.
int FrameworkRead4(mfile* mf, unsigned int offset, uint32_t* value);
int FrameworkWrite4(mfile* mf, unsigned int offset, uint32_t value);
// Destroys the handle's device and device-information objects.
void ReleaseFrameworkObjects(mfile* mf);

// PCI vendor ids of the supported GPUs and adapters (build settings).
constexpr uint16_t kGpuVendorId = 0x1d0b;
constexpr uint16_t kAdapterVendorId = 0x1d0a;

}  // namespace zqcr
