/*
 * Serves the profiler commands of the simulated driver for each card. Control checks each
 * command's record size against a table, then dispatches to reservation, stream, register-program
 * and get/put handlers that share per-card maps. One (client, profiler) owner reserves a card's
 * monitor; only that holder may allocate a stream or run register programs, and each owner has at
 * most one stream, keyed by card and channel. Emit writes records into a stream's memfd only while
 * bit 0 of the monitor control register is set, and GetPut releases consumed bytes, feeds any
 * workload and reports what is ready. Freeing objects or clients drops their reservations and
 * streams.
 */
#include "tests/sim/gpu_driver/SimulatedPerfmon.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace ztk_sim {

namespace {

constexpr uint32_t kOk = 0;
constexpr uint32_t kInsufficientResources = 0x1A;
constexpr uint32_t kInsufficientPermissions = 0x1B;
constexpr uint32_t kInvalidArgument = 0x1F;
constexpr uint32_t kInvalidChannel = 0x21;
constexpr uint32_t kInvalidLimit = 0x2E;
constexpr uint32_t kInvalidObjectHandle = 0x33;
constexpr uint32_t kInvalidParamStruct = 0x3A;
constexpr uint32_t kInvalidState = 0x40;
constexpr uint32_t kNotSupported = 0x56;
constexpr uint32_t kStateInUse = 0x63;

// AllocStream hands out channels 0 to 3 on each card, so a fifth stream on one card gets
// kInsufficientResources.
constexpr uint32_t kChannelsPerGpu = 4;
// Ops start at byte 12 and take 32 bytes each, so 124 ops end exactly at 12 + 124 * 32 = 3980, the
// size the table gives 0xB0CC010A.
constexpr uint32_t kMaxRegisterOps = 124;
constexpr uint32_t kRegisterOpSize = 32;
// A register op's offset must lie below this bound and be 4-byte aligned, or the op is skipped and
// counted as failed.
constexpr uint32_t kRegisterSpace = 0x04000000;  // the GPU's register window
constexpr uint32_t kMonitorControl = 0x002b111c;  // bit 0 switches the monitor on

struct CommandShape {
    uint32_t command;
    uint32_t size;
};

// The record size each profiler command takes.
constexpr CommandShape kShapes[] = {
    {0xB0CC0101, 1},  {0xB0CC0102, 0},   {0xB0CC0105, 56}, {0xB0CC0106, 4},    {0xB0CC0107, 0},  {0xB0CC0108, 0},
    {0xB0CC0109, 48}, {0xB0CC010A, 3980}, {0xB0CC010E, 256}, {0xB0CC0301, 12}, {0xB0CC0302, 4},
};

// Get and Put copy through memcpy, so a field may sit at any alignment in the byte record.
template <typename T>
T Get(const uint8_t* record, size_t offset)
{
    T value;
    std::memcpy(&value, record + offset, sizeof(T));
    return value;
}

template <typename T>
void Put(uint8_t* record, size_t offset, T value)
{
    std::memcpy(record + offset, &value, sizeof(T));
}

}  // namespace

void SimulatedPerfmon::Reset()
{
    reservations_.clear();
    registers_.clear();
    registerWrites_.clear();
    streams_.clear();
    workloads_.clear();
}

// Searches linearly by owner; Control reaches AllocStream only when the owner has no stream, so at
// most one stream matches.
SimulatedPerfmon::Stream* SimulatedPerfmon::StreamOf(const Owner& owner)
{
    for (auto& [key, stream] : streams_) {
        if (stream.owner == owner) {
            return &stream;
        }
    }
    return nullptr;
}

