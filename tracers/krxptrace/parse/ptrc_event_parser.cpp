/*
 * Decodes device trace events, each a 64-bit word whose fields sit at offsets the device
 * information gives, and writes or prints them. During a collection, parseEvents either waits for
 * the collector and writes a trc file (a packed header, then the ring's events with their ids
 * remapped) or prints events from the ring as they come. Parse mode feeds a trc file or a text
 * dump through the same printing path in chunks. Printing buffers every event until the next
 * timestamp event sets curTimestamp, then resolves each buffered event's short timestamp against
 * it. The object shares pendingEvents, curTimestamp, line_ and fileEventIds_ across calls, and
 * writeTrcFileHeader must run before writeTrcFileData.
 */
#include "tracers/krxptrace/parse/ptrc_event_parser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tools_layouts/trc_file_header.h"
#include "tracers/krxptrace/ptrc_signals.h"
#include "tracers/krxptrace/ptrc_standard_streams.h"
#include "ztk_core/device/device_info/DeviceInfo.h"
#include "ztk_core/ztk_core_utils/Logger.h"
#include "ztk_core/ztk_core_utils/TestSetting.h"

namespace {

constexpr int kStepFailed = 3;
constexpr int kFileFailed = 6;
// At most this many events wait for a timestamp event; the 257th without one ends decoding with
// kStepFailed.
constexpr size_t kMaxPendingEvents = 256;
constexpr size_t kHeaderBytes = trc_file_header_size();
constexpr size_t kHeaderNames = 256;
constexpr size_t kNameBytes = 64;
constexpr uint32_t kTrcVersion = 2;
constexpr uint32_t kTrcFormat = 8080;
// The file writer's sleep between checks of collectorFinished; a test setting can replace it, and
// after a stop request it shrinks to kStoppingPoll at most.
constexpr auto kCollectorPoll = std::chrono::milliseconds(2000);
constexpr auto kStoppingPoll = std::chrono::milliseconds(10);
// Parse mode reads and decodes this many events at a time, whatever the
// input's size or its header says.
constexpr size_t kDecodeChunk = 4096;

// Appends value in the base, zero-filled to width characters.
void appendNumber(std::string& out, uint64_t value, int base, size_t width = 0)
{
    // Enough for any 64-bit value in base 10 (20 digits) or base 16 (16 digits), the bases the
    // callers pass.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value, base).ptr;
    const auto length = static_cast<size_t>(end - digits);
    // Example: 0x1f in base 16 with width 12 gives 00000000001f; a number longer than width is
    // never cut.
    if (length < width) {
        out.append(width - length, '0');
    }
    out.append(digits, length);
}

// A field value as the line's base shows it: decimal signed, hexadecimal as
// its 32-bit two's complement.
void appendValue(std::string& out, int32_t value, bool decimal)
{
    if (!decimal) {
        appendNumber(out, static_cast<uint32_t>(value), 16);
        return;
    }
    if (value < 0) {
        out += '-';
        // Negating through uint64_t keeps INT32_MIN from overflowing: -2147483648 prints as
        // -2147483648.
        appendNumber(out, 0 - static_cast<uint64_t>(static_cast<int64_t>(value)), 10);
        return;
    }
    appendNumber(out, static_cast<uint64_t>(value), 10);
}

std::string rawText(Event event)
{
    std::string text;
    // All 64 bits in hex: 0x2a prints as 000000000000002a.
    appendNumber(text, event, 16, 16);
    return text;
}

// A message line on standard error, at once.
void reportEvent(const char* what, Event event)
{
    std::cerr << what << " [0x" << rawText(event) << "]" << std::endl;
}

// A dump line keeps at most this many characters: the two numbers of its
// event stand at its start, and what follows them is ignored anyway.
constexpr size_t kMaxDumpLine = 4096;

// The next line of a dump, cut to kMaxDumpLine characters; false at the end.
bool readDumpLine(std::istream& in, std::string& line)
{
    line.clear();
    // Reading from the stream buffer one character at a time keeps only the first kMaxDumpLine
    // characters of a long line, while the rest up to the newline is still consumed.
    std::streambuf* buffer = in.rdbuf();
    bool any = false;
    for (int c = buffer->sbumpc(); c != std::char_traits<char>::eof(); c = buffer->sbumpc()) {
        any = true;
        if (c == '\n') {
            return true;
        }
        if (line.size() < kMaxDumpLine) {
            line += static_cast<char>(c);
        }
    }
    // A last line without a newline still counts; nothing left to read gives false.
    return any;
}

// An output stream over a descriptor the caller keeps open: the trace file
// is written through the descriptor that was checked when it was opened.
class DescriptorBuffer : public std::streambuf {
public:
    // The whole 64 KiB array is the put area; nothing reaches the descriptor until it fills, sync
    // runs or the buffer is destroyed.
    explicit DescriptorBuffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }
    ~DescriptorBuffer() override { drain(); }
    DescriptorBuffer(const DescriptorBuffer&) = delete;
    DescriptorBuffer& operator=(const DescriptorBuffer&) = delete;

protected:
    int overflow(int c) override
    {
        // A full area is written out first; returning eof on failure makes the ostream set badbit.
        if (drain() != 0) {
            return traits_type::eof();
        }
        // An eof argument only asks for the drain, with no character to store.
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return drain(); }

private:
    // 0, or -1 with errno from the failed write.
    int drain()
    {
        const char* at = pbase();
        while (at < pptr()) {
            const ssize_t written = ::write(fd_, at, static_cast<size_t>(pptr() - at));
            // A write interrupted by a signal is retried rather than failing the whole file.
            if (written < 0 && errno == EINTR) {
                continue;
            }
            // A zero-byte write also counts as failure, so the loop cannot spin without progress.
            if (written <= 0) {
                return -1;
            }
            at += written;
        }
        // The put area is reset only once every byte is out; on failure the unwritten bytes stay
        // in place.
        setp(buffer_, buffer_ + sizeof buffer_);
        return 0;
    }

