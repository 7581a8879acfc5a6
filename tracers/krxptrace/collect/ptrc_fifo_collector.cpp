/*
 * Runs one FIFO-mode pass. It issues a resource dump of the tracer FIFO segment, then checks the
 * error segment and the FIFO segment's header. Next it seeks the dump's rewound stream past the
 * 16-byte segment header and pushes each 8-byte event into the session ring. A missing FIFO
 * segment or a wrong segment type ends the pass with no events. A dump error, a malformed segment
 * or a failed read ends the collection through fail, and a full ring sets the stop flag.
 */
#include "tracers/krxptrace/collect/ptrc_fifo_collector.h"

#include <iostream>
#include <stdexcept>
#include <string>

#include "resource_dump/resource_dump_command.h"
#include "tracers/krxptrace/ptrc_signals.h"
#include "ztk_core/ztk_core_utils/Logger.h"

namespace {

namespace rd = ztk::resource_dump;

// The FIFO segment is the third of the dump, after the info and command
// segments.
constexpr size_t kFifoSegmentIndex = 2;
// Its header word and three more words come before the events.
constexpr uint32_t kFifoHeaderWords = 4;
constexpr uint32_t kFifoHeaderBytes = 4 * kFifoHeaderWords;
constexpr uint32_t kEventBytes = 8;

}  // namespace

void PtrcFifoCollector::collectEventsOnce(const CmdLineParserParams& params, SessionData& session)
{
    ZTK_LOG_DEBUG("");
    try {
        rd::ResourceDumpRequest request;
        request.segment_type = rd::kTracerFifoSegment;
        rd::ResourceDumpDeviceAttributes attributes;
        attributes.device_name = params.device;
        attributes.vhca_id = rd::kNoVhcaId;
        rd::DumpCommand dump(session.dev, request, rd::kUnlimitedDepth, false, attributes);
        dump.Run();
        std::istream& in = dump.RewoundInput();

        std::string errorText;
        if (dump.ErrorSegmentText(errorText)) {
            std::cerr << errorText << std::endl;
            fail();
            return;
        }
        uint32_t header = 0;
        try {
            header = dump.SegmentHeaderAt(kFifoSegmentIndex);
        } catch (const rd::ResourceDumpException& error) {
            if (error.Code() == rd::ResourceDumpException::kDataIndexOutOfRange) {
                // The loop in collectEvents simply tries again on the next pass.
                return;  // no FIFO segment this time
            }
            // Any other dump error reaches the outer catch and fails the collection.
            throw;
        }
        // The low 16 bits hold the segment type and the high 16 bits the segment length in 4-byte
        // words.
        const uint32_t type = header & 0xffff;
        if (type != rd::kTracerFifoSegment) {
            std::cout << "wrong_segment: " << type << std::endl;
            return;
        }
        const uint32_t words = header >> 16;
        const uint64_t start = dump.SegmentOffsets().at(kFifoSegmentIndex);
        // A segment shorter than its own header, or past the dump, has no
        // events to count.
        if (words < kFifoHeaderWords || start + uint64_t{words} * 4 > dump.DataSize()) {
            throw std::runtime_error("-E- The tracer's FIFO segment of " + std::to_string(words) +
                                     " words does not hold its header and events");
        }
        // For 20 words: 80 bytes less the 16-byte header leaves 64 bytes, which is 8 events; the
        // division drops any trailing partial event.
        const uint32_t count = (words * 4 - kFifoHeaderBytes) / kEventBytes;
        // Clears any error state left on the stream so the seek can take effect.
        in.clear();
        in.seekg(static_cast<std::streamoff>(start + kFifoHeaderBytes));
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t high = 0;
            uint32_t low = 0;
            // The first four bytes become the high half of the event and the next four the low
            // half.
            in.read(reinterpret_cast<char*>(&high), sizeof high);
            in.read(reinterpret_cast<char*>(&low), sizeof low);
            if (!in) {
                throw std::runtime_error("-E- The tracer's FIFO segment could not be read");
            }
            if (!session.ring->push(uint64_t{high} << 32 | low)) {
                // A rejected push loses that event, but it is still counted on the bar.
                ZTK_LOG_WARNING("buffer is full, event will be lost");
            }
            progressBar.Add(1);
        }
        if (session.ring->full()) {
            ZTK_LOG_INFO("Event buffer is full, stop collecting events.");
            // Ends the collection; in the program test 1034 events are offered, 1024 fill the ring
            // and 10 stay queued.
            stopRequested.store(true);
        }
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        fail();
    }
}
