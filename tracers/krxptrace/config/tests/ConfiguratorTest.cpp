// The tracer configurator against the simulated firmware tracer: the
// device's defaults, the buffer size, the register programming and its order,
// and the summary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "tracers/krxptrace/config/ptrc_configurator.h"
#include "tracers/krxptrace/config/tests/TracedDevice.h"

namespace {

using krxptrace_test::TracedDevice;
using krxptrace_test::Transport;
using testing::HasSubstr;
using ztk_sim::TracerFirmware;

constexpr uint32_t kLinqor8 = 0x21e;    // an adapter
constexpr uint32_t kVantis5 = 0x270;    // a switch
constexpr uint32_t kGearbox = 0x252;    // neither

// Holds the stdout and stderr captured while an action ran.
struct Output {
    std::string out;
    std::string err;
};

// Both streams are captured around the action and returned. The action must not start a capture of
// its own, and Captured must not be nested.
Output Captured(const std::function<void()>& action)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    action();
    Output output;
    output.out = testing::internal::GetCapturedStdout();
    output.err = testing::internal::GetCapturedStderr();
    return output;
}

// A configurator and a session on one traced device; the process-wide
// numbering starts afresh for every test.
class ConfiguratorTest : public ::testing::Test {
protected:
    // Open replaces the whole set-up with one new device: the old session first, then the
    // configurator and the device. It clears the firmware event id map and the process-wide
    // hwEventIdCount, so nothing from the previous device carries over. The new session waits no
    // time between ownership retries. A failed initDvkDev stops only Open, with the device's error
    // shown.
    void Open(uint32_t hwIdWord, Transport transport = Transport::kKernelModule)
    {
        // The session's handle goes before its device, and one device at a time.
        Captured([&] { session.reset(); });
        configurator.reset();
        device.reset();
        resetFwEventIdMap();
        hwEventIdCount = -1;
        device = std::make_unique<TracedDevice>(hwIdWord, transport);
        params.device = device->name();
        configurator = std::make_unique<PtrcConfigure>();
        session = std::make_unique<SessionData>();
        session->ownershipRetryPause = std::chrono::milliseconds(0);
        int status = -1;
        Output output = Captured([&] { status = configurator->initDvkDev(params, *session); });
        ASSERT_EQ(status, 0) << output.err;
    }

    // The session is destroyed under capture so whatever it prints on the way does not reach the
    // test log. The process-wide counts are then reset for the next test.
    void TearDown() override
    {
        Captured([&] { session.reset(); });
        resetFwEventIdMap();
        hwEventIdCount = -1;
    }

    // Every call overwrites the same scratch file.
    std::string WriteCfg(const std::string& text)
    {
        const std::string path = krxptrace_test::ScratchPath("configurator_test.cfg");
        std::ofstream(path) << text;
        return path;
    }

    std::vector<uint16_t> WrittenRegisters()
    {
        std::vector<uint16_t> ids;
        for (const auto& write : device->tracer().Writes()) {
            ids.push_back(write.registerId);
        }
        return ids;
    }

    CmdLineParserParams params;
    std::unique_ptr<TracedDevice> device;
    std::unique_ptr<PtrcConfigure> configurator;
    std::unique_ptr<SessionData> session;
};

// This runs the same fixture with a Transport parameter, so the programming is checked through
// both transports.
class ProgrammingTest : public ConfiguratorTest, public ::testing::WithParamInterface<Transport> {};

