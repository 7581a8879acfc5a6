#include "tracers/krxptrace/ptrc_base_data.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

#include "ztk_core/ztk_core_utils/Logger.h"
#include "ztk_core/ztk_core_utils/OperatingSystemAPI.h"

namespace {

struct OptionNames {
    const char* role;
    const char* longName;
    const char* letter;  // null: none
};

// The one place where the options' names are written.
constexpr OptionNames kOptionNames[] = {
    {"help", "help", "h"},
    {"parse", "parse", "p"},
    {"device", "device", "d"},
    {"mode", "mode", "m"},
    {"mem_access", "mem_access", "a"},
    {"gvmi", "gvmi", nullptr},
    {"config_file", "cfg", "c"},
    {"output_file", "trc_file", "o"},
    {"config_only_mode", "config_only", "C"},
    {"force_backpressure", "backpressure", "b"},
    {"snapshot_mode", "snapshot", "n"},
    {"set_buffer_size", "buf_size", "s"},
    {"stream_mode", "stream", "S"},
    {"ignore_old_events", "ignore_old_events", nullptr},
    {"continuous_fill", "continuous_fill", "g"},
    {"keep_running", "keep_running", nullptr},
    {"fw_config_only", "fw_cfg_only", nullptr},
    {"skip_ownership", "skip_ownership", nullptr},
    {"input_file", "input", "i"},
    {"csv_mode", "csv_mode", nullptr},
    {"print_timestamp_events", "print_ts", nullptr},
    {"print_raw_events", "print_raw", nullptr},
    {"timestamp_format", "ts_format", nullptr},
    {"print_delta", "print_delta", nullptr},
    {"raw_dump", "raw_dump", nullptr},
};

const std::string kNoText;

}  // namespace

ToolStrings::ToolStrings()
    : optionNames_{{"tool_desc", "dastrion hw events collector/parser"}},
      moduleVariables_{{"ptrc_ui", "KRXPTRACE_UI"},
                       {"ptrc_arg_parser", "KRXPTRACE_ARGS"},
                       {"ptrc_collect", "KRXPTRACE_COLLECT"},
                       {"ptrc_config", "KRXPTRACE_CONFIG"},
                       {"ptrc_parse", "KRXPTRACE_PARSE"}}
{
    for (const OptionNames& names : kOptionNames) {
        optionNames_[std::string(names.role) + "_l"] = names.longName;
        if (names.letter != nullptr) {
            optionNames_[std::string(names.role) + "_s"] = names.letter;
        }
    }
}

const ToolStrings& ToolStrings::instance()
{
    static const ToolStrings* const strings = new ToolStrings();
    return *strings;
}

const std::string& ToolStrings::optionText(const std::string& key) const
{
    auto row = optionNames_.find(key);
    return row != optionNames_.end() ? row->second : kNoText;
}

const std::string& ToolStrings::moduleVariable(const std::string& module) const
{
    auto row = moduleVariables_.find(module);
    return row != moduleVariables_.end() ? row->second : kNoText;
}

void setModuleLogLevel(const std::string& module)
{
    const std::string& variable = ToolStrings::instance().moduleVariable(module);
    ztk_core::Logger::GetInstance("", variable)->SetLevelFromEnv(variable);
}

int reportFileOpenError(const std::string& kind, const std::string& path)
{
    const int error = errno;
    std::cerr << "Failed to open " << kind << " file \"" << path << "\", Reason: " << strerror(error) << std::endl;
    return 6;
}

std::string elapsedSecondsText(bool restart)
{
    using Clock = std::chrono::steady_clock;
    static std::atomic<Clock::rep> start{Clock::now().time_since_epoch().count()};
    const Clock::rep now = Clock::now().time_since_epoch().count();
    if (restart) {
        start = now;
        return "";
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::duration(now - start.load()));
    const auto microseconds = elapsed.count() / 1000;
    return ztk_core::FormatString("%f", static_cast<double>(microseconds) / 1000000.0);
}
