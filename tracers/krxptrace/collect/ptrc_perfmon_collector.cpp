#include "tracers/krxptrace/collect/ptrc_perfmon_collector.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include "tracers/krxptrace/ptrc_signals.h"
#include "ztk_core/ztk_core_utils/Logger.h"

PerfmonStream* perfmonStreamOf(SessionData&)
{
    // The GPU device object that owns the stream is not part of this build.
    return nullptr;
}

void PtrcPerfmonCollector::collectEventsOnce(const CmdLineParserParams&, SessionData& session)
{
    PerfmonStream* stream = stream_ != nullptr ? stream_ : perfmonStreamOf(session);
    uint64_t available = 0;
    try {
        if (stream == nullptr) {
            ZTK_THROW("GPU performance-monitor collection is not available in this build of krxptrace");
        }
        uint64_t unusedPut = 0;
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
    count = std::min<uint64_t>(count, size / sizeof(Event));
    uint64_t at = size == 0 ? 0 : putOffset % size;
    for (uint64_t i = 0; i < count; ++i) {
        Event record = 0;
        if (at + sizeof record <= size) {
            std::memcpy(&record, records + at, sizeof record);
        } else {
            const size_t head = size - at;
            std::memcpy(&record, records + at, head);
            std::memcpy(reinterpret_cast<uint8_t*>(&record) + head, records, sizeof record - head);
        }
        session.ring->push(record);  // a full ring drops it
        at = (at + sizeof record) % size;
    }
    consumedBytes = available;
}
