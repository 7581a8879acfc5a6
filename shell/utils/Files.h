#pragma once

#include <string>
#include <vector>

namespace vrk::ztk::shell::utils {

// Whether the path, every symbolic link followed, names a directory. A
// leading "~" stands for the home directory, as file-name completion hands
// such paths over.
bool IsDirectory(const std::string& path);

// A typed value with the two expansions bash made of it when the value
// reached it bare: a leading "~" or "~/" becomes the home directory, $NAME
// and ${NAME} the variable's value from the environment (empty when unset).
// Nothing else: no other tilde form, no globbing, no field splitting, no
// command substitution; the result is meant to be quoted as one word.
std::string ExpandTypedValue(const std::string& value);

// The file names that begin with the prefix, from the line-editing
// library's file-name generator; left out are names holding white space,
// since a token cannot hold them, names holding '|', since the line is cut
// at its first '|' into the user's pipe, names holding a variable reference
// that ExpandTypedValue would replace, and names holding what is unsafe to
// show (HoldsUnsafeText). Sorted in byte order.
std::vector<std::string> CompleteFilename(const std::string& prefix);

}  // namespace vrk::ztk::shell::utils
