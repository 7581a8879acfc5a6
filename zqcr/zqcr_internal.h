#pragma once

// Internals shared by the parts of the device access library.

#include <cstddef>
#include <cstdint>
#include <functional>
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

// ---- transports ----------------------------------------------------------------

// What the open learnt of a name by the time a transport is set up.
struct OpenArgs {
    const char* name = nullptr;       // the name as the open resolved it
    const char* devicePath = nullptr; // the node or device the name leads to
    int option = 1;                   // the open's option (the I2C address-width code)
    bool chip = false;                // a chip suffix ("_lx", "_rt") or a retimer
    int chipIndex = 0;
    int chipSubIndex = 0;
};

}  // namespace zqcr

// One way of reaching a device: a row of the transport table (see
// zqcr/transports/registry.cpp). The open gives each handle exactly one row;
// every operation reaches the device through it. A row keeps what it needs
// beyond the handle's fields behind the handle's transport_state.
//
// A member left null means the row does not offer that operation: the
// operation then fails (EOPNOTSUPP for a word, EPERM for a block), never
// with a made-up success.
struct zqcr_transport {
    const char* name = nullptr;
    // The access type the row serves; the handle reports it.
    uint32_t access_type = 0;
    // The open opens the device path read-write into fd before set-up.
    bool node = false;
    // The row reaches the device through the handle's core-framework device
    // object, which the open must have made.
    bool framework_device = false;
    // When the open sets the row up: once the name's form chose it (after
    // the node opened, for a `node` row), or as soon as the framework made
    // the device object (the open then ends once the handle has the name's
    // kind and listing record, or, for a framework_only row, at once).
    enum class Stage : uint8_t { kByName, kFramework, kFrameworkOnly };
    Stage stage = Stage::kByName;

    // Set-up once the open has chosen the row. 0, or -1 with errno; on
    // failure the open closes the handle.
    int (*setup)(mfile* mf, const zqcr::OpenArgs& args) = nullptr;
    // Releases what set-up acquired beyond what every handle releases (its
    // descriptors, window, lock files, device objects, plug-in). Its result
    // is the close's when not 0.
    int (*close)(mfile* mf) = nullptr;
    // Frees the row's own state (transport_state): at the close, and when
    // the handle moves to a row that does not share it.
    void (*free_state)(mfile* mf) = nullptr;

    // Words: 4, or -1 with errno. The address is a multiple of 4.
    int (*read4)(mfile* mf, unsigned int offset, uint32_t* value) = nullptr;
    int (*write4)(mfile* mf, unsigned int offset, uint32_t value) = nullptr;
    // One transfer of at most block_size bytes (any length for a whole_block
    // row): the bytes moved, or -1 with errno.
    int (*read_block)(mfile* mf, unsigned int offset, void* data, int length) = nullptr;
    int (*write_block)(mfile* mf, unsigned int offset, const void* data, int length) = nullptr;
    // Largest single transfer; null means 4.
    int (*block_size)(mfile* mf) = nullptr;
    // Writes go in pieces of at most this many bytes (0: the block size).
    int write_piece_limit = 0;
    // The row takes a whole block in one call whatever its length.
    bool whole_block = false;
    // A block read whose transfer failed is read once more, whole, by this.
    int (*retry_read_block)(mfile* mf, unsigned int offset, void* data, int length) = nullptr;

    // The node switch: the access type before it. Null: the handle has no
    // paired node, and the switch changes nothing.
    int (*switch_node)(mfile* mf) = nullptr;
    // The hardware-id word: 4, or the failure of its read. Null: the CR word.
    int (*read_id_word)(mfile* mf, unsigned int address, uint32_t* word) = nullptr;
    // Selects a VSEC address space: 0 or -1. Null: the local VSEC rules.
    int (*set_address_space)(mfile* mf, int space) = nullptr;
    // Gives the handle back the space it had before an access in another
    // one: 0 or -1. A row whose selections are requests of their own sends
    // it with its next request, so that the next access in that other space
    // needs none. Null: as set_address_space.
    int (*restore_address_space)(mfile* mf, int space) = nullptr;
};

