// krxptrace on a GPU as a user reaches one: gpu_discovery, with the
// simulated GPU driver preloaded, makes the GPU's node; krxptrace, with the
// same driver, configures the GPU's tracer, and collects from its FIFO and in
// memory mode through the performance monitor into trace files that decode.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/FileContent.h"
#include "tests/support/MountSandbox.h"
#include "tracers/krxptrace/parse/tests/TraceEvents.h"
#include "tracers/krxptrace/parse/tests/WatchedRun.h"

namespace {

namespace fs = std::filesystem;
using krxptrace_test::DecodedLines;
using krxptrace_test::TimestampEvent;
using krxptrace_test::TraceEvent;
using krxptrace_test::WatchedRun;
using testing::AllOf;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;
using ztk_test::FileContent;

// One served GPU at bus 0x1b.
const char* const kCards = "100,0,1b,0,0,0,0,2901";
const char* const kNode = "/dev/dvk/varel10497_00.1b.00_gpu0";

const std::vector<std::string> kWithDriver = {
    "LD_PRELOAD=" ZTK_SIM_GPU_DRIVER_LIBRARY, std::string("ZTK_SIM_GPU_CARDS=") + kCards,
    "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0", "ZTK_PRINT_LOG", "KRXPTRACE_UI", "KRXPTRACE_ARGS",
    "KRXPTRACE_COLLECT", "KRXPTRACE_CONFIG", "KRXPTRACE_PARSE", "ZTK_DEBUG"};

// What the GPU's monitor records while the collection runs: a graphics
// exception and a firmware trace, each timed by the timestamp event after it.
const std::vector<uint64_t> kRecords = {
    TraceEvent(32, 0x10, {{16, 5, 3}, {21, 5, 7}, {26, 16, 0xbeef}}),
    TimestampEvent(0x1000),
    TraceEvent(0, 0x20, {{16, 16, 0x77}, {32, 16, 1}, {48, 14, 2}}),
    TimestampEvent(0x1010),
};

class GpuTraceProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string stub = FileContent(ZTK_GPU_MANAGEMENT_STUB);
        ASSERT_FALSE(stub.empty());
        sandbox = std::make_unique<ztk_test::MountSandbox>();
        sandbox->Shadow("/dev");
        ASSERT_EQ(mkdir("/dev/char", 0755), 0);
        sandbox->Tmpfs("/proc/driver");
        sandbox->Tmpfs("/sys/bus/pci");
        sandbox->Tmpfs("/etc/ztk");
        sandbox->Tmpfs(fs::path(ZTK_GPU_MANAGEMENT_PROGRAM).parent_path().string());
        sandbox->WriteFile(ZTK_GPU_MANAGEMENT_PROGRAM, stub, 0755);
        scratch = sandbox->Tmpfs("/tmp/krxptrace-gpu-trace-test");
        cfg = scratch + "/gpu.cfg";
        sandbox->WriteFile(cfg, "OP1 SELVAR\nOP4 ITRACE0 1\nOP4 GPC_EXCEPTION 1\n");

        // The node, as gpu_discovery makes it: it stays until interrupted
        // once its done marker is written.
        krxptrace_test::WatchOptions options;
        options.interruptWhen = [](const std::string&, const std::string&) {
            return fs::exists(fs::symlink_status("/dev/dvk/rm_driver_discovery_done"));
        };
        const auto discovery = WatchedRun({ZTK_GPU_DISCOVERY_PROGRAM}, kWithDriver, options);
        ASSERT_EQ(discovery.exitStatus, 0) << discovery.out << discovery.err;
        ASSERT_TRUE(fs::exists(kNode)) << discovery.out;
    }

    std::unique_ptr<ztk_test::MountSandbox> sandbox;
    std::string scratch;
    std::string cfg;
};

TEST_F(GpuTraceProgramTest, TheTracerOfTheGpuNodeIsConfiguredInFifoMode)
{
    const auto run = WatchedRun({KRXPTRACE_PROGRAM, "-d", kNode, "-m", "FIFO", "-c", cfg, "-C"}, kWithDriver);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(run.out, HasSubstr("-I-     Got ownership successfully!\n"));
    EXPECT_THAT(run.out, HasSubstr("    -I-     Activation Mode                           : FIFO\n"));
    EXPECT_THAT(run.out, HasSubstr("Tracer was configured successfully\n"));
}