// The registers in their order, each with what it must carry; event ids of
// 32 and more in the mask's later words.
TEST_P(ProgrammingTest, RegistersAreWrittenInOrder)
{
    Open(kLinqor8, GetParam());
    TracerFirmware::EventIdMap map;
    map.capCoreMain = 8;
    map.firstMainCoreEventId = 36;
    map.phyUcSupported = true;
    device->tracer().SetEventIdMap(map);
    device->tracer().SetLogMaxTraceBufferSize(9);
    params.config_only = true;
    // ITRACE7 is listed with 0, so it stays unconfigured and takes no id.
    params.cfg = WriteCfg("OP1 Linqor8\nOP4 ITRACE1 1\nOP4 Main_PhyUC 1\nOP4 ITRACE7 0\nOP4 SXP_DOORBELL 1\n");

    int status = -1;
    Output output = Captured([&] { status = configurator->configureTracer(params, *session); });
    ASSERT_EQ(status, 0) << output.err;
    EXPECT_EQ(output.err, "");
    EXPECT_THAT(output.out, HasSubstr("Tracer was configured successfully\n"));

    using T = TracerFirmware;
    // Ownership is granted on the first request. FIFO mode writes no MTDC, and without the program
    // around it there is no release write.
    EXPECT_EQ(WrittenRegisters(), (std::vector<uint16_t>{T::kMtrcCap, T::kMtrcCtrl, T::kMtrcConf, T::kMtrcCtrl, T::kMtie}));
    // The indexes follow the sequence above: 0 MTRC_CAP, 1 the stop on MTRC_CTRL, 2 MTRC_CONF, 3
    // the start on MTRC_CTRL.
    const auto writes = device->tracer().Writes();
    EXPECT_EQ(T::Field(writes[0].image, 0, 31, 1), 1u) << "ownership asked for";
    EXPECT_EQ(T::Field(writes[1].image, 0, 30, 2), 0u) << "stopped first";
    EXPECT_EQ(T::Field(writes[2].image, 0, 0, 4), 0u) << "FIFO mode";
    EXPECT_EQ(T::Field(writes[2].image, 1, 0, 8), 9u) << "the largest buffer";
    EXPECT_EQ(T::Field(writes[3].image, 0, 30, 2), 1u) << "then started";
    // Every write in the sequence must have been accepted with status 0.
    for (const auto& write : writes) {
        EXPECT_EQ(write.status, 0) << std::hex << write.registerId;
    }
    // ITRACE1 is 37, the PHY microcontroller 36 + 8 + 1 = 45; the event
    // without a unit takes 46, beyond the device's ids, so no bit.
    EXPECT_EQ(device->tracer().EventMask(0), 0u);
    // Word 1 holds ids 32 to 63, so 37 is bit 37 - 32 = 5 and 45 is bit 13.
    EXPECT_EQ(device->tracer().EventMask(1), 1u << 5 | 1u << 13);
    for (size_t word = 2; word < 8; ++word) {
        EXPECT_EQ(device->tracer().EventMask(word), 0u);
    }
    EXPECT_TRUE(device->tracer().Running());
    // SXP_DOORBELL is still given id 46 and flagged configured in the database, though the mask
    // has no bit for it.
    EXPECT_EQ(session->eventDb.configuredEvents,
              (std::map<uint32_t, std::string>{{37, "ITRACE1"}, {45, "Main_PhyUC"}, {46, "SXP_DOORBELL"}}));
    EXPECT_TRUE(session->eventDb.events.at("SXP_DOORBELL").configured);
    EXPECT_EQ(session->eventDb.events.at("SXP_DOORBELL").hwEventId, 46u);
    EXPECT_FALSE(session->eventDb.events.at("ITRACE7").configured);
}

INSTANTIATE_TEST_SUITE_P(Configurator, ProgrammingTest, testing::Values(Transport::kKernelModule, Transport::kRemote),
                         [](const testing::TestParamInfo<Transport>& info) {
                             return info.param == Transport::kKernelModule ? std::string("KernelModule")
                                                                           : std::string("Remote");
                         });

// What each kind of device collects with unless told otherwise, and the
// combinations it refuses.
TEST_F(ConfiguratorTest, DefaultsOfTheDevice)
{
    struct Case {
        const char* name;
        uint32_t hwId;
        Transport transport;
        int mode, memAccess;  // given
        int status;
        int modeAfter, memAccessAfter;
        const char* err;
    } cases[] = {
        {"adapter", kLinqor8, Transport::kKernelModule, kCollectModeNone, kMemAccessNone, 0, kCollectModeFifo,
         kMemAccessVmem, ""},
        {"adapter asked for MEM", kLinqor8, Transport::kKernelModule, kCollectModeMem, kMemAccessNone, 0,
         kCollectModeFifo, kMemAccessVmem, ""},
        {"remote adapter", kLinqor8, Transport::kRemote, kCollectModeNone, kMemAccessNone, 0, kCollectModeFifo,
         kMemAccessNone, ""},
        {"switch", kVantis5, Transport::kKernelModule, kCollectModeNone, kMemAccessNone, 0, kCollectModeFifo,
         kMemAccessObGw, ""},
        {"switch asked for MEM", kVantis5, Transport::kKernelModule, kCollectModeMem, kMemAccessPerfmon, 0,
         kCollectModeMem, kMemAccessPerfmon, ""},
        {"remote switch with VMEM", kVantis5, Transport::kRemote, kCollectModeMem, kMemAccessVmem, 3,
         kCollectModeMem, kMemAccessVmem, "VMEM is not allowed using NON-PCI device\n"},
        {"gearbox", kGearbox, Transport::kKernelModule, kCollectModeNone, kMemAccessNone, 3, kCollectModeNone,
         kMemAccessNone, "Unknown or unsupported krx device: /dev/dvk/zq4123_pciconf0\n"},
    };
    // Each case opens a fresh device, so no mode or count carries over; SCOPED_TRACE names the
    // case in any failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In the expected values, an adapter always ends in FIFO mode, with VMEM access locally
        // and none remotely. A switch defaults to FIFO with OB_GW and keeps MEM with PERFMON. VMEM
        // over the remote transport fails with 3, and an unknown kind fails with 3, leaving both
        // values as given.
        Open(c.hwId, c.transport);
        params.mode = c.mode;
        params.mem_access = c.memAccess;
        int status = -1;
        Output output = Captured([&] { status = configurator->updateDefaultParamsForDevice(params, *session); });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(output.err, c.err);
        EXPECT_EQ(params.mode, c.modeAfter);
        EXPECT_EQ(params.mem_access, c.memAccessAfter);
    }
}

