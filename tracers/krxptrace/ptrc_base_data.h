#pragma once

#include <map>
#include <string>

// The tool's process-wide names: each option's long name (key "<role>_l")
// and letter ("<role>_s"), the tool description ("tool_desc"), and for each
// logger module the environment variable that governs logging while that
// module is active. Made on first use, never destroyed.
class ToolStrings {
public:
    static const ToolStrings& instance();

    // An empty text for a key that is not in the table (an option without a letter).
    const std::string& optionText(const std::string& key) const;
    const std::string& moduleVariable(const std::string& module) const;

private:
    ToolStrings();

    std::map<std::string, std::string> optionNames_;
    std::map<std::string, std::string> moduleVariables_;
};

// Switches the logger's level to the variable of module ("ptrc_ui",
// "ptrc_arg_parser", "ptrc_collect", "ptrc_config", "ptrc_parse"). Each
// trace-tool module calls it when it is built.
void setModuleLogLevel(const std::string& module);

// Writes "Failed to open <kind> file "<path>", Reason: <errno text>" on
// standard error and returns 6, the exit status for a file that did not open.
int reportFileOpenError(const std::string& kind, const std::string& path);

// restart: starts the clock and returns "". Otherwise the seconds since the
// start, to the microsecond ("%f").
std::string elapsedSecondsText(bool restart);
