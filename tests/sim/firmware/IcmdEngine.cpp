/*
 * Simulates ICMD firmware on a DeviceModel: the constructor looks up the device's ICMD addresses,
 * seeds the CR words they name and hooks the semaphore, the command area and, if asked, spaces 3
 * and 10. Each hooked read of the area or of space 3 calls Look, so polling advances the
 * CommandTiming. A control write with the go bit starts a command, which Execute finishes once it
 * is due. RunForServer takes the same path, polling in a loop. Public methods take the device
 * model's mutex first.
 */
#include "tests/sim/firmware/IcmdEngine.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <stdexcept>

#include "tests/sim/firmware/DeviceDatabase.h"
#include "tests/sim/firmware/MailboxWords.h"

namespace ztk_sim {

namespace {

constexpr uint32_t kCrSpace = DeviceModel::kCrSpace;
constexpr uint32_t kIcmdSpace = 3;
constexpr uint32_t kSemaphoreSpace = 10;

// Layout of the ICMD space.
constexpr uint32_t kSpaceControl = 0;
constexpr uint32_t kSpaceDmaHigh = 8;
constexpr uint32_t kSpaceDmaLow = 12;
constexpr uint32_t kSpaceMailboxSize = 0x1000;
constexpr uint32_t kSpaceSyndrome = 0x1008;
constexpr uint32_t kSpaceMailbox = 0x100000;
// The space ends 0x1000 bytes past the mailbox start, so mailboxes of up to 0x1000 bytes fit; its
// hook covers every word of the space.
constexpr uint32_t kIcmdSpaceSize = kSpaceMailbox + 0x1000;
constexpr uint32_t kSemaphoreSpaceSize = 0x100;

// Layout of the command area in CR space.
constexpr uint32_t kAreaSyndrome = 0x3f8;
constexpr uint32_t kAreaControl = 0x3fc;

constexpr uint32_t kGoBit = 1u << 0;
constexpr uint32_t kDmaBit = 1u << 1;
constexpr uint32_t kStatusMask = 0xffu << 8;
constexpr uint16_t kDmaQueryOpcode = 0x8400;
constexpr uint8_t kStatusInvalidOpcode = 1;
constexpr uint8_t kStatusOperationalError = 3;

// Gives a mask of that many low bits, e.g. 24 gives 0x00ffffff; 32 and above give all ones,
// because shifting a 32-bit value by 32 is undefined.
uint32_t Mask(uint32_t bits)
{
    return bits >= 32 ? 0xffffffffu : (1u << bits) - 1;
}

// A read-only word: writes are dropped.
DeviceModel::RangeHooks ReadOnly()
{
    return {nullptr, [](uint32_t, uint32_t) { return true; }};
}

}  // namespace

IcmdEngine::Addresses IcmdEngine::AddressesOf(uint16_t hwDeviceId)
{
    const Json::Value icmd = DatabaseEntry(hwDeviceId)["zqcr_icmd_info"];
    if (!icmd.isObject()) {
        char name[32];
        std::snprintf(name, sizeof(name), "0x%x", hwDeviceId);
        throw std::runtime_error(std::string("no ICMD traits for ") + name);
    }
    auto field = [&icmd](const char* key) { return icmd[key].asUInt(); };
    return {field("cmd_ptr_address"),
            field("cmd_ptr_bitlen"),
            field("semaphore_address"),
            field("static_cfg_not_done_address"),
            field("static_cfg_not_done_offset"),
            field("version_address"),
            field("version_bit_offset"),
            field("version_bitlen")};
}

// Reads the id through device_, the base member that already holds the moved device, not through
// the emptied parameter; the id's low 16 bits pick the database entry.
IcmdEngine::IcmdEngine(std::shared_ptr<DeviceModel> device, Options options)
    : CommandEngine(std::move(device)),
      options_(options),
      addresses_(AddressesOf(static_cast<uint16_t>(device_->Peek(kCrSpace, DeviceModel::kHwIdAddress)))),
      mailbox_(options.mailboxSize)
{
    // E.g. a 22-bit pointer allows areas below 0x400000, so the default 0x3f0000 passes; the
    // mailbox may end no later than +0x3f8, clear of the syndrome and control words.
    if ((options_.commandArea & ~Mask(addresses_.cmdPtrBitlen)) != 0 || options_.mailboxSize > kAreaSyndrome) {
        throw std::invalid_argument("the command area does not fit the device's pointer");
    }
    std::lock_guard lock(device_->Mutex());
    // The pointer word carries other bits above the pointer.
    device_->Poke(kCrSpace, addresses_.cmdPtrAddress, options_.commandArea | (0xa5a5a5a5u & ~Mask(addresses_.cmdPtrBitlen)));
    ranges_.push_back(device_->AttachRange(kCrSpace, addresses_.cmdPtrAddress, addresses_.cmdPtrAddress, ReadOnly()));
    SetVersion(1);
    ranges_.push_back(device_->AttachRange(kCrSpace, addresses_.versionAddress, addresses_.versionAddress, ReadOnly()));
    SetStaticConfigDone(true);
    ranges_.push_back(device_->AttachRange(
        kCrSpace, addresses_.semaphoreAddress, addresses_.semaphoreAddress,
        {[this](uint32_t, uint32_t) {
             // A read takes the free semaphore and answers 0; while it is held, every read answers
             // nonzero, e.g. 0x80000000 after a CR read took it.
             if (semaphoreOwner_ == 0) {
                 semaphoreOwner_ = kReadTicket;
                 return 0u;
             }
             return kReadTicket | semaphoreOwner_;
         },
         [this](uint32_t, uint32_t value) {
             // Only 0 frees it; any other write changes nothing.
             if (value == 0) {
                 semaphoreOwner_ = 0;
             }
             return true;
         }}));
    ranges_.push_back(device_->AttachRange(
        kCrSpace, options_.commandArea, options_.commandArea + kAreaControl,
        {[this](uint32_t address, uint32_t stored) { return ReadCommandArea(address - options_.commandArea, stored); },
         [this](uint32_t address, uint32_t value) { return WriteCommandArea(address - options_.commandArea, value); }}));
    if (options_.capabilitySpaces) {
        device_->AddSpace(kIcmdSpace, kIcmdSpaceSize);
        device_->AddSpace(kSemaphoreSpace, kSemaphoreSpaceSize);
        ranges_.push_back(device_->AttachRange(
            kIcmdSpace, 0, kIcmdSpaceSize - 4,
            {[this](uint32_t address, uint32_t stored) { return ReadIcmdSpace(address, stored); },
             [this](uint32_t address, uint32_t value) { return WriteIcmdSpace(address, value); }}));
        // Space 10 shares semaphoreOwner_ with the CR word, so a holder on either side blocks the
        // other; a ticket written while the semaphore is held is dropped, which the writer sees
        // only on read-back.
        ranges_.push_back(device_->AttachRange(kSemaphoreSpace, 0, 0,
                                               {[this](uint32_t, uint32_t) { return semaphoreOwner_; },
                                                [this](uint32_t, uint32_t ticket) {
                                                    if (ticket == 0) {
                                                        semaphoreOwner_ = 0;
                                                    } else if (semaphoreOwner_ == 0) {
                                                        semaphoreOwner_ = ticket;
                                                    }
                                                    return true;
                                                }}));
    }
}

IcmdEngine::~IcmdEngine()
{
    DetachRanges();
}

void IcmdEngine::SetHandler(Handler handler)
{
    std::lock_guard lock(device_->Mutex());
    handler_ = std::move(handler);
}

void IcmdEngine::SetStaticConfigDone(bool done)
{
    std::lock_guard lock(device_->Mutex());
    uint32_t bit = 1u << addresses_.staticCfgNotDoneOffset;
    uint32_t word = device_->Peek(kCrSpace, addresses_.staticCfgNotDoneAddress);
    device_->Poke(kCrSpace, addresses_.staticCfgNotDoneAddress, done ? word & ~bit : word | bit);
}

void IcmdEngine::SetVersion(uint32_t version)
{
    std::lock_guard lock(device_->Mutex());
    // E.g. a width of 8 at offset 16 gives mask 0x00ff0000, and version 1 then lands as
    // 0x00010000; bits outside the mask survive.
    uint32_t mask = Mask(addresses_.versionBitlen) << addresses_.versionBitOffset;
    uint32_t word = device_->Peek(kCrSpace, addresses_.versionAddress);
    device_->Poke(kCrSpace, addresses_.versionAddress, (word & ~mask) | ((version << addresses_.versionBitOffset) & mask));
}

void IcmdEngine::HoldSemaphore(uint32_t ticket)
{
    std::lock_guard lock(device_->Mutex());
    semaphoreOwner_ = ticket;
}

void IcmdEngine::ReleaseSemaphore()
{
    std::lock_guard lock(device_->Mutex());
    semaphoreOwner_ = 0;
}

bool IcmdEngine::SemaphoreFree() const
{
    std::lock_guard lock(device_->Mutex());
    return semaphoreOwner_ == 0;
}

uint64_t IcmdEngine::Commands() const
{
    std::lock_guard lock(device_->Mutex());
    return commands_;
}

uint16_t IcmdEngine::LastOpcode() const
{
    std::lock_guard lock(device_->Mutex());
    return lastOpcode_;
}

bool IcmdEngine::LastCommandUsedDma() const
{
    std::lock_guard lock(device_->Mutex());
    return lastDma_;
}

IcmdEngine::HostResult IcmdEngine::RunForServer(uint16_t opcode, std::vector<uint8_t>& image, bool readOnly)
{
    // The codes a driver reports (those of the device access library).
    constexpr uint32_t kGeneralError = 1;
    constexpr uint32_t kStatusCodes[] = {0, 513, 514, 515, 516, 517, 526, 527};
    constexpr uint32_t kSemaphoreTimeout = 520;
    constexpr uint32_t kBusyBitTimeout = 521;
    constexpr uint32_t kNotReady = 523;
    constexpr uint32_t kUnknownStatus = 525;
    constexpr uint32_t kSizeExceedsLimit = 528;

    std::lock_guard lock(device_->Mutex());
    // A command that is already due finishes first, so it does not count as busy below.
    Advance();
    if (image.size() > mailbox_.size()) {
        return {kSizeExceedsLimit, 0};
    }
    uint32_t word = device_->Peek(kCrSpace, addresses_.staticCfgNotDoneAddress);
    if (word & (1u << addresses_.staticCfgNotDoneOffset)) {
        return {kNotReady, 0};
    }
    // Any owner fails the command; this path neither takes nor frees the semaphore.
    if (semaphoreOwner_ != 0) {
        return {kSemaphoreTimeout, 0};
    }
    if (timing_.Busy()) {
        return {kGeneralError, 0};
    }
    if (!readOnly) {
        std::copy(image.begin(), image.end(), mailbox_.begin());
    }
    // Keeps bits 0-15 minus the DMA bit, so the old status stays until Execute replaces it; the
    // opcode goes in bits 16-31.
    control_ = (control_ & 0xffffu & ~kDmaBit) | uint32_t{opcode} << 16;
    WriteControl(control_ | kGoBit);
    // With a completion delay of N the loop polls N times; with a delay of 0 the command already
    // finished inside WriteControl and the loop never runs.
    while (timing_.Busy()) {
        if (timing_.Never()) {
            return {kBusyBitTimeout, 0}; // the driver polled as long as it would
        }
        Look(); // the server's driver polls the control word
    }
    const uint32_t status = (control_ >> 8) & 0xff;
    if (status != 0) {
        // Status 1 maps to the second code and status 8 or more maps to kUnknownStatus; only the
        // low 24 bits of the syndrome are reported.
        return {status < std::size(kStatusCodes) ? kStatusCodes[status] : kUnknownStatus, syndrome_ & 0xffffff};
    }
    std::copy_n(mailbox_.begin(), image.size(), image.begin());
    return {};
}

uint32_t IcmdEngine::ReadCommandArea(uint32_t offset, uint32_t stored)
{
    // Every read of the area, mailbox words included, counts as one poll.
    Look();
    if (offset == kAreaControl) {
        return control_;
    }
    if (offset == kAreaSyndrome) {
        return syndrome_;
    }
    // Words past the mailbox, up to the syndrome word, read as whatever the device model stored.
    return offset + 4 <= mailbox_.size() ? BigEndianWord(&mailbox_[offset]) : stored;
}

bool IcmdEngine::WriteCommandArea(uint32_t offset, uint32_t value)
{
    if (offset == kAreaControl) {
        WriteControl(value);
    } else if (offset + 4 <= mailbox_.size() && !timing_.Busy()) {
        PutBigEndianWord(&mailbox_[offset], value);
    }
    return true;
}

uint32_t IcmdEngine::ReadIcmdSpace(uint32_t address, uint32_t stored)
{
    Look();
    switch (address) {
    case kSpaceControl: return control_;
    case kSpaceDmaHigh: return static_cast<uint32_t>(dmaAddress_ >> 32);
    case kSpaceDmaLow: return static_cast<uint32_t>(dmaAddress_);
    case kSpaceMailboxSize: return options_.mailboxSize;
    case kSpaceSyndrome: return syndrome_;
    default: break;
    }
    if (address >= kSpaceMailbox && address - kSpaceMailbox + 4 <= mailbox_.size()) {
        return BigEndianWord(&mailbox_[address - kSpaceMailbox]);
    }
    return stored;
}

bool IcmdEngine::WriteIcmdSpace(uint32_t address, uint32_t value)
{
    switch (address) {
    case kSpaceControl: WriteControl(value); return true;
    case kSpaceDmaHigh: dmaAddress_ = (dmaAddress_ & 0xffffffffu) | uint64_t{value} << 32; return true;
    case kSpaceDmaLow: dmaAddress_ = (dmaAddress_ & ~uint64_t{0xffffffffu}) | value; return true;
    case kSpaceMailboxSize:
    case kSpaceSyndrome: return true;
    default: break;
    }
    if (address >= kSpaceMailbox && address - kSpaceMailbox + 4 <= mailbox_.size()) {
        if (!timing_.Busy()) {
            PutBigEndianWord(&mailbox_[address - kSpaceMailbox], value);
        }
        return true;
    }
    return false;
}

void IcmdEngine::WriteControl(uint32_t value)
{
    // Writes while busy are ignored, so neither a new opcode nor a cleared go bit can interrupt a
    // running command.
    if (timing_.Busy()) {
        return; // the firmware owns the word until the command is done
    }
    control_ = value;
    // Advance finishes the command at once when the delay is 0 and completion is not disabled.
    if (value & kGoBit) {
        timing_.Start();
        Advance();
    }
}

void IcmdEngine::RaiseGoBit()
{
    control_ |= kGoBit;
}

void IcmdEngine::Execute()
{
    const auto opcode = static_cast<uint16_t>(control_ >> 16);
    const bool dma = (control_ & kDmaBit) != 0;
    ++commands_;
    lastOpcode_ = opcode;
    lastDma_ = dma;
    uint8_t status;
    uint32_t syndrome = 0;
    // An injected failure skips both the handler and host memory; the command was still counted
    // above.
    if (auto failure = TakeFailure()) {
        status = failure->status;
        syndrome = failure->syndrome;
    } else if (dma) {
        // The image is the size of the mailbox, read from and written back to dmaAddress_; a
        // failed transfer in either direction gives status 3.
        std::vector<uint8_t> image(mailbox_.size());
        if (!device_->ReadHostMemory(dmaAddress_, image.data(), static_cast<uint32_t>(image.size()))) {
            status = kStatusOperationalError;
        } else {
            status = Run(opcode, image, syndrome);
            if (status == 0 &&
                !device_->WriteHostMemory(dmaAddress_, image.data(), static_cast<uint32_t>(image.size()))) {
                status = kStatusOperationalError;
            }
        }
    } else {
        // The handler works on a copy, so the mailbox changes only when it returns status 0.
        std::vector<uint8_t> image = mailbox_;
        status = Run(opcode, image, syndrome);
        if (status == 0) {
            mailbox_ = std::move(image);
        }
    }
    syndrome_ = syndrome;
    // Clears the go bit and the old status and sets the new status; the opcode and DMA bit remain.
    control_ = (control_ & ~(kStatusMask | kGoBit)) | uint32_t{status} << 8;
}

uint8_t IcmdEngine::Run(uint16_t opcode, std::vector<uint8_t>& image, uint32_t& syndrome)
{
    if (opcode == kDmaQueryOpcode) {
        // Answered without the handler: the whole image is zeroed, and byte 1 is set to 0x80 only
        // for a DMA-capable firmware.
        std::fill(image.begin(), image.end(), 0);
        image[1] = options_.dmaCapable ? 0x80 : 0;
        return 0;
    }
    if (!handler_) {
        return kStatusInvalidOpcode;
    }
    return handler_(opcode, image, syndrome);
}

}  // namespace ztk_sim
