#pragma once

// Token handling shared by the line loop, the context tree and completion.
// The blank and the tab separate tokens; nothing is quoted or escaped.

#include <cstdarg>
#include <string>

namespace vrk::ztk::shell::utils {

inline constexpr std::string::size_type kNoPosition = std::string::npos;

bool IsSeparator(char c);

std::string StripLeadingTrailingWhitespaces(const std::string& text);
std::string StripLeadingWhitespaces(const std::string& text);
std::string StripTrailingWhitespaces(const std::string& text);

// The first non-separator at or after pos, or kNoPosition.
std::string::size_type SkipLeadingWhitespaces(const std::string& text, std::string::size_type pos);
// The first separator at or after pos, or the text's length.
std::string::size_type FindSeparator(const std::string& text, std::string::size_type pos);

// Cuts a typed line before its first '|' and returns the pipe suffix: from
// that '|' to the end, less trailing '&', blanks and tabs (a command is never
// sent to the background). Empty without '|'; nothing is quoted.
std::string CutPipeSuffix(std::string& line);

std::string StringFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The value as one word for bash: left bare when it is made only of
// characters bash gives no meaning to, single-quoted otherwise.
std::string ShellQuote(const std::string& value);

}  // namespace vrk::ztk::shell::utils
