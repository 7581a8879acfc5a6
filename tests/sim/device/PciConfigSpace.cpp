/*
 * Models a PCI function's configuration space as a byte header plus register windows into a
 * DeviceModel, with all access serialised by its own mutex. The constructor fills the identity
 * fields and, when a device is present, chains the capabilities: power management, then PCI
 * Express, then an optional vendor-specific capability or a loop back to power management.
 * Byte-level Read and Write go through word accessors: ReadWord applies read side effects,
 * PeekWord gives current values and WriteWord runs write side effects. The VSEC window reaches any
 * device space through address, flag and data registers, with an optional completion delay. The
 * legacy address/data pair reaches CR space in either of two address modes.
 */
#include "tests/sim/device/PciConfigSpace.h"

#include <algorithm>
#include <cstring>

#include "tests/sim/device/WordBytes.h"

namespace ztk_sim {

namespace {

constexpr uint8_t kCapabilityPointer = 0x34;
constexpr uint8_t kPowerManagement = 0x60;
constexpr uint8_t kPciExpress = 0x70;
constexpr uint8_t kVendorSpecificId = 9;
constexpr uint32_t kVsecLength = 24;

// VSEC register offsets.
[[maybe_unused]] constexpr uint32_t kHeader = 0;
constexpr uint32_t kSpace = 4;
constexpr uint32_t kCounter = 8;
constexpr uint32_t kSemaphore = 12;
constexpr uint32_t kAddress = 16;
constexpr uint32_t kData = 20;

constexpr uint32_t kAddressMask = 0x3fffffff;
constexpr uint32_t kSyndromeBit = 1u << 30;
constexpr uint32_t kFlagBit = 1u << 31;
constexpr uint32_t kSpaceExists = 1u << 29;

// Little-endian store: value 0x1234 with size 2 puts 0x34 at `at` and 0x12 at `at` + 1.
void Put(std::vector<uint8_t>& bytes, uint32_t at, uint64_t value, int size)
{
    for (int i = 0; i < size; ++i) {
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

}  // namespace

PciConfigSpace::PciConfigSpace(const Identity& identity, std::shared_ptr<DeviceModel> device,
                               Capabilities capabilities, bool writeOnlyAddress)
    : header_(kSize, 0), device_(std::move(device)), writeOnlyAddress_(writeOnlyAddress)
{
    Put(header_, 0x00, identity.vendorId, 2);
    Put(header_, 0x02, identity.deviceId, 2);
    Put(header_, 0x04, 0x0006, 2);                  // memory space, bus master
    Put(header_, 0x08, identity.classCode << 8, 4); // revision 0
    // The low nibble 0xc marks a 64-bit prefetchable memory BAR. The 8 bytes fill both BAR0 and
    // BAR1.
    Put(header_, 0x10, (identity.bar0 & ~uint64_t{0xf}) | 0xc, 8); // 64-bit prefetchable memory
    Put(header_, 0x2c, identity.subsystemVendorId, 2);
    Put(header_, 0x2e, identity.subsystemId, 2);
    // Without a device no capability is built, since the VSEC and legacy registers need one to act
    // on.
    if (device_ == nullptr) {
        capabilities = Capabilities::kNone;
    }
    if (capabilities == Capabilities::kNone) {
        return;
    }
    Put(header_, 0x06, 0x0010, 2); // a capability list is present
    header_[kCapabilityPointer] = kPowerManagement;
    // Each capability is an ID byte followed by a next-pointer byte: 0x01 for power management and
    // 0x10 for PCI Express.
    header_[kPowerManagement] = 0x01;
    header_[kPowerManagement + 1] = kPciExpress;
    header_[kPciExpress] = 0x10;
    switch (capabilities) {
    case Capabilities::kFunctionalVsec:
    case Capabilities::kOtherVsec:
        hasVsec_ = true;
        header_[kPciExpress + 1] = kVsecOffset;
        header_[kVsecOffset] = kVendorSpecificId;
        header_[kVsecOffset + 2] = kVsecLength;
        // Header byte 3 tells the two VSEC kinds apart: 0 for the functional one, 1 for the other.
        header_[kVsecOffset + 3] = capabilities == Capabilities::kFunctionalVsec ? 0 : 1;
        break;
    case Capabilities::kLoop:
        // Pointing back to power management makes the capability list cycle without end.
        header_[kPciExpress + 1] = kPowerManagement;
        break;
    default:
        break;
    }
}

bool PciConfigSpace::InVsec(uint32_t offset) const
{
    // VSEC offsets not handled below, such as the header word, fall through to the stored header
    // bytes.
    return hasVsec_ && offset >= kVsecOffset && offset < kVsecOffset + kVsecLength;
}

uint32_t PciConfigSpace::FlagWord() const
{
    // For a read, the flag shows 0 while the access is pending and 1 when it is done. For a write
    // it is the reverse: 1 while pending, 0 when done.
    bool flag = vsec_.done ? !vsec_.write : vsec_.write;
    return vsec_.address | (vsec_.syndrome ? kSyndromeBit : 0) | (flag ? kFlagBit : 0);
}

// The register's value as it stands, without the effects of a read.
uint32_t PciConfigSpace::PeekWord(uint32_t offset) const
{
    if (InVsec(offset)) {
        switch (offset - kVsecOffset) {
        case kSpace: {
            bool exists = device_->HasSpace(vsec_.space);
            // The syndrome code sits in bits 24-27. Whether the space exists is asked of the
            // device on every look.
            return vsec_.space | (vsec_.syndromeCode & 0xf) << 24 | (exists ? kSpaceExists : 0);
        }
        case kCounter: return vsec_.counter;
        case kSemaphore: return vsec_.semaphore;
        case kAddress: return FlagWord();
        case kData: return vsec_.data;
        default: break;
        }
    } else if (device_ != nullptr && offset == kLegacyAddress) {
        // In write-only mode the address register reads back a fixed answer rather than the last
        // address.
        return writeOnlyAddress_ ? kWriteOnlyAddressAnswer : legacyAddress_;
    }
    uint32_t word;
    std::memcpy(&word, header_.data() + offset, 4);
    return word;
}

uint32_t PciConfigSpace::ReadWord(uint32_t offset)
{
    if (InVsec(offset)) {
        switch (offset - kVsecOffset) {
        case kCounter:
            // Tickets are never 0, which means "free".
            if (++vsec_.counter == 0) {
                ++vsec_.counter;
            }
            return vsec_.counter;
        case kAddress:
            // Only real reads count down, not peeks. With delay 2, the first read shows the access
            // pending, and the second completes it and shows it done.
            if (!vsec_.done && vsec_.readsUntilDone > 0 && --vsec_.readsUntilDone == 0) {
                CompleteAccess();
            }
            return FlagWord();
        default:
            break;
        }
    } else if (device_ != nullptr && offset == kLegacyData) {
        if (writeOnlyAddress_) {
            return legacyData_;
        }
        uint32_t value = 0xffffffff;
        // Each data read goes to the device at the word-aligned address, so it sees the current
        // CR-space contents.
        device_->Read(DeviceModel::kCrSpace, legacyAddress_ & ~3u, value);
        return value;
    }
    return PeekWord(offset);
}

void PciConfigSpace::StartAccess(uint32_t value)
{
    // The mask keeps only address bits 0-29, so a written syndrome bit is dropped and the syndrome
    // is cleared.
    vsec_.address = value & kAddressMask;
    vsec_.write = (value & kFlagBit) != 0;
    vsec_.syndrome = false;
    vsec_.syndromeCode = 0;
    vsec_.done = false;
    vsec_.readsUntilDone = completionDelay_;
    // With no delay, the access completes during the address write itself.
    if (completionDelay_ == 0) {
        CompleteAccess();
    }
}

void PciConfigSpace::CompleteAccess()
{
    // The window moves whole words: the low address bits are not decoded.
    uint32_t address = vsec_.address & ~3u;
    DeviceModel::Status status;
    if (vsec_.write) {
        status = device_->Write(vsec_.space, address, vsec_.data);
    } else {
        uint32_t value = 0;
        status = device_->Read(vsec_.space, address, value);
        vsec_.data = value;
    }
    // Any non-OK status becomes the syndrome with code kAddressOutOfRange, and the access still
    // counts as done.
    if (status != DeviceModel::Status::kOk) {
        vsec_.syndrome = true;
        vsec_.syndromeCode = kAddressOutOfRange;
    }
    vsec_.done = true;
}

void PciConfigSpace::WriteWord(uint32_t offset, uint32_t value)
{
    if (InVsec(offset)) {
        switch (offset - kVsecOffset) {
        case kSpace: vsec_.space = value & 0xffff; break;
        case kSemaphore:
            // A nonzero ticket is taken only while the semaphore is free, and writing 0 always
            // frees it. For example, with holder 5, writing 7 is ignored and writing 0 releases
            // it.
            if (value == 0 || vsec_.semaphore == 0) {
                vsec_.semaphore = value;
            }
            break;
        case kAddress: StartAccess(value); break;
        case kData: vsec_.data = value; break;
        default: break; // header and counter are read-only
        }
        return;
    }
    if (device_ == nullptr || (offset != kLegacyAddress && offset != kLegacyData)) {
        return; // the header takes no writes here
    }
    if (!writeOnlyAddress_) {
        if (offset == kLegacyAddress) {
            legacyAddress_ = value;
        } else {
            device_->Write(DeviceModel::kCrSpace, legacyAddress_ & ~3u, value);
        }
    } else if (offset == kLegacyData) {
        legacyData_ = value;
    } else if (value & 1) {
        uint32_t word = 0xffffffff;
        device_->Read(DeviceModel::kCrSpace, value & ~3u, word);
        legacyData_ = word;
    } else {
        device_->Write(DeviceModel::kCrSpace, value & ~3u, legacyData_);
    }
}

std::vector<uint8_t> PciConfigSpace::Read(uint32_t offset, uint32_t size)
{
    std::lock_guard lock(mutex_);
    return ReadBytesByWord(offset, size, kSize,
                           [this](uint64_t address) { return ReadWord(static_cast<uint32_t>(address)); });
}

void PciConfigSpace::Write(uint32_t offset, const uint8_t* data, uint32_t size)
{
    std::lock_guard lock(mutex_);
    if (offset >= kSize) {
        return;
    }
    // Bytes past the end of the space are dropped.
    size = std::min(size, kSize - offset);
    for (uint32_t done = 0; done < size;) {
        uint32_t word = (offset + done) & ~3u;
        // Partial words merge with PeekWord rather than ReadWord, so a byte write does not tick
        // the counter or advance a pending access. For example, offset 0x41 with size 2 gives word
        // 0x40, from 1 and take 2.
        uint32_t value = PeekWord(word);
        uint32_t from = offset + done - word;
        uint32_t take = std::min(4 - from, size - done);
        std::memcpy(reinterpret_cast<uint8_t*>(&value) + from, data + done, take);
        // Every word touched gets a full WriteWord with its side effects, so writing even one byte
        // of the VSEC address register starts an access.
        WriteWord(word, value);
        done += take;
    }
}

void PciConfigSpace::SetSemaphore(uint32_t ticket)
{
    std::lock_guard lock(mutex_);
    // Unlike a config-space write, this sets the ticket even while the semaphore is held.
    vsec_.semaphore = ticket;
}

uint32_t PciConfigSpace::Semaphore() const
{
    std::lock_guard lock(mutex_);
    return vsec_.semaphore;
}

void PciConfigSpace::SetCompletionDelay(int reads)
{
    std::lock_guard lock(mutex_);
    // The new delay applies from the next access started. An access already pending keeps its own
    // countdown.
    completionDelay_ = reads;
}

}  // namespace ztk_sim