// The lines the events of kRecords decode to.
const auto kDecoded = ElementsAre(
    AllOf(StartsWith("000000003984    GPC_EXCEPTION "), EndsWith(" gpc: 0x3 tpc: 0x7 esr: 0xbeef")),
    AllOf(StartsWith("000000004000    ITRACE0 "), EndsWith(" string_id: 0x77 arg0: 0x1 arg1: 0x2")));

// The FIFO holds the events and then timestamp events enough to fill the
// collection's 1024: the collection ends by itself.
TEST_F(GpuTraceProgramTest, AFifoCollectionOfTheGpuNodeDecodes)
{
    std::vector<uint64_t> fifo = kRecords;
    fifo.resize(1024, TimestampEvent(0x1010));
    const std::string events = scratch + "/fifo";
    const std::string trc = scratch + "/gpu.trc";
    sandbox->WriteFile(events, std::string(reinterpret_cast<const char*>(fifo.data()), fifo.size() * 8));
    std::vector<std::string> environment = kWithDriver;
    environment.push_back("ZTK_SIM_GPU_FIFO_EVENTS=" + events);

    const auto collect = WatchedRun({KRXPTRACE_PROGRAM, "-d", kNode, "-c", cfg, "-o", trc}, environment);
    EXPECT_EQ(collect.exitStatus, 0) << collect.err;
    EXPECT_EQ(collect.err, "");
    EXPECT_THAT(collect.out, HasSubstr("    -I-     Activation Mode                           : FIFO\n"));
    EXPECT_THAT(collect.out, HasSubstr("] 100 %\r"));
    ASSERT_EQ(FileContent(trc).size(), 16448 + fifo.size() * 8);

    const auto parse = WatchedRun({KRXPTRACE_PROGRAM, "-p", "-i", trc}, kWithDriver);
    EXPECT_EQ(parse.exitStatus, 0);
    EXPECT_EQ(parse.err, "");
    EXPECT_THAT(DecodedLines(parse.out), kDecoded);
}

TEST_F(GpuTraceProgramTest, AMemoryCollectionThroughThePerformanceMonitorDecodes)
{
    const std::string records = scratch + "/records";
    const std::string consumed = scratch + "/records-consumed";
    const std::string trc = scratch + "/gpu.trc";
    sandbox->WriteFile(records, std::string(reinterpret_cast<const char*>(kRecords.data()), kRecords.size() * 8));
    std::vector<std::string> environment = kWithDriver;
    environment.push_back("ZTK_SIM_GPU_PMA_RECORDS=" + records);
    environment.push_back("ZTK_SIM_GPU_PMA_DONE=" + consumed);

    // Stopped once the monitor's records have all been taken from its stream.
    krxptrace_test::WatchOptions options;
    options.interruptWhen = [&](const std::string&, const std::string&) { return fs::exists(consumed); };
    const auto collect = WatchedRun(
        {KRXPTRACE_PROGRAM, "-d", kNode, "-m", "MEM", "-a", "PERFMON", "-c", cfg, "-o", trc}, environment, options);
    EXPECT_EQ(collect.exitStatus, 0) << collect.err;
    EXPECT_EQ(collect.err, "");
    EXPECT_TRUE(collect.interrupted);
    EXPECT_THAT(collect.out, HasSubstr("    -I-     Activation Mode                           : MEM\n"
                                       "    -I-     Memory Access Method                      : PERFMON\n"));
    EXPECT_THAT(collect.out, HasSubstr("Collection Done\n"));
    ASSERT_EQ(FileContent(trc).size(), 16448 + kRecords.size() * 8);

    const auto parse = WatchedRun({KRXPTRACE_PROGRAM, "-p", "-i", trc}, kWithDriver);
    EXPECT_EQ(parse.exitStatus, 0);
    EXPECT_EQ(parse.err, "");
    EXPECT_THAT(DecodedLines(parse.out), kDecoded);
}

}  // namespace