    int fd_;
    char buffer_[1 << 16];
};

}  // namespace

// Takes size bits of event from bit offset up; an empty or out-of-range field gives 0, and a size
// of 64 or more takes every bit above offset. Example: offset 8, size 4 on 0xabcd gives 0xb.
uint64_t extractBits(Event event, int32_t offset, int32_t size)
{
    if (size <= 0 || offset < 0 || offset >= 64) {
        return 0;
    }
    if (size >= 64) {
        return event >> offset;
    }
    return (event >> offset) & ((uint64_t{1} << size) - 1);
}

// The device's event layout is copied once, so every decode uses these numbers; when device
// information cannot be fetched it throws std::invalid_argument, which runCollection turns into
// status 4.
PtrcEventParser::PtrcEventParser(SessionData& session)
{
    setModuleLogLevel("ptrc_parse");
    ZTK_LOG_DEBUG("");
    std::shared_ptr<ztk_core::DeviceInfo> info;
    if (fetchDeviceInfo(info, session.dev, 0, session.deviceName) != 0) {
        throw std::invalid_argument("could not fetch device info");
    }
    eventIdOffs = info->GetEventIdOffs();
    eventIdSize = info->GetEventIdSize();
    eventLostBitOffs = info->GetEventLostBitOffs();
    eventTsOffs = info->GetEventTsOffs();
    eventTsSize = info->GetEventTsSize();
    eventUnrelBitOffs = info->GetEventUnrelBitOffs();
    eventDataOffs = info->GetEventDataOffs();
    eventDataSize = info->GetEventDataSize();
    tsId = static_cast<uint8_t>(info->GetTsId());
    prevTimestamp = 0;
    curTimestamp = 0;
}

PtrcEventParser::~PtrcEventParser() = default;

void PtrcEventParser::parseEvents(const CmdLineParserParams& params, SessionData& session)
{
    ZTK_LOG_DEBUG("");
    // Any exception becomes kStepFailed in result, which runCollection reads after the join, so
    // nothing escapes the thread.
    try {
        result = params.stream || params.parse ? writeEventsToConsule(params, session)
                                               : writeEventsToFile(params, session);
    } catch (const std::exception& error) {
        std::cerr << "-E- " << error.what() << std::endl;
        result = kStepFailed;
    }
}

