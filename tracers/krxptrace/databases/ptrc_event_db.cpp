#include "tracers/krxptrace/databases/ptrc_event_db.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <sstream>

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
        std::size_t start = 0;
        for (std::size_t comma; (comma = row.find(',', start)) != std::string_view::npos; start = comma + 1) {
            cells_.push_back(row.substr(start, comma - start));
        }
        cells_.push_back(row.substr(start));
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
    std::string_view row_;
    std::vector<std::string_view> cells_;
};

// Automatic base, leading blanks and a sign accepted, trailing text ignored;
// no number or out of range reads as 0.
uint64_t cellNumber(std::string_view cell)
{
    const std::string text(cell);
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (end == text.c_str() || errno == ERANGE) {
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

int PtrcEventDb::initEventsFromString(std::istream& text)
{
    ZTK_LOG_DEBUG("");
    elapsedSecondsText(true);

    // Rows are collected first and entered at the end, so a bad row leaves
    // the maps as they were.
    std::vector<PtrcEventDef> kept;
    std::string line;
    while (std::getline(text, line)) {
        if (line.empty() || line.front() == '#' || line.find('x') == std::string::npos) {
            continue;
        }
        PtrcEventDef row;
        if (int status = parseEventRow(line, row); status != 0) {
            return status;
        }
        if (!kept.empty() && kept.back().id == row.id) {
            mergeEventRow(kept.back(), row);
        } else {
            kept.push_back(std::move(row));
        }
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

int PtrcEventDb::initEnumsFromString(std::istream& text)
{
    ZTK_LOG_DEBUG("");
    std::string line;
    while (std::getline(text, line)) {
        if (line.empty() || line.front() == '#') {
            continue;
        }
        PtrcEnumTable table;
        if (parseEnumRow(line, table) == 0) {
            enumTables.try_emplace(table.name, std::move(table));
        }
    }
    return 0;
}

namespace {

// Decodes a table blob and hands the text after its header line to `parse`.
template <typename Parse>
int loadTable(const unsigned char* blob, std::size_t size, Parse parse)
{
    std::stringstream text;
    if (int status = decodeEmbeddedBlob(blob, size, text); status != 0) {
        return status;
    }
    std::string header;
    std::getline(text, header);
    return parse(text);
}

}  // namespace

int PtrcEventDb::loadEnumCsv(const unsigned char* blob, std::size_t size)
{
    ZTK_LOG_DEBUG("");
    if (!enumTables.empty()) {
        return 0;
    }
    return loadTable(blob, size, [this](std::istream& text) { return initEnumsFromString(text); });
}

int PtrcEventDb::loadEventCsv(const unsigned char* blob, std::size_t size)
{
    ZTK_LOG_DEBUG("");
    if (!events.empty()) {
        return 0;
    }
    return loadTable(blob, size, [this](std::istream& text) { return initEventsFromString(text); });
}