uint32_t SimulatedPerfmon::Control(uint32_t client, uint32_t profiler, int card, uint32_t command, uint8_t* params,
                                   uint32_t size, const MemoryLookup& memory)
{
    // An unknown command answers kNotSupported before any size check; a known one must come with
    // exactly its table size, and a non-empty record must be present.
    const CommandShape* shape = std::find_if(std::begin(kShapes), std::end(kShapes),
                                             [command](const CommandShape& s) { return s.command == command; });
    if (shape == std::end(kShapes)) {
        return kNotSupported;
    }
    if (shape->size != size || (size != 0 && params == nullptr) || card < 0) {
        return kInvalidParamStruct;
    }
    const Owner owner {client, profiler};
    auto reservation = reservations_.find(card);
    // holder is true only for the owner holding this card's reservation, while the stream is
    // looked up by owner alone, whatever its card.
    const bool holder = reservation != reservations_.end() && reservation->second == owner;
    Stream* stream = StreamOf(owner);
    switch (command) {
    case 0xB0CC0101:
        // A card has one reservation: a second reserve, even by the same owner, answers
        // kStateInUse.
        if (reservation != reservations_.end()) {
            return kStateInUse;
        }
        reservations_[card] = owner;
        return kOk;
    case 0xB0CC0102:
        if (!holder) {
            return kInvalidState;
        }
        reservations_.erase(reservation);
        return kOk;
    case 0xB0CC0301:
        // These two need no reservation; each accepts one fixed value in its field and otherwise
        // answers kInvalidArgument.
        return Get<uint32_t>(params, 4) == 2 ? kOk : kInvalidArgument;
    case 0xB0CC0302:
        return Get<uint32_t>(params, 0) == 3 ? kOk : kInvalidArgument;
    case 0xB0CC0105:
        if (!holder) {
            return kInsufficientPermissions;
        }
        if (stream != nullptr) {
            return kStateInUse;
        }
        return AllocStream(owner, card, params, memory);
    case 0xB0CC010A:
        if (!holder) {
            return kInsufficientPermissions;
        }
        return ExecRegisterOps(card, params);
    default:
        break;
    }
    // The stream commands name the profiler's stream.
    if (stream == nullptr) {
        return kInvalidChannel;
    }
    // The channel is the second half of the stream's key; the search finds it because stream
    // points into streams_.
    auto channel = std::find_if(streams_.begin(), streams_.end(), [&](const auto& s) { return &s.second == stream; })
                       ->first.second;
    switch (command) {
    case 0xB0CC0106:
        if (Get<uint32_t>(params, 0) != channel) {
            return kInvalidChannel;
        }
        streams_.erase({card, channel});
        return kOk;
    case 0xB0CC0107:
        if (stream->bound) {
            return kStateInUse;
        }
        stream->bound = true;
        return kOk;
    case 0xB0CC0108:
        if (!stream->bound) {
            return kInvalidState;
        }
        stream->bound = false;
        return kOk;
    case 0xB0CC010E: {
        const uint8_t entries = params[1];
        // Byte 0 must be the channel's low byte and byte 1 counts 1 to 62 four-byte entries from
        // byte 4; the upper 16-bit half of each entry adds to the credits, so entries holding 3
        // and 5 give 8.
        if (params[0] != (channel & 0xFF) || entries == 0 || entries > 62) {
            return kInvalidArgument;
        }
        uint32_t credits = 0;
        for (uint8_t i = 0; i < entries; ++i) {
            credits += Get<uint16_t>(params, 4 + 4 * i + 2);
        }
        // Zero credits are refused, since Emit writes only to a stream that has credits.
        if (credits == 0) {
            return kInvalidArgument;
        }
        stream->credits = credits;
        return kOk;
    }
    case 0xB0CC0109:
        // The channel at byte 40 must be the owner's own, and get/put needs a bound stream.
        if (Get<uint32_t>(params, 40) != channel) {
            return kInvalidChannel;
        }
        if (!stream->bound) {
            return kInvalidState;
        }
        return GetPut(*stream, params);
    default:
        return kNotSupported;
    }
}

