#include "tracers/krxptrace/databases/ptrc_event_db.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <iterator>

#include "tracers/krxptrace/databases/ptrc_embedded_db.h"
#include "tracers/krxptrace/ptrc_base_data.h"
#include "ztk_core/ztk_core_utils/Logger.h"

namespace {

constexpr int kBadTable = 6;

// Cells 0 to 20 stand at fixed places; fields and the row tail follow.
constexpr std::size_t kGroupCell = 14;
constexpr std::size_t kFormatCell = 18;
constexpr std::size_t kFieldCell = 21;
constexpr std::size_t kRequiredEmptyCells[] = {3, 7, 8, 9, 10, 11, 12, 13};
// Trace name, tail value and the last cell, which is not read.
constexpr std::size_t kRowTailCells = 3;
constexpr std::size_t kFieldCells = 4;

// A row split at every comma, as views into the row. Cells past the end of
// the row read as empty.
class CsvCells {
public:
    explicit CsvCells(std::string_view row) : row_(row)
    {
        // Cells are short: one look at each character beats a search per cell.
        cells_.reserve(kTypicalCells);
        const char* start = row.data();
        const char* const end = row.data() + row.size();
        for (const char* at = start; at != end; ++at) {
            if (*at == ',') {
                cells_.emplace_back(start, static_cast<std::size_t>(at - start));
                start = at + 1;
            }
        }
        cells_.emplace_back(start, static_cast<std::size_t>(end - start));
    }

    std::size_t size() const { return cells_.size(); }
    std::string_view operator[](std::size_t index) const
    {
        return index < cells_.size() ? cells_[index] : std::string_view();
    }
    // The row after cell `index` and its comma.
    std::string_view after(std::size_t index) const
    {
        if (index + 1 >= cells_.size()) {
            return {};
        }
        return row_.substr(static_cast<std::size_t>(cells_[index + 1].data() - row_.data()));
    }

private:
    static constexpr std::size_t kTypicalCells = 64;

    std::string_view row_;
    std::vector<std::string_view> cells_;
};

// Automatic base, leading blanks and a sign accepted, trailing text ignored;
// no number or out of range reads as 0.
// Plain decimal or 0x-hexadecimal digits, the tables' own forms, read
// directly; anything else (blanks, a sign, octal, long numbers) goes to
// strtoull. Digits that stop early end the number, as strtoull's do.
bool plainCellNumber(std::string_view cell, uint64_t& value)
{
    unsigned base = 10;
    std::size_t at = 0;
    const bool hex = cell.size() >= 3 && cell[0] == '0' && (cell[1] == 'x' || cell[1] == 'X') &&
                     std::isxdigit(static_cast<unsigned char>(cell[2]));
    if (hex) {
        base = 16;
        at = 2;
    } else if (cell == "0") {
        value = 0;
        return true;
    } else if (cell.empty() || cell[0] < '1' || cell[0] > '9') {
        return false;
    }
    constexpr std::size_t kSafeDigits = 15;  // no overflow within 64 bits
    value = 0;
    const std::size_t first = at;
    for (; at < cell.size(); ++at) {
        const char c = cell[at];
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            break;
        }
        if (at - first == kSafeDigits) {
            return false;
        }
        value = value * base + digit;
    }
    return true;
}

