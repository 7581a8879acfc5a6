// krxptrace decoding inputs larger than one piece of its reading, and an
// input whose header promises more than any memory holds: the program's
// memory does not follow what the input says of itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "tools_layouts/trc_file_header.h"
#include "tracers/krxptrace/config/tests/TracedDevice.h"
#include "tracers/krxptrace/parse/tests/TraceEvents.h"
#include "tracers/krxptrace/parse/tests/WatchedRun.h"

namespace {

using krxptrace_test::DecodedLines;
using krxptrace_test::TimestampEvent;
using krxptrace_test::TraceEvent;
using krxptrace_test::WatchedRun;

const std::vector<std::string> kQuiet = {"KRXPTRACE_UI", "KRXPTRACE_ARGS", "KRXPTRACE_COLLECT", "KRXPTRACE_CONFIG",
                                         "KRXPTRACE_PARSE", "ZTK_PRINT_LOG", "ZTK_DEBUG"};

std::string Header(uint32_t count)
{
    auto header = std::make_unique<TrcFileHeader>();
    header->words[TRC_WORD_HW_DEVICE_ID] = 0x21e;
    header->words[TRC_WORD_EVENT_COUNT] = count;
    std::strncpy(header->event_names[0], "sxp.doorbell", 64);
    std::string bytes(trc_file_header_size(), '\0');
    trc_file_header_pack(header.get(), reinterpret_cast<uint8_t*>(bytes.data()));
    return bytes;
}

class ParseBoundsProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sandbox.Tmpfs("/etc/ztk");
        directory = sandbox.Tmpfs("/tmp/krxptrace-parse-bounds-test");
        input = directory + "/input";
    }

    ztk_test::MountSandbox sandbox;
    std::string directory;
    std::string input;
};

// Doorbells, each followed by a timestamp event that times it: far more
// events than one piece of reading, with pieces ending between an event and
// the timestamp event that times it.
constexpr size_t kDoorbells = 4500;

std::vector<uint64_t> ManyDoorbells()
{
    std::vector<uint64_t> events;
    for (uint64_t i = 0; i < kDoorbells; ++i) {
        events.push_back(TraceEvent(32, 0x10, {{16, 24, i}, {40, 16, 7}, {56, 2, 1}}));
        events.push_back(TimestampEvent(0x1000 + 0x80 * i));
    }
    return events;
}

// A trace file of those doorbells.
std::string ManyDoorbellsFile()
{
    const std::vector<uint64_t> events = ManyDoorbells();
    std::string bytes = Header(static_cast<uint32_t>(events.size()));
    bytes.append(reinterpret_cast<const char*>(events.data()), events.size() * sizeof(uint64_t));
    return bytes;
}

std::string DoorbellLine(uint64_t i)
{
    std::ostringstream line;
    line << std::setw(12) << std::setfill('0') << (0x1000 + 0x80 * i - 0x80 + 0x10) << "    SXP_DOORBELL          qpn: 0x"
         << std::hex << i << " counter: 0x7 db_type: RQ";
    return line.str();
}

TEST_F(ParseBoundsProgramTest, EventsAcrossManyPiecesDecodeInOrder)
{
    sandbox.WriteFile(input, ManyDoorbellsFile());
    auto run = WatchedRun({KRXPTRACE_PROGRAM, "-p", "-i", input}, kQuiet);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    std::vector<std::string> lines = DecodedLines(run.out);
    ASSERT_EQ(lines.size(), kDoorbells);
    for (uint64_t i : {uint64_t{0}, uint64_t{2047}, uint64_t{2048}, uint64_t{4095}, kDoorbells - 1}) {
        EXPECT_EQ(lines[i], DoorbellLine(i));
    }

    // The same events as a raw dump, one of its lines no event: nothing is
    // decoded, wherever that line stands.
    std::string dump;
    for (uint64_t event : ManyDoorbells()) {
        dump += std::to_string(event >> 32) + " " + std::to_string(event & 0xffffffff) + "\n";
    }
    sandbox.WriteFile(directory + "/run.cfg", "OP1 Linqor8\nOP4 SXP_DOORBELL 1\n");
    sandbox.WriteFile(input, dump);
    run = WatchedRun({KRXPTRACE_PROGRAM, "-p", "--raw_dump", "-c", directory + "/run.cfg", "-i", input}, kQuiet);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    lines = DecodedLines(run.out);
    ASSERT_EQ(lines.size(), kDoorbells);
    EXPECT_EQ(lines.back(), DoorbellLine(kDoorbells - 1));

    sandbox.WriteFile(input, dump + "not an event\n");
    run = WatchedRun({KRXPTRACE_PROGRAM, "-p", "--raw_dump", "-c", directory + "/run.cfg", "-i", input}, kQuiet);
    EXPECT_EQ(run.exitStatus, 3);
    EXPECT_EQ(run.err, "failed to parse line: not an event\n");
    EXPECT_TRUE(DecodedLines(run.out).empty());
}

// Decoded into a reader that stops after two lines (`| head -2`): the run
// ends as a ^C ends it, with its status, not by SIGPIPE, and standard error
// says why. The decoded text is far more than a pipe holds, so the program
// writes again after its reader has gone.
TEST_F(ParseBoundsProgramTest, AReaderThatStopsEndsTheRunAsAStopSignalDoes)
{
    sandbox.WriteFile(input, ManyDoorbellsFile());
    krxptrace_test::WatchOptions options;
    options.stopReadingWhen = krxptrace_test::AfterLines(2);
    const auto run = WatchedRun({KRXPTRACE_PROGRAM, "-p", "-i", input}, kQuiet, options);
    EXPECT_EQ(run.exitStatus, 0) << "128 + " << SIGPIPE << " is the end by SIGPIPE";
    EXPECT_EQ(run.err, "The reader of standard output is gone, Stopping...\n");
    const std::vector<std::string> lines = DecodedLines(run.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], DoorbellLine(0));
    EXPECT_EQ(lines[1], DoorbellLine(1));
}