uint32_t SimulatedPerfmon::AllocStream(const Owner& owner, int card, uint8_t* params, const MemoryLookup& memory)
{
    Stream stream;
    stream.owner = owner;
    stream.card = card;
    // The record-memory handle is at byte 0, the ring size at 16 and the bytes-available memory
    // handle at 24; the channel is answered at 44.
    stream.recordMemory = Get<uint32_t>(params, 0);
    stream.size = Get<uint64_t>(params, 16);
    stream.bytesMemory = Get<uint32_t>(params, 24);
    Memory records;
    Memory bytes;
    // Both handles must name memory objects the lookup finds, and they must differ.
    if (!memory(stream.recordMemory, &records) || !memory(stream.bytesMemory, &bytes) ||
        stream.recordMemory == stream.bytesMemory) {
        return kInvalidObjectHandle;
    }
    // The ring holds whole 8-byte records and fits in its memory; the bytes memory must hold the
    // 64-bit count that GetPut keeps at offset 0.
    if (stream.size == 0 || stream.size % 8 != 0 || stream.size > records.size || bytes.size < 8) {
        return kInvalidLimit;
    }
    stream.recordFd = records.fd;
    stream.bytesFd = bytes.fd;
    for (uint32_t channel = 0; channel < kChannelsPerGpu; ++channel) {
        if (streams_.count({card, channel}) == 0) {
            streams_[{card, channel}] = stream;
            Put<uint32_t>(params, 44, channel);
            return kOk;
        }
    }
    return kInsufficientResources;
}

uint32_t SimulatedPerfmon::ExecRegisterOps(int card, uint8_t* params)
{
    const uint32_t count = Get<uint32_t>(params, 0);
    if (count > kMaxRegisterOps) {
        return kInvalidArgument;
    }
    bool someFailed = false;
    auto& registers = registers_[card];
    for (uint32_t i = 0; i < count; ++i) {
        // In each op the operation sits at 0 (0 reads, 1 writes), the offset at 12, the value at
        // 20 and the mask at 28.
        uint8_t* op = params + 12 + kRegisterOpSize * i;
        const uint32_t operation = Get<uint32_t>(op, 0);
        const uint32_t offset = Get<uint32_t>(op, 12);
        const uint32_t mask = Get<uint32_t>(op, 28);
        if ((operation != 0 && operation != 1) || offset >= kRegisterSpace || offset % 4 != 0) {
            someFailed = true;
            continue;
        }
        // operator[] makes an unset register read as 0. A write keeps the bits outside the mask:
        // old 0xF0, mask 0x0F and value 0x05 give 0xF5.
        uint32_t& value = registers[offset];
        if (operation == 1) {
            value = (value & ~mask) | (Get<uint32_t>(op, 20) & mask);
            registerWrites_[card].push_back(offset);
        } else {
            Put<uint32_t>(op, 20, value);
        }
    }
    // A bad op does not fail the command: the status stays kOk and byte 8 tells the caller that
    // some op failed.
    params[8] = someFailed ? 1 : 0;
    return kOk;
}

