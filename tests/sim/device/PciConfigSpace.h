#pragma once

// The PCI configuration space of a simulated function, as the device answers
// configuration reads and writes: the type-0 header, a capability list, the
// vendor-specific capability (VSEC) through which CR space is reached, and
// the older two-register window at 0x58/0x5c.
//
// The VSEC, at kVsecOffset, holds six 32-bit registers:
//   +0  capability header: id 9, next pointer, length, VSEC type (0: functional)
//   +4  bits 0-15 the address space; bits 24-27 the syndrome code of the last
//       access; bits 29-31 nonzero while the selected space exists
//   +8  counter: every read hands out the next ticket
//   +12 semaphore: 0 when free; a ticket written while it is free takes it,
//       0 frees it, other writes are ignored
//   +16 bits 0-29 the CR address; bit 31 written 1 for a write, 0 for a read;
//       read back, bit 31 is the completion flag (0 once a write is done, 1
//       once a read is done) and bit 30 says the access failed (syndrome)
//   +20 data
// Writing +16 starts the access (of the whole word: address bits 0-1 are
// not decoded). An address outside the selected space completes with
// syndrome code 3 (address out of range).
//
// The older window: 0x58 takes the CR address, 0x5c reads or writes the CR
// word there. A device with a write-only address register reads 0x58 as
// 0xbadacce5, takes a read request as an address with bit 0 set (the word
// then reads at 0x5c) and a write as data written to 0x5c first and the
// address (bit 0 clear) after it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "tests/sim/device/DeviceModel.h"

namespace ztk_sim {

class PciConfigSpace {
public:
    static constexpr uint32_t kSize = 4096;
    static constexpr uint32_t kVsecOffset = 0xc0;
    static constexpr uint32_t kLegacyAddress = 0x58;
    static constexpr uint32_t kLegacyData = 0x5c;
    static constexpr uint32_t kWriteOnlyAddressAnswer = 0xbadacce5;
    static constexpr uint32_t kAddressOutOfRange = 3;

    enum class Capabilities {
        kFunctionalVsec, // power management, PCI Express, then the VSEC
        kOtherVsec,      // the same list, with a VSEC of another type
        kNoVsec,         // power management and PCI Express only
        kLoop,           // the PCI Express capability points back to the first
        kNone,           // no capability list
    };

    struct Identity {
        uint16_t vendorId = 0;
        uint16_t deviceId = 0;
        uint32_t classCode = 0;
        uint16_t subsystemVendorId = 0;
        uint16_t subsystemId = 0;
        uint64_t bar0 = 0;
    };

    // Without a device, only the header answers; the windows read 0.
    PciConfigSpace(const Identity& identity, std::shared_ptr<DeviceModel> device,
                   Capabilities capabilities = Capabilities::kFunctionalVsec, bool writeOnlyAddress = false);

    // One configuration read or write of any length; a register acts once
    // for every 32-bit word the access touches.
    std::vector<uint8_t> Read(uint32_t offset, uint32_t size);
    void Write(uint32_t offset, const uint8_t* data, uint32_t size);

    // Someone else (firmware, another tool) takes the VSEC semaphore with
    // this ticket and keeps it; 0 frees it.
    void SetSemaphore(uint32_t ticket);
    uint32_t Semaphore() const;
    // Accesses complete only after this many reads of the flag; -1: never.
    void SetCompletionDelay(int reads);

private:
    struct Vsec {
        uint32_t space = 0;
        uint32_t counter = 0;
        uint32_t semaphore = 0;
        uint32_t address = 0;
        bool write = false;
        bool done = true;
        bool syndrome = false;
        uint32_t syndromeCode = 0;
        uint32_t data = 0;
        int readsUntilDone = 0;
    };

    uint32_t ReadWord(uint32_t offset);
    uint32_t PeekWord(uint32_t offset) const;
    void WriteWord(uint32_t offset, uint32_t value);
    bool InVsec(uint32_t offset) const;
    void StartAccess(uint32_t value);
    void CompleteAccess();
    uint32_t FlagWord() const;

    mutable std::mutex mutex_;
    std::vector<uint8_t> header_; // everything that is plain storage
    std::shared_ptr<DeviceModel> device_;
    bool hasVsec_ = false;
    bool writeOnlyAddress_ = false;
    Vsec vsec_;
    int completionDelay_ = 0;
    uint32_t legacyAddress_ = 0;
    uint32_t legacyData_ = 0;
};

}  // namespace ztk_sim
