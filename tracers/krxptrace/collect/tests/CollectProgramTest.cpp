// krxptrace collecting from the simulated adapter's tracer FIFO, through the
// kernel module and the remote server: into a trace file that parse mode
// decodes, or decoded as the events arrive.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tracers/krxptrace/config/tests/TracedDevice.h"
#include "tracers/krxptrace/parse/tests/TraceEvents.h"

namespace {

using krxptrace_test::FileBytes;
using krxptrace_test::TimestampEvent;
using krxptrace_test::TracedDevice;
using krxptrace_test::TraceEvent;
using krxptrace_test::Transport;
using krxptrace_test::WriteFile;
using testing::EndsWith;
using testing::HasSubstr;

const std::vector<std::string> kQuiet = {"KRXPTRACE_UI", "KRXPTRACE_ARGS", "KRXPTRACE_COLLECT", "KRXPTRACE_CONFIG",
                                         "KRXPTRACE_PARSE", "ZTK_PRINT_LOG", "ZTK_DEBUG", "SSH_TIMEOUT=0",
                                         krxptrace_test::kShortPauses};

ztk_test::ProgramResult Krxptrace(std::vector<std::string> args)
{
    // The program path goes first, so callers pass only the options.
    args.insert(args.begin(), KRXPTRACE_PROGRAM);
    return ztk_test::RunProgram(args, kQuiet);
}

// The configuration names its events in the order of their database names,
// the order in which a trace file records them: the ids given at collection
// (32 and up) are the ids parse mode gives again.
const char* const kCfg = "OP1 Linqor8\nOP4 CQ_OVERRUN 1\nOP4 ITRACE1 1\nOP4 SXP_DOORBELL 1\n";
constexpr uint8_t kCqOverrun = 32;
constexpr uint8_t kSxpDoorbell = 33;

// Four traced events and two timestamp events, in the order the FIFO hands them out.
const std::vector<uint64_t> kCollection = {
    TraceEvent(kSxpDoorbell, 0x10, {{16, 24, 0x1234}, {40, 16, 7}, {56, 2, 1}}),
    TraceEvent(kSxpDoorbell, 0x7f, {{16, 24, 0x1234}, {40, 16, 8}, {56, 2, 0}}),
    TimestampEvent(0x1000),
    TraceEvent(kCqOverrun, 0x02, {{16, 24, 3}, {40, 16, 0xffff}}),
    TraceEvent(1, 0x05, {{16, 16, 0x77}, {32, 16, 1}, {48, 14, 0x3fff}}),
    TimestampEvent(0x1010),
};

// The four decoded lines that parse mode and streaming must print; the timestamp events yield no
// line of their own.
const char* const kGolden =
    "000000003984    SXP_DOORBELL          qpn: 0x1234 counter: 0x7 db_type: RQ\n"
    "000000004095    SXP_DOORBELL          qpn: 0x1234 counter: 0x8 db_type: SQ\n"
    "000000004098    CQ_OVERRUN            cqn: 0x3 producer: 0xffff\n"
    "000000004101    ITRACE1               string_id: 0x77 arg0: 0x1 arg1: 0x3fff\n";

// The streaming test's stopper waits for this line before interrupting the program.
const char* const kLastEvent = "000000004101    ITRACE1               string_id: 0x77 arg0: 0x1 arg1: 0x3fff\n";

// A FIFO collection fills a ring of 1024 events.
constexpr size_t kFifoRing = 1024;

class CollectProgramTest : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override
    {
        // Built with id 0x21e over the transport given by the test parameter.
        device = std::make_unique<TracedDevice>(0x21e, GetParam());
        // The dumps' FIFO segments hand out the events pushed into this queue.
        device->dumps().SetTraceEventSource(events);
        cfg = krxptrace_test::ScratchPath("collect_program_test.cfg");
        trc = krxptrace_test::ScratchPath("collect_program_test.trc");
        WriteFile(cfg, kCfg);
    }

    std::shared_ptr<ztk_sim::QueuedTraceEvents> events = std::make_shared<ztk_sim::QueuedTraceEvents>();
    std::unique_ptr<TracedDevice> device;
    std::string cfg;
    std::string trc;
};

