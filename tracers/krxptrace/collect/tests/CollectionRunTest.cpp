// krxptrace collecting from the simulated adapter as a user runs it: a trace
// file decodes as the same events streamed do, whatever order the
// configuration names its events in and however the firmware numbers its
// trace units; the output file is checked before the tracer is touched,
// where the person running it names it; a run that skipped the tracer's
// ownership gives it back; a run whose reader or terminal has gone ends as a
// ^C ends it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/AnotherUser.h"
#include "tracers/krxptrace/config/tests/TracedDevice.h"
#include "tracers/krxptrace/ptrc_base_data.h"
#include "tracers/krxptrace/parse/tests/TraceEvents.h"
#include "tracers/krxptrace/parse/tests/WatchedRun.h"

namespace {

using krxptrace_test::DecodedLines;
using krxptrace_test::FileBytes;
using krxptrace_test::StandardOutput;
using krxptrace_test::TimestampEvent;
using krxptrace_test::TracedDevice;
using krxptrace_test::TraceEvent;
using krxptrace_test::Transport;
using krxptrace_test::WatchedResult;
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
    krxptrace_test::WatchOptions options;
    options.interruptWhen = [&](const std::string& out, const std::string&) {
        return DecodedLines(out).size() >= golden.size();
    };
    const auto streamed = WatchedRun(Krxptrace({"-S", "-d", device->name(), "-c", cfg}), kQuiet, options);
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

// A pseudo-terminal for a program's output. What comes out on it is read
// and dropped as it comes, so that a program writing there never waits (one
// that wrongly writes its trace there, say).
class DrainedTerminal {
public:
    DrainedTerminal()
    {
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[PATH_MAX] = "";
        EXPECT_TRUE(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 &&
                    ptsname_r(master, name, sizeof name) == 0)
            << std::strerror(errno);
        name_ = name;
        // Held open so that the reader sees no hang-up between programs:
        // it ends once this end closes after the last of them.
        held_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (held_ < 0) {
            ADD_FAILURE() << name_ << ": " << std::strerror(errno);
            close(master);
            return;
        }
        reader_ = std::thread([master] {
            char dropped[4096];
            ssize_t got = 0;
            while ((got = read(master, dropped, sizeof dropped)) > 0 || (got < 0 && errno == EINTR)) {
            }
            close(master);
        });
    }
    ~DrainedTerminal()
    {
        if (reader_.joinable()) {
            close(held_);
            reader_.join();
        }
    }
    DrainedTerminal(const DrainedTerminal&) = delete;
    DrainedTerminal& operator=(const DrainedTerminal&) = delete;

    // /dev/pts/N
    const std::string& name() const { return name_; }

private:
    std::string name_;
    int held_ = -1;
    std::thread reader_;
};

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
        events->Push(FullRing());
    }

    static std::vector<uint64_t> FullRing()
    {
        std::vector<uint64_t> fifo = Collection(32, 33, std::nullopt);
        fifo.resize(kFifoRing, TimestampEvent(0x1010));
        return fifo;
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
    // The system's reason alone: it says all there is.
    EXPECT_EQ(run.err, "Failed to open trc file \"" + output + "\", Reason: No such file or directory\n");
    EXPECT_TRUE(device->tracer().Writes().empty()) << "no tracer register written, ownership included";
    EXPECT_EQ(events->Pending(), kFifoRing) << "nothing collected";
}

// The trace file where the person running krxptrace under sudo names it:
// everyday places are written; what a third party planted or controls is
// refused with the path and the cause, before the tracer is touched, and
// left as it was.
class TraceOutputPlaceTest : public CollectionRunTest {
protected:
    static constexpr uid_t kPerson = 1000;
    static constexpr uid_t kYetAnotherUser = 4321;
    // The person's team; they are not in kYetAnotherUser's group.
    static constexpr gid_t kTeam = 1500;

    void SetUp() override
    {
        CollectionRunTest::SetUp();
        const std::string etc = std::string(kShared) + "/etc";
        sandbox.WriteFile(etc + "/passwd", "root:x:0:0::/root:/bin/sh\nperson:x:1000:1000::/home/person:/bin/sh\n");
        sandbox.WriteFile(etc + "/group", "root:x:0:\nperson:x:1000:\nteam:x:1500:person\n");
        sandbox.Bind(etc + "/passwd", "/etc/passwd");
        sandbox.Bind(etc + "/group", "/etc/group");
        MakeDirectory(home, 0755, kPerson);
        MakeDirectory(theirs, 0755, kYetAnotherUser);
        MakeDirectory(sticky, 01777, 0);
        MakeDirectory(store, 0755, 0);
        sandbox.WriteFile(secret, "root's own\n", 0600);
    }

