#pragma once

// The GPU driver's records that the GPU device object sends: its discovery
// controls, the profiler's performance monitor and the PMA stream. Host byte
// order, as the driver takes them; bytes not named are zero.

#include <cstddef>
#include <cstdint>

namespace ztk_core {

// Answer of control 0x214 on the client: the probed GPUs' ids, the list
// ending at the first kRmNoGpuId.
struct TQ0000_CTRL_GPU_GET_PROBED_IDS_PARAMS {
    uint32_t gpuIds[32];
    uint32_t excludedGpuIds[32];  // not read
};
static_assert(sizeof(TQ0000_CTRL_GPU_GET_PROBED_IDS_PARAMS) == 256);
inline constexpr uint32_t kRmNoGpuId = 0xffffffff;

// Control 0x21b on the client: where a GPU sits on the PCI bus.
struct TQ0000_CTRL_GPU_GET_PCI_INFO_PARAMS {
    uint32_t gpuId;   // in
    uint32_t domain;  // out
    uint16_t bus;
    uint16_t slot;
};
static_assert(sizeof(TQ0000_CTRL_GPU_GET_PCI_INFO_PARAMS) == 12);

// One register operation of a register program (control 0xB0CC010A).
struct TQ2080_CTRL_GPU_REG_OP {
    uint32_t operation;  // kRegOpWrite32 or kRegOpRead32
    uint32_t reserved1;
    uint32_t reserved2;
    uint32_t offset;
    uint32_t reserved4;
    uint32_t value;
    uint32_t reserved6;
    uint32_t mask;  // the bits a write changes
};
static_assert(sizeof(TQ2080_CTRL_GPU_REG_OP) == 32);
inline constexpr uint32_t kRegOpRead32 = 0;
inline constexpr uint32_t kRegOpWrite32 = 1;

namespace rm_records {

struct DeviceAllocParams {  // class 0x80
    uint32_t gpuIndex;
    uint32_t client;
    uint8_t reserved[48];
};
static_assert(sizeof(DeviceAllocParams) == 56);

struct SubdeviceAllocParams {  // class 0x2080
    uint32_t subdevice;
};

struct BusPciIdParams {  // control 0x20801801
    uint32_t words[3];
    uint32_t pciDeviceId;
};
static_assert(sizeof(BusPciIdParams) == 16);

struct ProfilerAllocParams {  // class 0xB2CC
    uint8_t reserved[8];
};

struct PowerFeatureParams {
    uint32_t words[3];
};
static_assert(sizeof(PowerFeatureParams) == 12);

struct PowerReleaseParams {
    uint32_t word;
};

struct SysMemAllocParams {  // class 0x3E
    uint32_t owner;
    uint32_t reserved0;
    uint32_t type;
    uint32_t reserved1[3];
    uint32_t attributes;
    uint32_t attributes2;
    uint32_t reserved2[8];
    uint64_t size;
    uint8_t reserved3[56];
};
static_assert(offsetof(SysMemAllocParams, attributes) == 24 && offsetof(SysMemAllocParams, size) == 64);
static_assert(sizeof(SysMemAllocParams) == 128);

struct PmaStreamAllocParams {
    uint32_t recordMemory;
    uint32_t reserved0;
    uint64_t recordOffset;
    uint64_t recordSize;
    uint32_t bytesMemory;
    uint32_t reserved1;
    uint64_t bytesOffset;
    uint8_t flag;
    uint8_t reserved2[3];
    uint32_t channel;  // out
    uint64_t reserved3;
};
static_assert(offsetof(PmaStreamAllocParams, bytesMemory) == 24 && offsetof(PmaStreamAllocParams, flag) == 40 &&
              offsetof(PmaStreamAllocParams, channel) == 44);
static_assert(sizeof(PmaStreamAllocParams) == 56);

struct PmaStreamFreeParams {
    uint32_t channel;
};

struct HsCreditEntry {
    uint8_t chipletType;
    uint8_t chipletIndex;
    uint16_t credits;
};
struct HsCreditsParams {
    uint8_t channel;
    uint8_t entryCount;
    uint16_t reserved;
    HsCreditEntry entries[63];
};
static_assert(sizeof(HsCreditsParams) == 256);

struct PmaGetPutParams {
    uint64_t bytesConsumed;
    uint8_t firstFlag;
    uint8_t secondFlag;
    uint8_t reserved0[6];
    uint64_t bytesAvailable;  // out
    uint8_t thirdFlag;
    uint8_t reserved1[7];
    uint64_t putPosition;  // out
    uint32_t channel;
    uint32_t reserved2;
};
static_assert(offsetof(PmaGetPutParams, bytesAvailable) == 16 && offsetof(PmaGetPutParams, thirdFlag) == 24 &&
              offsetof(PmaGetPutParams, putPosition) == 32 && offsetof(PmaGetPutParams, channel) == 40);
static_assert(sizeof(PmaGetPutParams) == 48);

inline constexpr size_t kMaxRegOps = 124;
struct RegOpsExecParams {
    uint32_t count;
    uint32_t mode;
    uint8_t resultFlag;  // out
    uint8_t reserved[3];
    TQ2080_CTRL_GPU_REG_OP ops[kMaxRegOps];
};
static_assert(offsetof(RegOpsExecParams, ops) == 12 && sizeof(RegOpsExecParams) == 3980);

}  // namespace rm_records

}  // namespace ztk_core
