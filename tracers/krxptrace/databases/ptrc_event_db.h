#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// The event database of one device family: which events exist, how their
// bits read and how enumerated values are named. Loaded once per session from
// the family's built-in tables (ptrc_builtin_dbs.h).
//
// Table text, one row per line, cells separated by commas (no quoting):
//
// Events: the first line is a header and is never read. A line that is
// empty, begins with '#' or holds no lower-case 'x' is skipped. A row:
//   0 id, 1 name, 2 text, 3 empty, 4 text, 5 number, 6 number, 7-13 empty,
//   14-17 group: name, selector offset, selector size, value,
//   18-20 format: selector offset, selector size, value,
//   then fields as quadruples (name, bit offset, bit size, enum name or empty;
//   the first quadruple with an empty name ends the list),
//   then the trace name, a number, and a last cell that is not read (rows end
//   with a comma).
// Each row holds one group with one format. Consecutive rows with the same id
// add formats to the event's last group when they name the same group, else
// another group; groups and formats are picked by their selector's value, so
// they are listed in selector order.
//
// Enums: the first line is a header; empty lines and lines beginning with '#'
// are skipped. A row: number, name, then (value, text) pairs, then a last cell
// that is not read.
//
// Numbers are read in C's automatic base (0x hexadecimal, leading 0 octal);
// a cell without a number reads as 0.

struct PtrcEventField {
    std::string name;
    uint8_t bitOffset = 0;
    uint8_t bitSize = 0;
    std::string enumName;  // empty: a plain number
};

struct PtrcEventFormat {
    uint8_t selectorOffset = 0;
    uint8_t selectorSize = 0;
    uint8_t formatValue = 0;
    std::vector<PtrcEventField> fields;
};

struct PtrcEventGroup {
    std::string name;
    uint8_t selectorOffset = 0;
    uint8_t selectorSize = 0;
    uint8_t groupValue = 0;
    std::vector<PtrcEventFormat> formats;  // the first one's selector picks the format
};

struct PtrcEventDef {
    // Filled by the configurator; zero when loaded.
    bool configured = false;
    uint32_t hwEventId = 0;
    uint32_t settings[3] = {};
    // Set by the loader: the number of formats of the first group minus 1.
    uint32_t lastFormatIndex = 0;

    uint32_t id = 0;
    std::string name;
    std::string column2Text;
    std::string column4Text;
    uint64_t column5Value = 0;
    uint8_t column6Value = 0;
    std::vector<PtrcEventGroup> groups;  // the first one's selector picks the group
    std::string traceName;               // the name trace files record
    uint8_t rowTailValue = 0;
};

struct PtrcEnumTable {
    uint8_t number = 0;
    std::string name;
    std::map<uint8_t, std::string> values;
};

class PtrcEventDb {
public:
    // Load a table blob unless that table is already loaded (then 0). 6 when
    // the blob does not decode or a row is malformed.
    int loadEnumCsv(const unsigned char* blob, std::size_t size);
    int loadEventCsv(const unsigned char* blob, std::size_t size);

    // Parse table text that follows the header line. The events text is
    // all-or-nothing: 0, or 6 with nothing entered. The enums text always
    // gives 0; a malformed row is reported and skipped or kept without values.
    int initEventsFromString(std::istream& text);
    int initEnumsFromString(std::istream& text);
    // The same, over a text in memory.
    int initEventsFromText(std::string_view text);
    int initEnumsFromText(std::string_view text);

    // One row each; 0 or 6 after a message on stderr.
    static int parseEventRow(std::string_view row, PtrcEventDef& event);
    static int parseEnumRow(std::string_view row, PtrcEnumTable& table);
    // Adds the single group and format of `row` to the event before it.
    static void mergeEventRow(PtrcEventDef& kept, PtrcEventDef& row);

    std::map<std::string, PtrcEventDef> events;
    std::map<std::string, PtrcEnumTable> enumTables;
    std::map<std::string, std::string> traceNames;   // trace name -> event name
    std::map<uint32_t, std::string> eventNames;      // database id -> event name
    std::map<uint32_t, std::string> configuredEvents;  // hardware event id -> event name
    int32_t labelWidth = 0;  // widest event name plus its longest group name
};
