// Decoding raw trace events into lines: the running time kept by timestamp
// events, the event's group, format and fields as the event database lays
// them out, and what is reported instead of a line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "tests/support/MountSandbox.h"
#include "tracers/krxptrace/parse/ptrc_event_parser.h"
#include "tracers/krxptrace/parse/tests/TraceEvents.h"
#include "tracers/krxptrace/ptrc_signals.h"

namespace {

using krxptrace_test::Captured;
using krxptrace_test::Output;
using krxptrace_test::TimestampEvent;
using krxptrace_test::TraceEvent;

// A field with no enum table: the expected lines print its value in hex with a 0x prefix, as "qp:
// 0x2a" for 42.
PtrcEventField Plain(const char* name, uint8_t offset, uint8_t size)
{
    return {name, offset, size, ""};
}

// A field whose value is looked up in the database's enum table of that name; a key without text,
// or a table the database lacks, prints the value in decimal after a message on standard error.
PtrcEventField Enumerated(const char* name, uint8_t offset, uint8_t size, const char* table)
{
    return {name, offset, size, table};
}

// Groups are written as {name, selector offset, selector size, selector value, formats}, and each
// format as {offset, size, value, fields}; an empty group name prints the event's name alone,
// while "TX" prints "PKT:TX".
PtrcEventDef Event(const char* name, std::vector<PtrcEventGroup> groups)
{
    PtrcEventDef event;
    event.name = name;
    event.groups = std::move(groups);
    return event;
}

// A parser for a simulated adapter's event layout with a small database of
// its own: ids 7 to 9 configured, id 10 configured under a name the
// database lacks.
class DecoderTest : public ::testing::Test {
protected:
    // The parser is built before the database is filled, and the decodes still find these
    // definitions, so it reads the database at each event; without a known device name the
    // constructor throws.
    void SetUp() override
    {
        sandbox_.Tmpfs("/etc/ztk");
        session.deviceName = "Linqor8";
        parser = std::make_unique<PtrcEventParser>(session);

        PtrcEventDb& db = session.eventDb;
        // A group with a selector of size 0 and a single format: qp lies in bits 16-23 and op in
        // bits 24-27.
        db.events["RX_DONE"] = Event("RX_DONE", {{"", 0, 0, 0, {{0, 0, 0, {Plain("qp", 16, 8),
                                                                         Enumerated("op", 24, 4, "opcode")}}}}});
        // Bit 16 picks the group; in TX, bits 17-18 pick one of two formats.
        db.events["PKT"] = Event("PKT", {{"TX", 16, 1, 0, {{17, 2, 0, {Plain("len", 19, 8)}}, {17, 2, 1, {}}}},
                                         {"RX", 16, 1, 1, {{0, 0, 0, {Enumerated("st", 19, 4, "no_such")}}}}});
        // A field from bit 0 over 64 bits takes the whole raw event; a field of 0 bits is always
        // 0.
        db.events["WIDE"] = Event("WIDE", {{"", 0, 0, 0, {{0, 0, 0, {Plain("all", 0, 64), Plain("none", 0, 0)}}}}});
        // Only keys 1 and 3 have text, so op values 0 and 2 print in decimal after an "out of
        // range" message.
        db.enumTables["opcode"].values = {{1, "RECV"}, {3, "SEND"}};
        db.labelWidth = 10;
        // Collection id to event name; 10 names no database event, and 11 is left out so it stays
        // unconfigured.
        db.configuredEvents = {{7, "RX_DONE"}, {8, "PKT"}, {9, "WIDE"}, {10, "GONE"}};
    }

    // Feeds the events one by one; the results in order.
    Output Decode(const std::vector<uint64_t>& events, std::vector<int>* results = nullptr)
    {
        // Captured gathers standard output and error while the lambda runs; statuses are collected
        // only when a vector is given.
        return Captured([&] {
            for (uint64_t event : events) {
                const int status = parser->parseSingleEventFlow(params, session, event);
                if (results != nullptr) {
                    results->push_back(status);
                }
            }
        });
    }

