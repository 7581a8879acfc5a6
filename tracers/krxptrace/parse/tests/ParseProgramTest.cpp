// krxptrace decoding offline: trace files, hostile ones among them, and raw
// dumps, through the built program.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "tools_layouts/trc_file_header.h"
#include "tracers/krxptrace/config/tests/TracedDevice.h"
#include "tracers/krxptrace/parse/tests/TraceEvents.h"

namespace {

using krxptrace_test::TimestampEvent;
using krxptrace_test::TraceEvent;
using krxptrace_test::WriteFile;

const std::vector<std::string> kQuiet = {"KRXPTRACE_UI", "KRXPTRACE_ARGS", "KRXPTRACE_COLLECT", "KRXPTRACE_CONFIG",
                                         "KRXPTRACE_PARSE", "ZTK_PRINT_LOG", "ZTK_DEBUG"};

// Puts the program's path before the arguments and runs it with kQuiet.
ztk_test::ProgramResult Krxptrace(std::vector<std::string> args)
{
    args.insert(args.begin(), KRXPTRACE_PROGRAM);
    return ztk_test::RunProgram(args, kQuiet);
}

// A trace file's bytes: a header for the device with the count and names,
// then the events in host order.
std::string TrcFile(uint32_t hwId, uint32_t count, const std::vector<std::string>& names,
                    const std::vector<uint64_t>& events)
{
    // The event count is written apart from the events, so a header can count more or fewer events
    // than follow it. Names go in order into slots of at most 64 bytes, and parse mode numbers
    // them anew.
    auto header = std::make_unique<TrcFileHeader>();
    std::memcpy(header->magic, "Krx", 4);
    header->words[TRC_WORD_VERSION] = 2;
    header->words[TRC_WORD_HW_DEVICE_ID] = hwId;
    header->words[TRC_WORD_EVENT_COUNT] = count;
    for (size_t i = 0; i < names.size(); ++i) {
        std::strncpy(header->event_names[i], names[i].c_str(), 64);
    }
    // The packed header takes trc_file_header_size() bytes, 16448 as the cut-short messages say;
    // events follow at 8 bytes each.
    std::string bytes(trc_file_header_size(), '\0');
    trc_file_header_pack(header.get(), reinterpret_cast<uint8_t*>(bytes.data()));
    for (uint64_t event : events) {
        bytes.append(reinterpret_cast<const char*>(&event), sizeof event);
    }
    return bytes;
}

class ParseProgramTest : public ::testing::Test {
protected:
    // The input and configuration paths are reused by every case of a test; each WriteFile
    // replaces the file.
    void SetUp() override
    {
        sandbox_.Tmpfs("/etc/ztk");
        input = krxptrace_test::ScratchPath("parse_program_test.in");
        cfg = krxptrace_test::ScratchPath("parse_program_test.cfg");
    }

