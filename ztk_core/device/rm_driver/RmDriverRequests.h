/*
 * Defines the driver's request codes and the fixed-layout records that travel with them, and
 * checks both when the file compiles. Each row of kRmRequests pairs a request number and record
 * size with the value it should encode to. RmRequestsEncodeThemselves recomputes every value with
 * RmRequest, and the static_assert after it stops the build on any mismatch. The record structs
 * copy the driver's byte layout, and the static_asserts fix their sizes and key offsets, so a
 * field edit that shifts the layout fails to compile. The driver fills the fields marked "answer".
 */
#pragma once

// The GPU driver's requests and the records they carry, as the driver lays
// them out (little-endian, x86-64). Every request is a read-write ioctl of
// type 'F' whose size is the record's.

#include <linux/ioctl.h>

#include <cstddef>
#include <cstdint>

namespace rm_driver {

// Packs read-write direction, type 'F' (0x46), number and size into the kernel's _IOC layout:
// direction in the top two bits, size from bit 16, type in bits 8-15, number in the low byte. For
// example, number 0x2A with size 32 gives 0xC0000000 | 0x200000 | 0x4600 | 0x2A = 0xC020462A. The
// size field has 14 bits, so record sizes must stay below 16384.
constexpr unsigned long RmRequest(unsigned number, unsigned size)
{
    return _IOC(_IOC_READ | _IOC_WRITE, 'F', number, size);
}

// name is only a label. value is the encoding expected from number and size, and it is checked at
// compile time.
struct RmRequestRow {
    const char* name;
    unsigned number;
    unsigned size;
    unsigned long value;
};

// The requests the client sends; the value is what the driver decodes.
inline constexpr RmRequestRow kRmRequests[] = {
    {"RM_IOCTL_FREE", 0x29, 16, 0xC0104629},
    {"RM_IOCTL_CONTROL", 0x2A, 32, 0xC020462A},
    {"RM_IOCTL_ALLOC_ROOT", 0x2B, 32, 0xC020462B},
    {"RM_IOCTL_ALLOC", 0x2B, 48, 0xC030462B},
    {"RM_IOCTL_MAP_MEMORY", 0x4E, 56, 0xC038464E},
    {"RM_IOCTL_UNMAP_MEMORY", 0x4F, 32, 0xC020464F},
    {"RM_IOCTL_UPDATE_MAPPING", 0x5E, 40, 0xC028465E},
    {"RM_IOCTL_CARD_INFO", 0xC8, 2304, 0xC90046C8},
    {"RM_IOCTL_REGISTER_FD", 0xC9, 4, 0xC00446C9},
    {"RM_IOCTL_DEVICE_STATUS", 0xD1, 12, 0xC00C46D1},
    {"RM_IOCTL_LARGE_RECORD", 0xD3, 16, 0xC01046D3},
    {"RM_IOCTL_ATTACH_GPUS", 0xD4, 128, 0xC08046D4},
    {"RM_IOCTL_DEVICE_WORD", 0xD5, 8, 0xC00846D5},
    {"RM_IOCTL_SYS_PARAMS", 0xD6, 8, 0xC00846D6},
    {"RM_IOCTL_NUMA_INFO", 0xD7, 560, 0xC23046D7},
    {"RM_IOCTL_BATCH", 0xD9, 2600, 0xCA2846D9},
};

// Being constexpr lets the static_assert below run this loop during compilation. It returns false
// at the first row whose value differs from its recomputed encoding.
constexpr bool RmRequestsEncodeThemselves()
{
    for (const RmRequestRow& row : kRmRequests) {
        if (RmRequest(row.number, row.size) != row.value) {
            return false;
        }
    }
    return true;
}
static_assert(RmRequestsEncodeThemselves(), "a request value differs from its read-write 'F' encoding");

// These are the bare request numbers, without a size, so RmRequest still needs the record size.
// kRmNumberAlloc serves both RM_IOCTL_ALLOC_ROOT (32 bytes) and RM_IOCTL_ALLOC (48 bytes), which
// differ only in their size bits.
constexpr unsigned kRmNumberFree = 0x29;
constexpr unsigned kRmNumberControl = 0x2A;
constexpr unsigned kRmNumberAlloc = 0x2B;
constexpr unsigned kRmNumberMapMemory = 0x4E;
constexpr unsigned kRmNumberUnmapMemory = 0x4F;
constexpr unsigned kRmNumberUpdateMapping = 0x5E;
constexpr unsigned kRmNumberCardInfo = 0xC8;
constexpr unsigned kRmNumberRegisterFd = 0xC9;
constexpr unsigned kRmNumberDeviceStatus = 0xD1;
constexpr unsigned kRmNumberLargeRecord = 0xD3;
constexpr unsigned kRmNumberAttachGpus = 0xD4;
constexpr unsigned kRmNumberDeviceWord = 0xD5;
constexpr unsigned kRmNumberSysParams = 0xD6;
constexpr unsigned kRmNumberNumaInfo = 0xD7;
constexpr unsigned kRmNumberBatch = 0xD9;

// Records above this size travel wrapped in RmLargeRecord.
constexpr uint32_t kRmLargeRecordThreshold = 4096;

// RM_IOCTL_CARD_INFO carries an array of this many RmCardInfo records: 32 × 72 = 2304 bytes, as
// asserted below.
constexpr uint32_t kRmMaxCards = 32;
constexpr uint32_t kRmControlMinor = 255;

struct RmAllocRootParams {
    uint32_t reserved0;
    uint32_t reserved1;
    uint32_t client;  // answer
    uint32_t reserved3[4];
    uint32_t status;
};

// params carries the address of a class-specific buffer as a 64-bit integer, so the layout stays
// the same whatever the pointer type.
struct RmAllocParams {
    uint32_t client;
    uint32_t parent;
    uint32_t object;
    uint32_t classId;
    uint64_t params;
    uint64_t reserved24;
    uint8_t reserved32[8];
    uint32_t status;
    uint32_t reserved44;
};

struct RmFreeParams {
    uint32_t client;
    uint32_t parent;
    uint32_t object;
    uint32_t status;
};

// params is the address of a command-specific buffer of paramsSize bytes. The driver reports its
// result in status.
struct RmControlParams {
    uint32_t client;
    uint32_t object;
    uint32_t command;
    uint32_t flags;
    uint64_t params;
    uint32_t paramsSize;
    uint32_t status;
};

// Sent with RM_IOCTL_LARGE_RECORD. It names the wrapped request's number and the record's size,
// and it passes the record's address as a 64-bit integer.
struct RmLargeRecord {
    uint32_t number;
    uint32_t size;
    uint64_t record;
};

struct RmDeviceStatusParams {
    uint32_t domain;
    uint8_t bus;
    uint8_t device;
    uint8_t reserved[2];
    uint32_t status;  // answer
};

struct RmDeviceWordParams {
    uint32_t answer;
    uint32_t status;
};

struct RmSysParams {
    uint64_t memoryBlockSize;
};

// 32 ids of 4 bytes give 128 bytes, the size of RM_IOCTL_ATTACH_GPUS.
struct RmAttachGpusParams {
    uint32_t gpuIds[32];
};

// The 4-byte node plus 556 bytes make the 560 bytes of RM_IOCTL_NUMA_INFO.
struct RmNumaInfoParams {
    int32_t node;
    uint8_t rest[556];
};

struct RmCardInfo {
    uint8_t valid;
    uint8_t reserved1[3];
    uint32_t domain;
    uint8_t bus;
    uint8_t device;
    uint8_t function;
    uint8_t reserved11[5];
    uint32_t gpuId;
    uint32_t reserved20;
    uint64_t cardWords[4];
    uint32_t minor;
    uint32_t reserved60[3];
};

// The caller supplies the handles, offset, length and fd. The driver returns the mapped address in
// linearAddress, at offset 32.
struct RmMapMemoryParams {
    uint32_t client;
    uint32_t device;
    uint32_t memory;
    uint32_t reserved12;
    uint64_t offset;
    uint64_t length;
    uint64_t linearAddress;  // answer
    uint32_t status;
    uint32_t flags;
    int32_t fd;
    uint32_t reserved52;
};

struct RmUnmapMemoryParams {
    uint32_t client;
    uint32_t device;
    uint32_t memory;
    uint32_t reserved12;
    uint64_t linearAddress;
    uint32_t status;
    uint32_t flags;
};

struct RmUpdateMappingParams {
    uint32_t client;
    uint32_t device;
    uint32_t memory;
    uint32_t reserved12;
    uint64_t linearAddress;
    uint64_t newAddress;
    uint32_t status;
    uint32_t reserved36;
};

// Each size must equal the size in the matching request row, because the request value encodes it.
// The offset checks catch padding changes: for example, params at 16 needs the four uint32 fields
// before it to pack with no gap.
static_assert(sizeof(RmAllocRootParams) == 32 && offsetof(RmAllocRootParams, client) == 8 &&
              offsetof(RmAllocRootParams, status) == 28);
static_assert(sizeof(RmAllocParams) == 48 && offsetof(RmAllocParams, params) == 16 &&
              offsetof(RmAllocParams, status) == 40);
static_assert(sizeof(RmFreeParams) == 16 && offsetof(RmFreeParams, status) == 12);
static_assert(sizeof(RmControlParams) == 32 && offsetof(RmControlParams, params) == 16 &&
              offsetof(RmControlParams, paramsSize) == 24 && offsetof(RmControlParams, status) == 28);
static_assert(sizeof(RmLargeRecord) == 16 && offsetof(RmLargeRecord, record) == 8);
static_assert(sizeof(RmDeviceStatusParams) == 12 && offsetof(RmDeviceStatusParams, bus) == 4 &&
              offsetof(RmDeviceStatusParams, status) == 8);
static_assert(sizeof(RmDeviceWordParams) == 8);
static_assert(sizeof(RmAttachGpusParams) == 128);
static_assert(sizeof(RmNumaInfoParams) == 560);
static_assert(sizeof(RmCardInfo) == 72 && offsetof(RmCardInfo, domain) == 4 && offsetof(RmCardInfo, bus) == 8 &&
              offsetof(RmCardInfo, function) == 10 && offsetof(RmCardInfo, gpuId) == 16 &&
              offsetof(RmCardInfo, cardWords) == 24 && offsetof(RmCardInfo, minor) == 56);
// This ties the card array to the 2304-byte size encoded in RM_IOCTL_CARD_INFO.
static_assert(sizeof(RmCardInfo) * kRmMaxCards == 2304);
static_assert(sizeof(RmMapMemoryParams) == 56 && offsetof(RmMapMemoryParams, offset) == 16 &&
              offsetof(RmMapMemoryParams, linearAddress) == 32 && offsetof(RmMapMemoryParams, status) == 40 &&
              offsetof(RmMapMemoryParams, fd) == 48);
static_assert(sizeof(RmUnmapMemoryParams) == 32 && offsetof(RmUnmapMemoryParams, linearAddress) == 16 &&
              offsetof(RmUnmapMemoryParams, status) == 24);
static_assert(sizeof(RmUpdateMappingParams) == 40 && offsetof(RmUpdateMappingParams, newAddress) == 24 &&
              offsetof(RmUpdateMappingParams, status) == 32);

// Objects and commands the client itself relies on.
constexpr uint32_t kRmClassDevice = 0x80;
constexpr uint32_t kRmClassSubdevice = 0x2080;
constexpr uint32_t kRmCommandGpuIds = 0x201;           // 32 attached GPU ids (128 bytes)
constexpr uint32_t kRmCommandGpuIdInfo = 0x202;        // 40 bytes: id at 0; device at 8, subdevice at 12
constexpr uint32_t kRmCommandAttachGpus = 0x215;
constexpr uint32_t kRmCommandDetachGpus = 0x216;
constexpr uint32_t kRmCommandDeviceMode = 0x800289;     // 4 bytes
constexpr uint32_t kRmCommandAddressSpace = 0xD01;      // 12 bytes
constexpr uint32_t kRmCommandNumaInfoV1 = 0x20801301;  // count at 0, pair pointer at 8
constexpr uint32_t kRmCommandNumaInfoV3 = 0x20801303;  // count at 0, pairs from 4 (at most 55)

}  // namespace rm_driver