uint64_t cellNumber(std::string_view cell)
{
    if (uint64_t value; plainCellNumber(cell, value)) {
        return value;
    }
    if (cell.empty()) {
        return 0;
    }
    // strtoull wants a terminated text; cells are short, so most are copied
    // to the stack rather than to the heap.
    char shortText[32];
    std::string longText;
    const char* text = shortText;
    if (cell.size() < sizeof shortText) {
        cell.copy(shortText, cell.size());
        shortText[cell.size()] = '\0';
    } else {
        longText.assign(cell);
        text = longText.c_str();
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (end == text || errno == ERANGE) {
        return 0;
    }
    return value;
}

uint8_t cellByte(std::string_view cell)
{
    return static_cast<uint8_t>(cellNumber(cell));
}

int reportIncompleteRow()
{
    std::cerr << "Incomplete csv format" << std::endl;
    return kBadTable;
}

void parseEventGroup(const CsvCells& cells, PtrcEventGroup& group)
{
    group.name = cells[kGroupCell];
    group.selectorOffset = cellByte(cells[kGroupCell + 1]);
    group.selectorSize = cellByte(cells[kGroupCell + 2]);
    group.groupValue = cellByte(cells[kGroupCell + 3]);
}

int parseEventFormat(const CsvCells& cells, PtrcEventFormat& format, PtrcEventDef& event)
{
    format.selectorOffset = cellByte(cells[kFormatCell]);
    format.selectorSize = cellByte(cells[kFormatCell + 1]);
    format.formatValue = cellByte(cells[kFormatCell + 2]);

    // A row too short to hold its tail is refused before anything is read from it.
    const std::size_t rest = cells.size() > kFieldCell ? cells.size() - kFieldCell : 0;
    if (rest < kRowTailCells || (rest - kRowTailCells) % kFieldCells != 0) {
        return reportIncompleteRow();
    }
    const std::size_t tail = cells.size() - kRowTailCells;
    event.traceName = cells[tail];
    event.rowTailValue = cellByte(cells[tail + 1]);

    for (std::size_t cell = kFieldCell; cell < tail && !cells[cell].empty(); cell += kFieldCells) {
        format.fields.push_back(PtrcEventField{std::string(cells[cell]), cellByte(cells[cell + 1]),
                                               cellByte(cells[cell + 2]), std::string(cells[cell + 3])});
    }
    return 0;
}

}  // namespace

int PtrcEventDb::parseEventRow(std::string_view row, PtrcEventDef& event)
{
    const CsvCells cells(row);
    for (std::size_t cell : kRequiredEmptyCells) {
        if (!cells[cell].empty()) {
            std::cerr << "Unexpected cell value in cell [" << cell << "] found [" << cells[cell] << "]" << std::endl
                      << cells.after(cell) << std::endl;
            return kBadTable;
        }
    }
    event.id = static_cast<uint32_t>(cellNumber(cells[0]));
    event.name = cells[1];
    event.column2Text = cells[2];
    event.column4Text = cells[4];
    event.column5Value = cellNumber(cells[5]);
    event.column6Value = cellByte(cells[6]);

    PtrcEventGroup group;
    parseEventGroup(cells, group);
    PtrcEventFormat format;
    if (int status = parseEventFormat(cells, format, event); status != 0) {
        return status;
    }
    group.formats.push_back(std::move(format));
    event.groups.assign(1, std::move(group));
    return 0;
}

void PtrcEventDb::mergeEventRow(PtrcEventDef& kept, PtrcEventDef& row)
{
    PtrcEventGroup& group = row.groups.front();
    if (kept.groups.back().name == group.name) {
        kept.groups.back().formats.push_back(std::move(group.formats.front()));
    } else {
        kept.groups.push_back(std::move(group));
    }
}

int PtrcEventDb::parseEnumRow(std::string_view row, PtrcEnumTable& table)
{
    const CsvCells cells(row);
    // Number, name and at least the last cell, which is not read.
    if (cells.size() < 3) {
        return reportIncompleteRow();
    }
    table.number = cellByte(cells[0]);
    table.name = cells[1];
    const std::size_t valueCells = cells.size() - 3;
    if (valueCells % 2 != 0) {
        reportIncompleteRow();
        return 0;  // the table stays, without values
    }
    for (std::size_t cell = 2; cell < 2 + valueCells; cell += 2) {
        table.values.try_emplace(cellByte(cells[cell]), cells[cell + 1]);
    }
    return 0;
}

