#pragma once

#include <cstdint>
#include <memory>

#include "tracers/krxptrace/ptrc_arg_parser.h"
#include "tracers/krxptrace/ptrc_base_data.h"

// A console bar of the events collected against the ring's size; when not
// enabled every operation does nothing.
class ProgressBar {
public:
    void Init(uint32_t totalEvents, bool enable);
    void Add(uint32_t n);
    // "[", the bar, "] ", the percentage, " %" and a carriage return.
    void Print();
    // Blanks over the bar.
    void Clear();

    uint32_t done = 0;
    uint32_t total = 0;
    int32_t width = 50;
    bool enabled = false;
};

// The producer side of a collection: its thread repeats one collection pass
// of the subclass, which moves the tracer's new events into the session's
// ring, until the stop flag is set.
class PtrcCollector {
public:
    PtrcCollector();
    virtual ~PtrcCollector();
    PtrcCollector(const PtrcCollector&) = delete;
    PtrcCollector& operator=(const PtrcCollector&) = delete;

    // The collector thread's body. Whichever way it ends, it marks the
    // session's collection finished, so that the parser goes on.
    void collectEvents(const CmdLineParserParams& params, SessionData& session);
    // One pass; reports its failures itself and sets the stop flag when the
    // collection must end.
    virtual void collectEventsOnce(const CmdLineParserParams& params, SessionData& session) = 0;

    // 0, or 3 once a failure ended the collection (read after the thread is
    // joined).
    int status() const { return status_; }

    ProgressBar progressBar;

protected:
    // Ends the collection as failed.
    void fail();

private:
    int status_ = 0;
};

// The collector of the collection mode: the performance monitor's for MEM,
// the FIFO's for every other.
std::unique_ptr<PtrcCollector> makeCollector(const CmdLineParserParams& params);