    static void MakeDirectory(const std::string& path, mode_t mode, uid_t owner, gid_t group)
    {
        ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
        ASSERT_EQ(chown(path.c_str(), owner, group), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    static void MakeDirectory(const std::string& path, mode_t mode, uid_t owner)
    {
        MakeDirectory(path, mode, owner, owner);
    }

    static void Link(const std::string& target, const std::string& path, uid_t owner)
    {
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        ASSERT_EQ(lchown(path.c_str(), owner, owner), 0);
    }

    // krxptrace run through sudo by the person in a working directory, with
    // the shell's redirections given (such as "3>&1 >&2": descriptor 3 is
    // then the pipe the result's out reads).
    WatchedResult Run(const std::string& directory, const std::vector<std::string>& options,
                      const std::string& redirections = "")
    {
        std::vector<std::string> argv = {KRXPTRACE_PROGRAM, "-d", device->name(), "-c", cfg};
        argv.insert(argv.end(), options.begin(), options.end());
        std::vector<std::string> environment = kQuiet;
        environment.push_back(krxptrace_test::kShortPauses);
        environment.push_back("SUDO_UID=" + std::to_string(kPerson));
        environment.push_back("SUDO_GID=" + std::to_string(kPerson));
        if (events->Pending() == 0) {
            events->Push(FullRing());
        }
        return WatchedRun(ztk_test::ThroughShell(directory, redirections, argv), environment);
    }

    const std::string home = std::string(kShared) + "/home";        // the person's, 0755
    const std::string theirs = std::string(kShared) + "/theirs";    // yet another user's, 0755
    const std::string sticky = std::string(kShared) + "/sticky";    // root's, 01777 (a /tmp)
    const std::string store = std::string(kShared) + "/store";      // root's, 0755
    const std::string secret = std::string(kShared) + "/root-only";  // root's, 0600
};

TEST_F(TraceOutputPlaceTest, EverydayPlacesAreWritten)
{
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string directory;
        std::vector<std::string> options;
        std::string written;
    } cases[] = {
        {"the default name in the person's home", [] {}, home, {}, home + "/krxtrace.trc"},
        {"the default name in yet another user's directory closed to others", [] {}, theirs, {},
         theirs + "/krxtrace.trc"},
        {"a new name in a sticky directory everybody writes to", [] {}, home, {"-o", sticky + "/new.trc"},
         sticky + "/new.trc"},
        {"the default name in the sticky directory", [] {}, sticky, {}, sticky + "/krxtrace.trc"},
        {"the person's own file in a sticky directory",
         [&] {
             sandbox.WriteFile(sticky + "/mine.trc", "older and longer than a header\n");
             ASSERT_EQ(chown((sticky + "/mine.trc").c_str(), kPerson, kPerson), 0);
         },
         home, {"-o", sticky + "/mine.trc"}, sticky + "/mine.trc"},
        {"through root's link in root's directory (a /var/run)", [&] { Link(store, std::string(kShared) + "/run", 0); },
         home, {"-o", std::string(kShared) + "/run/x.trc"}, store + "/x.trc"},
        {"through the person's own ~/traces link", [&] { Link(store, home + "/traces", kPerson); }, home,
         {"-o", "traces/x.trc"}, store + "/x.trc"},
        {"the person's 0775 home under per-user groups", [&] { MakeDirectory(home + "/group", 0775, kPerson); },
         home + "/group", {}, home + "/group/krxtrace.trc"},
        {"a setgid directory of the person's team", [&] { MakeDirectory(store + "/team", 02775, 0, kTeam); }, home,
         {"-o", store + "/team/x.trc"}, store + "/team/x.trc"},
    };
    std::string reference;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        const auto run = Run(c.directory, c.options);
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.err, "");
        const std::string bytes = FileBytes(c.written);
        EXPECT_EQ(bytes.size(), 16448 + kFifoRing * 8);
        EXPECT_TRUE(reference.empty() || bytes == reference);
        reference = bytes;
        unlink(c.written.c_str());
    }

    // The trace tool's streams: /dev/null, whatever standard output is (a
    // terminal too, or closed), and a pipe on descriptor 3 that receives the
    // whole trace file, header first, while the messages go to standard error.
    const DrainedTerminal terminal;
    for (const std::string& redirections :
         {std::string(), std::string(">/dev/null"), std::string(">&-"), ">" + terminal.name()}) {
        SCOPED_TRACE(redirections);
        const auto discarded = Run(home, {"-o", "/dev/null"}, redirections);
        EXPECT_EQ(discarded.exitStatus, 0);
        EXPECT_EQ(discarded.err, "");
    }
    const auto piped = Run(home, {"-o", "/dev/fd/3"}, "3>&1 >&2");
    EXPECT_EQ(piped.exitStatus, 0);
    EXPECT_THAT(piped.err, HasSubstr("Collection Done\n"));
    EXPECT_TRUE(piped.out == reference) << piped.out.size() << " bytes";
}

