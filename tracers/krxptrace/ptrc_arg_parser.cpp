/*
 * Turns krxptrace's command-line options into a CmdLineParserParams and checks how they combine.
 * One table, kOptions, drives both sides: initOptions registers each row with the dispatcher under
 * names looked up in ToolStrings by role, and ApplyOption finds the row whose long name matches
 * and runs its apply function, which writes one field of the params. The constructor registers the
 * options, so parse can run on any built parser; validate checks the filled params separately.
 * Collection modes and memory access kinds are also translated between names and codes through two
 * small tables.
 */
#include "tracers/krxptrace/ptrc_arg_parser.h"

#include <charconv>
#include <iostream>
#include <stdexcept>
#include <string_view>

#include "tracers/krxptrace/ptrc_base_data.h"
#include "ztk_core/ztk_core_utils/Logger.h"

namespace {

using Params = CmdLineParserParams;
using ApplyFunction = int (*)(Params& params, const std::string& value);

// One instance per boolean field, named by a pointer to member, so each flag row needs no function
// of its own; the value text is ignored.
template <bool Params::*Field>
int SetFlag(Params& params, const std::string&)
{
    params.*Field = true;
    return 0;
}

// Copies the value text into the named string field exactly as given, empty text included.
template <std::string Params::*Field>
int StoreText(Params& params, const std::string& value)
{
    params.*Field = value;
    return 0;
}

// A whole decimal number of 32 bits and nothing else: no blank, sign, prefix
// or trailing text. A looser reading turns "-1" into 0xffffffff and "0x10"
// into 0, which for the buffer size means "not given". Anything else throws
// with the text "stoul", which the dispatcher reports as the parse error.
uint32_t ReadNumber(const std::string& value)
{
    uint32_t number = 0;
    const char* end = value.data() + value.size();
    // from_chars skips no blanks and takes no sign or prefix: "42" gives 42, " 42" fails at once,
    // and "0x10" and "42abc" stop early so stop != end; "4294967296" reads to its end but
    // overflows and reaches the out_of_range throw below.
    const auto [stop, error] = std::from_chars(value.data(), end, number, 10);
    if (value.empty() || value[0] == '-' || error == std::errc::invalid_argument || stop != end) {
        throw std::invalid_argument("stoul");
    }
    if (error == std::errc::result_out_of_range) {
        throw std::out_of_range("stoul");
    }
    return number;
}

// Writes "<value>" and the reason on standard error; the option is refused.
int RefuseValue(const std::string& value, const std::string& reason)
{
    // Returns 1, the same status ApplyOption gives for an unknown name.
    std::cerr << "<" << value << ">" << reason << std::endl;
    return 1;
}

int ApplyMode(Params& params, const std::string& value)
{
    // The field is written before the check, so a refused name still leaves its translation, 0
    // from ValueOf, in params.mode.
    params.mode = collectModeFromString(value);
    return params.mode != kCollectModeNone
               ? 0
               : RefuseValue(value, "is not a legal collection mode, please check the help menu (-h)");
}

int ApplyMemAccess(Params& params, const std::string& value)
{
    params.mem_access = memAccessFromString(value);
    return params.mem_access != kMemAccessNone
               ? 0
               : RefuseValue(value, " is not a legal memory access mode, please check the help menu (-h)");
}

int ApplyGvmi(Params& params, const std::string& value)
{
    // A bad number throws out of here instead of returning a status; any value in the 32-bit range
    // is accepted.
    params.gvmi = ReadNumber(value);
    return 0;
}

int ApplyBufferSize(Params& params, const std::string& value)
{
    // The largest 32-bit value, 4294967295, is accepted and leaves buf_size as it was, so it is
    // never compared with kMaxBufferSizeMb.
    constexpr uint32_t kLeaveUnchanged = 4294967295U;
    const uint32_t megabytes = ReadNumber(value);
    if (megabytes == kLeaveUnchanged) {
        return 0;
    }
    // The ring holds megabytes << 17 events in 32 bits: refuse what would wrap.
    if (megabytes > kMaxBufferSizeMb) {
        return RefuseValue(value, " is not a legal buffer size, it must be at most " +
                                      std::to_string(kMaxBufferSizeMb) + " MB, please check the help menu (-h)");
    }
    // Zero passes and is stored; validate reads any non-zero buf_size as a size that was given.
    params.buf_size = megabytes;
    return 0;
}

// The option takes no value and only clears the flag, which switches printed timestamps to hex.
int ClearDecimalTimestamps(Params& params, const std::string&)
{
    params.ts_decimal = false;
    return 0;
}

// One option: role is the key stem whose "_l" and "_s" entries in ToolStrings give the long name
// and the short letter, and apply writes the option's value into the params.
struct OptionRow {
    const char* role;  // ToolStrings key of the names
    const char* placeholder;
    const char* help;  // null: composed when registered (raw_dump)
    ApplyFunction apply;
};

// Registration order, which is also the help's order and the order in which
// a name is looked up.
constexpr OptionRow kOptions[] = {
    {"help", "", "Print help and exit", SetFlag<&Params::help>},
    {"parse", "", "Move to parser mode (default=off)", SetFlag<&Params::parse>},
    {"device", "<DvkDev>", "Dvk device", StoreText<&Params::device>},
    {"mode", "FIFO/MEM", "Activation mode: FIFO - HW BUFFER , MEM -KERNEL BUFFER", ApplyMode},
    {"mem_access", "OB_GW / VMEM / UDRIVER / PERFMON", "Memory access method", ApplyMemAccess},
    {"gvmi", "<GVMI>", "Global virtual machine interface", ApplyGvmi},
    {"config_file", "<Path>", "Krxtrace configuration file", StoreText<&Params::cfg>},
    {"output_file", "<Path>", "Output TRC file path (default=`krxtrace.trc')", StoreText<&Params::trc_file>},
    {"config_only_mode", "", "Configure tracer and exit (default=off)", SetFlag<&Params::config_only>},
    {"force_backpressure", "", "Enable \"Allow_backpressure\" for all supported hw events (default=off)",
     SetFlag<&Params::backpressure>},
    {"snapshot_mode", "", "Take events snapshot - this assumes previous run with --config_only (default=off)",
     SetFlag<&Params::snapshot>},
    {"set_buffer_size", "<BufSize>", "User buffer size MB (default=`1')", ApplyBufferSize},
    {"stream_mode", "", "Don't save events to file parse it immediately (default=off)", SetFlag<&Params::stream>},
    {"ignore_old_events", "", "Ignore collecting old events in MEM mode (default=off)",
     SetFlag<&Params::ignore_old_events>},
    {"continuous_fill", "",
     "Do not stop recording (stopping only with ^C),keep filling user's buffer cyclically (default=off)",
     SetFlag<&Params::continuous_fill>},
    {"keep_running", "", "Keep the HW tracer unit running after exit (default=off)", SetFlag<&Params::keep_running>},
    {"fw_config_only", "", "Skip HW config and only configure FW events (default=off)", SetFlag<&Params::fw_cfg_only>},
    {"skip_ownership", "", "Skip taking ownership (default=off)", SetFlag<&Params::skip_ownership>},
    {"input_file", "<TrcFile>", "Input file (default=`krxtrace.trc')", StoreText<&Params::input>},
    {"csv_mode", "", "Enable csv output format (default=off)", SetFlag<&Params::csv_mode>},
    {"print_timestamp_events", "", "Print timestamp events (default=off)", SetFlag<&Params::print_ts>},
    {"print_raw_events", "", "Print event bytes in each line header (default=off)", SetFlag<&Params::print_raw>},
    {"timestamp_format", "", "Switch printed TS format to hex, default=dec", ClearDecimalTimestamps},
    {"print_delta", "", "Enable printing delta between events in cycles (default=off)", SetFlag<&Params::print_delta>},
    {"raw_dump", "", nullptr, SetFlag<&Params::raw_dump>},
};

// For the role "parse" this looks up "parse_l"; this long name is what ApplyOption compares
// against.
const std::string& LongName(const char* role) { return ToolStrings::instance().optionText(std::string(role) + "_l"); }

// Built from the long names in ToolStrings at registration, so the help spells parse and
// config_file as the registered options do.
std::string RawDumpHelp()
{
    return "When set, the parse input file will be considered as raw dump taken from resource dump instead of .trc "
           "file. must be used with " +
           LongName("parse") + " and " + LongName("config_file") + " parameters";
}

struct NamedValue {
    std::string_view name;
    int value;
};

constexpr NamedValue kCollectModes[] = {{"FIFO", kCollectModeFifo}, {"MEM", kCollectModeMem}};
constexpr NamedValue kMemAccessKinds[] = {
    {"OB_GW", kMemAccessObGw}, {"VMEM", kMemAccessVmem}, {"UDRIVER", kMemAccessUdriver}, {"PERFMON", kMemAccessPerfmon}};

// Takes the first row whose name equals the text exactly, so "fifo" or "FIFO " match nothing and
// give 0.
template <size_t N>
int ValueOf(const NamedValue (&table)[N], const std::string& text)
{
    for (const NamedValue& row : table) {
        if (row.name == text) {
            return row.value;
        }
    }
    return 0;
}

// The reverse of ValueOf, giving "N/A" for a code that is in no row.
template <size_t N>
std::string NameOf(const NamedValue (&table)[N], int value)
{
    for (const NamedValue& row : table) {
        if (row.value == value) {
            return std::string(row.name);
        }
    }
    return "N/A";
}

}  // namespace

