// The trace file written after a collection and read back in parse mode,
// and the lines of a raw dump.

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <cstring>

#include "tools_layouts/trc_file_header.h"
#include "tracers/krxptrace/config/ptrc_configurator.h"
#include "tracers/krxptrace/config/tests/TracedDevice.h"
#include "tracers/krxptrace/parse/ptrc_event_parser.h"
#include "tracers/krxptrace/parse/tests/TraceEvents.h"

namespace {

using krxptrace_test::Captured;
using krxptrace_test::FileBytes;
using krxptrace_test::Output;
using krxptrace_test::TimestampEvent;
using krxptrace_test::TraceEvent;

// The size of a trace file holding no events, as the empty write below checks; each event adds 8
// bytes after it.
constexpr size_t kHeaderBytes = 16448;

TEST(DumpLine, TwoNumbersMakeAnEvent)
{
    // Each case is one raw-dump line of two numbers read with C prefixes, the first becoming the
    // event's upper 32 bits and the second its lower 32, so "12 010" gives 12 << 32 | 8 because
    // the leading zero makes 010 octal.
    struct Case {
        const char* line;
        bool good;
        uint64_t event;
    } cases[] = {
        {"0x1 0x2", true, uint64_t{1} << 32 | 2},
        {"12 010", true, uint64_t{12} << 32 | 8},
        {"  0Xdeadbeef\t0xffffffff trailing words", true, 0xdeadbeefffffffffull},
        {"7 9abc", true, uint64_t{7} << 32 | 9},  // characters after the number are ignored
        {"", false, 0},
        {"5", false, 0},
        {"x 1", false, 0},
        {"1 -1", false, 0},                      // would set the upper half
        {"1 0x100000000", false, 0},              // likewise
        {"99999999999999999999 1", false, 0},     // beyond 64 bits
    };
    for (const Case& c : cases) {
        std::vector<Event> events;
        // Starts at -1 so that a parse that never ran cannot pass for either expected status.
        int status = -1;
        const Output output = Captured([&] { status = parseDumpLine(c.line, events); });
        if (c.good) {
            EXPECT_EQ(status, 0) << c.line;
            EXPECT_EQ(events, std::vector<Event>{c.event}) << c.line;
            EXPECT_EQ(output.err, "");
        } else {
            EXPECT_EQ(status, 3) << c.line;
            EXPECT_TRUE(events.empty());
            EXPECT_EQ(output.err, std::string("failed to parse line: ") + c.line + "\n");
        }
    }
}

// A collection of the simulated adapter's family written to a trace file,
// read back as parse mode reads it.
class TraceFileTest : public ::testing::Test {
protected:
    // Output and parse input are the same scratch path, so the file Write produces is the one the
    // read-back test parses; FIFO with OB_GW is the mode the header's first half is checked
    // against.
    void SetUp() override
    {
        sandbox_.Tmpfs("/etc/ztk");
        path = krxptrace_test::ScratchPath("trace_file_test.trc");
        params.trc_file = path;
        params.input = path;
        params.mode = kCollectModeFifo;
        params.mem_access = kMemAccessObGw;
    }

    // The written session: its database loaded, the events configured in
    // the order of their names.
    void Configure(SessionData& session, const std::vector<const char*>& events)
    {
        // Loading the database and enabling events print; their output is captured and dropped so
        // that only the test's own checks reach the log.
        session.deviceName = "Linqor8";
        PtrcConfigure configurator;
        Captured([&] {
            ASSERT_EQ(session.initDB(), 0);
            for (const char* name : events) {
                ASSERT_EQ(configurator.setEventEnable(session, name, "1"), 0);
            }
        });
    }

    int Write(SessionData& session, const std::vector<uint64_t>& events)
    {
        // Two slots more than the events, so even an empty list gets a ring; every event is pushed
        // before the writer runs and drains them.
        session.allocateCollectionBuffer(static_cast<uint32_t>(events.size() + 2));
        for (uint64_t event : events) {
            session.ring->push(event);
        }
        session.collectorFinished = true;
        PtrcEventParser writer(session);
        return writer.writeEventsToFile(params, session);
    }