// Memory mode works only with the GPU's performance monitor; every other
// way to memory fails before the database is loaded.
TEST_F(ConfiguratorTest, MemoryAccessThatIsNotThere)
{
    struct Case {
        int memAccess;
        const char* out;
        const char* err;
    } cases[] = {
        {kMemAccessNone, "",
         "Failed to initialize the kernel memory access object, Reason:\nOB_GW Not yet implemented\n"},
        {kMemAccessUdriver, "",
         "Failed to initialize the kernel memory access object, Reason:\nUDRIVER Not yet implemented\n"},
        {kMemAccessPerfmon,
         "-E- PERFMON memory access needs a GPU device: the device has no performance monitor\n",
         "Failed to initialize the kernel memory access object, Reason:\n\n"},
    };
    // In memory mode, no access gives OB_GW on a switch, as DefaultsOfTheDevice shows, so its
    // error names OB_GW. Every case fails with 3 and the event database stays empty, so memory
    // access is set up before the database is loaded. EndsWith is used because earlier set-up
    // lines come first on stdout.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.memAccess);
        Open(kVantis5);
        params.mode = kCollectModeMem;
        params.mem_access = c.memAccess;
        int status = -1;
        Output output = Captured([&] { status = configurator->configureTracerSw(params, *session); });
        EXPECT_EQ(status, 3);
        EXPECT_THAT(output.out, testing::EndsWith(c.out));
        EXPECT_EQ(output.err, c.err);
        EXPECT_TRUE(session->eventDb.events.empty());
    }
}

TEST_F(ConfiguratorTest, BufferSizeFromTheOptionOrTheTracer)
{
    struct Case {
        uint32_t bufSize;
        int mode;
        uint8_t log;
        int status;
        uint32_t events;
        const char* err;
    } cases[] = {
        {1, kCollectModeFifo, 8, 0, 131072, ""},
        {32767, kCollectModeMem, 8, 0, 4294836224u, ""},
        {0, kCollectModeFifo, 30, 0, 1024, ""},
        {0, kCollectModeMem, 8, 0, 131072, ""},
        {0, kCollectModeMem, 22, 0, 2147483648u, ""},
        // Too many events for the ring, never a ring of none.
        {0, kCollectModeMem, 23, 3, 0, "-E- A collection buffer of that many events cannot be made"},
        {0, kCollectModeMem, 200, 3, 0, "-E- A collection buffer of that many events cannot be made"},
        {0, kCollectModeNone, 8, 3, 0, "undefined collection mode\n"},
    };
    Open(kLinqor8);
    // In the expected counts, an option of n gives n * 131072 events (32767 gives 4294836224).
    // Without it, FIFO gives 1024, and MEM gives 2^(log+9): log 8 gives 131072 and log 22 gives
    // 2^31. Log 23 would need 2^32, beyond 32 bits, so it fails with 3. The tracer's log is
    // recorded even when the case fails.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bufSize) + " " + std::to_string(c.log));
        device->tracer().SetLogMaxTraceBufferSize(c.log);
        params.buf_size = c.bufSize;
        params.mode = c.mode;
        // Cleared so each case's expected count does not depend on what the previous case left.
        session->userBufferSize = 0;
        int status = -1;
        Output output = Captured([&] { status = configurator->updateUserBufferSize(params, *session); });
        EXPECT_EQ(status, c.status);
        EXPECT_THAT(output.err, testing::StartsWith(c.err));
        EXPECT_EQ(session->userBufferSize, c.events);
        EXPECT_EQ(session->logMaxTraceBufferSize, c.log);
    }
    // Reading MTRC_CAP for the tracer's size fails here, so the call ends with 5 and the
    // register's message.
    device->registers().InjectStatus(TracerFirmware::kMtrcCap, 0x01);
    Output output = Captured([&] { EXPECT_EQ(configurator->updateUserBufferSize(params, *session), 5); });
    EXPECT_EQ(output.err, "mtrc_cap returned: Register access failed, device is busy\n");
}

