/*
 * Tests the CSV parsing behind PtrcEventDb. initEventsFromString and initEnumsFromString read rows
 * into events, groups, formats, fields and enum tables. loadEventCsv and loadEnumCsv decode an
 * embedded blob and pass its text, after the header line, to those parsers. The template row kRow
 * and withCell, which swaps one cell, produce each variant, so every case differs from a
 * known-good row in one place. Parameterised suites fix the text format's rules and how number
 * cells are read, and other tests cover merging rows of one id, label width, enum pairs, and when
 * a table load is skipped or retried.
 */
#include "tracers/krxptrace/databases/ptrc_event_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tracers/krxptrace/databases/ptrc_embedded_db.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// A well-formed row: group "grp" selected by bit 16, format selected by bit
// 17, fields fa and fb, an empty quadruple, then the trace name and the tail.
// Cells 0-6, 7-13 (empty), 14-17, 18-20, 21-32 (three quadruples), 33-35.
const std::string kRow =
    "0x10,EV,blk,,the event,0x5,3,,,,,,,,grp,16,1,0x0,17,1,0x0,fa,20,4,en,fb,24,8,,,,,,ev.trace,0x2,";

// kRow with cell `index` replaced.
std::string withCell(std::string row, std::size_t index, const std::string& value)
{
    // Skips index commas to reach the cell's start. The cell ends at the next comma; with no comma
    // left, find returns npos and replace runs to the end of the row.
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        start = row.find(',', start) + 1;
    }
    const std::size_t end = row.find(',', start);
    return row.replace(start, end - start, value);
}

struct Parsed {
    int status;
    PtrcEventDb db;
    std::string err;
    std::string out;
};

Parsed parseEvents(const std::string& text)
{
    Parsed parsed;
    std::istringstream in(text);
    // Both streams are captured, because the event parser prints progress to stdout and errors to
    // stderr.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    parsed.status = parsed.db.initEventsFromString(in);
    parsed.out = testing::internal::GetCapturedStdout();
    parsed.err = testing::internal::GetCapturedStderr();
    return parsed;
}

// Only stderr is captured here; the tests check no stdout from enum parsing.
Parsed parseEnums(const std::string& text)
{
    Parsed parsed;
    std::istringstream in(text);
    testing::internal::CaptureStderr();
    parsed.status = parsed.db.initEnumsFromString(in);
    parsed.err = testing::internal::GetCapturedStderr();
    return parsed;
}

// Field names in row order, for ElementsAre comparisons.
std::vector<std::string> fieldNames(const PtrcEventFormat& format)
{
    std::vector<std::string> names;
    for (const PtrcEventField& field : format.fields) {
        names.push_back(field.name);
    }
    return names;
}

TEST(EventRows, AWellFormedRowFillsEveryMember)
{
    Parsed parsed = parseEvents(kRow + "\n");
    ASSERT_EQ(parsed.status, 0);
    EXPECT_EQ(parsed.err, "");
    // After a successful parse, stdout is nine spaces followed by a carriage return, with no
    // newline.
    EXPECT_EQ(parsed.out, "         \r");
    ASSERT_EQ(parsed.db.events.count("EV"), 1u);
    const PtrcEventDef& event = parsed.db.events.at("EV");
    EXPECT_EQ(event.id, 0x10u);
    EXPECT_EQ(event.name, "EV");
    EXPECT_EQ(event.column2Text, "blk");
    EXPECT_EQ(event.column4Text, "the event");
    EXPECT_EQ(event.column5Value, 5u);
    EXPECT_EQ(event.column6Value, 3);
    EXPECT_EQ(event.traceName, "ev.trace");
    EXPECT_EQ(event.rowTailValue, 2);
    // A freshly parsed event is not configured and has no hardware event id.
    EXPECT_FALSE(event.configured);
    EXPECT_EQ(event.hwEventId, 0u);
    EXPECT_EQ(event.lastFormatIndex, 0u);
    ASSERT_EQ(event.groups.size(), 1u);
    const PtrcEventGroup& group = event.groups[0];
    EXPECT_EQ(group.name, "grp");
    EXPECT_EQ(group.selectorOffset, 16);
    EXPECT_EQ(group.selectorSize, 1);
    ASSERT_EQ(group.formats.size(), 1u);
    const PtrcEventFormat& format = group.formats[0];
    EXPECT_EQ(format.selectorOffset, 17);
    EXPECT_EQ(format.selectorSize, 1);
    ASSERT_EQ(format.fields.size(), 2u);
    EXPECT_EQ(format.fields[0].name, "fa");
    EXPECT_EQ(format.fields[0].bitOffset, 20);
    EXPECT_EQ(format.fields[0].bitSize, 4);
    EXPECT_EQ(format.fields[0].enumName, "en");
    EXPECT_EQ(format.fields[1].enumName, "");
    EXPECT_EQ(parsed.db.traceNames.at("ev.trace"), "EV");
    EXPECT_EQ(parsed.db.eventNames.at(0x10), "EV");
    EXPECT_EQ(parsed.db.labelWidth, 5);  // "EV" and "grp"
    EXPECT_THAT(parsed.db.configuredEvents, IsEmpty());
}

