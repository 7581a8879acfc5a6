#pragma once

#include <string>

namespace vrk::ztk::shell {

// The command line a node runs, with "%KEY%" placeholders; an empty text
// means that the node has no command.
struct CommandTemplate {
    std::string text;
    bool sudo = false;
};

}  // namespace vrk::ztk::shell
