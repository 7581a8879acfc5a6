// Typed shell lines through what the loop does with them: the pipe suffix,
// the walk of the command tree, the placeholder filling of the chosen
// template, help and completion. Device selection is left out of the tree
// here: it lists devices by starting processes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "shell/CommandTree.h"
#include "shell/utils/Strings.h"

namespace {

using namespace vrk::ztk::shell;

SingleTokenContext& Tree()
{
    static std::string device = "21:00.0";
    static SingleTokenContext* root = [] {
        auto* tree = new SingleTokenContext("");
        BuildCommandTree(*tree, device);
        auto set = std::make_unique<SingleTokenContext>(".set");
        set->AddChild("device", std::make_unique<SingleTokenContext>("device"));
        tree->AddChild(".set", std::move(set));
        return tree;
    }();
    return *root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SingleTokenContext& root = Tree();
    const std::string typed(reinterpret_cast<const char*>(data), size);

    std::string line = utils::StripLeadingTrailingWhitespaces(typed);
    const std::string pipeSuffix = utils::CutPipeSuffix(line);
    utils::Dictionary dictionary;
    CommandTemplate command;
    std::string message;
    Context::Position errpos = 0;
    const auto status = root.Handle(line, 0, command, dictionary, message, errpos);
    if (status == Context::Status::CommandReady) {
        dictionary.Insert("DEVICE_NAME", "21:00.0");
        const std::string text = dictionary.Process(command.text);
        if (text.empty()) {
            __builtin_trap();
        }
    } else if ((status == Context::Status::UnrecognizedInput && errpos >= line.size()) ||
               (status == Context::Status::InputExpected && errpos != line.size())) {
        __builtin_trap(); // the caret must point into the line, or just past it
    }
    root.ContextHelp(typed, 0);
    // File-name completion only where the line does not reach the file
    // system: its walk is the same as for the other argument nodes.
    if (typed.find("from-file") == std::string::npos) {
        CompletionCandidates(root, typed);
    }
    return 0;
}
