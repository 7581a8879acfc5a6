// krxptrace collecting from the simulated adapter as a user runs it: a trace
// file decodes as the same events streamed do, whatever order the
// configuration names its events in and however the firmware numbers its
// trace units; the output file is checked before the tracer is touched; a
// run that skipped the tracer's ownership gives it back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "tracers/krxptrace/config/tests/TracedDevice.h"
#include "tracers/krxptrace/ptrc_base_data.h"
#include "tracers/krxptrace/parse/tests/TraceEvents.h"
#include "tracers/krxptrace/parse/tests/WatchedRun.h"

namespace {

using krxptrace_test::DecodedLines;
using krxptrace_test::FileBytes;
using krxptrace_test::TimestampEvent;
using krxptrace_test::TracedDevice;
using krxptrace_test::TraceEvent;
using krxptrace_test::Transport;
using krxptrace_test::WatchedRun;
using krxptrace_test::WriteFile;
using testing::HasSubstr;
using ztk_sim::TracerFirmware;

const std::vector<std::string> kQuiet = {"KRXPTRACE_UI", "KRXPTRACE_ARGS", "KRXPTRACE_COLLECT", "KRXPTRACE_CONFIG",
                                         "KRXPTRACE_PARSE", "ZTK_PRINT_LOG", "ZTK_DEBUG", "SSH_TIMEOUT=0"};

std::vector<std::string> Krxptrace(std::vector<std::string> args)
{
    args.insert(args.begin(), KRXPTRACE_PROGRAM);
    return args;
}

// A FIFO collection into a file ends with a full ring of 1024 events.
constexpr size_t kFifoRing = 1024;

// What the firmware traces, one event of each kind with its fields, under
// the ids the collection gave them; and the lines they decode to.
std::vector<uint64_t> Collection(uint8_t doorbell, uint8_t overrun, std::optional<uint8_t> itrace1)
{
    std::vector<uint64_t> events = {
        TraceEvent(doorbell, 0x10, {{16, 24, 0x1234}, {40, 16, 7}, {56, 2, 1}}),
        TraceEvent(doorbell, 0x7f, {{16, 24, 0x1234}, {40, 16, 8}, {56, 2, 0}}),
        TimestampEvent(0x1000),
        TraceEvent(overrun, 0x02, {{16, 24, 3}, {40, 16, 0xffff}}),
    };
    if (itrace1) {
        events.push_back(TraceEvent(*itrace1, 0x05, {{16, 16, 0x77}, {32, 16, 1}, {48, 14, 0x3fff}}));
    }
    events.push_back(TimestampEvent(0x1010));
    return events;
}

std::vector<std::string> Golden(bool withItrace1)
{
    std::vector<std::string> lines = {
        "000000003984    SXP_DOORBELL          qpn: 0x1234 counter: 0x7 db_type: RQ",
        "000000004095    SXP_DOORBELL          qpn: 0x1234 counter: 0x8 db_type: SQ",
        "000000004098    CQ_OVERRUN            cqn: 0x3 producer: 0xffff",
    };
    if (withItrace1) {
        lines.push_back("000000004101    ITRACE1               string_id: 0x77 arg0: 0x1 arg1: 0x3fff");
    }
    return lines;
}

struct RoundTrip {
    const char* what;
    std::string cfg;
    std::optional<TracerFirmware::EventIdMap> map;
    // The ids the collection gives the events.
    uint8_t doorbell;
    uint8_t overrun;
    std::optional<uint8_t> itrace1;
};

void PrintTo(const RoundTrip& c, std::ostream* out)
{
    *out << c.what;
}

TracerFirmware::EventIdMap MainCores(uint8_t first, uint8_t cores)
{
    TracerFirmware::EventIdMap map;
    map.firstMainCoreEventId = first;
    map.capCoreMain = cores;
    return map;
}

class CollectionRoundTrip : public ::testing::TestWithParam<RoundTrip> {
protected:
    void SetUp() override
    {
        device = std::make_unique<TracedDevice>(0x21e, Transport::kKernelModule);
        device->dumps().SetTraceEventSource(events);
        device->tracer().SetEventIdMap(GetParam().map);
        cfg = krxptrace_test::ScratchPath("collection_round_trip.cfg");
        trc = krxptrace_test::ScratchPath("collection_round_trip.trc");
        WriteFile(cfg, GetParam().cfg);
    }
    void TearDown() override
    {
        std::remove(cfg.c_str());
        std::remove(trc.c_str());
    }

