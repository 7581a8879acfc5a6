// The built krxptrace program in configuration-only mode against the
// simulated device, through the kernel module and the remote server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tracers/krxptrace/config/tests/TracedDevice.h"

namespace {

using krxptrace_test::TracedDevice;
using krxptrace_test::Transport;
using testing::HasSubstr;
using ztk_sim::TracerFirmware;

// This list goes to every run as RunProgram's second argument, alongside kShortPauses. Entries are
// either plain names or NAME=value, as in SSH_TIMEOUT=0.
const std::vector<std::string> kQuiet = {"KRXPTRACE_UI", "KRXPTRACE_ARGS", "KRXPTRACE_COLLECT", "KRXPTRACE_CONFIG",
                                         "KRXPTRACE_PARSE", "ZTK_PRINT_LOG", "ZTK_DEBUG", "SSH_TIMEOUT=0",
                                         krxptrace_test::kShortPauses};

// The built program's path is put first, as argv[0], ahead of the options.
ztk_test::ProgramResult Krxptrace(std::vector<std::string> args)
{
    args.insert(args.begin(), KRXPTRACE_PROGRAM);
    return ztk_test::RunProgram(args, kQuiet);
}

// Every call overwrites the same scratch file and returns its path. FailuresEndWithTheirStatus
// relies on this when it rewrites the file and reuses the path it already holds.
std::string WriteCfg(const std::string& text)
{
    const std::string path = krxptrace_test::ScratchPath("config_only_program_test.cfg");
    std::ofstream(path) << text;
    return path;
}

// These are the ids of every register write the firmware saw, in the order the program made them,
// so the whole sequence can be compared at once.
std::vector<uint16_t> WrittenRegisters(TracedDevice& device)
{
    std::vector<uint16_t> ids;
    for (const auto& write : device.tracer().Writes()) {
        ids.push_back(write.registerId);
    }
    return ids;
}

// Each test of this fixture runs once through the kernel module and once through the remote
// server.
class ConfigOnlyProgramTest : public ::testing::TestWithParam<Transport> {};

TEST_P(ConfigOnlyProgramTest, ProgramsTheTracerAndPrintsTheSummary)
{
    // 0x21e is Linqor8, the device the configuration headers name.
    TracedDevice device(0x21e, GetParam());
    TracerFirmware::EventIdMap map;
    map.capCoreMain = 8;
    map.phyUcSupported = true;
    device.tracer().SetEventIdMap(map);
    // The tracer offers a log size of 12, and FIFO mode programs that largest buffer, as
    // LogTraceBufferSize shows below. The summary's user buffer is the FIFO's fixed 1024 events.
    device.tracer().SetLogMaxTraceBufferSize(12);
    // Another holder gives the tracer up after one refusal.
    device.tracer().HoldByOther(1);
    const std::string cfg = WriteCfg("OP1 Linqor8\n"
                                     "# cores and the PHY microcontroller\n"
                                     "OP4 ITRACE1 1\n"
                                     "OP4 Main_PhyUC 1\n"
                                     "OP4 SXP_DOORBELL 1\n"
                                     "OP4 NO_SUCH_EVENT 1\n");

    // "-m MEM" is asked for, but an adapter collects in FIFO mode, as the summary's "Activation
    // Mode" and TraceMode 0 show.
    const ztk_test::ProgramResult result = Krxptrace({"-C", "-d", device.name(), "-c", cfg, "-m", "MEM"});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitStatus, 0);
    // The unknown event gives only a warning on stdout, and the run still exits 0.
    EXPECT_EQ(result.out, "Configuring Tracer...\n"
                          "-I-     Got ownership successfully!\n"
                          "         \r"
                          "Data base loaded successfully\n"
                          "Warning - Event NO_SUCH_EVENT does not exist in DB, event will be ignored\n"
                          "    -I-     Tracer Configuration: \n"
                          "    -I-     =====================\n"
                          "    -I-     Mode                                      : Config_Only\n"
                          "    -I-     Activation Mode                           : FIFO\n"
                          "    -I-     Configuration File Path                   : " + cfg + "\n"
                          "    -I-     Output file (Trace File) Path             : krxtrace.trc\n"
                          "    -I-     User Buffer Size                          : 1024 [Events]\n"
                          "    -I-     Use Stream Mode                           : No\n"
                          "    -I-     Configure Only                            : Yes\n"
                          "    -I-     Only Snapshot (Skip Configuration Stage)  : No\n"
                          "    -I-     Ignore old events                         : No\n"
                          "    -I-     Continuous fill                           : No\n"
                          "    -I-     Stop tracer after exit                    : No\n"
                          "    -I-     ===============================================\n"
                          "Tracer was configured successfully\n"
                          "-I-     Ownership released successfully!\n");

