// The collectors: the progress bar, the collector thread's loop, the FIFO
// collector's passes over the simulated tracer FIFO (through the kernel
// module and the remote server), and the performance-monitor collector's
// reading of its record buffer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "tracers/krxptrace/collect/ptrc_fifo_collector.h"
#include "tracers/krxptrace/collect/ptrc_perfmon_collector.h"
#include "tracers/krxptrace/config/ptrc_configurator.h"
#include "tracers/krxptrace/config/tests/TracedDevice.h"
#include "tracers/krxptrace/parse/tests/TraceEvents.h"
#include "tracers/krxptrace/ptrc_signals.h"

namespace {

using krxptrace_test::Captured;
using krxptrace_test::Output;
using krxptrace_test::TracedDevice;
using krxptrace_test::Transport;
using testing::HasSubstr;

// Each case starts from a fresh bar and checks the 50 columns after the opening bracket. For 25 of
// 100, half of 25 (12.5) truncates to 12 '=' and a '>', and 37 spaces pad to 50. For 0 done, the
// row is only '>' and 49 spaces. For 300 of 100, the row is capped at 50 '=' but the percentage
// still reads 300.
TEST(ProgressBar, DrawsTheShareCollected)
{
    // done and total feed Add and Init; bar is the expected output minus its leading '['.
    struct Case {
        uint32_t done;
        uint32_t total;
        std::string bar;
    } cases[] = {
        {25, 100, std::string(12, '=') + ">" + std::string(37, ' ') + "] 25 %\r"},
        {100, 100, std::string(50, '=') + "] 100 %\r"},
        {0, 100, ">" + std::string(49, ' ') + "] 0 %\r"},
        {300, 100, std::string(50, '=') + "] 300 %\r"},
    };
    for (const Case& c : cases) {
        ProgressBar bar;
        bar.Init(c.total, true);
        bar.Add(c.done);
        EXPECT_EQ(Captured([&] { bar.Print(); }).out, "[" + c.bar) << c.done;
        // Clear blanks the line with 100 spaces and a carriage return, so a shorter later line
        // leaves no leftovers.
        EXPECT_EQ(Captured([&] { bar.Clear(); }).out, std::string(100, ' ') + "\r");
    }
    // A bar initialised with false ignores Add, keeping done at 0, and its Print and Clear write
    // nothing.
    ProgressBar off;
    off.Init(100, false);
    off.Add(5);
    EXPECT_EQ(off.done, 0u);
    EXPECT_EQ(Captured([&] {
                  off.Print();
                  off.Clear();
              }).out,
              "");
}

// A session on the simulated adapter with its tracer FIFO fed by the test.
class FifoCollectorTest : public ::testing::TestWithParam<Transport> {
protected:
    // stopRequested is a global shared by every test, so it is reset first. The event queue
    // becomes the simulated device's trace source before initDvkDev configures the session. Each
    // pass below relies on that configuration having returned 0.
    void SetUp() override
    {
        stopRequested = false;
        device = std::make_unique<TracedDevice>(0x21e, GetParam());
        device->dumps().SetTraceEventSource(events);
        params.device = device->name();
        PtrcConfigure configurator;
        ASSERT_EQ(configurator.initDvkDev(params, session), 0);
    }
    // Cleared again so a stop set by a failing case does not leak into the next test.
    void TearDown() override { stopRequested = false; }

