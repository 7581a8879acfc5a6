#pragma once

#include "tracers/krxptrace/collect/ptrc_collector.h"

// Collects in FIFO mode: every pass dumps the tracer's FIFO segment (a
// resource dump of type 0x502C) and moves the events it carries into the
// ring. The collection ends when the ring is full or a dump fails.
class PtrcFifoCollector : public PtrcCollector {
public:
    void collectEventsOnce(const CmdLineParserParams& params, SessionData& session) override;
};
