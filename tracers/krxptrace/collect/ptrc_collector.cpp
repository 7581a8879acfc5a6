/*
 * Runs a collection on the collector thread. collectEvents checks the device, then repeats the
 * subclass's collectEventsOnce until the shared stopRequested flag is set. After each pass,
 * ProgressBar draws the events counted against the ring size. A failed pass or an exception sets
 * status 3 and the stop flag through fail. On every exit session.collectorFinished is set, and
 * makeCollector picks the subclass from the collection mode.
 */
#include "tracers/krxptrace/collect/ptrc_collector.h"

#include <iostream>
#include <string>

#include "tracers/krxptrace/collect/ptrc_fifo_collector.h"
#include "tracers/krxptrace/collect/ptrc_perfmon_collector.h"
#include "tracers/krxptrace/ptrc_signals.h"
#include "tracers/krxptrace/ptrc_standard_streams.h"
#include "ztk_core/ztk_core_utils/Logger.h"

namespace {

constexpr int kCollectionFailed = 3;

}  // namespace

void ProgressBar::Init(uint32_t totalEvents, bool enable)
{
    total = totalEvents;
    enabled = enable;
}

void ProgressBar::Add(uint32_t n)
{
    if (enabled) {
        done += n;
    }
}

void ProgressBar::Print()
{
    if (!enabled) {
        return;
    }
    // A total of 0 gives ratio 0 instead of dividing by zero.
    const float ratio = total == 0 ? 0.0F : static_cast<float>(done) / static_cast<float>(total);
    // With width 50, done 512 and total 1024 give position 25: 25 '=' signs, '>' at index 25,
    // spaces after, and "50 %". At done == total the position is 50, so no '>' is drawn and the
    // bar is all '='.
    const auto position = static_cast<int64_t>(static_cast<float>(width) * ratio);
    std::string bar = "[";
    for (int32_t i = 0; i < width; ++i) {
        bar += i < position ? '=' : i == position ? '>' : ' ';
    }
    bar += "] " + std::to_string(static_cast<int64_t>(static_cast<double>(ratio) * 100.0)) + " %\r";
    std::cout << bar << std::flush;
}

void ProgressBar::Clear()
{
    if (enabled) {
        // Twice the width, 100 spaces, covers the printed line, which is at most 58 characters
        // long at 100 %.
        std::cout << std::string(2 * static_cast<size_t>(width), ' ') << '\r';
    }
}

PtrcCollector::PtrcCollector()
{
    setModuleLogLevel("ptrc_collect");
    ZTK_LOG_DEBUG("");
}

PtrcCollector::~PtrcCollector()
{
    ZTK_LOG_DEBUG("");
}

void PtrcCollector::fail()
{
    status_ = kCollectionFailed;
    // Setting the stop flag ends the do-while in collectEvents after the current pass.
    stopRequested.store(true);
}

void PtrcCollector::collectEvents(const CmdLineParserParams& params, SessionData& session)
{
    ZTK_LOG_DEBUG("");
    // Nothing enters the ring once this returns, however it returns.
    struct FinishedOnExit {
        SessionData& session;
        // Runs on the early return below as well as after the loop or the catch.
        ~FinishedOnExit() { session.collectorFinished.store(true); }
    } finished{session};

    if (mdev_update_device_info(session.dev) != 0) {
        std::cerr << "Failed to init ZTK_CORE, Collecting cannot start" << std::endl;
        status_ = kCollectionFailed;
        return;
    }
    // The bar counts against the ring's size and stays off when streaming, so no bar output mixes
    // with decoded events.
    progressBar.Init(session.userBufferSize, !params.stream);
    try {
        // A do-while runs at least one pass even if a stop was already requested.
        do {
            collectEventsOnce(params, session);
            progressBar.Print();
            // A reader that went, or a terminal that hung up, while nothing
            // was printed (`| grep -m1` has its event) ends the run as one
            // that a write finds gone.
            lookAtStandardStreams();
        } while (!stopRequested.load());
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        // Any exception from a pass or from the stream check marks the run failed and leaves the
        // loop.
        fail();
    }
    progressBar.Clear();
    // Printed after failures too.
    std::cout << "Collection Done" << std::endl;
}

std::unique_ptr<PtrcCollector> makeCollector(const CmdLineParserParams& params)
{
    if (params.mode == kCollectModeMem) {
        return std::make_unique<PtrcPerfmonCollector>();
    }
    return std::make_unique<PtrcFifoCollector>();
}
