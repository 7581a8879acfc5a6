/*
 * Builds manual-style help text from a dispatcher's requesters and their option declarations.
 * FormatUsage walks the dispatcher's requesters in order several times, once for the synopsis,
 * once for descriptions, once for option lists and once for extra sections. Each part builds
 * option labels with FormatOptionText and lays out text with WrapText. WrapText wraps a copy of
 * its input and can pad the last line and append ": ", so a second WrapText call continues that
 * same line in the description column. The synopsis packs whole items into lines with its own
 * loop, and nothing is kept between calls beyond the fixed layout constants.
 */
#include "cmdparser/HelpFormatter.h"

#include <algorithm>

namespace {

constexpr size_t kItemIndent = 8;
constexpr size_t kOptionWidth = 45;
// 55 is 8 + 45 + the two characters of ": ", so a description starts right after a padded option
// column.
constexpr size_t kDescriptionColumn = 55;
constexpr size_t kTextWidth = 90;
constexpr size_t kSynopsisLastColumn = 89;
const std::string kHeadingIndent(4, ' ');

// Position of the last blank in text[from..to], or npos.
size_t LastBlankBetween(const std::string& text, size_t from, size_t to)
{
    // Checking from first keeps size() - 1 from wrapping on empty text. Example: "ab cd" with from
    // 1 and to 45 searches back from index 4 and returns 2; with from 3 it returns npos.
    if (from >= text.size()) {
        return std::string::npos;
    }
    size_t blank = text.rfind(' ', std::min(to, text.size() - 1));
    return blank != std::string::npos && blank >= from ? blank : std::string::npos;
}

}  // namespace

std::string WrapText(std::string text, size_t width, size_t indent, bool indented, bool pad)
{
    const std::string lineBreak = "\n" + std::string(indent, ' ');

    // Searching again from tab + 4 skips the four blanks just written.
    for (size_t tab = text.find('\t'); tab != std::string::npos; tab = text.find('\t', tab + 4)) {
        text.replace(tab, 1, 4, ' ');
    }

    // A later line's text begins one after start and holds a character less
    // than the window: at least one, or the text would never get shorter.
    width = std::max<size_t>(width, 1);
    const size_t laterWidth = std::max<size_t>(width, 2);
    // offset is the indentation in front of the current line's text, and last is the break ending
    // the previous line. remaining counts the characters after that break, including the inserted
    // indent blanks, so the loop compares it with the width plus offset.
    size_t offset = indented ? indent : 0;
    size_t last = 0;  // position of the last break
    size_t remaining = text.size();
    // Example: a 45-character text with width 45 and indent 55 enters once, breaks at its blank at
    // index 43, and leaves 56 characters, which is less than 45 + 55, so the loop ends.
    for (bool firstLine = true; remaining >= (firstLine ? width : laterWidth) + offset; firstLine = false) {
        const size_t start = offset + last;
        // Without indentation a later line starts right at the previous
        // break, which must not be found again.
        size_t breakAt = text.find('\n', firstLine ? start : std::max(start, last + 1));
        // A line break of the text's own inside the window ends the line; it only gets the
        // indentation after it and becomes the new break.
        if (breakAt != std::string::npos && breakAt < start + width) {
            text.insert(breakAt + 1, indent, ' ');
        } else if (breakAt = LastBlankBetween(text, start + 1, start + width); breakAt != std::string::npos) {
            text.replace(breakAt, 1, lineBreak);
        } else {
            // No blank in the window: the text is cut hard. Example: 50 'w' with width 45 and
            // indent 3 becomes 45 'w', a newline, three blanks and 5 'w'.
            breakAt = start + (firstLine ? width : laterWidth);
            text.insert(breakAt, lineBreak);
        }
        last = breakAt;
        offset = indent;
        remaining = text.size() - (breakAt + 1);
    }

    // Example: eight blanks plus "-h|--help" are 17 characters, so 36 blanks bring the line to 53
    // and ": " takes columns 53-54.
    if (pad) {
        if (remaining < width + indent) {
            text.append(width + indent - remaining, ' ');
        }
        text += ": ";
    }

    // Line breaks of the text's own keep the indentation.
    for (size_t newline = text.find('\n', offset + last + 1); newline != std::string::npos;
         newline = text.find('\n', newline + 1 + indent)) {
        text.insert(newline + 1, indent, ' ');
    }
    return text;
}

std::string FormatOptionText(const CommandLineOption& option)
{
    // Level 2 gives eight leading blanks before the dashes.
    std::string text(static_cast<size_t>(option.indent_level) * 4, ' ');
    if (option.short_name != ' ') {
        text.append("-").append(1, option.short_name).append("|");
    }
    text.append("--").append(option.long_name);
    if (!option.placeholder.empty()) {
        text.append(" ").append(option.placeholder);
    }
    return text;
}