int PtrcEventParser::waitForCollector(SessionData& session)
{
    ZTK_LOG_DEBUG("");
    // The count and the events are read only once the producer is gone: a
    // pass under way when the stop flag is set still adds to the ring.
    const auto poll = ztk_core::TestSettingOr("ZTK_TEST_KRXPTRACE_PAUSE_MS", kCollectorPoll);
    while (!session.collectorFinished.load()) {
        std::this_thread::sleep_for(stopRequested.load() ? std::min(poll, kStoppingPoll) : poll);
    }
    ZTK_LOG_INFO("Parser done waiting");
    return 0;
}

int PtrcEventParser::writeEventsToFile(const CmdLineParserParams& params, SessionData& session)
{
    ZTK_LOG_DEBUG("");
    // The file is written only after the collector has finished, so the header's count matches
    // what the ring holds.
    waitForCollector(session);
    // A collection run opened its file before the device was programmed.
    if (session.trcFileFd < 0) {
        if (int status = openTraceOutput(params.trc_file, session); status != 0) {
            return status;
        }
    }
    struct stat file {};
    // Only a regular file is emptied; a pipe or device as output is written without truncation,
    // and an fstat failure skips the check.
    if (fstat(session.trcFileFd, &file) == 0 && S_ISREG(file.st_mode) && ftruncate(session.trcFileFd, 0) != 0) {
        return writeFailed(params.trc_file);
    }
    bool written = false;
    {
        DescriptorBuffer buffer(session.trcFileFd);
        std::ostream out(&buffer);
        uint32_t count = 0;
        if (int status = writeTrcFileHeader(params, session, out, count); status != 0) {
            return status;
        }
        writeTrcFileData(session, out, count);
        out.flush();
        // A failed drain in overflow or sync sets badbit, so the stream state after the flush
        // tells whether every byte was written.
        written = static_cast<bool>(out);
    }
    const int fd = session.trcFileFd;
    // The session lets go of the descriptor before it is closed, so nothing closes it a second
    // time.
    session.trcFileFd = -1;
    if (!written) {
        const int status = writeFailed(params.trc_file);
        close(fd);
        return status;
    }
    // close can report a write error of its own, so its failure also fails the run with
    // kFileFailed.
    return close(fd) == 0 ? 0 : writeFailed(params.trc_file);
}

int PtrcEventParser::writeFailed(const std::string& path)
{
    // Saved first, as writing to std::cerr may change errno.
    const int error = errno;
    std::cerr << "Failed to write trc file \"" << path << "\", Reason: " << std::strerror(error) << std::endl;
    return kFileFailed;
}

int PtrcEventParser::writeTrcFileHeader(const CmdLineParserParams& params, SessionData& session, std::ostream& out,
                                        uint32_t& count)
{
    ZTK_LOG_DEBUG("");
    std::shared_ptr<ztk_core::DeviceInfo> info;
    if (int status = fetchDeviceInfo(info, session.dev, 0, session.deviceName); status != 0) {
        std::cerr << "Failed to init ZTK_CORE, Parsing cannot start" << std::endl;
        return status;
    }
    count = session.ring ? session.ring->count() : 0;

    auto header = std::make_unique<TrcFileHeader>();
    std::memcpy(header->magic, "Krx", 4);
    header->words[TRC_WORD_VERSION] = kTrcVersion;
    header->words[TRC_WORD_FORMAT] = kTrcFormat;
    header->words[TRC_WORD_HW_DEVICE_ID] = static_cast<uint32_t>(info->GetHwDeviceId());
    header->words[TRC_WORD_EVENT_COUNT] = count;
    header->words[TRC_WORD_PTR_CHUNK_SIZE] = static_cast<uint32_t>(info->GetPtrChunkSize());
    header->words[TRC_WORD_TIMESTAMP_EVENT_ID] = static_cast<uint32_t>(info->GetTsId());
    // Stored minus one in 4 bits: mode 1 becomes 0 and mode 16 becomes 15.
    header->collect_mode_minus_1 = static_cast<uint8_t>(params.mode - 1) & 0xf;
    header->mem_access_minus_1 = static_cast<uint8_t>(params.mem_access - 1) & 0xf;
    header->flag = 1;
    // Only configured events get a name slot, in the database map's order, up to kHeaderNames of
    // them.
    size_t entry = 0;
    for (const auto& [name, event] : session.eventDb.events) {
        if (entry == kHeaderNames) {
            break;
        }
        if (event.configured) {
            std::strncpy(header->event_names[entry], event.traceName.c_str(), kNameBytes);
            // A name is cut to its first 64 characters and always ends with a terminator.
            header->event_names[entry][kNameBytes] = '\0';
            ++entry;
        }
    }
    // Built from the header just filled in; writeTrcFileData reads this table.
    fileEventIds_ = trcFileEventIds(session.eventDb, *header);
    std::vector<uint8_t> image(kHeaderBytes, 0);
    trc_file_header_pack(header.get(), image.data());
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    return 0;
}