TEST_P(CollectProgramTest, CollectsIntoATraceFileThatDecodes)
{
    // The collection, then timestamp events that keep the time: a full ring.
    std::vector<uint64_t> fifo = kCollection;
    // 1034 events: the six of kCollection followed by timestamps, 10 more than the ring holds.
    fifo.resize(kFifoRing + 10, TimestampEvent(0x1010));
    events->Push(fifo);

    const ztk_test::ProgramResult collect = Krxptrace({"-d", device->name(), "-c", cfg, "-o", trc});
    EXPECT_EQ(collect.exitStatus, 0);
    EXPECT_EQ(collect.err, "");
    EXPECT_THAT(collect.out, HasSubstr("Tracer was configured successfully\n"));
    // The full bar at 100 %, the 100 blanks of Clear, a carriage return, then the closing line.
    EXPECT_THAT(collect.out, HasSubstr("[" + std::string(50, '=') + "] 100 %\r" + std::string(100, ' ') +
                                       "\rCollection Done\n"));
    // The collector stopped at a full ring, so the last 10 events were never taken.
    EXPECT_EQ(events->Pending(), 10u) << "collection ends with a full ring";

    const std::string bytes = FileBytes(trc);
    // The 16448-byte header plus 1024 events of 8 bytes.
    ASSERT_EQ(bytes.size(), 16448 + kFifoRing * 8);
    // Bytes 32 to 36 are header word 4, the event count, big-endian: 0x00000400 is 1024.
    EXPECT_EQ(bytes.substr(32, 4), std::string("\0\0\x04\0", 4)) << "the count is the events written";

    const ztk_test::ProgramResult parse = Krxptrace({"-p", "-i", trc});
    EXPECT_EQ(parse.exitStatus, 0);
    EXPECT_EQ(parse.err, "");
    // The decoded events form the end of the parse output.
    EXPECT_THAT(parse.out, EndsWith(kGolden));
}

TEST_P(CollectProgramTest, StreamsDecodedEventsUntilStopped)
{
    events->Push(kCollection);
    // Stopped once the last event is printed.
    const std::string pidFile = krxptrace_test::ScratchPath("collect_program_test.pid");
    const std::string outFile = krxptrace_test::ScratchPath("collect_program_test.out");
    unlink(outFile.c_str());
    std::atomic<bool> ended{false};
    // Polls the output file every millisecond; once the last line appears, it interrupts the
    // program through its recorded process id, unless the program has already ended.
    std::thread stopper([&] {
        while (!ended.load() && krxptrace_test::FileText(outFile).find(kLastEvent) == std::string::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!ended.load()) {
            krxptrace_test::Interrupt(pidFile);
        }
    });
    ztk_test::ProgramResult result = ztk_test::RunProgram(
        krxptrace_test::RecordingItsProcessId(pidFile, {KRXPTRACE_PROGRAM, "-S", "-d", device->name(), "-c", cfg},
                                              outFile),
        kQuiet);
    // Set before the join so the stopper leaves its loop if the program ended without printing the
    // line.
    ended.store(true);
    stopper.join();
    result.out = krxptrace_test::FileText(outFile);
    unlink(pidFile.c_str());
    unlink(outFile.c_str());
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_THAT(result.out, HasSubstr(kGolden));
    // The interrupt is what ends a streaming run, and the run still exits with 0.
    EXPECT_THAT(result.out, HasSubstr("Received User ^C, Stopping...\n"));
    EXPECT_THAT(result.out, HasSubstr("Collection Done\n"));
    EXPECT_THAT(result.out, testing::Not(HasSubstr("%\r"))) << "no progress bar while streaming";
}

TEST_P(CollectProgramTest, FailuresMakeTheRunFail)
{
    std::vector<uint64_t> fifo = kCollection;
    fifo.resize(kFifoRing, TimestampEvent(0x1010));
    events->Push(fifo);
    // An output path that cannot be opened fails with status 6 before the tracer is configured.
    ztk_test::ProgramResult result = Krxptrace({"-d", device->name(), "-c", cfg, "-o", "/no/such/dir/x.trc"});
    EXPECT_EQ(result.exitStatus, 6);
    EXPECT_EQ(result.err, "Failed to open trc file \"/no/such/dir/x.trc\", Reason: No such file or directory\n");
    EXPECT_THAT(result.out, testing::Not(HasSubstr("Configuring Tracer"))) << "refused before the tracer is touched";

    // The device stops answering the dumps: what was collected is written,
    // and the run says it failed.
    device->registers().InjectStatus(device->dumpRegister(), 0x04, 1000);
    result = Krxptrace({"-d", device->name(), "-c", cfg, "-o", trc});
    // 3 is the collector's failure status; the file holds only its 16448-byte header and no
    // events.
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_NE(result.err, "");
    EXPECT_THAT(result.out, HasSubstr("Collection Done\n"));
    EXPECT_EQ(FileBytes(trc).size(), 16448u);
}

// Each test runs once over the kernel module and once over the remote server, named after the
// transport.
INSTANTIATE_TEST_SUITE_P(Krxptrace, CollectProgramTest, testing::Values(Transport::kKernelModule, Transport::kRemote),
                         [](const testing::TestParamInfo<Transport>& info) {
                             return info.param == Transport::kKernelModule ? std::string("KernelModule")
                                                                           : std::string("Remote");
                         });

}  // namespace