// A register that refuses its write ends the programming there, with the
// tracer as far as it got.
TEST_F(ConfiguratorTest, RefusedWritesEndTheProgramming)
{
    struct Case {
        uint16_t registerId;
        int failingWrite;  // which write of the register fails
        const char* err;
        bool runningAfter;
    } cases[] = {
        {TracerFirmware::kMtrcCtrl, 0, "mtrc_ctrl returned: Register access failed, device is busy\n", false},
        {TracerFirmware::kMtrcConf, 0, "mtrc_conf returned: Register access failed, device is busy\n", false},
        {TracerFirmware::kMtrcCtrl, 1, "mtrc_ctrl returned: Register access failed, device is busy\n", false},
        {TracerFirmware::kMtie, 0, "mtie returned: Register access failed, device is busy\n", true},
    };
    // Mode is FIFO, so no MTDC write comes between the stop and the configuration. The tracer
    // keeps running only when the refusal comes after the start, on MTIE.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        Open(kLinqor8);
        params.mode = kCollectModeFifo;
        // An accepted status is queued first for the earlier writes, so with 1 the stop goes
        // through and the start is refused.
        if (c.failingWrite > 0) {
            device->registers().InjectStatus(c.registerId, 0, c.failingWrite);
        }
        device->registers().InjectStatus(c.registerId, 0x01);
        int status = -1;
        Output output = Captured([&] { status = configurator->configureTracerHwUnit(params, *session); });
        EXPECT_EQ(status, 5);
        EXPECT_EQ(output.err, c.err);
        EXPECT_EQ(device->tracer().Running(), c.runningAfter);
    }
}

TEST_F(ConfiguratorTest, MemoryModeMovesTheBufferPointerFirst)
{
    Open(kLinqor8);
    device->tracer().SetHwPointer(0x1234);
    params.mode = kCollectModeMem;
    ASSERT_EQ(configurator->configureTracerHwUnit(params, *session), 0);
    using T = TracerFirmware;
    // In memory mode, MTDC is written twice, after the stop and before the configuration. The
    // first write sets the low field to 1 and the second to 0, and both carry the tracer's current
    // pointer, 0x1234.
    EXPECT_EQ(WrittenRegisters(), (std::vector<uint16_t>{T::kMtrcCtrl, T::kMtdc, T::kMtdc, T::kMtrcConf, T::kMtrcCtrl,
                                                         T::kMtie}));
    const auto mtdc = device->WritesTo(T::kMtdc);
    EXPECT_EQ(T::Field(mtdc[0].image, 0, 0, 2), 1u);
    EXPECT_EQ(T::Field(mtdc[0].image, 5, 0, 32), 0x1234u);
    EXPECT_EQ(T::Field(mtdc[1].image, 0, 0, 2), 0u);
    EXPECT_EQ(T::Field(mtdc[1].image, 5, 0, 32), 0x1234u);
    EXPECT_EQ(T::Field(device->WritesTo(T::kMtrcConf)[0].image, 0, 0, 4), 1u) << "memory mode";

    // A switch's pointers are left alone.
    Open(kVantis5);
    // Open discards the adapter, so WritesTo sees only the switch's writes, and none of them goes
    // to MTDC.
    ASSERT_EQ(configurator->invalidateKernelBuffer(*session), 0);
    EXPECT_TRUE(device->WritesTo(T::kMtdc).empty());
}