std::array<uint8_t, 256> PtrcEventParser::trcFileEventIds(const PtrcEventDb& db, const TrcFileHeader& header) const
{
    // The ids parse mode gives (PtrcConfigure::readTrcFileHeader): the unit
    // events of the database under their database ids, then the header's
    // names in order, a unit event under its database id and every other
    // event under the next id from kEventIdsWithoutMap.
    std::map<std::string, uint32_t> fileIds;
    std::array<bool, 256> taken{};
    for (const auto& [id, name] : db.eventNames) {
        // Unit events below kEventIdsWithoutMap keep their database ids, so those ids are reserved
        // before any name is mapped.
        if (id < kEventIdsWithoutMap && isHwUnitEventName(name)) {
            taken[id] = true;
        }
    }
    uint32_t next = kEventIdsWithoutMap;
    for (const char* entry : header.event_names) {
        auto name = entry[0] == '\0' ? db.traceNames.end() : db.traceNames.find(entry);
        if (name == db.traceNames.end() || db.events.count(name->second) == 0) {
            continue;
        }
        // Non-unit names take consecutive ids in header order: the first two get
        // kEventIdsWithoutMap and the one after it.
        const uint32_t id = isHwUnitEventName(name->second) ? db.events.at(name->second).id : next++;
        // An id of 256 or more has no place in the byte-wide table and is left out.
        if (id < taken.size()) {
            fileIds[name->second] = id;
            taken[id] = true;
        }
    }
    // Reserved so that no other event is mapped onto the timestamp id.
    taken[tsId] = true;

    // Collection ids become file ids; an id the collection did not configure
    // must not become one parse mode decodes.
    std::array<uint8_t, 256> ids{};
    // An event without a file id whose own id parse mode gives to another event is moved to this
    // lowest unreserved id; with none free it keeps its id.
    const auto freeId = std::find(taken.begin(), taken.end(), false);
    for (uint32_t id = 0; id < ids.size(); ++id) {
        ids[id] = static_cast<uint8_t>(id);
        // Timestamp events keep their id, so they stay timestamp events in the file.
        if (id == tsId) {
            continue;
        }
        auto configured = db.configuredEvents.find(id);
        auto fileId = configured == db.configuredEvents.end() ? fileIds.end() : fileIds.find(configured->second);
        if (fileId != fileIds.end()) {
            ids[id] = static_cast<uint8_t>(fileId->second);
        } else if (taken[id] && freeId != taken.end()) {
            ids[id] = static_cast<uint8_t>(freeId - taken.begin());
        }
    }
    return ids;
}

std::array<uint8_t, 256> PtrcEventParser::sameEventIds()
{
    std::array<uint8_t, 256> ids{};
    for (size_t id = 0; id < ids.size(); ++id) {
        ids[id] = static_cast<uint8_t>(id);
    }
    return ids;
}