    using T = TracerFirmware;
    // The first MTRC_CAP write is refused by the other holder and the second is granted. Then come
    // stop, configuration, start and events, and the release comes last. FIFO mode writes no MTDC.
    EXPECT_EQ(WrittenRegisters(device), (std::vector<uint16_t>{T::kMtrcCap, T::kMtrcCap, T::kMtrcCtrl, T::kMtrcConf,
                                                               T::kMtrcCtrl, T::kMtie, T::kMtrcCap}));
    // A configuration-only run leaves the tracer running, as its summary line "Stop tracer after
    // exit: No" says.
    EXPECT_TRUE(device.tracer().Running()) << "left configured and running";
    EXPECT_EQ(device.tracer().TraceMode(), 0) << "an adapter traces into its FIFO";
    EXPECT_EQ(device.tracer().LogTraceBufferSize(), 12);
    // Bit 1 comes from ITRACE1 and bit 9 from Main_PhyUC. With the first main-core id left at its
    // default, 9 is 8 cores + 1, as in ConfiguratorTest's 36 + 8 + 1.
    EXPECT_EQ(device.tracer().EventMask(0), 1u << 1 | 1u << 9);
    EXPECT_EQ(device.tracer().owner(), TracerFirmware::Owner::kNone) << "given back";
}

// Failures end the run with their status; what the run took goes back.
TEST_P(ConfigOnlyProgramTest, FailuresEndWithTheirStatus)
{
    TracedDevice device(0x21e, GetParam());
    const std::string cfg = WriteCfg("OP1 Linqor7\nOP4 ITRACE1 1\n");
    ztk_test::ProgramResult result = Krxptrace({"-C", "-d", device.name(), "-c", cfg});
    // The header names Linqor7 on a Linqor8 device. Only the ownership take and release reach the
    // tracer, so the file is read after ownership and before any other register write.
    EXPECT_EQ(result.exitStatus, 6);
    EXPECT_EQ(result.err, "cfg file for [Linqor7] does not match current device [Linqor8]\n"
                          "Failed to read cfg file \"" + cfg + "\"\n");
    using T = TracerFirmware;
    EXPECT_EQ(WrittenRegisters(device), (std::vector<uint16_t>{T::kMtrcCap, T::kMtrcCap})) << "taken and given back";
    EXPECT_EQ(device.tracer().owner(), TracerFirmware::Owner::kNone);

    // The device outlives the first run. Refusing the MTIE write makes the events step fail with
    // status 5 after the earlier registers were written.
    device.registers().InjectStatus(T::kMtie, 0x01);
    WriteCfg("OP1 Linqor8\nOP4 ITRACE1 1\n");
    result = Krxptrace({"-C", "-d", device.name(), "-c", cfg});
    EXPECT_EQ(result.exitStatus, 5);
    EXPECT_EQ(result.err, "mtie returned: Register access failed, device is busy\n");
}

// The generator turns each transport into a test name without spaces.
INSTANTIATE_TEST_SUITE_P(Krxptrace, ConfigOnlyProgramTest, testing::Values(Transport::kKernelModule, Transport::kRemote),
                         [](const testing::TestParamInfo<Transport>& info) {
                             return info.param == Transport::kKernelModule ? std::string("KernelModule")
                                                                           : std::string("Remote");
                         });

// A stop while the tracer is being asked for waits until the exchange is
// settled; a configuration-only run then ends as it would have. The stop
// comes while the second request is answered.
TEST(ConfigOnlyProgram, StopSignalWaitsForTheOwnershipExchange)
{
    TracedDevice device(0x21e, Transport::kKernelModule);
    // With five refusals, the sixth request is granted, which gives six MTRC_CAP writes before the
    // release.
    device.tracer().HoldByOther(5); // five refusals
    const std::string cfg = WriteCfg("OP1 Linqor8\nOP4 ITRACE1 1\n");
    const std::string pidFile = krxptrace_test::ScratchPath("config_only_program_test.pid");
    int requests = 0;
    device.tracer().OnWrite([&](const TracerFirmware::Write& write) {
        // This callback runs for every register write. On the second ownership request, it sends
        // the stop to the pid the program recorded.
        if (write.registerId == TracerFirmware::kMtrcCap && ++requests == 2) {
            krxptrace_test::Interrupt(pidFile);
        }
    });
    const ztk_test::ProgramResult result = ztk_test::RunProgram(
        krxptrace_test::RecordingItsProcessId(pidFile, {KRXPTRACE_PROGRAM, "-C", "-d", device.name(), "-c", cfg}),
        kQuiet);
    // The callback refers to requests and pidFile, which are destroyed before the device, so it is
    // removed first.
    device.tracer().OnWrite(nullptr);
    unlink(pidFile.c_str());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // The stop is reported only after the ownership line, and the run then configures the tracer
    // and exits 0 as if no stop had come.
    EXPECT_THAT(result.out, HasSubstr("-I-     Got ownership successfully!\n\nReceived User ^C, Stopping...\n"));
    EXPECT_THAT(result.out, HasSubstr("Tracer was configured successfully\n"));
    EXPECT_EQ(device.WritesTo(TracerFirmware::kMtrcCap).size(), 7u) << "six requests and the release";
}

TEST(ConfigOnlyProgram, DeviceThatDoesNotOpen)
{
    TracedDevice device(0x21e, Transport::kKernelModule);
    // A simulated device exists, but the run names another path. Opening fails with exit 4,
    // nothing goes to stdout, and the tracer sees no write.
    const ztk_test::ProgramResult result =
        Krxptrace({"-C", "-d", "/dev/dvk/zq9999_pciconf0", "-c", WriteCfg("OP1 Linqor8\n")});
    EXPECT_EQ(result.exitStatus, 4);
    EXPECT_EQ(result.err, "Failed to open dvk device, make sure you are running as root user\n"
                          "/dev/dvk/zq9999_pciconf0: No such file or directory\n");
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(device.tracer().Writes().empty());
}

}  // namespace