int collectModeFromString(const std::string& text) { return ValueOf(kCollectModes, text); }
int memAccessFromString(const std::string& text) { return ValueOf(kMemAccessKinds, text); }
std::string collectModeName(int mode) { return NameOf(kCollectModes, mode); }
std::string memAccessName(int kind) { return NameOf(kMemAccessKinds, kind); }

// FIFO gives 0 and MEM gives 1; any other mode, including one that failed to parse, gives 15.
int collectModeHwCode(int mode)
{
    switch (mode) {
    case kCollectModeFifo:
        return 0;
    case kCollectModeMem:
        return 1;
    default:
        return 15;
    }
}

// Checks run in order and only the first problem found is printed, with status 7; help skips them
// all. For example, parse with snapshot reports the ambiguous mode even when no input file is
// given.
int CmdLineParserParams::validate() const
{
    if (help) {
        return 0;
    }
    const char* problem = nullptr;
    if ((config_only && (parse || snapshot)) || (parse && snapshot)) {
        problem = "Ambiguous run mode, can only set one between snapshot, config_only, parse only";
    } else if (device.empty() && !parse) {
        problem = "Missing Dvk device";
    } else if (parse && input.empty()) {
        problem = "Missing .trc file to parse";
    } else if (raw_dump && (!parse || cfg.empty())) {
        problem = "parsing Raw dump file from resourcedump require running in parse mode and supplying a cfg file.";
    } else if (cfg.empty() && !parse && !snapshot) {
        problem = "Missing .cfg file";
    } else if (stream && buf_size != 0) {
        problem = "Streaming mode should not be set with buffer size";
    }
    if (problem == nullptr) {
        return 0;
    }
    std::cerr << problem << std::endl;
    return 7;
}