int PtrcEventParser::writeTrcFileData(SessionData& session, std::ostream& out, uint32_t count)
{
    ZTK_LOG_DEBUG("");
    if (!session.ring) {
        return 0;
    }
    // The event's id field, as far as an id reaches (8 bits).
    const int32_t idBits = std::min<int32_t>(eventIdSize, 8);
    // A field starting or running beyond bit 63 gives mask 0, which leaves events as they are.
    // Example: offset 56, size 8 gives 0xff00000000000000.
    const uint64_t idMask = idBits <= 0 || eventIdOffs < 0 || eventIdOffs + idBits > 64
                                ? 0
                                : ((uint64_t{1} << idBits) - 1) << eventIdOffs;
    // The header's count: the collector has finished, so the ring holds
    // exactly that many.
    Event event = 0;
    // Stops at count or when the ring runs dry, whichever comes first.
    for (uint32_t written = 0; written < count && session.ring->pop(event); ++written) {
        if (idMask != 0) {
            const uint64_t id = fileEventIds_[getEventId(event)];
            // Only the id bits change; timestamp and data bits pass through.
            event = (event & ~idMask) | (id << eventIdOffs & idMask);
        }
        // Raw in host byte order, the order decodeTrcFile reads them back in.
        out.write(reinterpret_cast<const char*>(&event), sizeof event);
    }
    return 0;
}

int PtrcEventParser::writeEventsToConsule(const CmdLineParserParams& params, SessionData& session)
{
    ZTK_LOG_DEBUG("");
    Event event = 0;
    if (session.ring) {
        while (!session.collectorFinished.load()) {
            if (session.ring->pop(event)) {
                if (int status = parseSingleEventFlow(params, session, event); status != 0) {
                    return status;
                }
            }
        }
        // Events pushed between the last pop and the finish flag are printed here.
        while (session.ring->pop(event)) {
            if (int status = parseSingleEventFlow(params, session, event); status != 0) {
                return status;
            }
        }
    }
    // Events after the last timestamp event have no time to print with, so they are reported as
    // dropped.
    dropPendingEvents("after the last timestamp event");
    return 0;
}

// ---- parse mode ----

int PtrcEventParser::parseEventsFromFile(const CmdLineParserParams& params, SessionData& session)
{
    ZTK_LOG_DEBUG("");
    const int status = params.raw_dump ? decodeDumpFile(params, session) : decodeTrcFile(params, session);
    // Only a successful decode reports the events left pending.
    if (status == 0) {
        dropPendingEvents("after the last timestamp event");
    }
    return status;
}

int PtrcEventParser::decodeChunk(const CmdLineParserParams& params, SessionData& session,
                                 const std::vector<Event>& events)
{
    // The first failing event stops the chunk and its status is returned; the events after it are
    // not decoded.
    for (Event event : events) {
        if (int status = parseSingleEventFlow(params, session, event); status != 0) {
            return status;
        }
    }
    return 0;
}

int PtrcEventParser::decodeTrcFile(const CmdLineParserParams& params, SessionData& session)
{
    std::ifstream in(params.input, std::ios::binary);
    if (!in.is_open()) {
        return reportFileOpenError("trc", params.input);
    }
    std::vector<uint8_t> image(kHeaderBytes, 0);
    in.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
    if (static_cast<size_t>(in.gcount()) != kHeaderBytes) {
        std::cerr << "-E- Trace file \"" << params.input << "\" is cut short: its header has " << in.gcount()
                  << " of " << kHeaderBytes << " bytes" << std::endl;
        return kFileFailed;
    }
    auto header = std::make_unique<TrcFileHeader>();
    trc_file_header_unpack(header.get(), image.data());
    // Events beyond the count are not the collection's; a file cut short
    // (a full disk) still gives the whole events it holds.
    const uint32_t count = header->words[TRC_WORD_EVENT_COUNT];
    std::vector<Event> chunk;
    uint64_t decoded = 0;
    while (decoded < count) {
        // Example: a count of 10000 reads chunks of 4096, 4096 and 1808 events.
        chunk.resize(static_cast<size_t>(std::min<uint64_t>(kDecodeChunk, count - decoded)));
        in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * sizeof(Event)));
        // A trailing piece smaller than one Event is dropped.
        const size_t whole = static_cast<size_t>(in.gcount()) / sizeof(Event);
        const bool shortRead = whole < chunk.size();
        chunk.resize(whole);
        if (int status = decodeChunk(params, session, chunk); status != 0) {
            return status;
        }
        decoded += whole;
        if (shortRead) {
            std::cerr << "-W- Trace file \"" << params.input << "\" is shorter than its header says: it counts "
                      << count << " events, the file holds " << decoded << std::endl;
            break;
        }
    }
    return 0;
}