// The text format's rules, one small input each.
struct FormatCase {
    const char* rule;
    std::string text;
    int status;
    std::string err;             // expected stderr, exactly
    std::vector<std::string> events;  // names known afterwards
};

void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << c.rule;
}

class EventTextFormat : public testing::TestWithParam<FormatCase> {};

// Each case is a whole text, its expected status, its exact stderr and the event names left
// afterwards.
TEST_P(EventTextFormat, FollowsTheRule)
{
    const FormatCase& c = GetParam();
    Parsed parsed = parseEvents(c.text);
    EXPECT_EQ(parsed.status, c.status) << c.rule;
    EXPECT_EQ(parsed.err, c.err) << c.rule;
    std::vector<std::string> names;
    // The map yields names in sorted order, and the expected lists follow that order.
    for (const auto& [name, event] : parsed.db.events) {
        names.push_back(name);
    }
    EXPECT_EQ(names, c.events) << c.rule;
    // On failure nothing from the text may remain: no index entries and no progress output.
    if (c.status != 0) {
        EXPECT_THAT(parsed.db.traceNames, IsEmpty());
        EXPECT_THAT(parsed.db.eventNames, IsEmpty());
        EXPECT_EQ(parsed.out, "");
    }
}

// kRow under id 0x11, name EVB and trace name evb.trace, so it can stand beside kRow without
// sharing any key.
const std::string kRowB = withCell(withCell(withCell(kRow, 0, "0x11"), 1, "EVB"), 33, "evb.trace");

// Error messages give the cell index and then the row from the next cell on. For example, a bad
// cell 3 prints the row from cell 4, "the event". One bad row empties everything, including EVB,
// which parsed before it.
INSTANTIATE_TEST_SUITE_P(
    Rules, EventTextFormat,
    testing::Values(
        FormatCase{"comments, empty lines and lines without a lower-case x are skipped, however malformed",
                   "# 0x1,BAD,,set\n\n1,BAD,,set\n" + kRowB + "\n", 0, "", {"EVB"}},
        FormatCase{"an upper-case X does not count", "16,EVX,,,,5,3,,,,,,,,,0,0,0,0,0,0,ev.trace,2,\n", 0, "", {}},
        FormatCase{"the last line needs no newline", kRow, 0, "", {"EV"}},
        FormatCase{"a carriage return stays in the unread last cell", kRow + "\r\n", 0, "", {"EV"}},
        FormatCase{"cell 3 must be empty",
                   kRowB + "\n" + withCell(kRow, 3, "oops") + "\n", 6,
                   "Unexpected cell value in cell [3] found [oops]\n"
                   "the event,0x5,3,,,,,,,,grp,16,1,0x0,17,1,0x0,fa,20,4,en,fb,24,8,,,,,,ev.trace,0x2,\n",
                   {}},
        FormatCase{"cells 7 to 13 must be empty", withCell(kRow, 13, "z") + "\n", 6,
                   "Unexpected cell value in cell [13] found [z]\n"
                   "grp,16,1,0x0,17,1,0x0,fa,20,4,en,fb,24,8,,,,,,ev.trace,0x2,\n",
                   {}},
        FormatCase{"field cells come in fours",
                   "0x10,EV,blk,,d,0x5,3,,,,,,,,grp,16,1,0x0,17,1,0x0,fa,20,4,,fb,24,ev.trace,0x2,\n", 6,
                   "Incomplete csv format\n", {}},
        FormatCase{"a row without its tail is refused",
                   "0x10,EV,blk,,d,0x5,3,,,,,,,,grp,16,1,0x0,17,1,0x0,ev.trace,\n", 6, "Incomplete csv format\n",
                   {}},
        FormatCase{"a row cut short is refused", "0x10,EV\n", 6, "Incomplete csv format\n", {}},
        FormatCase{"one bad row fails the whole text, rows before it included",
                   kRowB + "\n" + kRow + "\n0x12,x\n", 6, "Incomplete csv format\n", {}},
        FormatCase{"a row with no fields", "0x10,EV,,,,,,,,,,,,,,0,0,0,0,0,0,ev.trace,0x1,\n", 0, "", {"EV"}}),
    [](const testing::TestParamInfo<FormatCase>& info) { return "Rule" + std::to_string(info.index); });