// Standard output in a file, and the trace a file that another file system
// numbers alike: a different file, written.
TEST_F(TraceOutputPlaceTest, AFileOnAnotherFileSystemNumberedAsStandardOutputsIsWritten)
{
    // Fresh file systems number their first files alike.
    const std::string out = sandbox.Tmpfs(std::string(kShared) + "/one") + "/out";
    const std::string trace = sandbox.Tmpfs(std::string(kShared) + "/two") + "/x.trc";
    sandbox.WriteFile(out, "");
    sandbox.WriteFile(trace, "");
    struct stat outFile {};
    struct stat traceFile {};
    ASSERT_EQ(stat(out.c_str(), &outFile), 0);
    ASSERT_EQ(stat(trace.c_str(), &traceFile), 0);
    ASSERT_NE(outFile.st_dev, traceFile.st_dev);
    if (outFile.st_ino != traceFile.st_ino) {
        GTEST_SKIP() << "the kernel numbers the first files of two fresh file systems differently ("
                     << outFile.st_ino << ", " << traceFile.st_ino << ")";
    }
    const auto run = Run(home, {"-o", trace}, ">" + out);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(FileBytes(trace).size(), 16448 + kFifoRing * 8);
    EXPECT_THAT(FileBytes(out), HasSubstr("Collection Done\n"));
}

// The README's line that pipes a trace through sudo, run as written with the
// system's sudo, which finds krxptrace on its secure_path: what comes out of
// xz is the file a direct run writes.
TEST_F(TraceOutputPlaceTest, TheReadmesPipeThroughSudoCarriesTheFileADirectRunWrites)
{
    std::vector<std::string> lines;
    std::ifstream readme(ZTK_README);
    for (std::string text; std::getline(readme, text);) {
        if (text.starts_with("    sudo ")) {
            lines.push_back(text.substr(4));
        }
    }
    ASSERT_EQ(lines.size(), 1u) << "the README's sudo line";
    ASSERT_EQ(access("/usr/bin/sudo", X_OK), 0) << "no /usr/bin/sudo: sudo is one of the build packages";
    // The first directory on Debian's secure_path.
    sandbox.Tmpfs("/usr/local/sbin");
    ASSERT_EQ(symlink(KRXPTRACE_PROGRAM, "/usr/local/sbin/krxptrace"), 0);
    // What sudo keeps stays in the sandbox, whose /var/log is its own
    // already; what it and its PAM session send to the system log goes
    // nowhere.
    sandbox.Tmpfs("/run/sudo");
    sandbox.Tmpfs("/var/lib/sudo");
    struct stat systemLog {};
    if (stat("/dev/log", &systemLog) == 0) {
        sandbox.Bind("/dev/null", "/dev/log");
    }
    sandbox.WriteFile(store + "/trace.cfg", FileBytes(cfg));

    const auto direct = Run(store, {"-o", store + "/direct.trc"});
    ASSERT_EQ(direct.exitStatus, 0) << direct.err;
    events->Push(FullRing());
    const auto piped = WatchedRun({"/bin/bash", "-c", R"(set -o pipefail; cd "$0" && )" + lines[0], store}, kQuiet);
    EXPECT_EQ(piped.exitStatus, 0) << piped.err;
    EXPECT_THAT(piped.err, HasSubstr("Collection Done\n"));
    const auto unpacked = WatchedRun({"/usr/bin/xz", "-dc", store + "/t.xz"}, {});
    EXPECT_EQ(unpacked.exitStatus, 0) << unpacked.err;
    const std::string written = FileBytes(store + "/direct.trc");
    EXPECT_EQ(written.size(), 16448 + kFifoRing * 8);
    EXPECT_TRUE(unpacked.out == written) << unpacked.out.size() << " bytes";
}