int PtrcEventParser::decodeDumpFile(const CmdLineParserParams& params, SessionData& session)
{
    std::ifstream in(params.input);
    if (!in.is_open()) {
        return reportFileOpenError("dump", params.input);
    }
    std::vector<Event> chunk;
    chunk.reserve(kDecodeChunk);
    // One pass over the lines: every one checked, decoded in pieces or not.
    auto pass = [&](bool decode, uint64_t& lines) {
        lines = 0;
        for (std::string line; readDumpLine(in, line); ++lines) {
            if (int status = parseDumpLine(line, chunk); status != 0) {
                return status;
            }
            // The checking pass throws each parsed event away at once, so it holds at most one.
            if (!decode) {
                chunk.clear();
            } else if (chunk.size() == kDecodeChunk) {
                if (int status = decodeChunk(params, session, chunk); status != 0) {
                    return status;
                }
                chunk.clear();
            }
        }
        return decode ? decodeChunk(params, session, chunk) : 0;
    };
    uint64_t lines = 0;
    // A dump with a line that is no event decodes nothing: the lines are
    // checked before any is decoded, where the input can be read again.
    if (in.tellg() != std::streampos(-1)) {
        if (int status = pass(false, lines); status != 0) {
            return status;
        }
        ZTK_LOG_INFO("file " + params.input + " contains " + std::to_string(lines) + " lines");
        // clear removes the end-of-file state the first pass left, so the seek and the second pass
        // can read.
        in.clear();
        in.seekg(0);
    }
    return pass(true, lines);
}

int parseDumpLine(const std::string& line, std::vector<Event>& events)
{
    std::istringstream words(line);
    std::string text[2];
    int64_t value[2] = {};
    bool good = true;
    // Base 0 accepts decimal, 0x hex and leading-zero octal; words after the second are ignored.
    // Example: "0x1 0x2" gives 0x100000002.
    for (int i = 0; i < 2 && good; ++i) {
        good = static_cast<bool>(words >> text[i]);
        if (!good) {
            break;
        }
        const char* start = text[i].c_str();
        char* end = nullptr;
        errno = 0;
        const long long number = std::strtoll(start, &end, 0);
        // A word need only begin with a number: "12abc" is read as 12.
        good = end != start && errno != ERANGE;
        value[i] = number;
    }
    // The second number is the lower half: wider, it would overwrite the upper.
    if (!good || value[1] < 0 || value[1] > INT64_C(0xffffffff)) {
        std::cerr << "failed to parse line: " << line << std::endl;
        return kStepFailed;
    }
    // The first number fills the upper 32 bits; any of its bits above 32 fall off.
    events.push_back(static_cast<uint64_t>(value[0]) << 32 | static_cast<uint64_t>(value[1]));
    return 0;
}

// ---- decoding ----

int PtrcEventParser::parseSingleEventFlow(const CmdLineParserParams& params, SessionData& session, Event event)
{
    ZTK_LOG_DEBUG("parsing event [" + std::to_string(event) + "]");
    // A timestamp event advances the time and prints every event buffered since the last one;
    // other events wait, as their short timestamps are resolved against the timestamp event that
    // follows them.
    if (isTimestampEvent(event)) {
        handleTimestampEvent(event, params);
        return standardOutputFailed() ? kFileFailed : evaluateEventBuffer(params, session);
    }
    pendingEvents.push_back(event);
    if (pendingEvents.size() > kMaxPendingEvents) {
        std::cerr << "NO Timestamp event in the last 256 events" << std::endl;
        return kStepFailed;
    }
    return 0;
}