TEST(EventRows, AnEmptyFieldNameEndsTheFieldList)
{
    // The second field's name cell is empty, so the fields after it are dropped even though they
    // are well-formed.
    const std::string row =
        "0x10,EV,,,,0x0,0,,,,,,,,,0,0,0,0,0,0,fa,16,4,,,20,4,,fc,24,4,,fd,28,4,e,ev.trace,0x1,";
    Parsed parsed = parseEvents(row);
    ASSERT_EQ(parsed.status, 0);
    EXPECT_THAT(fieldNames(parsed.db.events.at("EV").groups[0].formats[0]), ElementsAre("fa"));
}

// Number cells: automatic base, blanks and sign accepted, trailing text
// ignored, no number or out of range gives 0; each member keeps its low bits.
struct NumberCase {
    // The value each member must hold after parsing the same cell: column5 keeps 64 bits, column6
    // the low 8 and id the low 32.
    const char* cell;
    uint64_t column5;
    uint8_t column6;
    uint32_t id;
};

void PrintTo(const NumberCase& c, std::ostream* os)
{
    *os << '"' << c.cell << '"';
}

class NumberCells : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberCells, ReadInAutomaticBase)
{
    const NumberCase& c = GetParam();
    // The same text goes into cells 0, 5 and 6, so one parse checks all three widths.
    const std::string row = withCell(withCell(withCell(kRow, 0, c.cell), 5, c.cell), 6, c.cell);
    Parsed parsed = parseEvents(row);
    ASSERT_EQ(parsed.status, 0) << c.cell;
    const PtrcEventDef& event = parsed.db.events.at("EV");
    EXPECT_EQ(event.column5Value, c.column5) << c.cell;
    EXPECT_EQ(event.column6Value, c.column6) << c.cell;
    EXPECT_EQ(event.id, c.id) << c.cell;
}

// For example, 0x123456789 keeps 0x89 in 8 bits and 0x23456789 in 32, and -1 wraps to all ones.
// "08" reads as 0, and a value past 64 bits gives 0.
INSTANTIATE_TEST_SUITE_P(
    Cells, NumberCells,
    testing::Values(NumberCase{"010", 8, 8, 8}, NumberCase{"0x10", 16, 16, 16}, NumberCase{"0X10", 16, 16, 16},
                    NumberCase{"16", 16, 16, 16}, NumberCase{"  +12", 12, 12, 12}, NumberCase{"12abc", 12, 12, 12},
                    NumberCase{"abc", 0, 0, 0}, NumberCase{"", 0, 0, 0}, NumberCase{"0x1ff", 0x1ff, 0xff, 0x1ff},
                    NumberCase{"0x123456789", 0x123456789, 0x89, 0x23456789},
                    NumberCase{"-1", UINT64_MAX, 0xff, 0xffffffff},
                    NumberCase{"0xffffffffffffffff", UINT64_MAX, 0xff, 0xffffffff},
                    NumberCase{"0x10000000000000000", 0, 0, 0}, NumberCase{"08", 0, 0, 0},
                    NumberCase{"0", 0, 0, 0}, NumberCase{"0abc", 0, 0, 0}, NumberCase{"7e3", 7, 7, 7},
                    NumberCase{"0xAbC", 0xabc, 0xbc, 0xabc}, NumberCase{"0x1g", 1, 1, 1},
                    NumberCase{"999999999999999", 999999999999999, 0xff, 0xa4c67fff},
                    NumberCase{"18446744073709551615", UINT64_MAX, 0xff, 0xffffffff},
                    NumberCase{"18446744073709551616", 0, 0, 0},
                    NumberCase{"0xfffffffffffffff0", 0xfffffffffffffff0, 0xf0, 0xfffffff0}));

