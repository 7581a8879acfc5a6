#pragma once

// What of a text from outside (a BMC's reply, a file name another user
// chose) is unsafe to show as it is: control characters drive the terminal
// or split a line; format characters, invisible characters and separators
// other than the space hide text or reorder it, so that it reads other than
// it is; and a byte that is no part of valid UTF-8 may start either once a
// terminal guesses at it.

#include <string>
#include <string_view>

namespace ztk_core {

bool HoldsUnsafeText(std::string_view text);

// Whether line breaks and tabs, unsafe in a name, stay as they are, so that
// a document laid out over lines still reads as one.
enum class LineLayout { kEscaped, kKept };

// The text with each byte of an unsafe character as \xHH.
std::string EscapeUnsafeText(std::string_view text, LineLayout layout = LineLayout::kEscaped);

}  // namespace ztk_core
