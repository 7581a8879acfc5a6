/*
 * Token helpers for typed lines, where only the blank and the tab separate words: position
 * finders, strippers built on them, the pipe-suffix cut, printf-style formatting into a
 * std::string, and quoting a value as one bash word. All work on bytes; no quoting or escaping in
 * the input is recognised.
 */
#include "shell/utils/Strings.h"

#include <cstdio>
#include <vector>

namespace vrk::ztk::shell::utils {

bool IsSeparator(char c) { return c == ' ' || c == '\t'; }

std::string::size_type SkipLeadingWhitespaces(const std::string& text, std::string::size_type pos)
{
    for (; pos < text.size(); ++pos) {
        if (!IsSeparator(text[pos])) {
            return pos;
        }
    }
    // Reached when only separators follow pos or pos is at or past the end;
    // StripLeadingWhitespaces turns that into an empty string.
    return kNoPosition;
}

std::string::size_type FindSeparator(const std::string& text, std::string::size_type pos)
{
    for (; pos < text.size(); ++pos) {
        if (IsSeparator(text[pos])) {
            return pos;
        }
    }
    return text.size();
}

std::string StripLeadingWhitespaces(const std::string& text)
{
    auto start = SkipLeadingWhitespaces(text, 0);
    return start == kNoPosition ? std::string() : text.substr(start);
}

std::string StripTrailingWhitespaces(const std::string& text)
{
    auto end = text.size();
    while (end > 0 && IsSeparator(text[end - 1])) {
        --end;
    }
    return text.substr(0, end);
}

std::string StripLeadingTrailingWhitespaces(const std::string& text)
{
    return StripTrailingWhitespaces(StripLeadingWhitespaces(text));
}

std::string CutPipeSuffix(std::string& line)
{
    const auto bar = line.find('|');
    if (bar == std::string::npos) {
        return "";
    }
    std::string suffix = line.substr(bar);
    line.resize(bar);
    // Only the suffix is trimmed: "ab | grep x & " leaves the line "ab " and returns "| grep x".
    while (!suffix.empty() && (suffix.back() == '&' || IsSeparator(suffix.back()))) {
        suffix.pop_back();
    }
    return suffix;
}

std::string StringFormat(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list measure;
    // The first vsnprintf consumes the va_list it gets, so a copy measures the length and the
    // original is kept for the real write.
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string result;
    if (length > 0) {
        std::vector<char> buffer(static_cast<size_t>(length) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        result.assign(buffer.data(), static_cast<size_t>(length));
    }
    va_end(args);
    return result;
}

std::string ShellQuote(const std::string& value)
{
    // An empty value is never plain, so it comes back as '' and still stays one word.
    bool plain = !value.empty();
    for (unsigned char c : value) {
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        for (char allowed : std::string("@%_+=:,./-")) {
            safe = safe || c == static_cast<unsigned char>(allowed);
        }
        if (!safe) {
            plain = false;
            break;
        }
    }
    if (plain) {
        return value;
    }
    std::string quoted = "'";
    for (char c : value) {
        if (c == '\'') {
            // A quote cannot stand inside single quotes, so each one closes the quoting, adds an
            // escaped quote and reopens: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace vrk::ztk::shell::utils