std::string FormatRequesterOptions(const CommandLineRequester& requester, bool hidden)
{
    std::string out;
    for (const CommandLineOption& option : requester.GetOptions()) {
        // Hidden mode and normal mode list disjoint sets of options.
        if (option.hidden != hidden) {
            continue;
        }
        out += WrapText(std::string(kItemIndent, ' ') + FormatOptionText(option), kOptionWidth, kItemIndent, true,
                        true);
        // indented is false because the description's first line already sits at column 55, right
        // after the ": ".
        out += WrapText(option.description, kOptionWidth, kDescriptionColumn, false, false);
        out += '\n';
    }
    // The heading is added only when an option was printed, so a requester whose options all
    // belong to the other mode adds nothing.
    if (!out.empty()) {
        out = kHeadingIndent + requester.GetName() + "\n" + out;
    }
    return out;
}

std::string FormatRequesterSynopsis(const CommandLineRequester& requester, bool hidden)
{
    const std::string newLine = "\n" + std::string(kItemIndent, ' ');
    std::string out(kItemIndent, ' ');
    // column is where the next character of the current line goes.
    size_t column = kItemIndent;
    for (const CommandLineOption& option : requester.GetOptions()) {
        if (option.hidden != hidden) {
            continue;
        }
        std::string item = option.mandatory ? "<" : "[";
        item += FormatOptionText(option);
        item += option.mandatory ? ">" : "]";

        if (column + item.size() <= kSynopsisLastColumn) {
            // Only the first item of a line comes without a separating blank.
            if (column > kItemIndent) {
                out += ' ';
            }
            out += item;
            column += item.size();
            continue;
        }
        while (column + item.size() > kSynopsisLastColumn) {
            // An item wider than a line is cut after its last blank at or before index 90, or hard
            // at 90. Example: a 111-character item with a blank at index 47 puts its first 48
            // characters on a line and its remaining 63 on the next.
            if (item.size() > kSynopsisLastColumn) {
                size_t blank = item.rfind(' ', kSynopsisLastColumn + 1);
                size_t cut = blank != std::string::npos ? blank + 1 : kSynopsisLastColumn + 1;
                if (column > kItemIndent) {
                    out += newLine;
                }
                out += item.substr(0, cut);
                item.erase(0, cut);
                out += newLine;
                column = kItemIndent;
            } else {
                // An item that fits on a fresh line moves there whole.
                out += newLine + item;
                column = item.size() + kItemIndent;
                item.clear();
            }
        }
        if (!item.empty()) {
            out += item;
            // For a cut item the rest stays on the fresh line, and column becomes 8 + 63 + 8 = 79
            // for a 63-character rest.
            column += item.size() + kItemIndent;
        }
    }
    out += '\n';
    // The heading is always printed, even when no option matched and the line holds only its
    // indentation.
    return kHeadingIndent + requester.GetName() + "\n" + out;
}

std::string FormatSynopsis(const CommandLineDispatcher& dispatcher, bool hidden)
{
    std::string out = "NAME\n" + kHeadingIndent + dispatcher.GetName() + "\n\nSYNOPSIS\n";
    for (const CommandLineRequester* requester : dispatcher.GetRequesters()) {
        out += FormatRequesterSynopsis(*requester, hidden);
    }
    return out + "\n";
}

std::string FormatHelpEntries(const std::vector<HelpEntry>& entries)
{
    std::string out;
    for (const HelpEntry& entry : entries) {
        const std::string text = std::string(kItemIndent, ' ') + entry.text;
        // Entries with column text get the same two-column layout as options; the others wrap in
        // one 90-wide column.
        if (!entry.column_text.empty()) {
            out += WrapText(text, kOptionWidth, kItemIndent, true, true);
            out += WrapText(entry.column_text, kOptionWidth, kDescriptionColumn, false, false);
        } else {
            out += WrapText(text, kTextWidth, kItemIndent, true, false);
        }
        out += '\n';
    }
    return out;
}

std::string FormatDescriptionSection(const CommandLineRequester& requester)
{
    // An empty description still yields an indented, empty line.
    return FormatHelpEntries({HelpEntry{"DESCRIPTION", requester.GetDescription(), ""}});
}

std::string FormatSections(const CommandLineRequester& requester, const std::vector<std::string>& skippedTitles)
{
    std::string out;
    for (const HelpSection& section : requester.GetSections()) {
        // Titles are compared exactly.
        if (std::find(skippedTitles.begin(), skippedTitles.end(), section.title) != skippedTitles.end()) {
            continue;
        }
        out += section.title + "\n" + FormatHelpEntries(section.entries) + "\n";
    }
    return out;
}

std::string FormatUsage(const CommandLineDispatcher& dispatcher, bool hidden,
                        const std::vector<std::string>& skippedTitles)
{
    std::string out = FormatSynopsis(dispatcher, hidden);
    // Hidden mode leaves out the DESCRIPTION part.
    if (!hidden) {
        out += "DESCRIPTION\n";
        for (const CommandLineRequester* requester : dispatcher.GetRequesters()) {
            out += FormatDescriptionSection(*requester) + "\n";
        }
    }
    out += "OPTIONS\n";
    for (const CommandLineRequester* requester : dispatcher.GetRequesters()) {
        // Each requester's option block is followed by a blank line, even when the block is empty.
        out += FormatRequesterOptions(*requester, hidden) + "\n";
    }
    // Further sections appear in both modes.
    for (const CommandLineRequester* requester : dispatcher.GetRequesters()) {
        out += FormatSections(*requester, skippedTitles);
    }
    return out;
}