    ztk_test::MountSandbox sandbox_;
    std::string input;
    std::string cfg;
};

// A collection of a simulated adapter's family: doorbells on a send queue
// and a completion-queue overrun, timed by two timestamp events.
const std::vector<uint64_t> kCollection = {
    TraceEvent(32, 0x10, {{16, 24, 0x1234}, {40, 16, 7}, {56, 2, 1}}),
    TraceEvent(32, 0x7f, {{16, 24, 0x1234}, {40, 16, 8}, {56, 2, 0}}),
    TimestampEvent(0x1000),
    TraceEvent(33, 0x02, {{16, 24, 3}, {40, 16, 0xffff}}),
    TraceEvent(1, 0x05, {{16, 16, 0x77}, {32, 16, 1}, {48, 14, 0x3fff}}),
    TimestampEvent(0x1010),
};

// The times derive from the collection. Timestamp event 0x1000 (4096) has low bits 0, so field
// 0x10 gives 4112, which lies beyond 4096 and steps back 128 to 3984, and 0x7f gives 4095. Under
// 0x1010 the fields 2 and 5 give 4098 and 4101. ITRACE1 (id 1) decodes although the header names
// only two events.
const char* const kGolden =
    "000000003984    SXP_DOORBELL          qpn: 0x1234 counter: 0x7 db_type: RQ\n"
    "000000004095    SXP_DOORBELL          qpn: 0x1234 counter: 0x8 db_type: SQ\n"
    "000000004098    CQ_OVERRUN            cqn: 0x3 producer: 0xffff\n"
    "000000004101    ITRACE1               string_id: 0x77 arg0: 0x1 arg1: 0x3fff\n";

TEST_F(ParseProgramTest, DecodesATraceFile)
{
    WriteFile(input, TrcFile(0x21e, 6, {"sxp.doorbell", "qpc.cq_overrun"}, kCollection));
    ztk_test::ProgramResult result = Krxptrace({"-p", "-i", input});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_THAT(result.out, testing::EndsWith(kGolden));

    // Hex times with timestamp event lines: 3984 shows as f90.
    result = Krxptrace({"-p", "-i", input, "--ts_format", "--print_ts"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_THAT(result.out, testing::EndsWith("000000001000    Time Stamp Event\n"
                                              "000000000f90    SXP_DOORBELL          qpn: 0x1234 counter: 0x7 "
                                              "db_type: RQ\n"
                                              "000000000fff    SXP_DOORBELL          qpn: 0x1234 counter: 0x8 "
                                              "db_type: SQ\n"
                                              "000000001010    Time Stamp Event\n"
                                              "000000001002    CQ_OVERRUN            cqn: 0x3 producer: 0xffff\n"
                                              "000000001005    ITRACE1               string_id: 0x77 arg0: 0x1 "
                                              "arg1: 0x3fff\n"));
}

// A dump has no header, so the device and the events come from the configuration file given with
// -c.
TEST_F(ParseProgramTest, DecodesARawDump)
{
    WriteFile(cfg, "OP1 Linqor8\nOP4 SXP_DOORBELL 1\nOP4 CQ_OVERRUN 1\nOP4 ITRACE1 1\n");
    std::string dump;
    for (uint64_t event : kCollection) {
        // The upper half is written as hex with 0x and the lower half in decimal, both read with
        // automatic base; the words after the two numbers are ignored.
        dump += "0x" + (std::stringstream() << std::hex << (event >> 32)).str() + " " +
                std::to_string(event & 0xffffffff) + " segment words\n";
    }
    WriteFile(input, dump);
    ztk_test::ProgramResult result = Krxptrace({"-p", "--raw_dump", "-c", cfg, "-i", input});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_THAT(result.out, testing::EndsWith(kGolden));

    // An empty line is no event: status 3, and the valid lines before it are not decoded either.
    WriteFile(input, dump + "\n0x1 0x2\n");
    result = Krxptrace({"-p", "--raw_dump", "-c", cfg, "-i", input});
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.err, "failed to parse line: \n");
    EXPECT_THAT(result.out, testing::Not(testing::HasSubstr("SXP_DOORBELL"))) << "nothing decoded";

    result = Krxptrace({"-p", "--raw_dump", "-c", cfg, "-i", input + ".missing"});
    EXPECT_EQ(result.exitStatus, 6);
    EXPECT_EQ(result.err, "Failed to open dump file \"" + input + ".missing\", Reason: No such file or directory\n");
}

// Trace files that are not what their header says: each ends with a clear
// status; a file shorter than its count gives the whole events it holds, and
// nothing beyond what the file holds is decoded.
TEST_F(ParseProgramTest, HostileTraceFiles)
{
    const std::vector<std::string> names = {"sxp.doorbell", "qpc.cq_overrun"};
    std::string partial = TrcFile(0x21e, 6, names, kCollection);
    // Removing 4 bytes cuts the last timestamp event short, leaving 5 whole events.
    partial.resize(partial.size() - 4);
    struct Case {
        const char* what;
        std::string bytes;
        int status;
        std::string out;  // the end of standard output
        std::string err;
    } cases[] = {
        {"count larger than the file", TrcFile(0x21e, 7, names, kCollection), 0, kGolden,
         "-W- Trace file \"" + input + "\" is shorter than its header says: it counts 7 events, the file holds 6\n"},
        {"count of 2^32 - 1", TrcFile(0x21e, 0xffffffff, names, {}), 0, "",
         "-W- Trace file \"" + input +
             "\" is shorter than its header says: it counts 4294967295 events, the file holds 0\n"},
        {"cut inside the header", TrcFile(0x21e, 0, names, {}).substr(0, 100), 6, "",
         "-E- Trace file \"" + input + "\" is cut short: its header has 100 of 16448 bytes\n"},
        {"empty", "", 6, "", "-E- Trace file \"" + input + "\" is cut short: its header has 0 of 16448 bytes\n"},
        {"count smaller than the events", TrcFile(0x21e, 4, names, kCollection), 0,
         "qpn: 0x1234 counter: 0x8 db_type: SQ\n", "1 events after the last timestamp event were not decoded\n"},
        {"count 0", TrcFile(0x21e, 0, names, kCollection), 0, "         \r", ""},
        {"a last event cut short", partial, 0,
         "000000004095    SXP_DOORBELL          qpn: 0x1234 counter: 0x8 db_type: SQ\n",
         "-W- Trace file \"" + input + "\" is shorter than its header says: it counts 6 events, the file holds 5\n"
         "2 events after the last timestamp event were not decoded\n"},
        {"an unknown device", TrcFile(0x9999, 0, names, {}), 4,
         "failed to fetch DeviceInfo from file " + input + "\n", "__any__"},
        {"a device without an event database", TrcFile(0x209, 0, names, {}), 3, "failed in initDB\n",
         "-E- Tool does not support Linqor4\n"},
        {"an event the database does not know", TrcFile(0x21e, 6, {"no.such", "sxp.doorbell"}, kCollection), 0,
         "000000004101    ITRACE1               string_id: 0x77 arg0: 0x1 arg1: 0x3fff\n",
         "Received event which was not configured [0x00ffff0000030221]\n"},
    };
    // A count of 4 reads two doorbells, the timestamp event and the overrun, which stays pending.
    // The cut file leaves the overrun and ITRACE1 pending. In the last case the overrun's name is
    // missing from the header, so id 33 (0x21) is unconfigured.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(input, c.bytes);
        const ztk_test::ProgramResult result = Krxptrace({"-p", "-i", input});
        EXPECT_EQ(result.exitStatus, c.status);
        EXPECT_THAT(result.out, testing::EndsWith(c.out));
        // "__any__" marks a case whose standard error goes unchecked.
        if (c.err != "__any__") {
            EXPECT_EQ(result.err, c.err);
        }
    }
    // A missing trace file ends with status 6 and errno's reason.
    const ztk_test::ProgramResult missing = Krxptrace({"-p", "-i", input + ".missing"});
    EXPECT_EQ(missing.exitStatus, 6);
    EXPECT_EQ(missing.err, "Failed to open trc file \"" + input + ".missing\", Reason: No such file or directory\n");
}

}  // namespace