    std::shared_ptr<ztk_sim::QueuedTraceEvents> events = std::make_shared<ztk_sim::QueuedTraceEvents>();
    std::unique_ptr<TracedDevice> device;
    std::string cfg;
    std::string trc;
};

TEST_P(CollectionRoundTrip, TheFileDecodesAsTheStreamedEvents)
{
    const RoundTrip& c = GetParam();
    const std::vector<uint64_t> collection = Collection(c.doorbell, c.overrun, c.itrace1);
    const std::vector<std::string> golden = Golden(c.itrace1.has_value());

    // Streamed: stopped once every event has been decoded.
    events->Push(collection);
    const auto streamed = WatchedRun(Krxptrace({"-S", "-d", device->name(), "-c", cfg}), kQuiet,
                                     [&](const std::string& out, const std::string&) {
                                         return DecodedLines(out).size() >= golden.size();
                                     });
    EXPECT_EQ(streamed.exitStatus, 0) << streamed.err;
    EXPECT_EQ(streamed.err, "");
    EXPECT_EQ(DecodedLines(streamed.out), golden);

    // Collected into a file from the same firmware events, then decoded.
    std::vector<uint64_t> fifo = collection;
    fifo.resize(kFifoRing, TimestampEvent(0x1010));
    events->Push(fifo);
    const auto collected = WatchedRun(Krxptrace({"-d", device->name(), "-c", cfg, "-o", trc}), kQuiet);
    ASSERT_EQ(collected.exitStatus, 0) << collected.err;
    ASSERT_EQ(FileBytes(trc).size(), 16448 + kFifoRing * 8);
    const auto parsed = WatchedRun(Krxptrace({"-p", "-i", trc}), kQuiet);
    EXPECT_EQ(parsed.exitStatus, 0);
    EXPECT_EQ(parsed.err, "");
    EXPECT_EQ(DecodedLines(parsed.out), golden);
}

const char* const kNameOrder = "OP1 Linqor8\nOP4 CQ_OVERRUN 1\nOP4 ITRACE1 1\nOP4 SXP_DOORBELL 1\n";
const char* const kOtherOrder = "OP1 Linqor8\nOP4 SXP_DOORBELL 1\nOP4 CQ_OVERRUN 1\nOP4 ITRACE1 1\n";

INSTANTIATE_TEST_SUITE_P(
    Krxptrace, CollectionRoundTrip,
    testing::Values(
        RoundTrip{"name order, no unit numbering", kNameOrder, std::nullopt, 33, 32, 1},
        RoundTrip{"other order, no unit numbering", kOtherOrder, std::nullopt, 32, 33, 1},
        // Five hardware ids (main cores from 2): the others from 5, where
        // parse mode finds unit events of the database.
        RoundTrip{"other order, five hardware ids", kOtherOrder, MainCores(2, 2), 5, 6, 3},
        RoundTrip{"name order, five hardware ids", kNameOrder, MainCores(2, 2), 6, 5, 3},
        // A map that names no unit: no hardware ids, the others from 0.
        RoundTrip{"no hardware ids", "OP1 Linqor8\nOP4 SXP_DOORBELL 1\nOP4 CQ_OVERRUN 1\n",
                  TracerFirmware::EventIdMap{}, 0, 1, std::nullopt}),
    [](const testing::TestParamInfo<RoundTrip>& info) { return "Case" + std::to_string(info.index); });

// A map that names no unit gives ITRACE1 the id 1, which the counted events
// get too: whichever of the two comes second is refused, in either line
// order, before the tracer's event mask is written (the round trip "no
// hardware ids" runs the same map with events whose ids differ).
TEST(CollectionWithoutHardwareIds, AnEventWhoseIdAnotherEventHasIsRefused)
{
    const struct {
        const char* cfg;
        const char* refused;
    } cases[] = {
        {"OP1 Linqor8\nOP4 SXP_DOORBELL 1\nOP4 CQ_OVERRUN 1\nOP4 ITRACE1 1\n", "ITRACE1"},
        {"OP1 Linqor8\nOP4 ITRACE1 1\nOP4 SXP_DOORBELL 1\nOP4 CQ_OVERRUN 1\n", "CQ_OVERRUN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cfg);
        TracedDevice device(0x21e, Transport::kKernelModule);
        device.tracer().SetEventIdMap(TracerFirmware::EventIdMap{});
        const std::string cfg = krxptrace_test::ScratchPath("collection_without_hardware_ids.cfg");
        WriteFile(cfg, c.cfg);
        const auto run = WatchedRun(Krxptrace({"-C", "-d", device.name(), "-c", cfg}), kQuiet);
        std::remove(cfg.c_str());
        EXPECT_EQ(run.exitStatus, 6);
        EXPECT_EQ(run.err,
                  "Failed to get Hw event id for " + std::string(c.refused) + "\nfailed to get ID for event\n");
        EXPECT_TRUE(device.WritesTo(TracerFirmware::kMtie).empty());
    }
}

// Runs on one adapter with a FIFO that has a full ring's worth of events.
class CollectionRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        device = std::make_unique<TracedDevice>(0x21e, Transport::kKernelModule);
        device->dumps().SetTraceEventSource(events);
        sandbox.Tmpfs(kShared);
        cfg = std::string(kShared) + "/run.cfg";
        sandbox.WriteFile(cfg, "OP1 Linqor8\nOP4 SXP_DOORBELL 1\n");
        std::vector<uint64_t> fifo = Collection(32, 33, std::nullopt);
        fifo.resize(kFifoRing, TimestampEvent(0x1010));
        events->Push(fifo);
    }

