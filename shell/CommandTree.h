#pragma once

// The shell's command vocabulary: every keyword, argument node, help text
// and command template, built in code under the root.

#include <string>
#include <vector>

#include "shell/context/Context.h"

namespace vrk::ztk::shell {

// Builds the tree under root (which gets the introduction as its
// description); ".set device" assigns device, which must outlive the tree.
void BuildCommandTree(SingleTokenContext& root, std::string& device);

// The candidates completion hands to the line editor for the text before
// the cursor: a lone candidate gets a blank unless it ends in '/' (the next
// token can follow at once); two or more are sorted.
std::vector<std::string> CompletionCandidates(Context& root, const std::string& text);

}  // namespace vrk::ztk::shell
