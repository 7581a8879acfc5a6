/*
 * Runs one MEM-mode pass over the GPU performance-monitor stream. The stream is either injected
 * through the constructor or made once from the session by perfmonStreamOf. The pass asks it for
 * the bytes available and the put offset, then copies the 8-byte records from the record buffer
 * into the ring, wrapping at the buffer's end. consumedBytes and putOffset carry over between
 * passes, and consumedBytes is reported back on the next exchange.
 */
#include "tracers/krxptrace/collect/ptrc_perfmon_collector.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include "tracers/krxptrace/ptrc_signals.h"
#include "ztk_core/device/rm_driver/RmDriverDevice.h"
#include "ztk_core/ztk_core_utils/Logger.h"

namespace {

class GpuPerfmonStream : public PerfmonStream {
public:
    // The session's buffer value is taken as an address in this process and read in place; the
    // device is held by reference and must outlive the stream.
    GpuPerfmonStream(ztk_core::RmDriverDevice& gpu, uint64_t recordBuffer)
        : gpu_(gpu), records_(reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(recordBuffer)))
    {
    }

    void updateGetPut(bool first, bool second, bool third, uint64_t bytesConsumed, uint64_t& bytesAvailable,
                      uint64_t& putOffset) override
    {
        // The device call takes the available-bytes output before the consumed count, the reverse
        // of this interface's order.
        gpu_.UpdateGetPut(first, second, third, bytesAvailable, bytesConsumed, putOffset);
    }
    const uint8_t* records() const override { return records_; }
    size_t recordBytes() const override { return kPerfmonStreamBytes; }

private:
    ztk_core::RmDriverDevice& gpu_;
    const uint8_t* records_;
};

}  // namespace

std::unique_ptr<PerfmonStream> perfmonStreamOf(SessionData& session)
{
    ztk_core::RmDriverDevice* gpu = gpuDeviceOf(session.dev);
    // Null unless the session's device is a GPU, the monitor was started and a record buffer was
    // mapped.
    if (gpu == nullptr || !session.perfmonStarted || session.pmaStreamBuffer == 0) {
        return nullptr;
    }
    return std::make_unique<GpuPerfmonStream>(*gpu, session.pmaStreamBuffer);
}

void PtrcPerfmonCollector::collectEventsOnce(const CmdLineParserParams&, SessionData& session)
{
    // An injected stream wins; otherwise the session stream is built on the first pass and kept.
    // If none can be made, the throw below fails the collection.
    if (stream_ == nullptr && sessionStream_ == nullptr) {
        sessionStream_ = perfmonStreamOf(session);
    }
    PerfmonStream* stream = stream_ != nullptr ? stream_ : sessionStream_.get();
    uint64_t available = 0;
    try {
        if (stream == nullptr) {
            ZTK_THROW("the session has no GPU performance-monitor stream");
        }
        uint64_t unusedPut = 0;
        // The first exchange reports consumedBytes and stores the put offset; the second refreshes
        // the available count, and its put offset is discarded.
        stream->updateGetPut(false, false, true, consumedBytes, available, putOffset);
        stream->updateGetPut(true, true, true, consumedBytes, available, unusedPut);
    } catch (const std::exception&) {
        std::cerr << "failed to collect events" << std::endl;
        fail();
        return;
    }
    // Read in place, wrapping at the end of the record buffer and never
    // more than it holds.
    const size_t size = stream->recordBytes();
    const uint8_t* records = stream->records();
    uint64_t count = static_cast<uint32_t>(available / sizeof(Event));
    // The count is whole records, capped at what the buffer holds: with 4096 bytes and 100
    // available, 12 records.
    count = std::min<uint64_t>(count, size / sizeof(Event));
    // A zero-sized buffer gives a count of 0, so the modulo in the loop never runs.
    uint64_t at = size == 0 ? 0 : putOffset % size;
    for (uint64_t i = 0; i < count; ++i) {
        Event record = 0;
        if (at + sizeof record <= size) {
            std::memcpy(&record, records + at, sizeof record);
        } else {
            // A record straddles the end: with size 4096 and at 4092, 4 bytes come from the end
            // and 4 from the start.
            const size_t head = size - at;
            std::memcpy(&record, records + at, head);
            std::memcpy(reinterpret_cast<uint8_t*>(&record) + head, records, sizeof record - head);
        }
        session.ring->push(record);  // a full ring drops it
        at = (at + sizeof record) % size;
    }
    // Reported as consumed in the next pass's first exchange.
    consumedBytes = available;
}