    ztk_test::MountSandbox sandbox_;
    SessionData session;
    CmdLineParserParams params;
    std::unique_ptr<PtrcEventParser> parser;
};

// The simulated device gives an 8-bit id at bit 0, a 7-bit time at bit 8, 46 data bits from bit 16
// and timestamp id 255.
TEST_F(DecoderTest, LayoutComesFromTheDeviceInformation)
{
    EXPECT_EQ(parser->eventIdOffs, 0);
    EXPECT_EQ(parser->eventIdSize, 8);
    EXPECT_EQ(parser->eventTsOffs, 8);
    EXPECT_EQ(parser->eventTsSize, 7);
    EXPECT_EQ(parser->eventDataOffs, 16);
    EXPECT_EQ(parser->eventDataSize, 46);
    EXPECT_EQ(parser->tsId, 255);
    EXPECT_EQ(parser->curTimestamp, 0);

    SessionData unknown;
    unknown.deviceName = "NoSuchFamily";
    // The exception's message is captured so that it does not reach the test's output.
    Captured([&] { EXPECT_THROW(PtrcEventParser{unknown}, std::invalid_argument); });
}

TEST_F(DecoderTest, LineOfAnEventWithPlainAndEnumeratedFields)
{
    // The time field holds only 4660's low 7 bits; the timestamp event of 4660 supplies the rest,
    // so the line reads 4660.
    const uint64_t rxDone = TraceEvent(7, 4660, {{16, 8, 42}, {24, 4, 1}});
    Output output = Decode({rxDone, TimestampEvent(4660)});
    EXPECT_EQ(output.out, "000000004660    RX_DONE      qp: 0x2a op: RECV\n");
    EXPECT_EQ(output.err, "");

    // A fresh parser starts again at running time 0, because a second timestamp event of 4660 on
    // this one would not advance the time and would drop the event.
    parser = std::make_unique<PtrcEventParser>(session);
    // With decimal times off, 4660 prints as 1234 (hex), and print_ts adds the timestamp event's
    // own line before the event it times.
    params.ts_decimal = false;
    params.print_ts = true;
    output = Decode({rxDone, TimestampEvent(4660)});
    EXPECT_EQ(output.out, "000000001234    Time Stamp Event\n"
                          "000000001234    RX_DONE      qp: 0x2a op: RECV\n");
}

TEST_F(DecoderTest, GroupAndFormatFollowTheirSelectors)
{
    // The third event's format value 2 has no format, so it gets a message with its raw bits: id 8
    // plus bit 18, 0x40008. The RX field names a table the database lacks, so st prints 5 in
    // decimal. All three lines read 256, whose low 7 bits are 0.
    const Output output = Decode({TraceEvent(8, 0, {{16, 1, 0}, {17, 2, 0}, {19, 8, 200}}),
                                  TraceEvent(8, 0, {{16, 1, 0}, {17, 2, 1}}),
                                  TraceEvent(8, 0, {{16, 1, 0}, {17, 2, 2}}),  // a third TX format
                                  TraceEvent(8, 0, {{16, 1, 1}, {19, 4, 5}}), TimestampEvent(256)});
    EXPECT_EQ(output.out, "000000000256    PKT:TX       len: 0xc8\n"
                          "000000000256    PKT:TX      \n"
                          "000000000256    PKT:RX       st: 5\n");
    EXPECT_EQ(output.err, "Received event whose format selector is not in device database [0x0000000000040008]\n"
                          "could not translate no_such enum missing in databse\n");
}

TEST_F(DecoderTest, GroupSelectorBeyondTheGroups)
{
    // Bits 30-31 now pick the group, but only value 0 has one, so value 3 gives a message with raw
    // 0xc0000007 and no line.
    session.eventDb.events["RX_DONE"].groups[0].selectorSize = 2;
    session.eventDb.events["RX_DONE"].groups[0].selectorOffset = 30;
    const Output output = Decode({TraceEvent(7, 0, {{30, 2, 3}}), TimestampEvent(1)});
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "Received event whose group selector is not in device database [0x00000000c0000007]\n");
}

TEST_F(DecoderTest, EnumValuesAreLookedUpByKey)
{
    // 2 lies below the table's largest key but has no text; 3 has one.
    const Output output = Decode({TraceEvent(7, 0, {{16, 8, 1}, {24, 4, 2}}), TraceEvent(7, 0, {{24, 4, 3}}),
                                  TimestampEvent(1)});
    EXPECT_EQ(output.out, "000000000000    RX_DONE      qp: 0x1 op: 2\n"
                          "000000000000    RX_DONE      qp: 0x0 op: SEND\n");
    EXPECT_EQ(output.err, "could not translate opcode enum value out of range\n");
    // The lookup of key 2 leaves the table at its two entries.
    EXPECT_EQ(session.eventDb.enumTables["opcode"].values.size(), 2u) << "a lookup adds no entry";
}

TEST_F(DecoderTest, FieldsOfAllAndOfNoBits)
{
    const uint64_t wide = TraceEvent(9, 3, {{16, 48, 0xabcdef123456}});
    const Output output = Decode({wide, TimestampEvent(3)});
    // 0x34560309 is the event's low 32 bits: the data's 0x3456 above time 3 and id 9.
    EXPECT_EQ(output.out, "000000000003    WIDE         all: 0x34560309 none: 0x0\n");
}

TEST_F(DecoderTest, EventsWithoutALineAreReported)
{
    // Id 11 is missing from the configured ids, so its raw event 0xdeadbeef << 16 | 0xb is
    // reported; id 10 is configured, but "GONE" is absent from the database.
    const Output output = Decode({TraceEvent(11, 0, {{16, 32, 0xdeadbeef}}), TraceEvent(10, 0), TimestampEvent(9)});
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "Received event which was not configured [0x0000deadbeef000b]\n"
                          "Received event which was not in device database [0x000000000000000a]\n");
}