uint32_t SimulatedPerfmon::GetPut(Stream& stream, uint8_t* params)
{
    // Byte 0 gives the bytes consumed, capped at what was last reported: with 16 reported, a claim
    // of 32 releases 16, and repeating the claim releases 0.
    const uint64_t released = std::min(Get<uint64_t>(params, 0), stream.reported);
    stream.readPosition = (stream.readPosition + released) % stream.size;
    stream.unread -= released;
    stream.reported -= released;
    // A pending workload is fed after the release, so freed ring space takes more of its records;
    // the workload is done only once all records were produced and the consumer has released every
    // byte.
    auto workload = workloads_.find(stream.card);
    if (workload != workloads_.end() && !workload->second.done) {
        Workload& work = workload->second;
        const size_t produced = Emit(stream.card, work.records);
        work.records.erase(work.records.begin(), work.records.begin() + static_cast<std::ptrdiff_t>(produced));
        if (work.records.empty() && stream.unread == 0) {
            work.done = true;
            const int marker = open(work.doneMarker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (marker >= 0) {
                close(marker);
            }
        }
    }
    // With the update flag at byte 8, ready counts unread bytes only up to the end of the buffer:
    // size 64, read position 48 and 24 unread give 16, and the rest is reported once the read
    // position wraps.
    if (params[8] != 0) {
        const uint64_t ready = std::min(stream.unread, stream.size - stream.readPosition);
        if (pwrite(stream.bytesFd, &ready, sizeof(ready), 0) != static_cast<ssize_t>(sizeof(ready))) {
            return kInsufficientResources;
        }
        stream.reported = ready;
    }
    // Byte 16 answers whatever the bytes memory holds at offset 0, whether or not this call
    // updated it.
    uint64_t available = 0;
    if (pread(stream.bytesFd, &available, sizeof(available), 0) != static_cast<ssize_t>(sizeof(available))) {
        return kInsufficientResources;
    }
    Put<uint64_t>(params, 16, available);
    // The read position is answered at byte 32 only when byte 24 asks for it.
    if (params[24] != 0) {
        Put<uint64_t>(params, 32, stream.readPosition);
    }
    return kOk;
}

void SimulatedPerfmon::ObjectFreed(uint32_t client, uint32_t handle)
{
    // Freeing a profiler drops its reservations and its stream; freeing a memory object drops the
    // client's streams that use it as record or bytes memory.
    for (auto it = reservations_.begin(); it != reservations_.end();) {
        it = it->second == Owner {client, handle} ? reservations_.erase(it) : std::next(it);
    }
    for (auto it = streams_.begin(); it != streams_.end();) {
        const Stream& stream = it->second;
        const bool gone = stream.owner == Owner {client, handle} ||
                          (stream.owner.first == client && (stream.recordMemory == handle || stream.bytesMemory == handle));
        it = gone ? streams_.erase(it) : std::next(it);
    }
}

void SimulatedPerfmon::ClientFreed(uint32_t client)
{
    for (auto it = reservations_.begin(); it != reservations_.end();) {
        it = it->second.first == client ? reservations_.erase(it) : std::next(it);
    }
    for (auto it = streams_.begin(); it != streams_.end();) {
        it = it->second.owner.first == client ? streams_.erase(it) : std::next(it);
    }
}

size_t SimulatedPerfmon::Emit(int card, const std::vector<uint64_t>& records)
{
    auto control = registers_.find(card);
    // A card with no register written reads as off, as does one with bit 0 clear; find does not
    // create an entry.
    if (control == registers_.end() || (control->second[kMonitorControl] & 1) == 0) {
        return 0;  // the monitor is off
    }
    Stream* stream = nullptr;
    // The records go to the first bound stream with credits on the card, in channel order.
    for (auto& [key, candidate] : streams_) {
        if (key.first == card && candidate.bound && candidate.credits != 0) {
            stream = &candidate;
            break;
        }
    }
    if (stream == nullptr) {
        return 0;
    }
    size_t written = 0;
    for (uint64_t record : records) {
        // A record goes at the read position plus unread, modulo size: with size 64, read position
        // 48 and 16 unread, it lands at 0. Once the ring is full, this record and all later ones
        // are dropped and not counted.
        if (stream->unread + sizeof(record) > stream->size) {
            break;  // the ring is full: the rest is lost
        }
        const uint64_t position = (stream->readPosition + stream->unread) % stream->size;
        if (pwrite(stream->recordFd, &record, sizeof(record), static_cast<off_t>(position)) !=
            static_cast<ssize_t>(sizeof(record))) {
            break;
        }
        stream->unread += sizeof(record);
        ++written;
    }
    return written;
}

void SimulatedPerfmon::SetWorkload(int card, std::vector<uint64_t> records, std::string doneMarker)
{
    // Replaces any earlier workload of the card and clears its done state.
    workloads_[card] = Workload{std::move(records), std::move(doneMarker), false};
}

uint32_t SimulatedPerfmon::Register(int card, uint32_t offset) const
{
    // Unknown cards and offsets read as 0, and no entry is created for them.
    auto registers = registers_.find(card);
    if (registers == registers_.end()) {
        return 0;
    }
    auto value = registers->second.find(offset);
    return value == registers->second.end() ? 0 : value->second;
}

bool SimulatedPerfmon::Reserved(int card) const
{
    return reservations_.count(card) != 0;
}

int SimulatedPerfmon::Streams() const
{
    return static_cast<int>(streams_.size());
}

std::vector<uint32_t> SimulatedPerfmon::RegisterWrites(int card) const
{
    auto writes = registerWrites_.find(card);
    return writes == registerWrites_.end() ? std::vector<uint32_t> {} : writes->second;
}

}  // namespace ztk_sim