// The options are registered here, so a parser is ready for parse as soon as it is built.
PtrcCmdLineParser::PtrcCmdLineParser(CmdLineParserParams* params)
    : CommandLineRequester("krxptrace"), params_(params), dispatcher_("krxptrace")
{
    setModuleLogLevel("ptrc_arg_parser");
    ZTK_LOG_DEBUG("");
    initOptions();
}

PtrcCmdLineParser::~PtrcCmdLineParser() { ZTK_LOG_DEBUG(""); }

void PtrcCmdLineParser::initOptions()
{
    ZTK_LOG_DEBUG("");
    const ToolStrings& strings = ToolStrings::instance();
    description_ = strings.optionText("tool_desc");
    for (const OptionRow& row : kOptions) {
        // A role with no "_s" text registers with a blank as its short letter.
        const std::string& letter = strings.optionText(std::string(row.role) + "_s");
        RegisterOption(LongName(row.role), letter.empty() ? ' ' : letter[0], row.placeholder,
                       row.help != nullptr ? row.help : RawDumpHelp(), false, false, 0);
    }
}

// A linear search in table order: the first row whose long name matches decides, and a name in no
// row returns 1. Exceptions from ReadNumber pass out of here unchanged.
int PtrcCmdLineParser::ApplyOption(const std::string& long_name, const std::string& value)
{
    for (const OptionRow& row : kOptions) {
        if (long_name == LongName(row.role)) {
            return row.apply(*params_, value);
        }
    }
    return 1;
}

int PtrcCmdLineParser::parse(int argc, const char* const argv[])
{
    ZTK_LOG_DEBUG("");
    for (int i = 0; i < argc; ++i) {
        ZTK_LOG_INFO("arg <" + std::to_string(i) + "> " + argv[i] + "\n");
    }
    // Registering again (a second parse) is refused harmlessly: the options are already in.
    dispatcher_.RegisterRequester(this);
    // Status 1 is the only failure reported here, naming the leftover arguments and the
    // dispatcher's error text.
    const int result = dispatcher_.Dispatch(argc, argv, false);
    if (result == 1) {
        std::cerr << "KRXPTRACE Error: Parse option " << dispatcher_.GetLeftoverArgs()
                  << " failed with error: " << dispatcher_.GetErrorText() << std::endl;
    }
    return result;
}
