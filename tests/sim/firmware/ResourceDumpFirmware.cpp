/*
 * Simulates the firmware behind a resource-dump register of a TlvFirmware. A GET with the inline
 * bit and opaque 0 builds a whole dump as words: info and command segments, then object or
 * trace-FIFO segments, then an end segment. Each reply then hands out the next chunk of at most
 * replyBytes_, carrying the token in the opaque field while more remains. Trace events come from a
 * TraceEventSource, and injected faults bend one chosen reply. State is changed under mutex_.
 */
#include "tests/sim/firmware/ResourceDumpFirmware.h"

#include <algorithm>
#include <cstring>

#include "tests/sim/firmware/MailboxWords.h"
#include "tests/sim/firmware/TlvFirmware.h"

namespace ztk_sim {

namespace {

constexpr uint8_t kGet = 1;
constexpr uint32_t kMoreDumpBit = 1u << 31;
constexpr uint32_t kInlineDumpBit = 1u << 30;
constexpr uint32_t kVhcaIdValidBit = 1u << 29;
// Byte offsets in the request image of the opaque token, the reply size and the start of the
// inline data.
constexpr size_t kOpaqueOffset = 24;
constexpr size_t kSizeOffset = 36;
constexpr size_t kInlineOffset = 48;
constexpr uint32_t kDumpFormatVersion = 1;
constexpr uint32_t kUnknownObjectSyndrome = 0x1;
constexpr size_t kErrorTextBytes = 32;
// A tool that gives up on a dump leaves it behind; the oldest are dropped.
constexpr size_t kDumpsKept = 8;

uint64_t BigEndianDoubleWord(const uint8_t* bytes)
{
    return uint64_t{BigEndianWord(bytes)} << 32 | BigEndianWord(bytes + 4);
}

void PutBigEndianDoubleWord(uint8_t* bytes, uint64_t value)
{
    PutBigEndianWord(bytes, static_cast<uint32_t>(value >> 32));
    PutBigEndianWord(bytes + 4, static_cast<uint32_t>(value));
}

// E.g. a word 0 of 0x40012000 gives segment type 0x2000, sequence number 1 and the inline bit; the
// two object counts share the word at +16, the first in the high half.
ResourceDumpFirmware::Request ReadRequest(uint16_t registerId, const uint8_t* image)
{
    uint32_t word0 = BigEndianWord(image);
    uint32_t objects = BigEndianWord(image + 16);
    return {
        .segmentType = static_cast<uint16_t>(word0),
        .seqNum = static_cast<uint8_t>((word0 >> 16) & 0xf),
        .vhcaIdValid = (word0 & kVhcaIdValidBit) != 0,
        .inlineDump = (word0 & kInlineDumpBit) != 0,
        .moreDump = (word0 & kMoreDumpBit) != 0,
        .vhcaId = static_cast<uint16_t>(BigEndianWord(image + 4)),
        .index1 = BigEndianWord(image + 8),
        .index2 = BigEndianWord(image + 12),
        .numOfObj1 = static_cast<uint16_t>(objects >> 16),
        .numOfObj2 = static_cast<uint16_t>(objects),
        .deviceOpaque = BigEndianDoubleWord(image + kOpaqueOffset),
        .registerId = registerId,
    };
}

// The header holds the length in words, counting itself, in the high half, e.g. 0x0004 for three
// payload words, unless declaredWords replaces it; the payload is unchanged.
void Append(std::vector<uint32_t>& words, const ResourceDumpFirmware::Segment& segment)
{
    auto length = static_cast<uint16_t>(segment.payload.size() + 1);
    words.push_back(uint32_t{segment.declaredWords.value_or(length)} << 16 | segment.type);
    words.insert(words.end(), segment.payload.begin(), segment.payload.end());
}

// The payload is the syndrome word, a zero word and 8 text words, with the text cut or zero-padded
// to 32 bytes.
ResourceDumpFirmware::Segment ErrorSegment(const std::string& text)
{
    // The text lies in the words as the firmware's bytes, first character
    // in the most significant byte.
    uint8_t bytes[kErrorTextBytes] = {};
    std::memcpy(bytes, text.data(), std::min(text.size(), kErrorTextBytes));
    ResourceDumpFirmware::Segment segment{ResourceDumpFirmware::kErrorSegment, {kUnknownObjectSyndrome, 0}, {}};
    for (size_t i = 0; i < kErrorTextBytes; i += 4) {
        segment.payload.push_back(BigEndianWord(bytes + i));
    }
    return segment;
}

}  // namespace

void QueuedTraceEvents::Push(const std::vector<uint64_t>& events)
{
    std::lock_guard lock(mutex_);
    events_.insert(events_.end(), events.begin(), events.end());
}

size_t QueuedTraceEvents::Pending() const
{
    std::lock_guard lock(mutex_);
    return events_.size();
}

std::vector<uint64_t> QueuedTraceEvents::TakeEvents(size_t maxEvents)
{
    std::lock_guard lock(mutex_);
    // Takes events from the front, fewer than maxEvents when fewer are queued.
    auto count = static_cast<ptrdiff_t>(std::min(maxEvents, events_.size()));
    std::vector<uint64_t> taken(events_.begin(), events_.begin() + count);
    events_.erase(events_.begin(), events_.begin() + count);
    return taken;
}

std::vector<uint64_t> SteadyTraceTraffic::TakeEvents(size_t maxEvents)
{
    // Each event packs its id in bits 0-7, seven time bits from bit 8 and its data above; the
    // fourth word carries id 255 and the whole time from bit 8.
    auto event = [](uint64_t id, uint64_t time, uint64_t data) { return id | (time & 0x7f) << 8 | data; };
    std::vector<uint64_t> round = {
        event(33, time_, 0x1234ull << 16 | (count_ & 0xffff) << 40 | (count_ & 1) << 56),
        event(32, time_ + 2, 3ull << 16 | 0xffffull << 40),
        event(1, time_ + 4, 0x77ull << 16 | (count_ & 0xffff) << 32),
        255 | ((time_ + 8) & 0xff) << 8 | ((time_ + 8) >> 8) << 16,
    };
    // Time and count advance even when maxEvents cuts the round short, so a maxEvents of 0 yields
    // nothing but still moves them on.
    time_ += 16;
    ++count_;
    round.resize(std::min(round.size(), maxEvents));
    return round;
}

ResourceDumpFirmware::Segment ResourceDumpFirmware::Reference(uint16_t type, uint32_t index1, uint32_t index2,
                                                              uint16_t numOfObj1, uint16_t numOfObj2)
{
    return {kReferenceSegment, {type, index1, index2, uint32_t{numOfObj1} << 16 | numOfObj2}, {}};
}

ResourceDumpFirmware::Segment ResourceDumpFirmware::Data(uint16_t type, size_t count, uint32_t seed)
{
    // Counts up from the seed, e.g. seed 10 and count 3 give 10, 11, 12.
    Segment segment{type, std::vector<uint32_t>(count), {}};
    for (size_t i = 0; i < count; ++i) {
        segment.payload[i] = seed + static_cast<uint32_t>(i);
    }
    return segment;
}

void ResourceDumpFirmware::AddObject(uint16_t type, uint32_t index1, uint32_t index2, std::vector<Segment> segments)
{
    std::lock_guard lock(mutex_);
    objects_[{type, index1, index2}] = std::move(segments);
}

void ResourceDumpFirmware::SetTraceEventSource(std::shared_ptr<TraceEventSource> source, uint32_t maxEvents)
{
    std::lock_guard lock(mutex_);
    events_ = std::move(source);
    maxEvents_ = maxEvents;
}

void ResourceDumpFirmware::RefuseTraceFifo(std::string text)
{
    std::lock_guard lock(mutex_);
    fifoRefusal_ = std::move(text);
}

void ResourceDumpFirmware::InjectFault(Fault fault, int after)
{
    std::lock_guard lock(mutex_);
    // Keyed by the reply count, so a second fault with the same count is not added.
    faults_.emplace(after, fault);
}

std::vector<ResourceDumpFirmware::Request> ResourceDumpFirmware::Requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t ResourceDumpFirmware::DumpsUnderWay() const
{
    std::lock_guard lock(mutex_);
    return dumps_.size();
}

size_t ResourceDumpFirmware::DumpsStarted(uint16_t segmentType) const
{
    std::lock_guard lock(mutex_);
    // Counts requests with opaque 0, which open dumps, including those then refused for lacking
    // the inline bit.
    return static_cast<size_t>(std::ranges::count_if(requests_, [&](const Request& request) {
        return request.segmentType == segmentType && request.deviceOpaque == 0;
    }));
}

std::vector<ResourceDumpFirmware::Segment> ResourceDumpFirmware::FifoSegments()
{
    // Events are taken when the dump is built; each event becomes two words, high half first.
    std::vector<uint64_t> events = events_ ? events_->TakeEvents(maxEvents_) : std::vector<uint64_t>{};
    // After the header: the number of events and two reserved words.
    Segment fifo{kTracerFifoSegment, {static_cast<uint32_t>(events.size()), 0, 0}, {}};
    for (uint64_t event : events) {
        fifo.payload.push_back(static_cast<uint32_t>(event >> 32));
        fifo.payload.push_back(static_cast<uint32_t>(event));
    }
    return {fifo};
}

std::vector<uint32_t> ResourceDumpFirmware::MakeDump(const Request& request)
{
    std::vector<uint32_t> words;
    Append(words, {kInfoSegment, {kDumpFormatVersion}, {}});
    Append(words, {kCommandSegment,
                   {request.segmentType, request.index1, request.index2,
                    uint32_t{request.numOfObj1} << 16 | request.numOfObj2},
                   {}});
    std::vector<Segment> segments;
    // A refusal, like an unknown object below, ends the dump with the error segment and no end
    // segment.
    if (request.segmentType == kTracerFifoSegment && !fifoRefusal_.empty()) {
        Append(words, ErrorSegment(fifoRefusal_));
        return words;
    }
    if (request.segmentType == kTracerFifoSegment) {
        segments = FifoSegments();
    } else if (auto found = objects_.find({request.segmentType, request.index1, request.index2});
               found != objects_.end()) {
        segments = found->second;
    } else {
        Append(words, ErrorSegment("Unknown segment or index"));
        return words;
    }
    for (const Segment& segment : segments) {
        Append(words, segment);
    }
    Append(words, {kEndSegment, {}, {}});
    return words;
}

uint8_t ResourceDumpFirmware::Answer(uint16_t registerId, uint8_t method, uint8_t* image, size_t size)
{
    std::lock_guard lock(mutex_);
    if (method != kGet) {
        return kStatusBadMethod;
    }
    if (size < kImageSize) {
        return kStatusLengthTooSmall;
    }
    // Every request with the right method and size is recorded, whether inline or not.
    Request request = ReadRequest(registerId, image);
    requests_.push_back(request);
    if (!request.inlineDump) {
        return kStatusBadParameter;
    }
    uint64_t token = request.deviceOpaque;
    if (token == 0) {
        token = nextToken_++;
        dumps_[token] = Dump{MakeDump(request), 0};
        if (dumps_.size() > kDumpsKept) {
            dumps_.erase(dumps_.begin());
        }
    }
    auto dump = dumps_.find(token);
    // An opaque token of a finished, dropped or never issued dump is refused.
    if (dump == dumps_.end()) {
        return kStatusBadParameter;
    }

    std::optional<Fault> fault;
    std::map<int, Fault> later;
    // Each reply that gets this far counts every pending fault down by one and fires the fault at
    // 0, e.g. InjectFault(f, 2) bends the third such reply.
    for (const auto& [after, pending] : faults_) {
        if (after == 0) {
            fault = pending;
        } else {
            later.emplace(after - 1, pending);
        }
    }
    faults_ = std::move(later);

    // E.g. a 20-word dump with replyBytes_ 64 goes out as 16 words with the more bit and the
    // token, then as 4 words with neither, after which the dump is erased.
    size_t words = std::min<size_t>(replyBytes_ / 4, dump->second.words.size() - dump->second.sent);
    bool more = dump->second.sent + words < dump->second.words.size();
    // The reply's sequence number is the request's plus one modulo 16, e.g. 15 gives 0; a skew
    // fault adds two instead.
    uint32_t seqNum = (request.seqNum + (fault == Fault::kSequenceSkew ? 2u : 1u)) & 0xf;
    // An oversized fault only reports a size past the limit; the words sent are unchanged.
    uint32_t sizeField = fault == Fault::kOversizedReply ? kMaxInlineBytes + 4 : static_cast<uint32_t>(4 * words);

    // The request's other fields come back as they were.
    uint32_t word0 = BigEndianWord(image) & ~(kMoreDumpBit | 0xf0000u);
    PutBigEndianWord(image, word0 | (more ? kMoreDumpBit : 0) | seqNum << 16);
    PutBigEndianDoubleWord(image + kOpaqueOffset, more ? token : 0);
    PutBigEndianWord(image + kSizeOffset, sizeField);
    // The inline area is zeroed first, so a short chunk leaves none of the request's bytes behind.
    std::memset(image + kInlineOffset, 0, kImageSize - kInlineOffset);
    for (size_t i = 0; i < words; ++i) {
        PutBigEndianWord(image + kInlineOffset + 4 * i, dump->second.words[dump->second.sent + i]);
    }
    dump->second.sent += words;
    if (!more) {
        dumps_.erase(dump);
    }
    return 0;
}

void ResourceDumpFirmware::SetReplyBytes(size_t bytes)
{
    std::lock_guard lock(mutex_);
    replyBytes_ = std::min<size_t>(bytes, kMaxInlineBytes);
}

void ResourceDumpFirmware::Serve(TlvFirmware& firmware, uint16_t registerId)
{
    // The handler captures this, so this object must outlive its registration with the firmware.
    firmware.SetRegisterHandler(registerId, [this, registerId](uint8_t method, uint8_t* image, size_t size) {
        return Answer(registerId, method, image, size);
    });
}

}  // namespace ztk_sim