TEST(EventRows, AdjacentRowsOfOneIdMergeIntoFormatsOrGroups)
{
    // format2 sets the format value in cell 20 to 1 and renames the first field. group2 renames
    // the group, sets the group value in cell 17 to 1 and renames the first field.
    const std::string format2 = withCell(withCell(kRow, 20, "0x1"), 21, "fz");
    const std::string group2 = withCell(withCell(withCell(kRow, 14, "longer_group"), 17, "0x1"), 21, "gy");
    // All three rows share one id and follow one another. The second adds a format to the current
    // group, and the third, with a new group value, opens a second group.
    Parsed parsed = parseEvents(kRow + "\n" + format2 + "\n" + group2 + "\n");
    ASSERT_EQ(parsed.status, 0);
    ASSERT_EQ(parsed.db.events.size(), 1u);
    const PtrcEventDef& event = parsed.db.events.at("EV");
    ASSERT_EQ(event.groups.size(), 2u);
    EXPECT_EQ(event.groups[0].name, "grp");
    ASSERT_EQ(event.groups[0].formats.size(), 2u);
    EXPECT_THAT(fieldNames(event.groups[0].formats[1]), ElementsAre("fz", "fb"));
    EXPECT_EQ(event.groups[1].name, "longer_group");
    EXPECT_EQ(event.groups[1].groupValue, 1);
    EXPECT_THAT(fieldNames(event.groups[1].formats[0]), ElementsAre("gy", "fb"));
    EXPECT_EQ(event.lastFormatIndex, 1u);  // two formats in the first group
    // The width uses the longer group name: 2 for "EV" plus 12 for "longer_group".
    EXPECT_EQ(parsed.db.labelWidth, 2 + 12);
}

TEST(EventRows, ASeparateRowOfAnEarlierIdIsAnEventOfItsOwnAndFirstEntriesStay)
{
    // again has the new name EV2 with kRow's id and trace name. sameName has kRow's name under id
    // 0x12.
    const std::string again = withCell(withCell(kRow, 1, "EV2"), 33, "ev.trace");
    const std::string sameName = withCell(withCell(kRow, 0, "0x12"), 33, "other.trace");
    // kRowB sits between kRow and the later rows, so neither of them follows kRow and nothing
    // merges.
    Parsed parsed = parseEvents(kRow + "\n" + kRowB + "\n" + again + "\n" + sameName + "\n");
    ASSERT_EQ(parsed.status, 0);
    EXPECT_EQ(parsed.db.events.size(), 3u);
    EXPECT_EQ(parsed.db.events.at("EV").id, 0x10u);  // not the later 0x12
    EXPECT_EQ(parsed.db.events.at("EV2").groups.size(), 1u);
    // Index entries keep the first name they were given, and a row whose name was already taken
    // still indexes its id and trace name to that name.
    EXPECT_EQ(parsed.db.eventNames.at(0x10), "EV");
    EXPECT_EQ(parsed.db.eventNames.at(0x12), "EV");
    EXPECT_EQ(parsed.db.traceNames.at("ev.trace"), "EV");
    EXPECT_EQ(parsed.db.traceNames.at("other.trace"), "EV");
}

TEST(EventRows, LabelWidthIsTheWidestNamePlusItsLongestGroupName)
{
    // The long name's group cell is emptied, so its width is 17 + 0, which beats kRow's 2 + 3.
    const std::string longName = withCell(withCell(withCell(kRow, 0, "0x20"), 1, "A_LONG_EVENT_NAME"), 14, "");
    Parsed parsed = parseEvents(kRow + "\n" + longName + "\n");
    ASSERT_EQ(parsed.status, 0);
    EXPECT_EQ(parsed.db.labelWidth, 17);
}

