#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tools_layouts/trc_file_header.h"
#include "tracers/krxptrace/ptrc_arg_parser.h"
#include "tracers/krxptrace/ptrc_base_data.h"

// The consumer side of the trace tool. In a collection it either decodes the
// events to standard output while they are collected (stream option) or,
// once the collector has finished, writes them with a header into the trace
// file. In parse mode it decodes the events of a trace file or a raw dump,
// reading them a bounded piece at a time.
//
// Decoding: an event carries an id, the low 7 bits of its time and data bits,
// where the device's "tracers_info" says. Timestamp events (id `tsId`) carry
// the full running time; every other event waits in `pendingEvents` until
// the next timestamp event gives it its full time, then is printed.
//
// A trace file records the names of the configured events, not their ids:
// parse mode numbers them anew. The writer renumbers the events into that
// numbering, so that the file decodes as the collection streamed would.
class PtrcEventParser {
public:
    // Throws std::invalid_argument "could not fetch device info" when the
    // session's device has no device information.
    explicit PtrcEventParser(SessionData& session);
    virtual ~PtrcEventParser();
    PtrcEventParser(const PtrcEventParser&) = delete;
    PtrcEventParser& operator=(const PtrcEventParser&) = delete;

    // The parser thread's body; its result is kept in `result`.
    void parseEvents(const CmdLineParserParams& params, SessionData& session);
    // Returns 0 once the collector has finished: every 2 seconds while the
    // collection runs, at short intervals once the stop flag is set.
    int waitForCollector(SessionData& session);

    // The trace file, through the session's descriptor when the run opened
    // it already: 0, 6 when it cannot be opened or written, or the header's
    // failure. The descriptor is closed.
    int writeEventsToFile(const CmdLineParserParams& params, SessionData& session);
    // `count` receives the number of events the header announces.
    int writeTrcFileHeader(const CmdLineParserParams& params, SessionData& session, std::ostream& out,
                           uint32_t& count);
    // Writes `count` events of the ring, 8 bytes each in host byte order,
    // each under the id the header just written gives its event.
    int writeTrcFileData(SessionData& session, std::ostream& out, uint32_t count);

    // Decodes until the collection has ended and the ring is empty: 0, or the
    // first failure of the per-event handling.
    int writeEventsToConsule(const CmdLineParserParams& params, SessionData& session);

    // ---- parse mode ----
    // Decodes the input (a trace file, or a raw dump with that option) a
    // bounded piece at a time: 0, 6 when it cannot be opened (or a trace
    // file's header is cut short), 3 for a dump line that is no event (then
    // nothing is decoded) or the first failure of the per-event handling.
    int parseEventsFromFile(const CmdLineParserParams& params, SessionData& session);
    // The header's count of events at most; a file that holds fewer gives
    // the whole ones it holds and a warning on standard error.
    int decodeTrcFile(const CmdLineParserParams& params, SessionData& session);
    int decodeDumpFile(const CmdLineParserParams& params, SessionData& session);

    // ---- decoding of one event ----
    // 0, or 3 when more than 256 events arrive without a timestamp event.
    int parseSingleEventFlow(const CmdLineParserParams& params, SessionData& session, Event event);
    // Prints every pending event; 0.
    int evaluateEventBuffer(const CmdLineParserParams& params, SessionData& session);
    uint8_t getEventId(Event event) const;
    bool isTimestampEvent(Event event) const;
    // The data field one bit narrower and the timestamp field one bit wider
    // than the layout's sizes: that is how timestamp events lay out the time.
    uint64_t getFullTimestamp(Event event) const;
    uint64_t getEventTimestamp(Event event) const;
    void handleTimestampEvent(Event event, const CmdLineParserParams& params);
    void printTimestampEvent(const CmdLineParserParams& params);
    Event popPendingEvent();

    // The parser thread's result, read after it is joined.
    int result = 0;

    int64_t prevTimestamp = 0;
    int64_t curTimestamp = 0;
    std::vector<Event> pendingEvents;
    int32_t eventIdOffs = 0;
    int32_t eventIdSize = 0;
    int32_t eventLostBitOffs = 0;
    int32_t eventTsOffs = 0;
    int32_t eventTsSize = 0;
    int32_t eventUnrelBitOffs = 0;
    int32_t eventDataOffs = 0;
    int32_t eventDataSize = 0;
    uint8_t tsId = 0;

protected:
    // A parser whose layout its maker sets, without device information.
    PtrcEventParser() = default;

private:
    // By collection id, the id parse mode gives the event in a file with
    // this header; an id the collection did not configure stays one parse
    // mode does not decode either.
    std::array<uint8_t, 256> trcFileEventIds(const PtrcEventDb& db, const TrcFileHeader& header) const;
    static std::array<uint8_t, 256> sameEventIds();
    // "Failed to write trc file" with the reason in errno; 6.
    static int writeFailed(const std::string& path);
    int decodeChunk(const CmdLineParserParams& params, SessionData& session, const std::vector<Event>& events);
    // Writes one decoded line of the event, or says on stderr why it has none.
    void printEvent(const CmdLineParserParams& params, SessionData& session, Event event, uint64_t timestamp);
    // Says on stderr how many pending events are dropped, and why.
    void dropPendingEvents(const char* reason);

    std::string line_;  // reused for every printed line
    std::array<uint8_t, 256> fileEventIds_ = sameEventIds();
};

// Bits [offset, offset + size) of the event: 0 for size 0, the event itself
// for size 64; offsets outside the event give 0.
uint64_t extractBits(Event event, int32_t offset, int32_t size);

// One line of a raw dump: two numbers (C's automatic base), the event's upper
// and lower 32 bits, appended to `events`. 0, or 3 after a message when the
// line does not hold them or the second does not fit in 32 bits.
int parseDumpLine(const std::string& line, std::vector<Event>& events);
