/*
 * Ties the line editor, the command tree and the command runner into one loop. The constructor
 * loads the history, registers the completion hook and builds the tree; the destructor saves the
 * history unless loading was refused. Run reads lines until input ends, and RunLine passes each
 * one to root.Handle and acts on the status it returns. RunCommand fills in the placeholders,
 * warns about an unknown device and runs the result, through sudo when the template asks for it.
 */
#include "shell/Main.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "shell/CommandTree.h"
#include "shell/Device.h"
#include "shell/utils/Command.h"
#include "shell/utils/Strings.h"
#include "ztk_core/ztk_core_utils/OperatingSystemAPI.h"

namespace vrk::ztk::shell {

namespace {

constexpr const char* kPrompt = "\033[1;32mztkShell\033[0m> ";

// The reason a flush failed is known only here; the check at exit tells it.
void FlushOutput()
{
    if (std::fflush(stdout) != 0) {
        ztk_core::NoteStandardOutputFailure(errno);
    }
}

void CompletionHookOf(const std::string& text, int breakPosition, std::vector<std::string>& completions, void* user)
{
    // The line editor takes a plain function pointer plus a user pointer; user is the Main
    // registered by the constructor.
    static_cast<Main*>(user)->CompletionHook(text, breakPosition, completions);
}

}  // namespace

Main::Main(const std::string& device) : root("")
{
    prompt_ = kPrompt;
    history_file_ = "./ztkshell_history";
    device_ = device;
    std::string refused;
    // A failure that leaves refused empty means the file is only missing, so history stays on and
    // the destructor may create the file.
    if (line_editor_.HistoryLoad(history_file_, refused) != 0 && !refused.empty()) {
        // Said once; nothing is read from or written to that file.
        std::fprintf(stderr, "Command history is off: %s\n", refused.c_str());
        history_file_.clear();
    }
    line_editor_.SetCompletionHook(CompletionHookOf, this);
    line_editor_.SetWordBreakCharacters(" ");
    Init();
}

Main::~Main()
{
    std::string refused;
    // A cleared history_file_ means loading was refused, so nothing is written either.
    if (!history_file_.empty() && line_editor_.HistorySave(history_file_, refused) != 0 && !refused.empty()) {
        std::fprintf(stderr, "Command history is not saved: %s\n", refused.c_str());
    }
}

void Main::Init() { BuildCommandTree(root, device_); }

// The break position is ignored: the candidates are worked out from the whole text up to the
// cursor.
void Main::CompletionHook(const std::string& text, int, std::vector<std::string>& completions)
{
    for (auto& candidate : CompletionCandidates(root, text)) {
        completions.push_back(std::move(candidate));
    }
}

void Main::Run()
{
    for (;;) {
        // Rebuilt on every turn so that a device chosen with ".set device" shows in the next
        // prompt.
        prompt_ = device_.empty() ? kPrompt : "\033[1;32mztkShell [" + device_ + "]\033[0m> ";
        std::optional<std::string> line;
        do {
            line = line_editor_.Input(prompt_);
        } while (!line && errno == EAGAIN);
        if (!line) {
            std::printf("\n");
            FlushOutput();
            return;
        }
        line_editor_.HistoryAdd(*line);
        RunLine(*line);
        FlushOutput();
    }
}

void Main::RunLine(const std::string& typed)
{
    std::string line = utils::StripLeadingTrailingWhitespaces(typed);
    if (line.empty()) {
        return;
    }
    // The pipe part is taken off the line so that the tree sees only the command; it is appended
    // unchanged to the text that is run.
    const std::string pipeSuffix = utils::CutPipeSuffix(line);
    utils::Dictionary dictionary;
    CommandTemplate command;
    std::string message;
    Context::Position errpos = 0;
    switch (root.Handle(line, 0, command, dictionary, message, errpos)) {
    case Context::Status::UnrecognizedInput:
        std::printf("\nunrecognized input at position %ld\n", static_cast<long>(errpos));
        // errpos spaces put the caret under the offending character: errpos 3 puts it under
        // line[3].
        std::printf("\n%s\n%s^\n\n", line.c_str(), std::string(errpos, ' ').c_str());
        break;
    case Context::Status::InputExpected:
        std::printf("\nexpected input at position %ld\n", static_cast<long>(errpos + 1));
        // This status points one past errpos, where the missing token would go.
        std::printf("\n%s\n%s^\n\n", line.c_str(), std::string(errpos + 1, ' ').c_str());
        break;
    case Context::Status::CommandReady:
        RunCommand(command, pipeSuffix, dictionary);
        break;
    case Context::Status::MessageReady:
        if (!message.empty()) {
            std::printf("\n%s\n\n", message.c_str());
        }
        break;
    case Context::Status::Handled:
        break;
    }
}

void Main::RunCommand(const CommandTemplate& command, const std::string& pipeSuffix, utils::Dictionary& dictionary)
{
    // The device is checked only when the template uses it; an unknown device only triggers a
    // warning and the command still runs.
    if (command.text.find("%DEVICE_NAME%") != std::string::npos) {
        if (device_.empty()) {
            std::printf("\nDevice to operate with is not defined. Use '.set device <device>' to set the device.\n\n");
            return;
        }
        const auto known = Device::ScanAll();
        if (std::find(known.begin(), known.end(), device_) == known.end()) {
            std::printf("\n\033[1;33mWarning: selected device '%s' is not recognized - tools may misbehave.\033[0m\n",
                        device_.c_str());
        }
    }
    dictionary.Insert("DEVICE_NAME", device_);
    const std::string text = dictionary.Process(command.text);
    // A template that expands to nothing but blanks runs nothing.
    if (utils::StripLeadingTrailingWhitespaces(text).empty()) {
        return;
    }
    std::string toRun;
    if (command.sudo) {
        std::printf("\nexecuting '\033[1;31msudo %s%s\033[0m'\n\n", text.c_str(), pipeSuffix.c_str());
        toRun = "sudo " + text + pipeSuffix;
    } else {
        std::printf("\nexecuting '\033[1;31m%s%s\033[0m'\n\n", text.c_str(), pipeSuffix.c_str());
        toRun = text + pipeSuffix;
    }
    // Flushed before the child starts, so the "executing" line appears before anything the child
    // prints.
    FlushOutput();
    utils::Command run;
    run.cmd = toRun;
    try {
        run.Execute();
    } catch (const std::exception& e) {
        std::printf("\nThe command could not be run: %s\n\n", e.what());
        return;
    }
    // The tools print their own errors; only an end by a signal is told.
    if (run.signal != 0) {
        std::printf("\nThe command was ended by signal %d (%s).\n\n", run.signal, strsignal(run.signal));
    }
}

}  // namespace vrk::ztk::shell
