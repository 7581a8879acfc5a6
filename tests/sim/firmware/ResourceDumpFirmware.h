#pragma once

// The resource dumps of a simulated firmware. A tool names an object of the
// firmware (a segment type, two indexes, two object counts) in a GET of the
// resource-dump register (0xC000 on adapters, MORD 0x9153 on switches) and
// receives the object's dump as a stream of segments, at most 208 bytes per
// reply, repeating the GET while the reply says more follows.
//
// Register image (256 bytes, big-endian words): word 0 more_dump (bit 31),
// inline_dump (bit 30), vhca_id_valid (bit 29), seq_num (bits 16-19),
// segment_type (bits 0-15); word 1 vhca_id (bits 0-15); words 2 and 3
// index1 and index2; word 4 num_of_obj1 (bits 16-31) and num_of_obj2 (bits
// 0-15); bytes 24-31 device_opaque; word 8 mkey; word 9 size (bytes of
// inline data); bytes 40-47 address; bytes 48-255 the inline data.
//
// The exchange: the firmware answers a request with seq_num n with seq_num
// n + 1 (modulo 16). A request whose device_opaque is 0 starts a dump; a
// reply with more_dump set carries in device_opaque the token of the dump
// under way, which the next request echoes to receive the next piece. Only
// inline dumps are served (inline_dump set); other requests, unknown tokens,
// SETs and short images are refused with a register status.
//
// A dump is a sequence of segments, each a header word (type in bits 0-15,
// length in words, header included, in bits 16-31) and its payload words:
// an info segment (0xFFFE), the command segment echoing the request
// (0xFFFA), the object's own segments, and the end-of-dump segment (0xFFFB).
// An object the firmware does not have ends its dump with an error segment
// (0xFFFC: syndrome word, a reserved word and 32 bytes of text) instead.
// Objects hold reference segments (0xFFFD: type, index1, index2, num_of_obj1
// << 16 | num_of_obj2) that name further objects for the tool to dump. The
// tracer's FIFO segment (0x502C) is made when its dump starts, from the
// events its event source hands over.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace ztk_sim {

class TlvFirmware;

// Where the firmware tracer's events come from: a dump of the FIFO segment
// takes at most maxEvents of them, oldest first. Called from the thread that
// serves the register access.
class TraceEventSource {
public:
    virtual ~TraceEventSource() = default;
    virtual std::vector<uint64_t> TakeEvents(size_t maxEvents) = 0;
};

// Events pushed by a test, handed out in order.
class QueuedTraceEvents : public TraceEventSource {
public:
    void Push(const std::vector<uint64_t>& events);
    size_t Pending() const;
    std::vector<uint64_t> TakeEvents(size_t maxEvents) override;

private:
    mutable std::mutex mutex_;
    std::deque<uint64_t> events_;
};

// A tracer that sees steady traffic: each take hands over one more round of
// a doorbell (event id 33), a CQ overrun (32) and a core trace line (1), the
// ids a tool that configured CQ_OVERRUN, ITRACE1 and SXP_DOORBELL gave them,
// and a timestamp event, the time going on; the source never runs dry.
// Events are laid out as an adapter's tracer lays them out: the id in bits
// 0-7, the time's low 7 bits in bits 8-14, the data from bit 16; a timestamp
// event (id 255) carries the time's low 8 bits in bits 8-15 and the rest
// from bit 16.
class SteadyTraceTraffic : public TraceEventSource {
public:
    std::vector<uint64_t> TakeEvents(size_t maxEvents) override;

private:
    uint64_t time_ = 0x1000;
    uint64_t count_ = 0;
};

class ResourceDumpFirmware {
public:
    static constexpr uint16_t kResourceDumpRegister = 0xc000;
    static constexpr uint16_t kMordRegister = 0x9153;
    static constexpr uint32_t kImageSize = 256;
    static constexpr uint32_t kMaxInlineBytes = 208;

    static constexpr uint16_t kInfoSegment = 0xfffe;
    static constexpr uint16_t kCommandSegment = 0xfffa;
    static constexpr uint16_t kReferenceSegment = 0xfffd;
    static constexpr uint16_t kEndSegment = 0xfffb;
    static constexpr uint16_t kErrorSegment = 0xfffc;
    static constexpr uint16_t kTracerFifoSegment = 0x502c;

