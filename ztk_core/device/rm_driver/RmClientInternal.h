#pragma once

// The resource-manager client's process-wide state and the steps its calls
// are made of, shared by the client's own sources (and its tests).

#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "ztk_core/device/rm_driver/RmDriverRequests.h"
#include "ztk_core/device/rm_driver/RmStatus.h"

namespace rm_driver {

// A word taken by compare-exchange 0 -> 1; every 256th attempt first sleeps 2 ms.
class RmSpinLock {
public:
    void lock();
    void unlock() { word_.store(0, std::memory_order_release); }

private:
    std::atomic<uint32_t> word_{0};
};

struct RmMappingRecord {
    uint64_t address;        // user address, in-page part included
    uint64_t length;         // whole pages from the page of address
    uint64_t requestedLength;
    uint64_t linearAddress;  // the driver's
    uint32_t device;
    uint32_t memory;
    uint32_t refCount;
    uint32_t keepReserved;
    RmMappingRecord* prev;
    RmMappingRecord* next;
    uint32_t addressSpace;
};

struct RmCardFileRecord {
    int32_t fd;  // the card's shared GPU file (controls 0x215/0x216), -1 when closed
    uint32_t minor;
    uint32_t refCount;  // device entries using the record
    uint64_t cardWords01[2];
    uint64_t reserved;
    uint64_t cardWords23[2];
    uint8_t numaKnown;
    int32_t numaNode;
};

// Entries are shared: whoever found one holds it, and its file stays open,
// until the last holder lets go, even when another thread frees the object
// meanwhile. The last reference must not go while RmClientLock is held (its
// release takes that lock to close the file).
struct RmDeviceEntry;
using RmDeviceEntryRef = std::shared_ptr<RmDeviceEntry>;

struct RmDeviceEntry {
    uint32_t client;
    uint32_t object;
    uint32_t device;
    int32_t fd;
    RmMappingRecord* mappings;
    RmCardFileRecord* card;
    RmDeviceEntryRef next;
    // The answer of control 0x800289, asked once; read and written by any thread.
    std::atomic<uint32_t> deviceMode;
    std::atomic<uint8_t> deviceModeKnown;
};

struct RmClientState {
    RmSpinLock clientLock;   // taken first where both are held
    RmSpinLock mappingLock;  // the mapping lists
    std::atomic<int32_t> controlFd{-1};
    int32_t refCount = 0;
    RmCardInfo cards[kRmMaxCards] = {};
    RmCardFileRecord cardFiles[kRmMaxCards] = {};
    RmDeviceEntryRef entries;
    RmDeviceEntry controlEntry{};
};

RmClientState& RmState();

// Seam for the clock and the sleeps of the busy repetition only; the real
// monotonic clock and nanosleep unless a test put others in place.
struct RmBusyClock {
    uint64_t (*nowMilliseconds)();
    void (*sleepMilliseconds)(uint32_t milliseconds);
};
RmBusyClock SystemBusyClock();
void RmSetBusyClock(const RmBusyClock& clock);

// Messages (to standard error, only with __RM_ENABLE_VERBOSE_OUTPUT=1...).
bool RmVerboseEnabled();
void RmLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Requests.
int RmIoctl(int fd, unsigned number, uint32_t size, unsigned long request, void* record);
TqStatus RmIoctlBusyRetry(int fd, unsigned number, uint32_t size, unsigned long request, void* record,
                          const uint32_t* statusField);
TqStatus RmErrnoToStatus(int error);
int RmOpenCloexec(const char* path, int flags);

// The control device and the card table.
int RmInitControlDevice(TqStatus* status);
void RmReleaseControlDevice();
void RmResetCardFiles();  // RmClientLock held
int RmOpenGpuDeviceFile(int cardIndex, TqStatus* status);
int RmOpenCardFile(const RmCardInfo& card, TqStatus* status);  // no lock taken
int RmOpenControlDevice(TqStatus* status);
int RmReadCardTable();  // RmClientLock held; 0, or -1 with errno

// Device entries.
RmDeviceEntryRef RmFindDeviceEntry(uint32_t client, uint32_t object);
int RmCardIndexOfEntry(const RmDeviceEntry* entry);
int RmFindCardIndex(uint32_t client, uint32_t deviceInstance, uint32_t subdeviceInstance);
TqStatus RmCreateDeviceEntry(uint32_t client, uint32_t device, uint32_t object, int cardIndex);
void RmDestroyDeviceEntry(const RmDeviceEntryRef& entry);  // unlinks it; its last holder closes it
void RmCloseEntryFile(RmDeviceEntry* entry);  // RmClientLock held
TqStatus RmGpuIdInfo(uint32_t client, uint32_t gpuId, uint32_t* deviceInstance, uint32_t* subdeviceInstance);

// Marshalling of records with embedded pointers.
bool RmMarshalDispatch(RmControlParams& control, TqStatus* status);
bool RmDeviceModeIsTwo(uint32_t client, uint32_t object);

// Commands the client serves or prepares itself. Before: true when the
// command was served (result in *status). After: run on the driver's success.
struct RmPciAddress {
    uint32_t domain = 0;
    uint32_t bus = 0;
    uint32_t device = 0;
    uint32_t function = 0;
};
struct RmCommandContext {
    int extraFd = -1;  // an extra control descriptor the before-step opened
    bool disableBridge = false;
    RmPciAddress bridge;
};
bool RmCommandBefore(uint32_t client, uint32_t object, uint32_t command, void* params, uint32_t size,
                     RmCommandContext& context, TqStatus* status);
TqStatus RmCommandAfter(uint32_t command, void* params, uint32_t size, const RmCommandContext& context);
void RmCommandRejected(uint32_t command, void* params, RmCommandContext& context);
TqStatus RmOpenAttachedControlFile(uint32_t client, uint32_t device, int* fd);

// Driver loading, device files, capability files, NUMA figures, PCI.
int RmModuleListed(FILE* modules, const char* name);  // the lines of /proc/modules
int RmModuleLoaded(const char* name);
int RmLoadKernelModule(bool verbose);
int RmLoadKernelModuleNamed(bool verbose, const char* name);
int RmRunModprobeHelper(const char* first, const char* second, bool verbose);
TqStatus RmCreateDeviceFile(uint32_t minor);
const char* RmPathForMinor(uint32_t minor, char* buffer, size_t size);
struct RmDeviceFileParams {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0666;
    int modify = 1;
};
RmDeviceFileParams RmReadParamsFile(const char* path);
int RmCheckDeviceFile(const char* path, int major, int minor, uid_t uid, gid_t gid, mode_t mode);
int RmMakeDeviceFile(int major, int minor, const char* path, const char* paramsPath);
int RmLinkDevChar(int major, int minor, const char* path);
int RmCharMajorOf(const char* name);
TqStatus RmOpenCapabilityFile(uint32_t client, uint32_t parent, uint32_t classId, void* params, int* fd);
int RmMemoryBlockSize(uint64_t* size);
int RmNodeMeminfo(int node, uint32_t* totalKb, uint32_t* freeKb);
TqStatus RmReadNumaNode(int fd, RmCardFileRecord* record);
TqStatus RmNumaMemory(uint32_t client, uint32_t object, uint32_t* totalKb, uint32_t* freeKb);
TqStatus RmAdjustNumaMemoryInfo(const RmControlParams& control);

struct RmPciMatch {
    int32_t vendor = -1;
    int32_t device = -1;
    int32_t subsystemVendor = -1;
    int32_t subsystemDevice = -1;
    uint16_t classValue = 0;
    uint16_t classMask = 0;
    uint32_t count = 0;
};
int RmPciConfigRead(uint32_t domain, uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, void* buffer,
                    uint32_t size, uint32_t* count);
int RmCountPciDevices(RmPciMatch& match);
int RmPciRescan(uint32_t domain, uint32_t bus, uint32_t device, uint32_t function);
int RmPciUpstreamBridge(uint32_t domain, uint32_t bus, uint32_t device, uint32_t function, RmPciAddress* bridge);
int RmPciSetLinkDisable(uint32_t domain, uint32_t bus, uint32_t device, uint32_t function, bool enable);

// Mapping records.
void RmReleaseMapping(RmMappingRecord** list, RmMappingRecord* record);
void RmReleaseAllMappings(RmMappingRecord** list);
RmMappingRecord* RmFindMapping(RmDeviceEntry* entry, uint32_t memory);
void RmReleaseObjectMappings(uint32_t client, uint32_t parent, uint32_t object);

// Build settings.
#ifndef ZTK_GPU_DRIVER_MAJOR
#define ZTK_GPU_DRIVER_MAJOR 243
#endif
#ifndef ZTK_GPU_VENDOR_ID
#define ZTK_GPU_VENDOR_ID 0x1d0b
#endif
constexpr int kRmDriverMajor = ZTK_GPU_DRIVER_MAJOR;
constexpr int kRmGpuVendorId = ZTK_GPU_VENDOR_ID;

}  // namespace rm_driver
