/*
 * Simulates the tools HCR in CR space with three attached ranges: command words, a mailbox block
 * and a semaphore word. Setting the go bit in control word 6 starts a timed command. Execute
 * records the opcode, runs it or an injected failure, and puts the status in the control word's
 * top byte. Opcode 0x3b hands the mailbox to the register handler.
 */
#include "tests/sim/firmware/ToolsHcrEngine.h"

#include "tests/sim/firmware/MailboxWords.h"

namespace ztk_sim {

namespace {

constexpr uint32_t kCrSpace = DeviceModel::kCrSpace;
constexpr uint32_t kControlWord = 6;
constexpr uint32_t kGoBit = 1u << 23;
constexpr uint16_t kRegisterAccess = 0x3b;
constexpr uint16_t kWriteMailbox = 0x70;
constexpr uint16_t kReadMailbox = 0x71;
constexpr uint8_t kStatusBadOperation = 2;

}  // namespace

ToolsHcrEngine::ToolsHcrEngine(std::shared_ptr<DeviceModel> device, Options options)
    : CommandEngine(std::move(device)), options_(options), mailbox_(kMailboxSize)
{
    std::lock_guard lock(device_->Mutex());
    // The word index is the byte offset divided by 4, so kHcrAddress + 0x18 reaches the control
    // word.
    ranges_.push_back(device_->AttachRange(
        kCrSpace, kHcrAddress, kHcrAddress + 4 * kControlWord,
        {[this](uint32_t address, uint32_t) { return ReadWord((address - kHcrAddress) / 4); },
         [this](uint32_t address, uint32_t value) {
             WriteWord((address - kHcrAddress) / 4, value);
             return true;
         }}));
    ranges_.push_back(device_->AttachRange(
        kCrSpace, kMailboxAddress, kMailboxAddress + kMailboxSize - 4,
        {[this](uint32_t address, uint32_t) { return BigEndianWord(&mailbox_[address - kMailboxAddress]); },
         [this](uint32_t address, uint32_t value) {
             // Direct mailbox writes are dropped while a command runs or when the options make the
             // block read-only; opcode 0x70 still fills it.
             if (options_.blockWritable && !timing_.Busy()) {
                 PutBigEndianWord(&mailbox_[address - kMailboxAddress], value);
             }
             return true;
         }}));
    ranges_.push_back(device_->AttachRange(kCrSpace, kSemaphoreAddress, kSemaphoreAddress,
                                           {[this](uint32_t, uint32_t) {
                                                // Reading takes the semaphore and returns its
                                                // earlier state: the first read gives 0, and later
                                                // reads give 1 until 0 is written.
                                                uint32_t seen = semaphoreTaken_ ? 1 : 0;
                                                semaphoreTaken_ = true;
                                                return seen;
                                            },
                                            [this](uint32_t, uint32_t value) {
                                                if (value == 0) {
                                                    semaphoreTaken_ = false;
                                                }
                                                return true;
                                            }}));
}

ToolsHcrEngine::~ToolsHcrEngine()
{
    DetachRanges();
}

void ToolsHcrEngine::SetRegisterAccessHandler(Handler handler)
{
    std::lock_guard lock(device_->Mutex());
    handler_ = std::move(handler);
}

void ToolsHcrEngine::HoldSemaphore()
{
    std::lock_guard lock(device_->Mutex());
    semaphoreTaken_ = true;
}

bool ToolsHcrEngine::SemaphoreFree() const
{
    std::lock_guard lock(device_->Mutex());
    return !semaphoreTaken_;
}

uint64_t ToolsHcrEngine::Commands() const
{
    std::lock_guard lock(device_->Mutex());
    return opcodes_.size();
}

std::vector<uint16_t> ToolsHcrEngine::Opcodes() const
{
    std::lock_guard lock(device_->Mutex());
    return opcodes_;
}

uint32_t ToolsHcrEngine::ReadWord(uint32_t index)
{
    Look();
    return words_[index];
}

void ToolsHcrEngine::WriteWord(uint32_t index, uint32_t value)
{
    if (timing_.Busy()) {
        return; // the firmware owns the words until the command is done
    }
    words_[index] = value;
    // Only the go bit in the control word starts a command; the same bit in any other word is just
    // stored.
    if (index == kControlWord && (value & kGoBit)) {
        timing_.Start();
        Advance();
    }
}

void ToolsHcrEngine::RaiseGoBit()
{
    words_[kControlWord] |= kGoBit;
}

void ToolsHcrEngine::Execute()
{
    uint32_t& control = words_[kControlWord];
    const auto opcode = static_cast<uint16_t>(control & 0xfff);
    // The opcode is recorded before any injected failure, so Commands counts failed commands too.
    opcodes_.push_back(opcode);
    auto failure = TakeFailure();
    const uint8_t status = failure ? failure->status : Run(opcode, words_[2]);
    // Bits 0-23 are kept except the go bit, and the status fills bits 24-31: 0x0080003b answered
    // with status 2 becomes 0x0200003b.
    control = (control & 0x00ffffffu & ~kGoBit) | uint32_t{status} << 24;
}

uint8_t ToolsHcrEngine::Run(uint16_t opcode, uint32_t inputModifier)
{
    // The modifier counts words. 64-bit arithmetic keeps a large modifier from wrapping past the
    // 8-byte bound check; modifier 3 uses bytes 12-19.
    const uint64_t offset = uint64_t{inputModifier} * 4;
    switch (opcode) {
    case kWriteMailbox:
        if (offset + 8 > kMailboxSize) {
            return kStatusBadOperation;
        }
        // words_[1] becomes the pair's first mailbox word and words_[0] its second. For 0x71, the
        // first word goes to words_[4] and the second to words_[3].
        PutBigEndianWord(&mailbox_[offset], words_[1]);
        PutBigEndianWord(&mailbox_[offset + 4], words_[0]);
        return 0;
    case kReadMailbox:
        if (offset + 8 > kMailboxSize) {
            return kStatusBadOperation;
        }
        words_[4] = BigEndianWord(&mailbox_[offset]);
        words_[3] = BigEndianWord(&mailbox_[offset + 4]);
        return 0;
    case kRegisterAccess:
        return handler_ ? handler_(mailbox_) : kStatusBadOperation;
    default:
        return kStatusBadOperation;
    }
}

}  // namespace ztk_sim