    // Register statuses of refused requests.
    static constexpr uint8_t kStatusBadMethod = 0x06;
    static constexpr uint8_t kStatusBadParameter = 0x07;
    static constexpr uint8_t kStatusLengthTooSmall = 0x24;

    // The object's words: one segment. A declared length (in words, header
    // included) other than the true one makes a malformed segment.
    struct Segment {
        uint16_t type = 0;
        std::vector<uint32_t> payload;
        std::optional<uint16_t> declaredWords;
    };
    static Segment Reference(uint16_t type, uint32_t index1 = 0, uint32_t index2 = 0, uint16_t numOfObj1 = 0,
                             uint16_t numOfObj2 = 0);
    // A segment of the type with count payload words seed, seed + 1, ...
    static Segment Data(uint16_t type, size_t count, uint32_t seed = 0);

    // A request as the firmware read it.
    struct Request {
        uint16_t segmentType;
        uint8_t seqNum;
        bool vhcaIdValid;
        bool inlineDump;
        bool moreDump;
        uint16_t vhcaId;
        uint32_t index1;
        uint32_t index2;
        uint16_t numOfObj1;
        uint16_t numOfObj2;
        uint64_t deviceOpaque;
        uint16_t registerId;
    };

    // Misbehaviour of the next reply.
    enum class Fault {
        kSequenceSkew,   // its seq_num is one too far
        kOversizedReply, // its size field says 212 bytes, one word beyond the inline data
    };

    // The object's segments; a dump of it holds them between the command
    // segment and the end of the dump. An object of the same name is replaced.
    void AddObject(uint16_t type, uint32_t index1, uint32_t index2, std::vector<Segment> segments);
    void AddObject(uint16_t type, std::vector<Segment> segments) { AddObject(type, 0, 0, std::move(segments)); }

    // The FIFO segment of a dump carries at most maxEvents events of the
    // source; without a source it carries none.
    void SetTraceEventSource(std::shared_ptr<TraceEventSource> source, uint32_t maxEvents = 512);
    // While the text is not empty the firmware refuses dumps of the tracer's
    // FIFO: they end with an error segment of that text, and no event is taken.
    void RefuseTraceFifo(std::string text);

    // The reply after `after` further ones misbehaves.
    void InjectFault(Fault fault, int after = 0);
    // At most this many bytes of inline data per reply (208 unless a
    // register carries fewer).
    void SetReplyBytes(size_t bytes);

    // Every request, in order.
    std::vector<Request> Requests() const;
    // Dumps started and not yet delivered to their end.
    size_t DumpsUnderWay() const;
    // Dumps of the segment type started so far: what a tool that keeps
    // dumping has done, counted in its own steps.
    size_t DumpsStarted(uint16_t segmentType) const;

    // Answers one access of the register in place; gives the status.
    uint8_t Answer(uint16_t registerId, uint8_t method, uint8_t* image, size_t size);
    // Answers the register's accesses that reach the firmware's store; this
    // object must outlive that firmware.
    void Serve(TlvFirmware& firmware, uint16_t registerId);

private:
    using ObjectName = std::tuple<uint16_t, uint32_t, uint32_t>;
    struct Dump {
        std::vector<uint32_t> words;
        size_t sent = 0;
    };

    std::vector<uint32_t> MakeDump(const Request& request);
    std::vector<Segment> FifoSegments();

    mutable std::mutex mutex_;
    std::map<ObjectName, std::vector<Segment>> objects_;
    std::shared_ptr<TraceEventSource> events_;
    uint32_t maxEvents_ = 0;
    size_t replyBytes_ = kMaxInlineBytes;
    std::string fifoRefusal_;
    std::map<uint64_t, Dump> dumps_; // by token
    uint64_t nextToken_ = 0x5d00000000000001;
    std::map<int, Fault> faults_;     // by replies still to come before it
    std::vector<Request> requests_;
};

}  // namespace ztk_sim
