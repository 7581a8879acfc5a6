#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tracers/krxptrace/collect/ptrc_collector.h"

// The GPU's performance-monitor stream as the collector drives it: an
// exchange that reports the bytes consumed and answers the bytes available
// and the put position, and the record buffer the GPU writes into.
class PerfmonStream {
public:
    virtual ~PerfmonStream() = default;
    // Throws ztk_core::ZtkGeneralException on a failing driver status.
    virtual void updateGetPut(bool first, bool second, bool third, uint64_t bytesConsumed, uint64_t& bytesAvailable,
                              uint64_t& putOffset) = 0;
    virtual const uint8_t* records() const = 0;
    virtual size_t recordBytes() const = 0;
};

// The session's stream: the GPU device object's exchange over the record
// buffer the session mapped. Null without a GPU device or a monitor set up.
std::unique_ptr<PerfmonStream> perfmonStreamOf(SessionData& session);

// Collects in MEM mode through the PERFMON memory access: every pass asks
// the stream where the new 8-byte records are and copies them into the
// ring. A full ring drops records without ending the collection.
class PtrcPerfmonCollector : public PtrcCollector {
public:
    // Without a stream, the session's.
    explicit PtrcPerfmonCollector(PerfmonStream* stream = nullptr) : stream_(stream) {}

    void collectEventsOnce(const CmdLineParserParams& params, SessionData& session) override;

    uint64_t consumedBytes = 0;
    uint64_t putOffset = 0;

private:
    PerfmonStream* stream_;
    std::unique_ptr<PerfmonStream> sessionStream_;
};