    ztk_test::MountSandbox sandbox_;
    std::string path;
    CmdLineParserParams params;
};

TEST_F(TraceFileTest, HeaderAsWritten)
{
    SessionData session;
    Configure(session, {"CQ_OVERRUN", "ITRACE1", "SXP_DOORBELL"});
    ASSERT_EQ(Write(session, {1, 32, 0x0102030405060721}), 0);

    const std::string bytes = FileBytes(path);
    ASSERT_EQ(bytes.size(), kHeaderBytes + 3 * 8);
    EXPECT_EQ(bytes.substr(0, 4), std::string("Krx\0", 4));
    EXPECT_EQ(bytes.substr(16, 32), std::string("\0\0\0\x02" "\0\0\x1f\x90" "\0\0\0\0" "\0\0\x02\x1e"
                                                "\0\0\0\x03" "\0\0\x10\0" "\0\0\0\xff" "\0\0\0\0", 32));
    EXPECT_EQ(bytes[50], '\x01');
    EXPECT_EQ(bytes[51], '\x00');
    // The configured events' trace names in the order of their database names.
    EXPECT_EQ(std::string(bytes.c_str() + 64), "qpc.cq_overrun");
    EXPECT_EQ(std::string(bytes.c_str() + 128), "itrace1");
    EXPECT_EQ(std::string(bytes.c_str() + 192), "sxp.doorbell");
    EXPECT_EQ(bytes[256], '\0');
    // The events in host order.
    EXPECT_EQ(bytes.substr(kHeaderBytes + 16), std::string("\x21\x07\x06\x05\x04\x03\x02\x01", 8));

    // The same path is written again in MEM mode with PERFMON access and no events, leaving just
    // the header with an empty names area.
    params.mode = kCollectModeMem;
    params.mem_access = kMemAccessPerfmon;
    SessionData empty;
    Configure(empty, {});
    ASSERT_EQ(Write(empty, {}), 0);
    const std::string emptyBytes = FileBytes(path);
    ASSERT_EQ(emptyBytes.size(), kHeaderBytes);
    EXPECT_EQ(emptyBytes.substr(32, 4), std::string(4, '\0'));
    EXPECT_EQ(emptyBytes[51], '\x31');
    EXPECT_EQ(emptyBytes[64], '\0');
}

TEST_F(TraceFileTest, OutputThatCannotBeOpenedOrWritten)
{
    SessionData session;
    Configure(session, {"SXP_DOORBELL"});
    params.trc_file = "/no/such/directory/krxtrace.trc";
    Output output = Captured([&] { EXPECT_EQ(Write(session, {1}), 6); });
    EXPECT_EQ(output.err,
              "Failed to open trc file \"/no/such/directory/krxtrace.trc\", Reason: No such file or directory\n");
    EXPECT_EQ(session.ring->count(), 1u) << "nothing drained";

    // A file system with no room for the header.
    const std::string small = sandbox_.Tmpfs("/tmp/krxptrace-trace-file-test-full", 8192);
    // 8192 bytes is less than the header's 16448, so the write fails with ENOSPC and gives the
    // same status 6 as a failed open.
    params.trc_file = small + "/krxtrace.trc";
    SessionData full;
    Configure(full, {"SXP_DOORBELL"});
    output = Captured([&] { EXPECT_EQ(Write(full, {1}), 6); });
    EXPECT_EQ(output.err, "Failed to write trc file \"" + params.trc_file + "\", Reason: No space left on device\n");
}

TEST_F(TraceFileTest, ReadBackDecodesWhatWasCollected)
{
    SessionData written;
    Configure(written, {"CQ_OVERRUN", "ITRACE1", "SXP_DOORBELL"});
    // configuredEvents is keyed by event id, so ITRACE1 (1) comes first whatever order the names
    // were enabled in.
    EXPECT_EQ(written.eventDb.configuredEvents,
              (std::map<uint32_t, std::string>{{1, "ITRACE1"}, {32, "CQ_OVERRUN"}, {33, "SXP_DOORBELL"}}));
    // Each field is {offset, size, value} above the id and time bits; the timestamp event of 5000
    // follows three events and precedes a last SXP_DOORBELL.
    ASSERT_EQ(Write(written, {TraceEvent(33, 0x10, {{16, 24, 0x1234}, {40, 16, 7}, {56, 2, 1}}),
                              TraceEvent(32, 0x20, {{16, 24, 5}, {40, 16, 0x100}}),
                              TraceEvent(1, 0x30, {{16, 16, 0xbeef}, {32, 16, 1}, {48, 14, 2}}),
                              TimestampEvent(5000), TraceEvent(33, 0x08)}),
              0);

    SessionData read;
    PtrcConfigure configurator;
    int status = -1;
    Output output = Captured([&] { status = configurator.readTrcFileHeader(params, read); });
    ASSERT_EQ(status, 0) << output.err;
    EXPECT_EQ(read.deviceName, "Linqor8");
    EXPECT_EQ(read.eventDb.configuredEvents.at(32), "CQ_OVERRUN");
    EXPECT_EQ(read.eventDb.configuredEvents.at(33), "SXP_DOORBELL");
    EXPECT_EQ(read.eventDb.configuredEvents.at(9), "Main_PhyUC") << "unit events come from the database";
    // Eleven entries: the three written events and eight more that come from the database.
    EXPECT_EQ(read.eventDb.configuredEvents.size(), 11u);

    PtrcEventParser parser(read);
    output = Captured([&] { status = parser.parseEventsFromFile(params, read); });
    EXPECT_EQ(status, 0);
    // The printed times fit events dated from the timestamp after them: 5000 is 0x1388, whose low
    // seven bits are 0x08; each event's low bits (0x10, 0x20, 0x30) exceed that, so the base steps
    // back one 128 from 0x1380 to 0x1300, giving 0x1310 = 4880, 0x1320 = 4896, 0x1330 = 4912.
    // db_type's value 1 prints as RQ.
    EXPECT_EQ(output.out, "000000004880    SXP_DOORBELL          qpn: 0x1234 counter: 0x7 db_type: RQ\n"
                          "000000004896    CQ_OVERRUN            cqn: 0x5 producer: 0x100\n"
                          "000000004912    ITRACE1               string_id: 0xbeef arg0: 0x1 arg1: 0x2\n");
    // The SXP_DOORBELL written after the only timestamp is not printed; it is only counted on
    // standard error.
    EXPECT_EQ(output.err, "1 events after the last timestamp event were not decoded\n");
}

}  // namespace
