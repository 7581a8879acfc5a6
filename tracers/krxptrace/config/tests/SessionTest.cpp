// The session of a run: its mode, its device information and event
// database, its ring, the performance-monitor stream, and the tracer
// ownership it takes and gives back, against the simulated firmware tracer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "tracers/krxptrace/config/tests/TracedDevice.h"
#include "tracers/krxptrace/ptrc_arg_parser.h"
#include "tracers/krxptrace/ptrc_base_data.h"
#include "ztk_core/device/device_info/DeviceInfo.h"

namespace {

using krxptrace_test::TracedDevice;
using krxptrace_test::Transport;
using testing::HasSubstr;
using ztk_sim::TracerFirmware;
using Owner = TracerFirmware::Owner;

// 0x21e is 542 and 0x276 is 630. The built-in table lists 542 as linqor8 and has no entry for 630,
// so the Vantis6-IB device has no database.
constexpr uint32_t kLinqor8 = 0x21e;
constexpr uint32_t kVantis6Ib = 0x276;

struct Output {
    std::string out;
    std::string err;
};

// Both streams are captured before the action and read back after it, so a test can check stdout
// and stderr separately for one call.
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

// The cases show the precedence. config_only wins over everything. Snapshot picks
// snapshot-keep-running or snapshot by keep_running and ignores parse. Parse ignores keep_running.
// Nothing set means collect.
TEST(SessionMode, FromTheOptions)
{
    struct Case {
        bool configOnly, snapshot, keepRunning, parse;
        int mode;
    } cases[] = {
        {false, false, false, false, kSessionCollect},       {true, true, true, true, kSessionConfigOnly},
        {false, true, true, false, kSessionSnapshotKeepRunning}, {false, true, false, true, kSessionSnapshot},
        {false, false, true, true, kSessionParse},
    };
    for (const Case& c : cases) {
        CmdLineParserParams params;
        params.config_only = c.configOnly;
        params.snapshot = c.snapshot;
        params.keep_running = c.keepRunning;
        params.parse = c.parse;
        SessionData session;
        setSessionMode(session, params);
        EXPECT_EQ(session.sessionMode, c.mode);
    }
}

// The event database of a family named without a device, as parse mode names it.
TEST(SessionDatabase, FamilyNamesFindTheirDatabase)
{
    // With /etc/ztk emptied, the device-information database comes from beside the program.
    // Linqor4 has device information but no event database (status 3), while unknown names fail
    // earlier with status 4 or 3.
    ztk_test::MountSandbox sandbox;
    sandbox.Tmpfs("/etc/ztk");
    struct Case {
        const char* name;
        int status;
        const char* err;
    } cases[] = {
        {"Linqor7", 0, ""},
        {"linqor8", 0, ""},
        {"Linqor4", 3, "-E- Tool does not support Linqor4\n"},  // a device without a database
        {"vantis6-IB", 4, "Failed to to get device Info\n"},    // the map's key keeps its capitals
        {"", 3, "Failed to to get device Info\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionData session;
        session.deviceName = c.name;
        int status = -1;
        Output output = Captured([&] { status = session.initDB(); });
        EXPECT_EQ(status, c.status);
        EXPECT_THAT(output.err, testing::EndsWith(c.err));
        // The event database is filled exactly when initDB succeeds, and it stays empty on every
        // failure.
        EXPECT_EQ(session.eventDb.events.empty(), c.status != 0);
        EXPECT_EQ(session.deviceName, c.name) << "kept as given";
    }
}

TEST(SessionDatabase, DeviceInformationFromHandleIdOrName)
{
    ztk_test::MountSandbox sandbox;
    sandbox.Tmpfs("/etc/ztk");
    std::shared_ptr<ztk_core::DeviceInfo> info;
    // With no handle, id 0 and an empty name there is nothing to look up. The call returns 3 and
    // leaves info null.
    EXPECT_EQ(fetchDeviceInfo(info, nullptr, 0, ""), 3);
    EXPECT_EQ(info, nullptr);
    // A nonzero id takes precedence over the name: 0x218 is 536, listed as linqor7, so "ignored"
    // plays no part.
    ASSERT_EQ(fetchDeviceInfo(info, nullptr, 0x218, "ignored"), 0);
    EXPECT_EQ(info->GetDeviceName(), "Linqor7");
    ASSERT_EQ(fetchDeviceInfo(info, nullptr, 0, "CORVEL3"), 0);
    EXPECT_EQ(info->GetDeviceName(), "Corvel3");
    Output output = Captured([&] { EXPECT_EQ(fetchDeviceInfo(info, nullptr, 0, "nosuchfamily"), 4); });
    EXPECT_THAT(output.err, HasSubstr("-E- "));
}

// With a device the family comes from the device, and a family whose name
// never matches the map is refused by its name as the device gives it.
TEST(SessionDatabase, DeviceFamilyWithoutDatabase)
{
    TracedDevice device(kVantis6Ib, Transport::kRemote);
    SessionData session;
    session.dev = mdev_open(device.name().c_str());
    ASSERT_NE(session.dev, nullptr) << strerror(errno);
    int status = -1;
    Output output = Captured([&] { status = session.initDB(); });
    EXPECT_EQ(status, 3);
    EXPECT_EQ(output.err, "-E- Tool does not support Vantis6-IB\n");
    EXPECT_EQ(session.deviceName, "Vantis6-IB");
}

// The ring holds exactly the count asked for: pushes 0 through 999 succeed and the 1001st is
// refused.
TEST(SessionRing, HoldsTheEventsAskedFor)
{
    SessionData session;
    session.allocateCollectionBuffer(1000);
    ASSERT_NE(session.ring, nullptr);
    for (Event event = 0; event < 1000; ++event) {
        ASSERT_TRUE(session.ring->push(event));
    }
    EXPECT_FALSE(session.ring->push(1000));

    // The reported size is events times 8 bytes: UINT32_MAX × 8 = 34359738360. A failed
    // allocation, including one for 0 events, leaves ring null even after an earlier success.
    for (auto [events, bytes] : {std::pair<uint32_t, const char*>{0, "0"}, {UINT32_MAX, "34359738360"}}) {
        Output output = Captured([&] { session.allocateCollectionBuffer(events); });
        EXPECT_EQ(output.err, std::string("system failed to allocate the collection buffer of size: ") + bytes + "\n");
        EXPECT_EQ(session.ring, nullptr) << "the ring held before is released";
    }
}

// The simulated Linqor8 has no performance monitor. With or without an open device, initPerfmon
// returns 3, reports on stdout and leaves perfmonStarted false, so teardown has nothing to end.
TEST(SessionPerfmon, NeedsTheGpuDevice)
{
    TracedDevice device(kLinqor8, Transport::kKernelModule);
    for (bool withDevice : {false, true}) {
        SessionData session;
        if (withDevice) {
            session.dev = mdev_open(device.name().c_str());
            ASSERT_NE(session.dev, nullptr);
        }
        int status = -1;
        Output output = Captured([&] { status = session.initPerfmon(); });
        EXPECT_EQ(status, 3);
        EXPECT_EQ(output.out, "-E- PERFMON memory access needs a GPU device: the device has no performance monitor\n");
        EXPECT_FALSE(session.perfmonStarted) << "nothing to end";
    }
}

// ---- tracer ownership ----

struct OwnershipCase {
    const char* name;
    std::function<void(TracedDevice&)> setUp;
    int status;
    std::string out;
    std::string err;
    int ownership;
    size_t requests;        // MTRC_CAP writes the tracer took while taking
    Owner ownerAfterTake;
    Owner ownerAfterSession;
};

// Lets gtest print a case by its name instead of dumping the structure's bytes.
void PrintTo(const OwnershipCase& c, std::ostream* out)
{
    *out << c.name;
}

class OwnershipTest : public ::testing::TestWithParam<OwnershipCase> {};

TEST_P(OwnershipTest, TakenAndGivenBackOnlyByThisRun)
{
    const OwnershipCase& c = GetParam();
    TracedDevice device(kLinqor8, Transport::kKernelModule);
    c.setUp(device);
    auto session = std::make_unique<SessionData>();
    session->dev = mdev_open(device.name().c_str());
    ASSERT_NE(session->dev, nullptr) << strerror(errno);
    // A zero pause between ownership requests keeps the "held throughout" case's 30 requests from
    // slowing the test.
    session->ownershipRetryPause = std::chrono::milliseconds(0);

    int status = -1;
    Output taking = Captured([&] { status = session->takeOwnership(); });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(taking.out, c.out);
    EXPECT_EQ(taking.err, c.err);
    EXPECT_EQ(session->ownership, c.ownership);
    EXPECT_EQ(device.WritesTo(TracerFirmware::kMtrcCap).size(), c.requests);
    EXPECT_EQ(device.tracer().owner(), c.ownerAfterTake);

    // Destroying the session is what gives ownership back. It adds exactly one MTRC_CAP write, and
    // only when this run took the tracer.
    Output ending = Captured([&] { session.reset(); });
    EXPECT_EQ(ending.out, c.ownership == kOwnershipTaken ? "-I-     Ownership released successfully!\n" : "");
    EXPECT_EQ(device.WritesTo(TracerFirmware::kMtrcCap).size(), c.requests + (c.ownership == kOwnershipTaken))
        << "a run gives back only what it took";
    EXPECT_EQ(device.tracer().owner(), c.ownerAfterSession);
}

const std::string kGot = "-I-     Got ownership successfully!\n";

// Retry and capability cases. Holding for 2 requests means the third succeeds. Holding throughout
// exhausts 30 requests and times out with 3. An MCAM status 0x04 or a missing capability skips the
// request, and MTRC_CAP status 0x70 is read as no ownership needed. gtest parameter names allow
// only letters, digits and underscores, so cases are named by index rather than by their spaced
// descriptions.
INSTANTIATE_TEST_SUITE_P(
    Session, OwnershipTest,
    testing::Values(
        OwnershipCase{"free", [](TracedDevice&) {}, 0, kGot, "", kOwnershipTaken, 1, Owner::kTool, Owner::kNone},
        OwnershipCase{"held by another until the third request",
                      [](TracedDevice& d) { d.tracer().HoldByOther(2); }, 0, kGot, "", kOwnershipTaken, 3,
                      Owner::kTool, Owner::kNone},
        OwnershipCase{"held by another throughout", [](TracedDevice& d) { d.tracer().HoldByOther(); }, 3, "",
                      "-E- Timeout passed - couldn't get ownership\n", kOwnershipNone, 30, Owner::kOther,
                      Owner::kOther},
        OwnershipCase{"not listed among the device's registers",
                      [](TracedDevice& d) { d.tracer().SetOwnershipCapability(false); }, 0,
                      "-I-     Ownership capability check is not supported\n", "", kOwnershipNone, 0, Owner::kNone,
                      Owner::kNone},
        OwnershipCase{"capabilities unreadable",
                      [](TracedDevice& d) { d.registers().InjectStatus(TracerFirmware::kMcam, 0x04); }, 0,
                      "-I-     Ownership capability check is not supported\n",
                      "mcam returned: Register not supported\n", kOwnershipNone, 0, Owner::kNone, Owner::kNone},
        OwnershipCase{"firmware without ownership",
                      [](TracedDevice& d) { d.registers().InjectStatus(TracerFirmware::kMtrcCap, 0x70); }, 0,
                      "-I-     No tracer ownership required\n", "", kOwnershipNone, 0, Owner::kNone, Owner::kNone}),
    [](const testing::TestParamInfo<OwnershipCase>& info) { return "Case" + std::to_string(info.index); });

// A run told to skip ownership gives the tracer back when it ends, unless
// it leaves the tracer configured for a later run.
TEST(SessionOwnership, ASkippedRequestIsGivenBackUnlessTheTracerStaysConfigured)
{
    // Collect and snapshot runs release a skipped ownership, adding a second MTRC_CAP write.
    // Config-only and snapshot-keep-running leave the tool as owner, keeping the single write.
    struct Case {
        int mode;
        bool released;
    } cases[] = {{kSessionCollect, true},
                 {kSessionSnapshot, true},
                 {kSessionConfigOnly, false},
                 {kSessionSnapshotKeepRunning, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TracedDevice device(kLinqor8, Transport::kKernelModule);
        auto session = std::make_unique<SessionData>();
        session->dev = mdev_open(device.name().c_str());
        ASSERT_NE(session->dev, nullptr) << strerror(errno);
        // An earlier run of the tool holds the tracer.
        Captured([&] { ASSERT_EQ(session->takeOwnership(), 0); });
        ASSERT_EQ(device.tracer().owner(), Owner::kTool);
        session->ownership = kOwnershipSkipped;
        session->sessionMode = c.mode;
        Output output = Captured([&] { session.reset(); });
        EXPECT_EQ(output.out, c.released ? "-I-     Ownership released successfully!\n" : "");
        EXPECT_EQ(device.WritesTo(TracerFirmware::kMtrcCap).size(), c.released ? 2u : 1u);
        EXPECT_EQ(device.tracer().owner(), c.released ? Owner::kNone : Owner::kTool);
    }
}

// Internal error 0x70 and busy 0x01 both make releaseOwnership return 3 with a stdout message,
// leaving ownership taken and the tool as owner. The next call, with no status injected before it,
// succeeds and clears both.
TEST(SessionOwnership, AFailedReleaseIsNotReportedAsDone)
{
    TracedDevice device(kLinqor8, Transport::kKernelModule);
    SessionData session;
    session.dev = mdev_open(device.name().c_str());
    Captured([&] { ASSERT_EQ(session.takeOwnership(), 0); });
    ASSERT_EQ(session.ownership, kOwnershipTaken);

    device.registers().InjectStatus(TracerFirmware::kMtrcCap, 0x70);  // firmware internal error
    Output failed = Captured([&] { EXPECT_EQ(session.releaseOwnership(), 3); });
    EXPECT_EQ(failed.out, "-I-     Failed to release tracer ownership\n");
    device.registers().InjectStatus(TracerFirmware::kMtrcCap, 0x01);  // busy
    Output busy = Captured([&] { EXPECT_EQ(session.releaseOwnership(), 3); });
    EXPECT_EQ(busy.out, "-I-     Failed to release tracer ownership\n");
    EXPECT_EQ(session.ownership, kOwnershipTaken);
    EXPECT_EQ(device.tracer().owner(), Owner::kTool);

    Output done = Captured([&] { EXPECT_EQ(session.releaseOwnership(), 0); });
    EXPECT_EQ(done.out, "-I-     Ownership released successfully!\n");
    EXPECT_EQ(session.ownership, kOwnershipNone);
    EXPECT_EQ(device.tracer().owner(), Owner::kNone);
}

}  // namespace