    // Shared with the device's dumps: events pushed here are what the next dump reads from the
    // FIFO.
    std::shared_ptr<ztk_sim::QueuedTraceEvents> events = std::make_shared<ztk_sim::QueuedTraceEvents>();
    std::unique_ptr<TracedDevice> device;
    CmdLineParserParams params;
    SessionData session;
    PtrcFifoCollector collector;
};

// Pops until pop reports false, so the ring is left empty and later counts start from zero.
std::vector<uint64_t> Drain(SessionData& session)
{
    std::vector<uint64_t> drained;
    for (uint64_t event = 0; session.ring->pop(event);) {
        drained.push_back(event);
    }
    return drained;
}

// A pass over an empty FIFO prints nothing and stores nothing. The second pass copies both pushed
// values in order and counts them on the bar, without stopping or failing.
TEST_P(FifoCollectorTest, PassMovesTheFifoIntoTheRing)
{
    session.allocateCollectionBuffer(8);
    collector.progressBar.Init(8, true);
    Output output = Captured([&] { collector.collectEventsOnce(params, session); });
    EXPECT_EQ(output.out + output.err, "");
    EXPECT_EQ(session.ring->count(), 0u) << "an empty FIFO";
    EXPECT_FALSE(stopRequested);

    events->Push({uint64_t{1} << 32 | 2, 0xfedcba9876543210});
    output = Captured([&] { collector.collectEventsOnce(params, session); });
    EXPECT_EQ(output.out + output.err, "");
    EXPECT_EQ(Drain(session), (std::vector<uint64_t>{uint64_t{1} << 32 | 2, 0xfedcba9876543210}));
    EXPECT_EQ(collector.progressBar.done, 2u);
    EXPECT_FALSE(stopRequested);
    EXPECT_EQ(collector.status(), 0);
}

// With a ring of 5 and 8 pushed events, the first 5 are kept in order and the other 3 dropped. The
// bar still reaches 8, the stop flag is set and status stays 0. The FIFO is read out completely.
TEST_P(FifoCollectorTest, FullRingDropsTheRestAndStops)
{
    const uint32_t n = 5;
    session.allocateCollectionBuffer(n);
    collector.progressBar.Init(n, true);
    std::vector<uint64_t> pushed;
    for (uint64_t i = 0; i < n + 3; ++i) {
        pushed.push_back(i << 20 | 0x41);
    }
    events->Push(pushed);
    Captured([&] { collector.collectEventsOnce(params, session); });
    EXPECT_TRUE(stopRequested);
    EXPECT_EQ(collector.progressBar.done, n + 3) << "dropped events count too";
    EXPECT_EQ(Drain(session), std::vector<uint64_t>(pushed.begin(), pushed.begin() + n));
    EXPECT_EQ(collector.status(), 0) << "a full ring is the collection's normal end";
    EXPECT_EQ(events->Pending(), 0u);
}

// An injected error status on the dump register makes the pass print an error, set the stop flag
// and leave status 3.
TEST_P(FifoCollectorTest, FailedDumpStopsTheCollection)
{
    session.allocateCollectionBuffer(8);
    device->registers().InjectStatus(device->dumpRegister(), 0x04);
    const Output output = Captured([&] { collector.collectEventsOnce(params, session); });
    EXPECT_TRUE(stopRequested);
    EXPECT_EQ(collector.status(), 3);
    EXPECT_NE(output.err, "");
}

// The firmware's refusal text goes to stderr with a newline, and none of the two queued events
// reach the ring.
TEST_P(FifoCollectorTest, FirmwareRefusalStopsTheCollection)
{
    session.allocateCollectionBuffer(8);
    events->Push({1, 2});
    device->dumps().RefuseTraceFifo("Tracer is not in FIFO mode");
    const Output output = Captured([&] { collector.collectEventsOnce(params, session); });
    EXPECT_EQ(output.err, "Tracer is not in FIFO mode\n");
    EXPECT_EQ(output.out, "");
    EXPECT_TRUE(stopRequested);
    EXPECT_EQ(collector.status(), 3);
    EXPECT_EQ(session.ring->count(), 0u);
}

// The ring and userBufferSize are both 600, so the bar's percentages are against 600. After the
// first 512-event dump, 512 * 50 / 600 = 42.67 gives 42 '=' and 512 * 100 / 600 gives 85 %. After
// the second dump, 700 events give 116 % with the row capped at 50 '='. The thread then clears the
// line and prints Collection Done.
TEST_P(FifoCollectorTest, ThreadCollectsUntilTheRingIsFull)
{
    session.allocateCollectionBuffer(600);
    session.userBufferSize = 600;
    std::vector<uint64_t> pushed(700);
    for (size_t i = 0; i < pushed.size(); ++i) {
        pushed[i] = uint64_t{i} << 16 | 0x41;
    }
    events->Push(pushed);
    const Output output = Captured([&] { collector.collectEvents(params, session); });
    EXPECT_TRUE(session.collectorFinished);
    EXPECT_EQ(Drain(session), std::vector<uint64_t>(pushed.begin(), pushed.begin() + 600));
    // Two dumps of at most 512 events; the bar counts the dropped ones too.
    EXPECT_EQ(output.out, "[" + std::string(42, '=') + ">" + std::string(7, ' ') + "] 85 %\r" + "[" +
                              std::string(50, '=') + "] 116 %\r" + std::string(100, ' ') + "\rCollection Done\n");
    EXPECT_EQ(output.err, "");
}

// collectEvents still makes one pass when the stop flag is already set, so the single event
// reaches the ring and collectorFinished is set.
TEST_P(FifoCollectorTest, StopAlreadySetStillGivesOnePass)
{
    session.allocateCollectionBuffer(8);
    params.stream = true;
    events->Push({7});
    stopRequested = true;
    const Output output = Captured([&] { collector.collectEvents(params, session); });
    EXPECT_EQ(output.out, "Collection Done\n") << "no bar in stream mode";
    EXPECT_EQ(Drain(session), std::vector<uint64_t>{7});
    EXPECT_TRUE(session.collectorFinished);
}

// Every FifoCollectorTest runs once through the kernel module and once through the remote server.
// The lambda gives each instance a readable name.
INSTANTIATE_TEST_SUITE_P(Collector, FifoCollectorTest, testing::Values(Transport::kKernelModule, Transport::kRemote),
                         [](const testing::TestParamInfo<Transport>& info) {
                             return info.param == Transport::kKernelModule ? std::string("KernelModule")
                                                                           : std::string("Remote");
                         });

// With no device named in params, initialisation fails. collectEvents reports it, still marks the
// collector finished, leaves the stop flag clear and ends with status 3.
TEST(CollectorThread, DeviceThatCannotStartStillFinishes)
{
    stopRequested = false;
    SessionData session;
    session.allocateCollectionBuffer(4);
    PtrcFifoCollector collector;
    CmdLineParserParams params;
    const Output output = Captured([&] { collector.collectEvents(params, session); });
    EXPECT_EQ(output.err, "Failed to init ZTK_CORE, Collecting cannot start\n");
    EXPECT_EQ(output.out, "");
    EXPECT_TRUE(session.collectorFinished) << "the parser must not wait for ever";
    EXPECT_FALSE(stopRequested);
    EXPECT_EQ(collector.status(), 3);
}

// A record buffer of the GPU's stream, with the exchanges it was asked for.
class FakeStream : public PerfmonStream {
public:
    explicit FakeStream(size_t bytes) : buffer(bytes) {}