// Descriptors the person did not give (sudo closes all but the standard
// three, and the device's open takes number 3) and the program's own
// message streams are no trace file: refused before the tracer is touched.
TEST_F(TraceOutputPlaceTest, DescriptorsNotGivenAndTheMessageStreamsAreRefused)
{
    const std::string ownMessages = "is the program's standard output, where its messages go; give the trace a "
                                    "descriptor of its own (-o /dev/fd/3 3>&1 >&2)";
    const DrainedTerminal drained;
    const std::string& terminal = drained.name();
    const struct {
        const char* what;
        std::string path;
        std::string redirections;
        std::string reason;
        int code;
    } cases[] = {
        {"descriptor 3 not given", "/dev/fd/3", "3>&-", "is not an open descriptor", EBADF},
        {"the same through /proc", "/proc/self/fd/3", "3>&-", "is not an open descriptor", EBADF},
        {"standard output, a pipe", "/dev/stdout", "", ownMessages, EINVAL},
        // What the program opens on a closed stream is none the person gave.
        {"standard output closed", "/dev/stdout", ">&-", "is not an open descriptor", EBADF},
        {"standard output's pipe given as 3", "/dev/fd/3", "3>&1", ownMessages, EINVAL},
        {"standard error", "/dev/stderr", "",
         "is the program's standard error, where its messages go; give the trace a descriptor of its own "
         "(-o /dev/fd/3 3>&1 >&2)",
         EINVAL},
        {"the file standard output goes to", "out.trc", ">out.trc", ownMessages, EINVAL},
        {"standard output, a terminal", "/dev/stdout", ">" + terminal, ownMessages, EINVAL},
        {"the terminal standard output is, by its name", terminal, ">" + terminal, ownMessages, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto run = Run(home, {"-o", c.path}, c.redirections);
        EXPECT_EQ(run.exitStatus, 6);
        EXPECT_EQ(run.err, "Failed to open trc file \"" + c.path + "\", Reason: " + std::strerror(c.code) + "\n" +
                               c.path + ": " + c.reason + "\n");
        EXPECT_THAT(run.out, testing::Not(HasSubstr("Collection Done")));
        EXPECT_TRUE(device->tracer().Writes().empty()) << "the tracer was touched";
        EXPECT_EQ(events->Pending(), kFifoRing) << "something was collected";
    }
    EXPECT_EQ(FileBytes(home + "/out.trc"), "") << "the redirected output holds nothing of a trace";
}

TEST_F(TraceOutputPlaceTest, WhatAThirdPartyPlantedOrControlsIsRefusedAndLeftAsItWas)
{
    const std::string planted = sticky + "/krxtrace.trc";
    const std::string open = std::string(kShared) + "/open";
    const std::string closed = std::string(kShared) + "/closed";
    const std::string another = std::string(kShared) + "/another";
    auto theirFile = [&] {
        return ztk_test::RunAsAnotherUser([&] {
            WriteFile(planted, "theirs\n");
            return chmod(planted.c_str(), 0666);
        });
    };
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string path;
        std::string reason;
        int code;
        std::function<bool()> unchanged;
    } cases[] = {
        {"another user's file", [&] { ASSERT_EQ(theirFile(), 0); }, planted, "belongs to another user (uid 65534)",
         EPERM, [&] { return FileBytes(planted) == "theirs\n"; }},
        {"another user's link to root's file",
         [&] { ASSERT_EQ(ztk_test::RunAsAnotherUser([&] { return symlink(secret.c_str(), planted.c_str()); }), 0); },
         planted, "is a symbolic link", ELOOP, [&] { return FileBytes(planted) == "root's own\n"; }},
        {"another user's FIFO",
         [&] { ASSERT_EQ(ztk_test::RunAsAnotherUser([&] { return mkfifo(planted.c_str(), 0666); }), 0); }, planted,
         "is not a regular file", EPERM,
         [&] {
             struct stat st {};
             return lstat(planted.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
         }},
        {"a hard link to root's file", [&] { ASSERT_EQ(link(secret.c_str(), planted.c_str()), 0); }, planted,
         "has more than one link", EPERM, [&] { return FileBytes(secret) == "root's own\n"; }},
        {"a link in a directory closed to others",
         [&] {
             MakeDirectory(closed, 0755, 0);
             Link(secret, closed + "/krxtrace.trc", kYetAnotherUser);
         },
         closed + "/krxtrace.trc", "is a symbolic link", ELOOP, [&] { return FileBytes(secret) == "root's own\n"; }},
        {"a directory everybody writes to that is not sticky", [&] { MakeDirectory(open, 0777, 0); },
         open + "/x.trc", "the directory " + open + " is writable by other users and not sticky", EPERM,
         [&] { return access((open + "/x.trc").c_str(), F_OK) != 0; }},
        {"a setgid directory of a group the person is not in",
         [&] { MakeDirectory(std::string(kShared) + "/their-team", 02775, 0, kYetAnotherUser); },
         std::string(kShared) + "/their-team/x.trc",
         "the directory " + std::string(kShared) + "/their-team is writable by another group (gid 4321) and not sticky",
         EPERM, [&] { return access((std::string(kShared) + "/their-team/x.trc").c_str(), F_OK) != 0; }},
        {"another user's link to root's directory, above the file's directory",
         [&] {
             MakeDirectory(store + "/cron.d", 0755, 0);
             MakeDirectory(another, 0755, ztk_test::kAnotherUser);
             Link(store, another + "/l", ztk_test::kAnotherUser);
         },
         another + "/l/cron.d/x.trc", "the link " + another + "/l belongs to another user (uid 65534)", EPERM,
         [&] { return access((store + "/cron.d/x.trc").c_str(), F_OK) != 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(planted.c_str());
        c.plant();
        const auto run = Run(home, {"-o", c.path});
        EXPECT_EQ(run.exitStatus, 6);
        EXPECT_EQ(run.err, "Failed to open trc file \"" + c.path + "\", Reason: " + std::strerror(c.code) + "\n" +
                               c.path + ": " + c.reason + "\n");
        EXPECT_TRUE(c.unchanged());
        EXPECT_TRUE(device->tracer().Writes().empty()) << "the tracer was touched";
    }
}

// A run that fails after the output was opened (the configuration names
// another device) takes back the file it created, and leaves a file that
// was there as it was.
TEST_F(TraceOutputPlaceTest, AFailedRunLeavesNoFileItCreated)
{
    sandbox.WriteFile(cfg, "OP1 Other9\nOP4 SXP_DOORBELL 1\n");
    const auto failed = Run(home, {});
    EXPECT_EQ(failed.exitStatus, 6);
    EXPECT_THAT(failed.err, HasSubstr("does not match current device")) << "failed after the output was opened";
    EXPECT_EQ(access((home + "/krxtrace.trc").c_str(), F_OK), -1) << "the created file stays";

    sandbox.WriteFile(home + "/krxtrace.trc", "an earlier trace\n");
    EXPECT_EQ(Run(home, {}).exitStatus, 6);
    EXPECT_EQ(FileBytes(home + "/krxtrace.trc"), "an earlier trace\n");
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

// A trace file past the file-size limit (ulimit -f) is a write that fails,
// as on a full disk: the run ends with the file's own message and status,
// the tracer given back, where SIGXFSZ would kill it with the tracer held.
// Beside it the same run with the limit above what it writes.
TEST_F(CollectionRunTest, ATraceFilePastTheFileSizeLimitIsAWriteThatFails)
{
    const std::string output = std::string(kShared) + "/limited.trc";
    constexpr rlim_t kFileBytes = 16448 + kFifoRing * 8;
    for (const rlim_t limit : {rlim_t{16 * 1024}, 2 * kFileBytes}) {
        const bool past = limit < kFileBytes;
        SCOPED_TRACE(past ? "limit below the file" : "limit above the file");
        if (events->Pending() == 0) {
            events->Push(FullRing());
        }
        krxptrace_test::WatchOptions options;
        options.fileSizeLimit = limit;
        const auto run = WatchedRun(Krxptrace({"-d", device->name(), "-c", cfg, "-o", output}), kQuiet, options);
        EXPECT_EQ(run.exitStatus, past ? 6 : 0) << "128 + " << SIGXFSZ << " is the end by SIGXFSZ";
        EXPECT_EQ(run.err, past ? "Failed to write trc file \"" + output + "\", Reason: File too large\n" : "");
        EXPECT_THAT(run.out, HasSubstr("Collection Done\n"));
        EXPECT_EQ(device->tracer().owner(), TracerFirmware::Owner::kNone);
        EXPECT_TRUE(device->IcmdSemaphoreFree());
        if (!past) {
            EXPECT_EQ(FileBytes(output).size(), kFileBytes);
        }
    }
}

// How a streamed run whose person has gone, or whose output cannot be
// written, ends. Its person awaits an event (`| grep -m1 EVENT`) from steady
// traffic that never ends, or from one round of events and then none; once
// the stream shows it, standard output's reader goes, reads on, or the
// person presses ^C, or the terminal closes (SIGHUP, or no signal where it
// is not the program's controlling terminal). A reader that went ends the
// run as one ^C does, the tracer given back, and standard error says why; so
// does a closed terminal. An output that cannot be written (a full disk,
// /dev/full, a file-size limit) ends it the same way, standard error says
// why and the status is the trace file's own write failure's. A reader that
// reads on, a regular file with room, an open terminal, a socket whose peer
// only stopped sending, and a hang-up under nohup stop nothing. Whether a
// run ends by itself is told in the firmware's steps, not in time
// (StopBound).
enum class Source { kSteadyTraffic, kOneRoundThenNone };
enum class Then { kReaderGoes, kReaderReadsOn, kInterrupt, kHangUp };

struct GoneRow {
    const char* what;
    Source source;
    StandardOutput output;
    Then then;
    bool hangUpIgnored;
    bool endsByItself;
    std::string err;
    int status = 0;
    size_t diskBytes = 0;  // the size of the file system a kFileAtPath output is on; 0 for room
    rlim_t fileSizeLimit = RLIM_INFINITY;
};

const std::string kOutputReaderGone = "The reader of standard output is gone, Stopping...\n";
const std::string kDiskFull = "Failed to write standard output, Reason: No space left on device\n";
const std::string kHungUp = "\nReceived signal: 1. Stopping...\n";

// Whether a run took its stop in time, told in the firmware's FIFO dumps.
// The collector looks at the stop flag after every pass, so from the moment
// the program shows that it took the stop (its announcement of a signal, its
// line on standard error) it starts at most ten more dumps; past them the
// test presses ^C. Where the program says nothing the moment is the test's
// own, as it is for a run that must not stop. A run that never shows it took
// the stop is pressed ^C once a wide bound from the test's own moment is
// past, so that it fails on that rather than on the deadline: tens of
// seconds of steady traffic, which no run that takes its stop comes near.
class StopBound {
public:
    explicit StopBound(TracedDevice& device) : device_(device) {}

    // Asked at every look of the watched run; true once ^C is due.
    bool Exceeded(bool testsMoment, bool programsMoment)
    {
        if (!testsMoment && !programsMoment) {
            return false;
        }
        const size_t dumps = device_.dumps().DumpsStarted(ztk_sim::ResourceDumpFirmware::kTracerFifoSegment);
        if (testsMoment) {
            atTestsMoment_ = atTestsMoment_.value_or(dumps);
        }
        if (programsMoment) {
            atProgramsMoment_ = atProgramsMoment_.value_or(dumps);
        }
        exceeded_ = atProgramsMoment_ && dumps > *atProgramsMoment_ + kBound;
        neverTaken_ = atTestsMoment_ && dumps > *atTestsMoment_ + kWideBound;
        return exceeded_ || neverTaken_;
    }
    // Past ten dumps after the program's moment.
    bool exceeded() const { return exceeded_; }
    // Past the wide bound: the program never showed that it took the stop.
    bool neverTaken() const { return neverTaken_; }

    static constexpr size_t kBound = 10;
    static constexpr size_t kWideBound = 20000;

private:
    TracedDevice& device_;
    std::optional<size_t> atTestsMoment_;
    std::optional<size_t> atProgramsMoment_;
    bool exceeded_ = false;
    bool neverTaken_ = false;
};

// The tracer's register writes of the run.
std::vector<uint16_t> TracerWrites(TracedDevice& device)
{
    std::vector<uint16_t> writes;
    for (const auto& write : device.tracer().Writes()) {
        writes.push_back(write.registerId);
    }
    return writes;
}

TEST(StreamedCollection, ARunWhosePersonHasGoneEndsAsAStopSignalEndsIt)
{
    // The ^C row of each source first: the others write the tracer as it does.
    const GoneRow rows[] = {
        {"steady traffic, ^C", Source::kSteadyTraffic, StandardOutput::kPipe, Then::kInterrupt, false, true, ""},
        {"steady traffic, the reader goes (written again after)", Source::kSteadyTraffic, StandardOutput::kPipe,
         Then::kReaderGoes, false, true, kOutputReaderGone},
        {"steady traffic, the terminal closes", Source::kSteadyTraffic, StandardOutput::kPipe, Then::kHangUp, false,
         true, ""},
        {"steady traffic, the terminal closes under nohup", Source::kSteadyTraffic, StandardOutput::kPipe,
         Then::kHangUp, true, false, ""},
        {"one round, ^C", Source::kOneRoundThenNone, StandardOutput::kPipe, Then::kInterrupt, false, true, ""},
        {"one round, the reader goes (nothing written after)", Source::kOneRoundThenNone, StandardOutput::kPipe,
         Then::kReaderGoes, false, true, kOutputReaderGone},
        {"one round, the reader reads on", Source::kOneRoundThenNone, StandardOutput::kPipe, Then::kReaderReadsOn,
         false, false, ""},
        {"one round into a regular file", Source::kOneRoundThenNone, StandardOutput::kFile, Then::kReaderReadsOn,
         false, false, ""},
        {"one round into a socket whose peer stopped sending", Source::kOneRoundThenNone,
         StandardOutput::kSocketWhosePeerStopsSending, Then::kReaderReadsOn, false, false, ""},
        {"one round into a socket whose peer closes", Source::kOneRoundThenNone, StandardOutput::kSocket,
         Then::kReaderGoes, false, true, kOutputReaderGone},
        {"one round, a terminal that is not the controlling one closes", Source::kOneRoundThenNone,
         StandardOutput::kTerminal, Then::kReaderGoes, false, true, kOutputReaderGone},
        {"one round, the terminal stays open and is read", Source::kOneRoundThenNone, StandardOutput::kTerminal,
         Then::kReaderReadsOn, false, false, ""},
        {"steady traffic, a terminal that is not the controlling one closes", Source::kSteadyTraffic,
         StandardOutput::kTerminal, Then::kReaderGoes, false, true, kOutputReaderGone},
        {"steady traffic into a file on a disk that fills", Source::kSteadyTraffic, StandardOutput::kFileAtPath,
         Then::kReaderReadsOn, false, true, kDiskFull, 6, 64 * 1024},
        {"steady traffic into a file on a disk with room", Source::kSteadyTraffic, StandardOutput::kFileAtPath,
         Then::kReaderReadsOn, false, false, ""},
        {"steady traffic into /dev/full", Source::kSteadyTraffic, StandardOutput::kFull, Then::kReaderReadsOn, false,
         true, kDiskFull, 6},
        {"steady traffic into a file past the file-size limit", Source::kSteadyTraffic, StandardOutput::kFile,
         Then::kReaderReadsOn, false, true, "Failed to write standard output, Reason: File too large\n", 6, 0,
         16 * 1024},
    };
    std::map<Source, std::vector<uint16_t>> interruptedWrites;
    for (const GoneRow& row : rows) {
        SCOPED_TRACE(row.what);
        ztk_test::MountSandbox disk;  // before the device's, which it would cover
        TracedDevice device(0x21e, Transport::kKernelModule);
        std::vector<std::string> oneRound;
        size_t awaited = 2;  // decoded lines
        if (row.source == Source::kSteadyTraffic) {
            device.dumps().SetTraceEventSource(std::make_shared<ztk_sim::SteadyTraceTraffic>());
        } else {
            auto events = std::make_shared<ztk_sim::QueuedTraceEvents>();
            events->Push(Collection(33, 32, 1));
            device.dumps().SetTraceEventSource(events);
            oneRound = Golden(true);
            awaited = oneRound.size();
        }
        // With steady traffic, the first decoded line.
        if (row.source == Source::kSteadyTraffic &&
            (row.then == Then::kHangUp || row.output == StandardOutput::kTerminal)) {
            awaited = 1;
        }
        const std::string cfg = krxptrace_test::ScratchPath("streamed_collection.cfg");
        WriteFile(cfg, kNameOrder);

        // Asked at every look of a busy run: once seen, seen.
        // Where nothing can be read back, the first FIFO dump.
        bool awaitedSeen = false;
        const std::function<bool(const std::string&)> seen = [&](const std::string& out) {
            return awaitedSeen = awaitedSeen || (row.output == StandardOutput::kFull
                                                     ? device.dumps().DumpsStarted(
                                                           ztk_sim::ResourceDumpFirmware::kTracerFifoSegment) > 0
                                                     : DecodedLines(out).size() >= awaited);
        };
        // What the program says when it takes the stop: the hang-up's
        // announcement, its line on standard error; where it says nothing,
        // and for a row that must not stop, the moment is the test's own.
        const std::string programsLine = !row.endsByItself ? "" : row.then == Then::kHangUp ? kHungUp : row.err;
        krxptrace_test::Appears programSaidIt(programsLine);
        StopBound bound(device);
        const auto interruptWhen = [&](const std::string& out, const std::string& err) {
            if (row.then == Then::kInterrupt) {
                return seen(out);
            }
            const bool testsMoment = seen(out);
            const bool programsMoment =
                programsLine.empty() ? testsMoment : programSaidIt(row.then == Then::kHangUp ? out : err);
            return bound.Exceeded(testsMoment, programsMoment);
        };
        krxptrace_test::WatchOptions options;
        options.output = row.output;
        options.interruptWhen = interruptWhen;
        if (row.then == Then::kReaderGoes) {
            options.stopReadingWhen = seen;
        }
        options.hangUpIgnored = row.hangUpIgnored;
        options.fileSizeLimit = row.fileSizeLimit;
        if (row.output == StandardOutput::kFileAtPath) {
            options.outputPath = disk.Tmpfs("/tmp/krxptrace-streamed-output", row.diskBytes) + "/events.txt";
        }
        if (row.then == Then::kHangUp) {
            options.hangUpWhen = [&](const std::string& out, const std::string&) { return seen(out); };
        }
        const auto run = WatchedRun(Krxptrace({"-S", "-d", device.name(), "-c", cfg}), kQuiet, options);
        std::remove(cfg.c_str());

        EXPECT_FALSE(bound.neverTaken()) << "past " << StopBound::kWideBound
                                         << " dumps after the test's moment the run had not taken its stop";
        EXPECT_EQ(bound.exceeded(), !row.endsByItself)
            << "past " << StopBound::kBound << " dumps after the program's moment the test pressed ^C";
        EXPECT_EQ(run.exitStatus, row.status) << "128 + " << SIGPIPE << " is the end by SIGPIPE, 128 + " << SIGHUP
                                              << " by SIGHUP, 128 + " << SIGXFSZ << " by SIGXFSZ";
        EXPECT_EQ(run.err, row.err);
        if (row.output != StandardOutput::kFull) {
            EXPECT_EQ(run.out.rfind("Configuring Tracer...\n-I-     Got ownership successfully!\n", 0), 0u)
                << run.out;
        }
        if (!oneRound.empty()) {
            EXPECT_EQ(DecodedLines(run.out), oneRound);
        }
        // All that was written is read back, where no reader went and no write failed.
        if (row.then != Then::kReaderGoes && row.status == 0) {
            EXPECT_THAT(run.out, HasSubstr("Collection Done"));
            EXPECT_THAT(run.out, testing::EndsWith("\n-I-     Ownership released successfully!\n"));
        }
        EXPECT_EQ(run.out.find("\nReceived User ^C, Stopping...\n") != std::string::npos,
                  row.then == Then::kInterrupt || bound.exceeded() || bound.neverTaken());
        EXPECT_EQ(run.out.find(kHungUp) != std::string::npos,
                  row.then == Then::kHangUp && !row.hangUpIgnored);
        EXPECT_EQ(device.WritesTo(TracerFirmware::kMtrcCap).size(), 2u) << "taken and given back";
        EXPECT_EQ(device.tracer().owner(), TracerFirmware::Owner::kNone);
        EXPECT_TRUE(device.IcmdSemaphoreFree());
        if (row.then == Then::kInterrupt) {
            interruptedWrites[row.source] = TracerWrites(device);
        } else {
            EXPECT_EQ(TracerWrites(device), interruptedWrites[row.source]) << "as the ^C run writes them";
        }
    }
}

// Collected into a file, with the progress bar on standard output (a file
// too): a reader of standard error that goes ends the run as ^C does, and
// the file holds what was collected; beside it the same run whose standard
// error is read on runs until ^C.
TEST(CollectionIntoAFile, AReaderOfStandardErrorThatGoesEndsTheRun)
{
    for (const bool errorReaderGoes : {true, false}) {
        SCOPED_TRACE(errorReaderGoes ? "standard error's reader goes" : "standard error is read on");
        TracedDevice device(0x21e, Transport::kKernelModule);
        auto events = std::make_shared<ztk_sim::QueuedTraceEvents>();
        events->Push(Collection(33, 32, 1));
        device.dumps().SetTraceEventSource(events);
        const std::string cfg = krxptrace_test::ScratchPath("collection_into_a_file.cfg");
        const std::string trc = krxptrace_test::ScratchPath("collection_into_a_file.trc");
        WriteFile(cfg, kNameOrder);

        // The round collected and the bar shown since.
        const auto collected = [&](const std::string& out) {
            return events->Pending() == 0 && out.find(" %\r") != std::string::npos;
        };
        // The program says nothing when standard error's reader goes: the
        // moment is the test's own.
        StopBound bound(device);
        krxptrace_test::WatchOptions options;
        options.output = StandardOutput::kFile;
        options.interruptWhen = [&](const std::string& out, const std::string&) {
            return bound.Exceeded(collected(out), collected(out));
        };
        if (errorReaderGoes) {
            options.stopReadingErrorWhen = collected;
        }
        const auto run = WatchedRun(Krxptrace({"-d", device.name(), "-c", cfg, "-o", trc}), kQuiet, options);
        EXPECT_FALSE(bound.neverTaken());
        EXPECT_EQ(bound.exceeded(), !errorReaderGoes);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_THAT(run.out, HasSubstr("Collection Done\n"));
        EXPECT_EQ(device.tracer().owner(), TracerFirmware::Owner::kNone);
        const auto parsed = WatchedRun(Krxptrace({"-p", "-i", trc}), kQuiet);
        EXPECT_EQ(parsed.exitStatus, 0) << parsed.err;
        EXPECT_EQ(DecodedLines(parsed.out), Golden(true));
        std::remove(cfg.c_str());
        std::remove(trc.c_str());
    }
}

}  // namespace