TEST(EventBits, Extraction)
{
    const uint64_t event = 0xf123456789abcdefull;
    EXPECT_EQ(extractBits(event, 0, 0), 0u);
    EXPECT_EQ(extractBits(event, 0, 64), event);
    // The top nibble of 0xf123456789abcdef is 0xf, and bits 4-11 are 0xde.
    EXPECT_EQ(extractBits(event, 60, 4), 0xfu);
    EXPECT_EQ(extractBits(event, 4, 8), 0xdeu);
    EXPECT_EQ(extractBits(event, 64, 8), 0u) << "nothing lies beyond the event";
}

TEST_F(DecoderTest, EventTimeWithinTheRunningTime)
{
    // The event's time is the running time with its low 7 bits cleared plus the field; a result
    // beyond the running time steps back 128 unless that would go below 0. For example, 1000 = 896
    // + 104, and field 110 gives 1006, which steps back to 878.
    struct Case {
        int64_t running;
        uint64_t field;
        uint64_t time;
    } cases[] = {
        {1000, 5, 901},     // 896 + 5
        {1000, 104, 1000},  // the running time itself
        {1000, 110, 878},   // later than the running time: the period before
        {100, 50, 50},
        {100, 110, 110},    // before the first period there is none to step back to
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        parser->curTimestamp = c.running;
        EXPECT_EQ(parser->getEventTimestamp(TraceEvent(1, c.field)), c.time) << c.running << " " << c.field;
    }
}

TEST_F(DecoderTest, FullTimeOfATimestampEvent)
{
    // The time spans 8 + 45 bits, so 0x123456789 comes back whole.
    EXPECT_EQ(parser->getFullTimestamp(TimestampEvent(0x123456789)), 0x123456789u);
    // The time's bit 7 rides in bit 15; bit 61 lies outside the time.
    EXPECT_EQ(parser->getFullTimestamp(TimestampEvent(0x80) | uint64_t{1} << 61), 0x80u);
}

TEST_F(DecoderTest, TimestampThatDoesNotAdvanceDropsItsEventsWithAWord)
{
    const uint64_t rxDone = TraceEvent(7, 10, {{16, 8, 1}});
    // The first event prints at 10. The second timestamp event of 10 does not advance the time, so
    // the two events before it are dropped. The last event's field 10 under running time 138 (128
    // + 10) prints at 138, and each printed op 0 brings its "out of range" message.
    Output output = Decode({rxDone, TimestampEvent(10), rxDone, rxDone, TimestampEvent(10), rxDone,
                            TimestampEvent(138)});
    EXPECT_EQ(output.out, "000000000010    RX_DONE      qp: 0x1 op: 0\n"
                          "000000000138    RX_DONE      qp: 0x1 op: 0\n");
    EXPECT_EQ(output.err, "could not translate opcode enum value out of range\n"
                          "2 events before a timestamp event that does not advance the time were not decoded\n"
                          "could not translate opcode enum value out of range\n");
    EXPECT_EQ(parser->prevTimestamp, 10);
    EXPECT_EQ(parser->curTimestamp, 138);
}

TEST_F(DecoderTest, AtMost256EventsWaitForATimestamp)
{
    std::vector<int> results;
    // Each of the first 256 events waits and returns 0; the 257th finds the pending list full and
    // returns 3.
    const Output output = Decode(std::vector<uint64_t>(257, TraceEvent(7, 0)), &results);
    EXPECT_EQ(std::vector<int>(results.begin(), results.end() - 1), std::vector<int>(256, 0));
    EXPECT_EQ(results.back(), 3);
    EXPECT_EQ(output.err, "NO Timestamp event in the last 256 events\n");
}

TEST_F(DecoderTest, ConsoleLoopDrainsTheRingAndReportsWhatStaysPending)
{
    // A ring of 4 slots holds the four events exactly. The collector is marked finished
    // beforehand, so the loop ends once the ring is empty; the two events after the last timestamp
    // event are reported, not printed, and the status stays 0.
    session.allocateCollectionBuffer(4);
    for (uint64_t event : {TraceEvent(7, 1), TimestampEvent(1), TraceEvent(7, 2), TraceEvent(7, 3)}) {
        ASSERT_TRUE(session.ring->push(event));
    }
    session.collectorFinished = true;
    int status = -1;
    const Output output = Captured([&] { status = parser->writeEventsToConsule(params, session); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output.out, "000000000001    RX_DONE      qp: 0x0 op: 0\n");
    EXPECT_EQ(output.err, "could not translate opcode enum value out of range\n"
                          "2 events after the last timestamp event were not decoded\n");
}

}  // namespace