uint8_t PtrcEventParser::getEventId(Event event) const
{
    // Cut to 8 bits: an id field wider than 8 bits gives only its low 8.
    return static_cast<uint8_t>(extractBits(event, eventIdOffs, eventIdSize));
}

bool PtrcEventParser::isTimestampEvent(Event event) const
{
    return getEventId(event) == tsId;
}

uint64_t PtrcEventParser::getFullTimestamp(Event event) const
{
    // eventDataSize - 1 data bits shifted left by 8, joined with eventTsSize + 1 timestamp bits.
    // Example: data bits 0x3 and timestamp bits 0x25 give 0x325.
    return extractBits(event, eventDataOffs, eventDataSize - 1) << 8 |
           extractBits(event, eventTsOffs, eventTsSize + 1);
}

uint64_t PtrcEventParser::getEventTimestamp(Event event) const
{
    const auto current = static_cast<uint64_t>(curTimestamp);
    // Keeps the running time's bits above bit 6 and puts the event's own 7 bits below them.
    // Example: curTimestamp 0x1234 and event bits 0x50 give 0x1250, above 0x1234, so the result is
    // 0x11d0.
    const uint64_t candidate = (current & ~uint64_t{0x7f}) | (extractBits(event, eventTsOffs, eventTsSize) & 0x7f);
    // Later than the running time: the event's time is in the period before.
    // Before the first period there is none to step back to.
    if (candidate > current && candidate >= 0x80) {
        return candidate - 0x80;
    }
    return candidate;
}

void PtrcEventParser::handleTimestampEvent(Event event, const CmdLineParserParams& params)
{
    const uint64_t full = getFullTimestamp(event);
    // Compared as a signed difference: a time equal to or below the current one leaves the time
    // unchanged and drops the buffered events.
    if (static_cast<int64_t>(full - static_cast<uint64_t>(curTimestamp)) <= 0) {
        dropPendingEvents("before a timestamp event that does not advance the time");
        return;
    }
    prevTimestamp = curTimestamp;
    curTimestamp = static_cast<int64_t>(full);
    if (params.print_ts) {
        printTimestampEvent(params);
    }
}

void PtrcEventParser::printTimestampEvent(const CmdLineParserParams& params)
{
    line_.clear();
    // Zero-filled to 12 digits in the chosen base, e.g. 0x1a2b as 000000001a2b.
    appendNumber(line_, static_cast<uint64_t>(curTimestamp), params.ts_decimal ? 10 : 16, 12);
    line_ += "    Time Stamp Event\n";
    std::cout.write(line_.data(), static_cast<std::streamsize>(line_.size()));
    std::cout.flush();
}

Event PtrcEventParser::popPendingEvent()
{
    // The buffer must not be empty: front() on an empty vector is undefined.
    const Event event = pendingEvents.front();
    pendingEvents.erase(pendingEvents.begin());
    return event;
}

int PtrcEventParser::evaluateEventBuffer(const CmdLineParserParams& params, SessionData& session)
{
    // In arrival order; one erase for the lot rather than one per event.
    for (Event event : pendingEvents) {
        // Resolved against curTimestamp, which the caller has just advanced to this timestamp
        // event.
        printEvent(params, session, event, getEventTimestamp(event));
        // Standard output cannot be written: that was said where it failed,
        // and decoding on would only lose the rest.
        if (standardOutputFailed()) {
            pendingEvents.clear();
            return kFileFailed;
        }
    }
    pendingEvents.clear();
    return 0;
}

void PtrcEventParser::dropPendingEvents(const char* reason)
{
    if (!pendingEvents.empty()) {
        std::cerr << pendingEvents.size() << " events " << reason << " were not decoded" << std::endl;
        pendingEvents.clear();
    }
}

