#pragma once

// Requests of the vendor's PCI kernel module (CR and configuration nodes under
// /dev/dvk) and of the second kernel driver (per-function _dvkcr and _dvkconf
// nodes). Their numbers and records are the modules' wire format; each number
// is checked against its standard ioctl encoding.

#include <linux/ioctl.h>

#include <cstddef>
#include <cstdint>

namespace zqcr::kmod {

// ---- records (little-endian words in host order) ----

struct BarParameters {
    uint64_t address; // not used by the library
    uint64_t size;
};
static_assert(sizeof(BarParameters) == 16);

struct FunctionNumber {
    uint32_t index;
};
static_assert(sizeof(FunctionNumber) == 4);

// Word access of a configuration node that has no address spaces.
struct LegacyWord {
    uint32_t address;
    uint32_t data;
};
static_assert(sizeof(LegacyWord) == 8);

struct Word {
    uint32_t address_space;
    uint32_t address;
    uint32_t data;
};
static_assert(sizeof(Word) == 12);

constexpr int kBlockDataSize = 256;

struct Block {
    uint32_t address_space;
    uint32_t address;
    uint32_t size;
    uint8_t data[kBlockDataSize];
};
static_assert(sizeof(Block) == 268);

// A block request of size bytes at address in an address space; a write
// fills data behind it.
inline Block BlockRequest(int address_space, unsigned int address, int size)
{
    return Block{static_cast<uint32_t>(address_space), address, static_cast<uint32_t>(size), {}};
}

struct VsecInfo {
    uint8_t reserved[36];
    uint32_t vsec_usable;    // nonzero: the functional VSEC is usable
    uint32_t address_spaces; // one bit per supported address space
    uint32_t reserved2;
};
static_assert(sizeof(VsecInfo) == 48 && offsetof(VsecInfo, vsec_usable) == 36 &&
              offsetof(VsecInfo, address_spaces) == 40);

struct DmaPageInfo {
    uint64_t page_address;
    uint64_t page_size;
    uint8_t reserved[496];
};
static_assert(sizeof(DmaPageInfo) == 512);

// Sent as {1, 16, 1, 0, 0x48}; an up-to-date module answers 1 in the three
// version words and its parameter value.
struct ModuleParams {
    uint16_t word0;
    uint16_t word2;
    uint16_t word4;
    uint16_t reserved6;
    uint32_t word8;
    uint32_t word12;
    uint16_t word16;
    uint16_t reserved18;
    uint32_t value;
    uint8_t reserved24[64];
};
static_assert(sizeof(ModuleParams) == 88 && offsetof(ModuleParams, word16) == 16 &&
              offsetof(ModuleParams, value) == 20);

struct DriverDeviceParams {
    uint8_t reserved[36];
    uint32_t vsec_usable;
};
static_assert(sizeof(DriverDeviceParams) == 40);

constexpr int kDmaTransferDataSize = 1024;

struct DmaTransfer {
    uint32_t zero;
    uint32_t direction; // 1 write, 0 read
    uint32_t mailbox_offset;
    uint32_t size;
    uint8_t data[kDmaTransferDataSize];
};
static_assert(sizeof(DmaTransfer) == 1040);

// ---- request numbers ----

// Kernel module, CR node.
constexpr unsigned long kBarParameters = 0x8010d102;
constexpr unsigned long kFunctionNumber = 0x8004d103;
// Kernel module, configuration node.
constexpr unsigned long kLegacyRead4 = 0x8008d201;
constexpr unsigned long kLegacyWrite4 = 0x4008d202;
constexpr unsigned long kRead4 = 0x800cd207;       // PCICONF_READ4_NEW
constexpr unsigned long kWrite4 = 0x400cd208;      // PCICONF_WRITE4_NEW
constexpr unsigned long kRead4Block = 0x810cd204;  // PCICONF_READ4_BUFFER_EX
constexpr unsigned long kRead4BlockOld = 0x8008d204; // older number, same 268-byte record
constexpr unsigned long kWrite4Block = 0x410cd205; // PCICONF_WRITE4_BUFFER
constexpr unsigned long kVsecInfo = 0x8030d206;
constexpr unsigned long kDmaTransfer = 0xc410d20a;
constexpr unsigned long kDmaPageInfo = 0x8200d20b;
constexpr unsigned long kModuleParams = 0x8058d20c;
// Second driver.
constexpr unsigned long kDriverRead4 = 0x800cd101;
constexpr unsigned long kDriverWrite4 = 0x400cd102;
constexpr unsigned long kDriverRead4Block = 0x810cd203;
constexpr unsigned long kDriverRead4BlockOld = 0x800cd203;
constexpr unsigned long kDriverWrite4Block = 0x410cd204;
constexpr unsigned long kDriverFunctionNumber = 0x8004d501;
constexpr unsigned long kDriverDeviceParams = 0x8028d001;

static_assert(kBarParameters == _IOR(0xd1, 2, BarParameters));
static_assert(kFunctionNumber == _IOR(0xd1, 3, FunctionNumber));
static_assert(kLegacyRead4 == _IOR(0xd2, 1, LegacyWord));
static_assert(kLegacyWrite4 == _IOW(0xd2, 2, LegacyWord));
static_assert(kRead4 == _IOR(0xd2, 7, Word));
static_assert(kWrite4 == _IOW(0xd2, 8, Word));
static_assert(kRead4Block == _IOR(0xd2, 4, Block));
static_assert(kRead4BlockOld == _IOC(_IOC_READ, 0xd2, 4, 8));
static_assert(kWrite4Block == _IOW(0xd2, 5, Block));
static_assert(kVsecInfo == _IOR(0xd2, 6, VsecInfo));
static_assert(kDmaTransfer == _IOWR(0xd2, 0x0a, DmaTransfer));
static_assert(kDmaPageInfo == _IOR(0xd2, 0x0b, DmaPageInfo));
static_assert(kModuleParams == _IOR(0xd2, 0x0c, ModuleParams));
static_assert(kDriverRead4 == _IOR(0xd1, 1, Word));
static_assert(kDriverWrite4 == _IOW(0xd1, 2, Word));
static_assert(kDriverRead4Block == _IOR(0xd2, 3, Block));
static_assert(kDriverRead4BlockOld == _IOC(_IOC_READ, 0xd2, 3, sizeof(Word)));
static_assert(kDriverWrite4Block == _IOW(0xd2, 4, Block));
static_assert(kDriverFunctionNumber == _IOR(0xd5, 1, FunctionNumber));
static_assert(kDriverDeviceParams == _IOR(0xd0, 1, DriverDeviceParams));

// Answer of a word or block request on a configuration node whose address
// lies outside the selected address space.
constexpr int kStatusAddressOutOfRange = 3;

}  // namespace zqcr::kmod
