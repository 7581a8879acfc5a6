/*
 * Simulates the firmware's tracer registers for a test. Serve registers one handler per register
 * id with a TlvFirmware, and both those handlers and Access end in Answer, which takes mutex_,
 * sends the access to the function for that register and records each Set. Each register function
 * checks the image size and method, applies a Set to the tracer state held in the members, then
 * clears the image and writes back the register as it now stands. The setters and getters for
 * tests take the same mutex, so their changes fall between whole register accesses.
 */
#include "tests/sim/firmware/TracerFirmware.h"

#include <algorithm>

#include "tests/sim/firmware/MailboxWords.h"
#include "tests/sim/firmware/TlvFirmware.h"

namespace ztk_sim {

namespace {

// Method codes of an access. MCAM and MTEIM refuse anything but Get; the other registers apply
// only a Set and answer any other method like a Get.
constexpr uint8_t kGet = 1;
constexpr uint8_t kSet = 2;
// Base of the MCAM mask: register 0x9000 + k is mask bit k.
constexpr uint16_t kFirstManagementRegister = 0x9000;

// Smallest image each register takes. A shorter one is refused with kStatusBadParameter and left
// untouched, while a longer one keeps its bytes past this size.
constexpr size_t kMcamBytes = 72;
constexpr size_t kMtrcCapBytes = 132;
constexpr size_t kMtrcConfBytes = 128;
constexpr size_t kMtrcCtrlBytes = 64;
constexpr size_t kMteimBytes = 48;
constexpr size_t kMtieBytes = 48;
constexpr size_t kMtdcBytes = 32;

constexpr uint8_t kModeFifo = 0;
constexpr uint8_t kModeMemory = 1;
// Every MTRC_CTRL access, Get or Set, moves the timestamp on by this much, so two reads never show
// the same value.
constexpr uint32_t kTimestampStep = 1000;

// Word accessors over an image of at least (word + 1) * 4 bytes.
uint32_t Word(const uint8_t* image, size_t word)
{
    return BigEndianWord(image + 4 * word);
}

void PutWord(uint8_t* image, size_t word, uint32_t value)
{
    PutBigEndianWord(image + 4 * word, value);
}

// Width 32 needs its own mask because shifting a 32-bit 1 by 32 is undefined. Example:
// Bits(0xC8000000, 27, 1) is 1 and Bits(0xC8000000, 30, 2) is 3.
uint32_t Bits(uint32_t word, unsigned bit, unsigned width)
{
    return (word >> bit) & (width == 32 ? ~0u : (1u << width) - 1);
}

}  // namespace

// Each handler captures its own id, so one Answer serves all seven registers; the TLV firmware
// keeps `this` inside them.
void TracerFirmware::Serve(TlvFirmware& firmware)
{
    for (uint16_t id : {kMcam, kMtrcCap, kMtrcConf, kMtrcCtrl, kMteim, kMtie, kMtdc}) {
        firmware.SetRegisterHandler(id, [this, id](uint8_t method, uint8_t* image, size_t size) {
            return Answer(id, method, image, size);
        });
    }
}

void TracerFirmware::SetOwnershipCapability(bool listed)
{
    std::lock_guard lock(mutex_);
    ownershipListed_ = listed;
}

void TracerFirmware::SetLogMaxTraceBufferSize(uint8_t log)
{
    std::lock_guard lock(mutex_);
    logMaxTraceBufferSize_ = log;
}

void TracerFirmware::SetEventIdMap(std::optional<EventIdMap> map)
{
    std::lock_guard lock(mutex_);
    eventIds_ = map;
}

// refusalsLeft_ counts down only while positive, and the tracer passes to the tool only at zero,
// so a negative count keeps it held for good.
void TracerFirmware::HoldByOther(int refusals)
{
    std::lock_guard lock(mutex_);
    owner_ = Owner::kOther;
    refusalsLeft_ = refusals;
}

void TracerFirmware::OnWrite(std::function<void(const Write&)> observer)
{
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

void TracerFirmware::SetHwPointer(uint32_t pointer)
{
    std::lock_guard lock(mutex_);
    hwPointer_ = pointer;
}

TracerFirmware::Owner TracerFirmware::owner() const
{
    std::lock_guard lock(mutex_);
    return owner_;
}

bool TracerFirmware::Running() const
{
    std::lock_guard lock(mutex_);
    return running_;
}

uint8_t TracerFirmware::TraceMode() const
{
    std::lock_guard lock(mutex_);
    return traceMode_;
}

uint8_t TracerFirmware::LogTraceBufferSize() const
{
    std::lock_guard lock(mutex_);
    return logTraceBufferSize_;
}

// Words 0 to 7 of the MTIE mask; at() throws std::out_of_range past that.
uint32_t TracerFirmware::EventMask(size_t word) const
{
    std::lock_guard lock(mutex_);
    return eventMask_.at(word);
}

uint32_t TracerFirmware::TracerLimit() const
{
    std::lock_guard lock(mutex_);
    return tracerLimit_;
}

uint32_t TracerFirmware::SwPointer() const
{
    std::lock_guard lock(mutex_);
    return swPointer_;
}

std::vector<TracerFirmware::Write> TracerFirmware::Writes() const
{
    std::lock_guard lock(mutex_);
    return writes_;
}

// A word lying past the image's end reads as 0 rather than out of bounds: word 2 of an 8-byte
// image gives 0.
uint32_t TracerFirmware::Field(const std::vector<uint8_t>& image, size_t word, unsigned bit, unsigned width)
{
    if (image.size() < 4 * (word + 1)) {
        return 0;
    }
    return Bits(Word(image.data(), word), bit, width);
}

uint8_t TracerFirmware::Answer(uint16_t id, uint8_t method, uint8_t* image, size_t size)
{
    std::lock_guard lock(mutex_);
    // Copied before the handler answers in place, so the recorded Write keeps the image as the
    // tool sent it.
    std::vector<uint8_t> request(image, image + size);
    uint8_t status = 0;
    switch (id) {
    case kMcam:
        status = Mcam(method, image, size);
        break;
    case kMtrcCap:
        status = MtrcCap(method, image, size);
        break;
    case kMtrcConf:
        status = MtrcConf(method, image, size);
        break;
    case kMtrcCtrl:
        status = MtrcCtrl(method, image, size);
        break;
    case kMteim:
        status = Mteim(method, image, size);
        break;
    case kMtie:
        status = Mtie(method, image, size);
        break;
    // Any id other than the six above, including one passed through Access, is answered as MTDC.
    default:
        status = Mtdc(method, image, size);
        break;
    }
    // Only Sets are recorded, refused ones too with their status. The observer runs with mutex_
    // held, which is why a call back into this object would deadlock.
    if (method == kSet) {
        writes_.push_back({id, std::move(request), status});
        if (observer_) {
            observer_(writes_.back());
        }
    }
    return status;
}

uint8_t TracerFirmware::Mcam(uint8_t method, uint8_t* image, size_t size) const
{
    if (method != kGet) {
        return kStatusBadMethod;
    }
    if (size < kMcamBytes) {
        return kStatusBadParameter;
    }
    // Words 0 and 1 stay as sent. The mask is cleared first, so a group other than 0 reads back
    // empty with status 0.
    const uint32_t group = Bits(Word(image, 0), 0, 8);
    std::fill(image + 8, image + kMcamBytes, 0);
    if (group != 0) {
        return 0;
    }
    std::vector<uint16_t> listed = {kMtrcConf, kMtrcCtrl, kMcam};
    if (ownershipListed_) {
        listed.push_back(kMtrcCap);
    }
    // Example: MTRC_CAP 0x9040 has k 64 and sets bit 0 of word 3; MCAM 0x907F has k 127 and sets
    // bit 31 of word 2.
    for (uint16_t id : listed) {
        const unsigned k = id - kFirstManagementRegister;
        const size_t word = 5 - k / 32;
        PutWord(image, word, Word(image, word) | 1u << (k % 32));
    }
    return 0;
}

uint8_t TracerFirmware::MtrcCap(uint8_t method, uint8_t* image, size_t size)
{
    if (size < kMtrcCapBytes) {
        return kStatusBadParameter;
    }
    // A request while another holds the tracer uses up one refusal; once none are left the holder
    // lets go and that same request is granted, so HoldByOther(2) refuses two requests and grants
    // the third. Giving back changes the owner only when the tool holds it.
    if (method == kSet) {
        const bool request = Bits(Word(image, 0), 31, 1) != 0;
        if (request && owner_ == Owner::kOther && refusalsLeft_ == 0) {
            owner_ = Owner::kNone;
        }
        if (request && owner_ == Owner::kNone) {
            owner_ = Owner::kTool;
        } else if (request && owner_ == Owner::kOther && refusalsLeft_ > 0) {
            --refusalsLeft_;
        } else if (!request && owner_ == Owner::kTool) {
            owner_ = Owner::kNone;
        }
    }
    std::fill(image, image + kMtrcCapBytes, 0);
    // trace_to_memory is always set; trace_owner reads 1 only while the tool holds the tracer.
    PutWord(image, 0, (owner_ == Owner::kTool ? 1u << 31 : 0) | 1u << 30);
    PutWord(image, 2, logMaxTraceBufferSize_);
    return 0;
}

uint8_t TracerFirmware::MtrcConf(uint8_t method, uint8_t* image, size_t size)
{
    if (size < kMtrcConfBytes) {
        return kStatusBadParameter;
    }
    if (method == kSet) {
        const auto mode = static_cast<uint8_t>(Bits(Word(image, 0), 0, 4));
        const auto log = static_cast<uint8_t>(Bits(Word(image, 1), 0, 8));
        // Busy is checked before the values, so a running tracer refuses even a valid
        // configuration, and a refused Set changes nothing.
        if (running_) {
            return kStatusBusy;
        }
        // Example: with the default maximum 10, a log of 11 is refused and a log of 10 is taken.
        if ((mode != kModeFifo && mode != kModeMemory) || log > logMaxTraceBufferSize_) {
            return kStatusBadParameter;
        }
        traceMode_ = mode;
        logTraceBufferSize_ = log;
        mkey_ = Word(image, 2);
    }
    std::fill(image, image + kMtrcConfBytes, 0);
    PutWord(image, 0, traceMode_);
    PutWord(image, 1, logTraceBufferSize_);
    PutWord(image, 2, mkey_);
    return 0;
}

uint8_t TracerFirmware::MtrcCtrl(uint8_t method, uint8_t* image, size_t size)
{
    if (size < kMtrcCtrlBytes) {
        return kStatusBadParameter;
    }
    if (method == kSet) {
        // trace_status 2 and 3 are refused; 0 stops the tracer and 1 starts it, and arm_event is
        // taken from the same word.
        const uint32_t status = Bits(Word(image, 0), 30, 2);
        if (status > 1) {
            return kStatusBadParameter;
        }
        running_ = status == 1;
        armed_ = Bits(Word(image, 0), 27, 1) != 0;
    }
    // Advanced before answering, so the first access already reads 1000.
    timestamp_ += kTimestampStep;
    std::fill(image, image + kMtrcCtrlBytes, 0);
    PutWord(image, 0, (running_ ? 1u << 30 : 0) | (armed_ ? 1u << 27 : 0));
    // Word 2 carries bits 32 to 52 of the timestamp in its low 21 bits, and word 3 the low 32
    // bits.
    PutWord(image, 2, static_cast<uint32_t>(timestamp_ >> 32) & 0x1fffff);
    PutWord(image, 3, static_cast<uint32_t>(timestamp_));
    return 0;
}

uint8_t TracerFirmware::Mteim(uint8_t method, uint8_t* image, size_t size) const
{
    // Without a map the register does not exist: every method gets kStatusUnknownRegister, before
    // the method or size is looked at.
    if (!eventIds_) {
        return kStatusUnknownRegister;
    }
    if (method != kGet) {
        return kStatusBadMethod;
    }
    if (size < kMteimBytes) {
        return kStatusBadParameter;
    }
    const EventIdMap& map = *eventIds_;
    std::fill(image, image + kMteimBytes, 0);
    PutWord(image, 0,
            uint32_t{map.capNumOfTile} << 24 | uint32_t{map.capCoreDpa} << 16 | uint32_t{map.capCoreMain} << 8 |
                map.capCoreTile);
    PutWord(image, 1, map.phyUcSupported ? 1u << 30 : 0);
    PutWord(image, 2, uint32_t{map.firstMainCoreEventId} << 24 | uint32_t{map.firstDpaCoreEventId} << 16);
    // One raw byte per tile, at bytes 12 to 19.
    std::copy(map.firstTileCoreEventId.begin(), map.firstTileCoreEventId.end(), image + 12);
    return 0;
}

uint8_t TracerFirmware::Mtie(uint8_t method, uint8_t* image, size_t size)
{
    if (size < kMtieBytes) {
        return kStatusBadParameter;
    }
    if (method == kSet) {
        // Words 4 to 11 replace the whole mask at once; words 2 and 3 read back as 0.
        enableAll_ = static_cast<uint8_t>(Bits(Word(image, 0), 0, 2));
        logDelay_ = static_cast<uint16_t>(Bits(Word(image, 1), 0, 16));
        for (size_t i = 0; i < eventMask_.size(); ++i) {
            eventMask_[i] = Word(image, 4 + i);
        }
    }
    std::fill(image, image + kMtieBytes, 0);
    PutWord(image, 0, enableAll_);
    PutWord(image, 1, logDelay_);
    for (size_t i = 0; i < eventMask_.size(); ++i) {
        PutWord(image, 4 + i, eventMask_[i]);
    }
    return 0;
}

uint8_t TracerFirmware::Mtdc(uint8_t method, uint8_t* image, size_t size)
{
    if (size < kMtdcBytes) {
        return kStatusBadParameter;
    }
    if (method == kSet) {
        // Only tracer_limit_en and sw_pointer are taken. Word 4 of the request is ignored, and the
        // reply carries the pointer set by SetHwPointer.
        tracerLimit_ = Bits(Word(image, 0), 0, 2);
        swPointer_ = Word(image, 5);
    }
    std::fill(image, image + kMtdcBytes, 0);
    PutWord(image, 0, tracerLimit_);
    PutWord(image, 4, hwPointer_);
    PutWord(image, 5, swPointer_);
    return 0;
}

}  // namespace ztk_sim