// Decoded into a file on a disk that fills: the decoding stops at the write
// that fails, standard error says so once, and the status is that of a trace
// file that cannot be written; the events after it are not reported. Beside
// it the same decoding onto a disk with room.
TEST_F(ParseBoundsProgramTest, DecodingOntoAFullDiskStopsAtTheWriteThatFails)
{
    // Each doorbell followed by an event the file does not name, then the
    // timestamp event that times both.
    constexpr size_t kRounds = 500;
    std::vector<uint64_t> events;
    for (uint64_t i = 0; i < kRounds; ++i) {
        events.push_back(TraceEvent(32, 0x10, {{16, 24, i}, {40, 16, 7}, {56, 2, 1}}));
        events.push_back(TraceEvent(40, 0x10));
        events.push_back(TimestampEvent(0x1000 + 0x80 * i));
    }
    std::string file = Header(static_cast<uint32_t>(events.size()));
    file.append(reinterpret_cast<const char*>(events.data()), events.size() * sizeof(uint64_t));
    sandbox.WriteFile(input, file);

    const std::string diskFull = "Failed to write standard output, Reason: No space left on device\n";
    for (const bool fills : {true, false}) {
        SCOPED_TRACE(fills ? "a disk that fills" : "a disk with room");
        krxptrace_test::WatchOptions options;
        options.output = krxptrace_test::StandardOutput::kFileAtPath;
        options.outputPath = sandbox.Tmpfs(directory + (fills ? "/full" : "/room"), fills ? 8192 : 0) + "/decoded";
        const auto run = WatchedRun({KRXPTRACE_PROGRAM, "-p", "-i", input}, kQuiet, options);
        size_t notConfigured = 0;
        for (size_t at = 0; (at = run.err.find("Received event which was not configured", at)) != std::string::npos;
             ++at) {
            ++notConfigured;
        }
        const std::vector<std::string> lines = DecodedLines(run.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), DoorbellLine(lines.size() - 1));
        if (fills) {
            EXPECT_EQ(run.exitStatus, 6);
            EXPECT_LT(lines.size(), kRounds);
            EXPECT_EQ(notConfigured, lines.size()) << "only those before the write that failed";
            EXPECT_THAT(run.err, testing::EndsWith(diskFull));
            EXPECT_EQ(run.err.find(diskFull), run.err.size() - diskFull.size()) << "said once";
        } else {
            EXPECT_EQ(run.exitStatus, 0);
            EXPECT_EQ(lines.size(), kRounds);
            EXPECT_EQ(notConfigured, kRounds);
        }
    }
}

// AddressSanitizer keeps freed memory in quarantine, so a peak tells of the
// program's own use in the plain build only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPeakIsTheProgramsOwn = false;
#else
constexpr bool kPeakIsTheProgramsOwn = true;
#endif

// A sparse file of 2 GB whose header counts 2^28 events: the program reads a
// piece, finds no timestamp event in it and ends, in little memory.
TEST_F(ParseBoundsProgramTest, AHeaderCountingBillionsOfBytesTakesLittleMemory)
{
    constexpr uint32_t kCount = 1u << 28;
    sandbox.WriteFile(input, Header(kCount));
    ASSERT_EQ(truncate(input.c_str(), static_cast<off_t>(trc_file_header_size() + uint64_t{kCount} * 8)), 0);
    const auto run = WatchedRun({KRXPTRACE_PROGRAM, "-p", "-i", input}, kQuiet);
    EXPECT_EQ(run.exitStatus, 3);
    EXPECT_EQ(run.err, "NO Timestamp event in the last 256 events\n");
    if (kPeakIsTheProgramsOwn) {
        EXPECT_LT(run.peakKb, 100 * 1024) << "peak resident size in KB";
    }
}

// A raw dump line of 64 MB: its event is the two numbers it starts with,
// read without holding the line.
TEST_F(ParseBoundsProgramTest, ADumpLineOfManyMegabytesTakesLittleMemory)
{
    auto line = [](uint64_t event) {
        return std::to_string(event >> 32) + " " + std::to_string(event & 0xffffffff);
    };
    std::string dump = line(TraceEvent(32, 0x10, {{16, 24, 5}, {40, 16, 7}, {56, 2, 1}})) + " " +
                       std::string(64u << 20, 'w') + "\n" + line(TimestampEvent(0x1000)) + "\n";
    sandbox.WriteFile(directory + "/run.cfg", "OP1 Linqor8\nOP4 SXP_DOORBELL 1\n");
    sandbox.WriteFile(input, dump);
    dump.clear();
    dump.shrink_to_fit();
    const auto run =
        WatchedRun({KRXPTRACE_PROGRAM, "-p", "--raw_dump", "-c", directory + "/run.cfg", "-i", input}, kQuiet);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(DecodedLines(run.out),
                testing::ElementsAre("000000003984    SXP_DOORBELL          qpn: 0x5 counter: 0x7 db_type: RQ"));
    if (kPeakIsTheProgramsOwn) {
        EXPECT_LT(run.peakKb, 32 * 1024) << "peak resident size in KB";
    }
}

}  // namespace