namespace {

// Calls `row` with each line of the text, as getline splits them, until it
// returns non-zero; returns that, or 0.
template <typename Row>
int forEachLine(std::string_view text, Row row)
{
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (int status = row(line); status != 0) {
            return status;
        }
    }
    return 0;
}

std::string wholeStream(std::istream& text)
{
    return std::string(std::istreambuf_iterator<char>(text), std::istreambuf_iterator<char>());
}

}  // namespace

int PtrcEventDb::initEventsFromString(std::istream& text)
{
    return initEventsFromText(wholeStream(text));
}

int PtrcEventDb::initEnumsFromString(std::istream& text)
{
    return initEnumsFromText(wholeStream(text));
}

int PtrcEventDb::initEventsFromText(std::string_view text)
{
    ZTK_LOG_DEBUG("");
    elapsedSecondsText(true);

    // Rows are collected first and entered at the end, so a bad row leaves
    // the maps as they were.
    std::vector<PtrcEventDef> kept;
    const int status = forEachLine(text, [&](std::string_view line) {
        if (line.empty() || line.front() == '#' || line.find('x') == std::string_view::npos) {
            return 0;
        }
        PtrcEventDef row;
        if (int rowStatus = parseEventRow(line, row); rowStatus != 0) {
            return rowStatus;
        }
        if (!kept.empty() && kept.back().id == row.id) {
            mergeEventRow(kept.back(), row);
        } else {
            kept.push_back(std::move(row));
        }
        return 0;
    });
    if (status != 0) {
        return status;
    }

    for (PtrcEventDef& event : kept) {
        event.lastFormatIndex = static_cast<uint32_t>(event.groups.front().formats.size() - 1);
        std::size_t longestGroup = 0;
        for (const PtrcEventGroup& group : event.groups) {
            longestGroup = std::max(longestGroup, group.name.size());
        }
        const std::size_t width = std::min<std::size_t>(event.name.size() + longestGroup, INT32_MAX);
        labelWidth = std::max(labelWidth, static_cast<int32_t>(width));
        // The first entry under a key stays.
        traceNames.try_emplace(event.traceName, event.name);
        eventNames.try_emplace(event.id, event.name);
        events.try_emplace(event.name, std::move(event));
    }

    std::cout << "         \r";
    ZTK_LOG_WARNING("Loading DB took " + elapsedSecondsText(false) + " seconds");
    return 0;
}

int PtrcEventDb::initEnumsFromText(std::string_view text)
{
    ZTK_LOG_DEBUG("");
    return forEachLine(text, [this](std::string_view line) {
        if (line.empty() || line.front() == '#') {
            return 0;
        }
        PtrcEnumTable table;
        if (parseEnumRow(line, table) == 0) {
            enumTables.try_emplace(table.name, std::move(table));
        }
        return 0;
    });
}

namespace {

// Decodes a table blob and hands the text after its header line to `parse`.
template <typename Parse>
int loadTable(const unsigned char* blob, std::size_t size, Parse parse)
{
    std::string decoded;
    if (int status = decodeEmbeddedBlobText(blob, size, decoded); status != 0) {
        return status;
    }
    const std::size_t header = decoded.find('\n');
    return parse(header == std::string::npos ? std::string_view() : std::string_view(decoded).substr(header + 1));
}

}  // namespace

int PtrcEventDb::loadEnumCsv(const unsigned char* blob, std::size_t size)
{
    ZTK_LOG_DEBUG("");
    if (!enumTables.empty()) {
        return 0;
    }
    return loadTable(blob, size, [this](std::string_view text) { return initEnumsFromText(text); });
}

int PtrcEventDb::loadEventCsv(const unsigned char* blob, std::size_t size)
{
    ZTK_LOG_DEBUG("");
    if (!events.empty()) {
        return 0;
    }
    return loadTable(blob, size, [this](std::string_view text) { return initEventsFromText(text); });
}