TEST(EnumRows, PairsAfterTheNameWithTheLastCellUnread)
{
    // Each row holds a number, a name, then value-name pairs. Keys keep 8 bits, so 0x101 becomes
    // 1, which UP already holds. "odd" has an unpaired value and "bare" has nothing after its
    // name; each prints one "Incomplete csv format" line, yet the status is 0.
    Parsed parsed = parseEnums("# states\n\n0x3,state,0x0,DOWN,0x1,UP,0x101,DUP,\n"
                               "4,plain,0,ZERO,010,EIGHT,\n"
                               "5,odd,0x0,A,0x1,\n"
                               "6,bare\n"
                               "7,state,0x0,SECOND,\n"
                               "8,none,\n");
    EXPECT_EQ(parsed.status, 0);
    EXPECT_EQ(parsed.err, "Incomplete csv format\nIncomplete csv format\n");
    const auto& tables = parsed.db.enumTables;
    EXPECT_EQ(tables.count("bare"), 0u);  // nothing after its name
    ASSERT_EQ(tables.count("state"), 1u);
    EXPECT_EQ(tables.at("state").number, 3);  // the first table of a name stays
    EXPECT_EQ(tables.at("state").values,
              (std::map<uint8_t, std::string>{{0, "DOWN"}, {1, "UP"}}));  // 0x101 is key 1, taken
    EXPECT_EQ(tables.at("plain").values, (std::map<uint8_t, std::string>{{0, "ZERO"}, {8, "EIGHT"}}));
    ASSERT_EQ(tables.count("odd"), 1u);
    EXPECT_THAT(tables.at("odd").values, IsEmpty());
    EXPECT_THAT(tables.at("none").values, IsEmpty());
}

class TableLoads : public testing::Test {
protected:
    // Builds a blob with the library encoder, so each load goes through decryption and
    // decompression.
    static std::vector<unsigned char> blobOf(const std::string& text)
    {
        std::vector<unsigned char> blob;
        EXPECT_TRUE(encodeEmbeddedBlob(text, blob));
        return blob;
    }

    PtrcEventDb db;
};

TEST_F(TableLoads, TheHeaderLineIsNeverParsed)
{
    // The first line of each text is dropped before parsing. Here those lines are a full valid row
    // (kRowB) and the enum "header", and neither appears afterwards.
    const auto events = blobOf(kRowB + "\n" + kRow + "\n");
    const auto enums = blobOf("0x1,header,0x0,A,\n0x2,real,0x0,B,\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(db.loadEventCsv(events.data(), events.size()), 0);
    EXPECT_EQ(db.loadEnumCsv(enums.data(), enums.size()), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(db.events.size(), 1u);
    EXPECT_EQ(db.events.count("EV"), 1u);
    EXPECT_EQ(db.enumTables.size(), 1u);
    EXPECT_EQ(db.enumTables.count("real"), 1u);
}

TEST_F(TableLoads, ALoadedTableIsNotLoadedAgain)
{
    // Once a table holds entries, a later load returns 0 and leaves it untouched. Marking EV
    // configured between the loads shows the entry was not replaced.
    const auto first = blobOf("header\n" + kRow + "\n");
    const auto second = blobOf("header\n" + kRowB + "\n");
    testing::internal::CaptureStdout();
    ASSERT_EQ(db.loadEventCsv(first.data(), first.size()), 0);
    db.events.at("EV").configured = true;
    EXPECT_EQ(db.loadEventCsv(second.data(), second.size()), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(db.events.size(), 1u);
    EXPECT_TRUE(db.events.at("EV").configured);
    // Even a blob that would not decode: the table is there already.
    EXPECT_EQ(db.loadEventCsv(nullptr, 0), 0);
}

TEST_F(TableLoads, AFailedLoadLeavesTheTableEmptyForAnotherTry)
{
    const auto bad = blobOf("header\n" + withCell(kRow, 3, "x") + "\n");
    const auto good = blobOf("header\n" + kRow + "\n");
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // A bad cell gives status 6 and clears the partly filled table, so the next load is not
    // skipped.
    EXPECT_EQ(db.loadEventCsv(bad.data(), bad.size()), 6);
    EXPECT_TRUE(db.events.empty());
    EXPECT_EQ(db.loadEventCsv(good.data(), good.size()), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Unexpected cell value in cell [3] found [x]"));
    EXPECT_EQ(db.events.size(), 1u);
}

TEST_F(TableLoads, ABlobThatDoesNotDecodeGivesSix)
{
    // Neither table is filled, so both loads attempt the decode, and each prints the decryption
    // message.
    const unsigned char garbage[32] = {1, 2, 3};
    testing::internal::CaptureStderr();
    EXPECT_EQ(db.loadEnumCsv(garbage, sizeof garbage), 6);
    EXPECT_EQ(db.loadEventCsv(garbage, sizeof garbage), 6);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed during decryption\nFailed during decryption\n");
    EXPECT_TRUE(db.enumTables.empty());
    EXPECT_TRUE(db.events.empty());
}

}  // namespace