    // Throws while failing is set. Otherwise it logs the consumed count it was handed and returns
    // the preset available bytes and put offset.
    void updateGetPut(bool, bool, bool, uint64_t consumed, uint64_t& available, uint64_t& put) override
    {
        if (failing) {
            throw std::runtime_error("driver said no");
        }
        reportedConsumed.push_back(consumed);
        available = bytesAvailable;
        put = putOffset;
    }
    const uint8_t* records() const override { return buffer.data(); }
    size_t recordBytes() const override { return buffer.size(); }

    // Writes the record's 8 bytes at byte offset at, in host order.
    void Record(size_t at, uint64_t record) { std::memcpy(buffer.data() + at, &record, sizeof record); }

    std::vector<uint8_t> buffer;
    uint64_t bytesAvailable = 0;
    uint64_t putOffset = 0;
    bool failing = false;
    std::vector<uint64_t> reportedConsumed;
};

// With the ring holding 3 records, four passes run. The first has nothing available. The second
// reads 2 records from put offset 8, though 20 bytes are available. The third wraps from 52 past
// the 64-byte end. The fourth has far more than the buffer available.
TEST(PerfmonCollector, ReadsRecordsWithinTheBuffer)
{
    stopRequested = false;
    FakeStream stream(64);
    PtrcPerfmonCollector collector(&stream);
    CmdLineParserParams params;
    SessionData session;
    session.allocateCollectionBuffer(3);

    collector.collectEventsOnce(params, session);
    EXPECT_EQ(session.ring->count(), 0u);

    // 20 bytes: two records from the put position; the rest is reported consumed.
    stream.Record(8, 0x1111);
    stream.Record(16, 0x2222);
    stream.bytesAvailable = 20;
    stream.putOffset = 8;
    collector.collectEventsOnce(params, session);
    EXPECT_EQ(Drain(session), (std::vector<uint64_t>{0x1111, 0x2222}));

    // Records that wrap around the end of the buffer, the second one split.
    for (size_t i = 0; i < stream.buffer.size(); ++i) {
        // Each byte holds its own offset, so a record's bytes show where it was read from.
        stream.buffer[i] = static_cast<uint8_t>(i);
    }
    stream.putOffset = 52;
    stream.bytesAvailable = 16;
    collector.collectEventsOnce(params, session);
    // Rebuilds a record from 8 bytes in host order, matching Record.
    auto bytesToRecord = [](std::vector<uint8_t> bytes) {
        uint64_t record = 0;
        std::memcpy(&record, bytes.data(), sizeof record);
        return record;
    };
    EXPECT_EQ(Drain(session), (std::vector<uint64_t>{bytesToRecord({52, 53, 54, 55, 56, 57, 58, 59}),
                                                     bytesToRecord({60, 61, 62, 63, 0, 1, 2, 3})}));

    // More than the buffer holds: at most the buffer, and a full ring drops
    // the rest without stopping.
    stream.bytesAvailable = 1 << 20;
    stream.putOffset = 0;
    collector.collectEventsOnce(params, session);
    EXPECT_EQ(session.ring->count(), 3u);
    EXPECT_FALSE(stopRequested);
    // The consumed counts handed to the stream lag one pass behind. The 20 and 16 bytes taken show
    // up only in later calls, and the throwing call logs nothing.
    EXPECT_EQ(stream.reportedConsumed, (std::vector<uint64_t>{0, 0, 0, 0, 20, 20, 16, 16}));

    stream.failing = true;
    const Output output = Captured([&] { collector.collectEventsOnce(params, session); });
    EXPECT_EQ(output.err, "failed to collect events\n");
    EXPECT_TRUE(stopRequested);
    EXPECT_EQ(collector.status(), 3);
    // The failed pass leaves consumedBytes at the 1 << 20 taken by the pass before it.
    EXPECT_EQ(collector.consumedBytes, uint64_t{1} << 20);
    // Reset because the flag is global.
    stopRequested = false;
}

// makeCollector picks the perfmon collector for MEM mode. Without a GPU device, its first pass
// reports the error, sets the stop flag and gives status 3. FIFO mode yields the FIFO collector
// instead.
TEST(PerfmonCollector, WithoutTheGpuDeviceItFailsAtOnce)
{
    stopRequested = false;
    SessionData session;
    session.allocateCollectionBuffer(3);
    CmdLineParserParams params;
    params.mode = kCollectModeMem;
    std::unique_ptr<PtrcCollector> collector = makeCollector(params);
    ASSERT_NE(dynamic_cast<PtrcPerfmonCollector*>(collector.get()), nullptr);
    const Output output = Captured([&] { collector->collectEventsOnce(params, session); });
    EXPECT_EQ(output.err, "failed to collect events\n");
    EXPECT_TRUE(stopRequested);
    EXPECT_EQ(collector->status(), 3);
    stopRequested = false;

    params.mode = kCollectModeFifo;
    EXPECT_NE(dynamic_cast<PtrcFifoCollector*>(makeCollector(params).get()), nullptr);
}

}  // namespace