TEST_F(ConfiguratorTest, HardwareEventIdCount)
{
    Open(kLinqor8);
    // Without MTEIM the count falls back to 32 and is not cached, so a later answer from MTEIM can
    // still be read.
    EXPECT_EQ(configurator->getHwEventIdCount(*session), 32) << "without MTEIM";
    EXPECT_EQ(hwEventIdCount, -1) << "not kept";

    device->tracer().SetEventIdMap(TracerFirmware::EventIdMap{});
    EXPECT_EQ(configurator->getHwEventIdCount(*session), 0) << "no ids at all";
    EXPECT_EQ(hwEventIdCount, 0) << "kept";
    // This clears the cached 0 so the next map is read from the tracer.
    hwEventIdCount = -1;

    TracerFirmware::EventIdMap map;
    map.capNumOfTile = 2;
    map.capCoreTile = 2;
    map.phyUcSupported = true;
    map.firstTileCoreEventId = {10, 60, 200, 0, 0, 0, 0, 0};  // tile 2 is not there
    map.firstMainCoreEventId = 0;
    map.capCoreMain = 8;
    device->tracer().SetEventIdMap(map);
    // Only two tiles exist, so the 200 listed for tile 2 does not raise the count above 64.
    EXPECT_EQ(configurator->getHwEventIdCount(*session), 64);
    device->tracer().SetEventIdMap(std::nullopt);
    // The map is gone, but the cached 64 is returned without asking the tracer.
    EXPECT_EQ(configurator->getHwEventIdCount(*session), 64) << "kept for the process";

    SessionData noDevice;
    hwEventIdCount = -1;
    // A session with no device gets the fallback of 32 once the cache is cleared.
    EXPECT_EQ(configurator->getHwEventIdCount(noDevice), 32);
}

TEST_F(ConfiguratorTest, SummaryOfAMemoryRun)
{
    Open(kVantis5);
    params.mode = kCollectModeMem;
    params.mem_access = kMemAccessPerfmon;
    params.cfg = "/etc/trace.cfg";
    params.trc_file = "/tmp/out.trc";
    params.stream = true;
    params.keep_running = true;
    session->userBufferSize = 524288;
    // The "Memory Access Method" line appears for a MEM run; the FIFO summary in
    // ConfigOnlyProgramTest has none.
    Output output = Captured([&] { configurator->printTracerConfiguration(params, *session); });
    EXPECT_EQ(output.out, "    -I-     Tracer Configuration: \n"
                          "    -I-     =====================\n"
                          "    -I-     Mode                                      : Collector\n"
                          "    -I-     Activation Mode                           : MEM\n"
                          "    -I-     Memory Access Method                      : PERFMON\n"
                          "    -I-     Configuration File Path                   : /etc/trace.cfg\n"
                          "    -I-     Output file (Trace File) Path             : /tmp/out.trc\n"
                          "    -I-     User Buffer Size                          : 524288 [Events]\n"
                          "    -I-     Use Stream Mode                           : Yes\n"
                          "    -I-     Configure Only                            : No\n"
                          "    -I-     Only Snapshot (Skip Configuration Stage)  : No\n"
                          "    -I-     Ignore old events                         : No\n"
                          "    -I-     Continuous fill                           : No\n"
                          "    -I-     Stop tracer after exit                    : No\n"
                          "    -I-     ===============================================\n");
}

TEST_F(ConfiguratorTest, SkippedOwnershipLeavesTheOwnerAlone)
{
    Open(kLinqor8);
    // The tracer is held by another owner, yet skipping asks for nothing: no MTRC_CAP write is
    // made and the session records the ownership as skipped.
    device->tracer().HoldByOther();
    params.skip_ownership = true;
    Output output = Captured([&] { EXPECT_EQ(configurator->updateTracerOwner(params, *session), 0); });
    EXPECT_EQ(output.out, "-I-     Tracer ownership is already taken or skipped\n");
    EXPECT_EQ(session->ownership, kOwnershipSkipped);
    EXPECT_TRUE(device->WritesTo(TracerFirmware::kMtrcCap).empty());
}

TEST(ConfiguratorDevice, DeviceThatDoesNotOpen)
{
    ztk_sim::SimulatedMachine machine;
    // The machine has no device at that path, so opening fails with 4, prints the two stderr
    // lines, and leaves session.dev null.
    machine.Start();
    CmdLineParserParams params;
    params.device = "/dev/dvk/zq9999_pciconf0";
    SessionData session;
    PtrcConfigure configurator;
    Output output = Captured([&] { EXPECT_EQ(configurator.initDvkDev(params, session), 4); });
    EXPECT_EQ(output.err, "Failed to open dvk device, make sure you are running as root user\n"
                          "/dev/dvk/zq9999_pciconf0: No such file or directory\n");
    EXPECT_EQ(session.dev, nullptr);
}

}  // namespace