namespace zqcr {

using Transport = ::zqcr_transport;

// The row of the transport table that serves an access type, or null.
const Transport* TransportFor(uint32_t access_type);
// The handle's row becomes this one (its access type too).
void UseTransport(mfile* mf, const Transport* row);
// A plug-in's open may set the handle's access type (a cable, a chip): the
// handle's row follows it, except over a remote connection, which carries
// every access all the same. 0, or -1 with EOPNOTSUPP when no row serves it.
int FollowAccessType(mfile* mf);

// Selects the space the handle had before an access that selected another
// one for itself (see restore_address_space): 0 or -1.
int RestoreAddressSpace(mfile* mf, int space);

// A gearbox behind a switch: the handle, set up on the switch's row, is
// reached through the tunnel from now on. 0, or -1 with errno.
int InstallGearboxTunnel(mfile* mf);
// Runs call with the handle reaching the switch under its gearbox tunnel
// (as it is anyway for any other handle); call's result.
int OnSwitchSide(mfile* mf, const std::function<int()>& call);

// The rows that share the paired-node switch of a PCI function: the handle
// and its paired node exchange descriptors, access types and rows.
int SwitchPairedNode(mfile* mf);

// ---- helpers shared by the open, the transports and the device id -------------

// Number after the last '_' of a name (0 without one); names holding "K7305"
// map n to n / 2 + 16 * (n % 2).
int ParseNameIndex(const char* name);
// The set-up of rows that only record the name's index.
int SetNameIndex(mfile* mf, const OpenArgs& args);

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

// The caller may open devices: root, by its real and its effective user id.
bool CallerIsRoot();

// A zeroed handle holding no descriptor, with the default I2C secondary;
// null with errno ENOMEM when it cannot be allocated.
mfile* NewHandle();

// The kernel module's DMA page information of a configuration node.
void ReadDmaPageInfo(mfile* mf);
void FreeDmaPageInfo(mfile* mf);

// The names a listing call (mdev_list_names or the sysfs scan) writes, in
// a buffer that grows until they fit: the call's count, or its negative
// answer (-1 with ENOMEM when no buffer the memory allows holds them).
int CollectNames(int (*list)(char*, int, uint32_t, int), uint32_t mask, int verbosity,
                 std::vector<std::string>& names);

// Forgets the user-level mode decided for this process, so the next use
// decides it again. For tests that set up one simulated machine after
// another in one process.
void ResetUserLevelMode();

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

// A PCI function's sysfs directory, read once: its entries, and a descriptor
// to open the files in it by their names. Each look at the function costs
// one reading of the directory, not one walk of the full path per file.
class FunctionDirectory {
public:
    FunctionDirectory(unsigned domain, unsigned bus, unsigned dev, unsigned func);
    ~FunctionDirectory();
    FunctionDirectory(const FunctionDirectory&) = delete;
    FunctionDirectory& operator=(const FunctionDirectory&) = delete;

    // /sys/bus/pci/devices/<address>
    const std::string& Path() const { return path_; }
    // The directory, or -1 when it does not open.
    int fd() const { return fd_; }
    // Entries not beginning with '.', in the directory's order.
    const std::vector<std::string>& Entries() const { return entries_; }
    // The directory holds an entry of this name (a dangling link counts).
    bool Has(const char* name) const;
    // A file of the directory opened for reading: a descriptor, or -1 with
    // errno (the directory's own when it does not open).
    int Open(const char* name) const;

private:
    std::string path_;
    int fd_ = -1;
    int openError_ = 0;
    std::vector<std::string> entries_;
};

// The names in an open directory, "." and ".." left out.
std::vector<std::string> ReadEntries(int fd);

// The InfiniBand and network interface names, NUMA node and virtual
// functions of the PCI function a record names.
void ReadInterfacesAndVirtualFunctions(mdev_info& record);
void ReadInterfacesAndVirtualFunctions(mdev_info& record, const FunctionDirectory& directory);
// What get_pci_iface_names and read_numa_node give, from a read directory.
char** InterfaceNames(const FunctionDirectory& directory, bool infiniband);
// numa_node holds ZQCR_NUMA_NODE_SIZE characters.
void ReadNumaNode(const FunctionDirectory& directory, char* numa_node);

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

// Creates the framework's device object for the device path and, when a
// framework class serves it, sets the handle up with that class's row
// (handled set). 0, or -1 with errno (EOPNOTSUPP: the name asks for a class
// this program does not link).
int OpenFrameworkDevice(mfile* mf, const OpenArgs& args, bool* handled);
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
// Choice of the I2C secondary of an I2C master: 0, or -1 with errno.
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
