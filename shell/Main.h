#pragma once

// The application: line editor, prompt, history file, selected device, and
// the read-eval loop over the command tree.

#include <string>
#include <vector>

#include "shell/LineEditor.h"
#include "shell/context/Context.h"

namespace vrk::ztk::shell {

class Main {
public:
    explicit Main(const std::string& device);
    // Saves the history.
    ~Main();
    Main(const Main&) = delete;
    Main& operator=(const Main&) = delete;

    // Reads and runs lines until input ends.
    void Run();

    void CompletionHook(const std::string& text, int breakPosition, std::vector<std::string>& completions);

private:
    void Init();
    // One typed line, as read.
    void RunLine(const std::string& line);
    void RunCommand(const CommandTemplate& command, const std::string& pipeSuffix, utils::Dictionary& dictionary);

    SingleTokenContext root;
    LineEditor line_editor_;
    std::string prompt_;
    // Empty when the file was refused: the shell then runs without history.
    std::string history_file_;
    std::string device_;
};

}  // namespace vrk::ztk::shell