void PtrcEventParser::printEvent(const CmdLineParserParams& params, SessionData& session, Event event,
                                 uint64_t timestamp)
{
    const PtrcEventDb& db = session.eventDb;
    // An unknown id or name, group or format is reported on std::cerr and the event skipped, with
    // no effect on the status.
    auto configured = db.configuredEvents.find(getEventId(event));
    if (configured == db.configuredEvents.end()) {
        reportEvent("Received event which was not configured", event);
        return;
    }
    auto found = db.events.find(configured->second);
    if (found == db.events.end()) {
        reportEvent("Received event which was not in device database", event);
        return;
    }
    const PtrcEventDef& def = found->second;
    // The first group's selector picks the group, the group's first format's
    // selector the format; a value the database does not list is reported.
    if (def.groups.empty()) {
        reportEvent("Received event with no group in device database", event);
        return;
    }
    const PtrcEventGroup& first = def.groups.front();
    // The selector value is the group's index: with one group, any non-zero selector is reported.
    const auto groupIndex = static_cast<uint32_t>(extractBits(event, first.selectorOffset, first.selectorSize));
    if (groupIndex >= def.groups.size()) {
        reportEvent("Received event whose group selector is not in device database", event);
        return;
    }
    const PtrcEventGroup& group = def.groups[groupIndex];
    if (group.formats.empty()) {
        reportEvent("Received event with no format in device database", event);
        return;
    }
    const PtrcEventFormat& firstFormat = group.formats.front();
    const auto formatIndex =
        static_cast<uint32_t>(extractBits(event, firstFormat.selectorOffset, firstFormat.selectorSize));
    if (formatIndex >= group.formats.size()) {
        reportEvent("Received event whose format selector is not in device database", event);
        return;
    }
    const PtrcEventFormat& format = group.formats[formatIndex];

    line_.clear();
    appendNumber(line_, timestamp, params.ts_decimal ? 10 : 16, 12);
    line_ += "    ";
    const size_t labelStart = line_.size();
    line_ += def.name;
    if (!group.name.empty()) {
        line_ += ':';
        line_ += group.name;
    }
    // Padded to the database's widest label plus two; a negative labelWidth gives two. Example:
    // labelWidth 10 and label "ab:cd" get 7 spaces.
    const size_t labelWidth = db.labelWidth < 0 ? 2 : static_cast<size_t>(db.labelWidth) + 2;
    if (line_.size() - labelStart < labelWidth) {
        line_.append(labelWidth - (line_.size() - labelStart), ' ');
    }
    // Starts from ts_decimal and turns false after the first field without an enum, so later
    // numbers that cannot be translated print in hex.
    bool decimal = params.ts_decimal;
    for (const PtrcEventField& field : format.fields) {
        line_ += ' ';
        line_ += field.name;
        line_ += ':';
        // Read as 32 bits and viewed as signed, so a field with bit 31 set prints as negative in
        // decimal.
        const auto value = static_cast<int32_t>(static_cast<uint32_t>(extractBits(event, field.bitOffset, field.bitSize)));
        if (field.enumName.empty()) {
            line_ += " 0x";
            appendNumber(line_, static_cast<uint32_t>(value), 16);
            decimal = false;
            continue;
        }
        auto table = db.enumTables.find(field.enumName);
        if (table == db.enumTables.end()) {
            std::cerr << "could not translate " << field.enumName << " enum missing in databse" << std::endl;
            line_ += ' ';
            appendValue(line_, value, decimal);
            continue;
        }
        // Enum tables are keyed by byte, so a value outside 0 to 255 cannot match and is printed
        // as a number after an error line.
        auto text = value < 0 || value > 0xff ? table->second.values.end()
                                              : table->second.values.find(static_cast<uint8_t>(value));
        if (text == table->second.values.end()) {
            std::cerr << "could not translate " << field.enumName << " enum value out of range" << std::endl;
            line_ += ' ';
            appendValue(line_, value, decimal);
            continue;
        }
        line_ += ' ';
        line_ += text->second;
    }
    line_ += '\n';
    std::cout.write(line_.data(), static_cast<std::streamsize>(line_.size()));
    // Flushed per line, so event lines keep their order with the reports on std::cerr.
    std::cout.flush();
}