    static constexpr const char* kShared = "/tmp/krxptrace-collection-run-test";
    std::shared_ptr<ztk_sim::QueuedTraceEvents> events = std::make_shared<ztk_sim::QueuedTraceEvents>();
    std::unique_ptr<TracedDevice> device;
    ztk_test::MountSandbox sandbox;
    std::string cfg;
};

TEST_F(CollectionRunTest, AnOutputInAMissingDirectoryIsRefusedBeforeTheTracerIsTouched)
{
    const std::string output = std::string(kShared) + "/missing/krxtrace.trc";
    const auto run = WatchedRun(Krxptrace({"-d", device->name(), "-c", cfg, "-o", output}), kQuiet);
    EXPECT_EQ(run.exitStatus, 6);
    EXPECT_EQ(run.err, "Failed to open trc file \"" + output + "\", Reason: No such file or directory\n");
    EXPECT_TRUE(device->tracer().Writes().empty()) << "no tracer register written, ownership included";
    EXPECT_EQ(events->Pending(), kFifoRing) << "nothing collected";
}

// Files planted where root writes its trace: a link to a root-only file, in
// a directory everybody writes to and in one closed to others, and another
// user's file. Each is refused before the tracer is touched, and neither the
// planted file nor what it leads to changes.
TEST_F(CollectionRunTest, APlantedFileIsRefusedAndWhatItLeadsToIsUnchanged)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "the rule is root's";
    }
    const std::string secret = std::string(kShared) + "/root-only";
    sandbox.WriteFile(secret, "root's own\n", 0600);
    const std::string planted = std::string(kShared) + "/krxtrace.trc";
    auto plantLink = [&] {
        ASSERT_EQ(symlink(secret.c_str(), planted.c_str()), 0);
        ASSERT_EQ(lchown(planted.c_str(), 4321, 4321), 0);
    };
    struct Case {
        const char* what;
        mode_t directoryMode;
        std::function<void()> plant;
        std::string untouched;  // the file that must keep its bytes
        std::string bytes;
    } cases[] = {
        {"a link in a directory everybody writes to", 01777, plantLink, secret, "root's own\n"},
        {"a link in a directory closed to others", 0755, plantLink, secret, "root's own\n"},
        {"another user's file",
         0755,
         [&] {
             sandbox.WriteFile(planted, "theirs\n", 0666);
             ASSERT_EQ(chown(planted.c_str(), 4321, 4321), 0);
         },
         planted, "theirs\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(planted.c_str());
        ASSERT_EQ(chmod(kShared, c.directoryMode), 0);
        c.plant();
        const auto run = WatchedRun(Krxptrace({"-d", device->name(), "-c", cfg, "-o", planted}), kQuiet);
        EXPECT_EQ(run.exitStatus, 6);
        EXPECT_THAT(run.err, testing::StartsWith("Failed to open trc file \"" + planted + "\", Reason: "));
        EXPECT_TRUE(FileBytes(c.untouched) == c.bytes) << "the planted file or what it leads to was written";
        EXPECT_TRUE(device->tracer().Writes().empty());
    }
    // Root's own file there is written.
    unlink(planted.c_str());
    ASSERT_EQ(chmod(kShared, 0755), 0);
    const auto run = WatchedRun(Krxptrace({"-d", device->name(), "-c", cfg, "-o", planted}), kQuiet);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(FileBytes(planted).size(), 16448 + kFifoRing * 8);
    EXPECT_TRUE(FileBytes(secret) == "root's own\n");
}

// The tracer configured and owned by an earlier run: a collection told to
// skip the ownership request collects and then gives the tracer back.
TEST_F(CollectionRunTest, ASkipOwnershipCollectionReleasesTheTracer)
{
    {
        SessionData earlier;
        earlier.dev = mdev_open(device->name().c_str());
        ASSERT_NE(earlier.dev, nullptr) << strerror(errno);
        testing::internal::CaptureStdout();
        const int status = earlier.takeOwnership();
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(status, 0);
        earlier.ownership = kOwnershipNone;  // that run ended without giving it back
    }
    ASSERT_EQ(device->tracer().owner(), TracerFirmware::Owner::kTool);
    const std::size_t requestsBefore = device->WritesTo(TracerFirmware::kMtrcCap).size();

    const std::string output = std::string(kShared) + "/krxtrace.trc";
    const auto run =
        WatchedRun(Krxptrace({"-d", device->name(), "-c", cfg, "-o", output, "--skip_ownership"}), kQuiet);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("-I-     Tracer ownership is already taken or skipped\n"));
    EXPECT_THAT(run.out, testing::EndsWith("Collection Done\n-I-     Ownership released successfully!\n"));
    const auto requests = device->WritesTo(TracerFirmware::kMtrcCap);
    ASSERT_EQ(requests.size(), requestsBefore + 1) << "only the release";
    EXPECT_EQ(TracerFirmware::Field(requests.back().image, 0, 31, 1), 0u);
    EXPECT_EQ(device->tracer().owner(), TracerFirmware::Owner::kNone);
}

}  // namespace
