// The built krxptrace program, run end to end: help, option errors, modes
// and exit statuses, logging switches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/MountSandbox.h"

namespace {

using testing::HasSubstr;
using testing::Not;

// No logging variable of the caller's may leak into a run.
const std::vector<std::string> kQuiet = {"KRXPTRACE_UI", "KRXPTRACE_ARGS", "KRXPTRACE_COLLECT", "KRXPTRACE_CONFIG",
                                         "KRXPTRACE_PARSE", "ZTK_PRINT_LOG"};

// std::regex_match succeeds only when the pattern covers the whole text, so each pattern below
// must account for every byte of output, which is why the help check ends with "[\s\S]*".
bool Matches(const std::string& text, const std::string& pattern) { return std::regex_match(text, std::regex(pattern)); }

// Runs the built program with the given arguments and environment entries, and returns its exit
// status together with its standard output and standard error.
ztk_test::ProgramResult Krxptrace(std::vector<std::string> args, std::vector<std::string> environment = {})
{
    // The program path becomes argument 0, which is why the argument-logging check below expects
    // "arg <0>" to be a path ending in /krxptrace.
    args.insert(args.begin(), KRXPTRACE_PROGRAM);
    // The kQuiet names go ahead of the caller's entries, so a test's own setting such as
    // "KRXPTRACE_UI=0" is listed after the bare name it shares. Both vectors are taken by value,
    // so the caller's lists stay unchanged.
    environment.insert(environment.begin(), kQuiet.begin(), kQuiet.end());
    return ztk_test::RunProgram(args, environment);
}

// Compared with EXPECT_EQ, so a change to the leading spaces, the column layout or the final blank
// line fails the help test.
const std::string kHelp = R"(        dastrion hw events collector/parser

    krxptrace
        -h|--help                                    : Print help and exit
        -p|--parse                                   : Move to parser mode (default=off)
        -d|--device <DvkDev>                         : Dvk device
        -m|--mode FIFO/MEM                           : Activation mode: FIFO - HW BUFFER , MEM
                                                       -KERNEL BUFFER
        -a|--mem_access OB_GW / VMEM / UDRIVER /
        PERFMON                                      : Memory access method
        --gvmi <GVMI>                                : Global virtual machine interface
        -c|--cfg <Path>                              : Krxtrace configuration file
        -o|--trc_file <Path>                         : Output TRC file path
                                                       (default=`krxtrace.trc')
        -C|--config_only                             : Configure tracer and exit (default=off)
        -b|--backpressure                            : Enable "Allow_backpressure" for all supported
                                                       hw events (default=off)
        -n|--snapshot                                : Take events snapshot - this assumes previous
                                                       run with --config_only (default=off)
        -s|--buf_size <BufSize>                      : User buffer size MB (default=`1')
        -S|--stream                                  : Don't save events to file parse it
                                                       immediately (default=off)
        --ignore_old_events                          : Ignore collecting old events in MEM mode
                                                       (default=off)
        -g|--continuous_fill                         : Do not stop recording (stopping only with
                                                       ^C),keep filling user's buffer cyclically
                                                       (default=off)
        --keep_running                               : Keep the HW tracer unit running after exit
                                                       (default=off)
        --fw_cfg_only                                : Skip HW config and only configure FW events
                                                       (default=off)
        --skip_ownership                             : Skip taking ownership (default=off)
        -i|--input <TrcFile>                         : Input file (default=`krxtrace.trc')
        --csv_mode                                   : Enable csv output format (default=off)
        --print_ts                                   : Print timestamp events (default=off)
        --print_raw                                  : Print event bytes in each line header
                                                       (default=off)
        --ts_format                                  : Switch printed TS format to hex, default=dec
        --print_delta                                : Enable printing delta between events in
                                                       cycles (default=off)
        --raw_dump                                   : When set, the parse input file will be
                                                       considered as raw dump taken from resource
                                                       dump instead of .trc file. must be used with
                                                       parse and cfg parameters

)";

TEST(KrxptraceProgram, HelpIsPrintedAndEndsWithSuccess)
{
    // Each list pairs a help option with options that fail on their own in the next test: "-p -n"
    // ends there with status 7 as an ambiguous run mode, and "-s 4 -S" ends with status 7 as
    // streaming with a buffer size. Help is printed, with status 0, before either of those checks
    // runs.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-h"}, {"--help", "-C", "-p", "-n"}, {"-help", "-s", "4", "-S"}}) {
        const ztk_test::ProgramResult result = Krxptrace(args);
        // The first argument is printed with a failure, so a failure shows which list caused it.
        EXPECT_EQ(result.exitStatus, 0) << args.front();
        EXPECT_EQ(result.out, kHelp);
        EXPECT_EQ(result.err, "");
    }
}

// One run of the program: its arguments, the exit status it must end with, and text that standard
// error must contain.
struct RunCase {
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of the standard error text
};

TEST(KrxptraceProgram, OptionErrorsAndModesEndWithTheirStatus)
{
    // The statuses group the failures. A missing or conflicting setting gives 7, a bad option
    // value gives 1, an option getopt rejects gives 4, and a mode this build lacks gives 3. In
    // {"-m", "fifo", "-h"}, the bad mode value fails with status 1 even though help was requested.
    const RunCase cases[] = {
        {{}, 7, "Missing Dvk device\n"},
        {{"-m", "fifo", "-h"}, 1, "<fifo>is not a legal collection mode, please check the help menu (-h)\n"},
        {{"-d", "x", "-c", "y", "-s", "40000"}, 1, "<40000> is not a legal buffer size"},
        {{"-s", "x"}, 1, "KRXPTRACE Error: Parse option  failed with error: stoul\n"},
        {{"-d", "x", "-c", "y", "extra"}, 1, "Found some non-option ARGV-elements extra \n"},
        {{"--bogus"}, 4, "unrecognized option"},
        {{"-d", "x", "-c"}, 4, "requires an argument"},
        {{"-S", "-s", "4", "-d", "x", "-c", "y"}, 7, "Streaming mode should not be set with buffer size\n"},
        {{"-p", "-n"}, 7, "Ambiguous run mode"},
        // The collecting and parsing modules are not part of this build yet;
        // a collect run says so before it touches the device.
        {{"-p"}, 3, "-E- Parsing trace files is not available in this build of krxptrace\n"},
        {{"-p", "--raw_dump", "-c", "t.cfg"}, 3, "-E- Parsing raw dump files is not available"},
        {{"-d", "dev", "-c", "t.cfg"}, 3, "-E- Collecting trace events is not available"},
        {{"-n", "-d", "dev"}, 3, "-E- Collecting trace events is not available"},
    };
    // Every case also expects empty standard output, so each of these errors is reported on
    // standard error only.
    for (const RunCase& c : cases) {
        const ztk_test::ProgramResult result = Krxptrace(c.args);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(result.exitStatus, c.status);
        EXPECT_THAT(result.err, HasSubstr(c.err));
        EXPECT_EQ(result.out, "");
    }
}

// One log line, as a pattern: level, the site's source and function, the message.
std::string LogLine(const std::string& level, const std::string& site, const std::string& message)
{
    // Builds a pattern for a line like "[Debug] <token> [tracers/krxptrace/krxptrace_ui_run():42]
    // | " plus the message and a newline. The level, site and message are inserted without
    // escaping, so any regex characters in them act as pattern, which "t\\.cfg" below depends on.
    return "\\[" + level + R"(\] \S+ \[tracers/krxptrace/)" + site + R"(\(\):\d+\] \| )" + message + "\n";
}

TEST(KrxptraceProgram, EachModuleVariableGovernsLoggingFromItsModuleOn)
{
    // The front end's variable: main's line and the front end's, not the option parser's.
    const ztk_test::ProgramResult ui = Krxptrace({"-h"}, {"KRXPTRACE_UI=0"});
    EXPECT_EQ(ui.exitStatus, 0);
    // The whole output must match. Setting the variable to 0 shows main's Info line, then exactly
    // three Debug lines from the front end, then the help text, and no line from the option
    // parser.
    EXPECT_TRUE(Matches(ui.out, LogLine("Info", "krxptrace_main_main", "Running krxptrace_ext version") +
                                    LogLine("Debug", "krxptrace_ui_PtrcUi", "") +
                                    LogLine("Debug", "krxptrace_ui_run", "") +
                                    LogLine("Debug", "krxptrace_ui_printHelpMenus", "") + "        dastrion[\\s\\S]*"))
        << ui.out;

    // The option parser's variable: every argument (each line followed by an
    // empty one), and nothing once the front end is built.
    const ztk_test::ProgramResult args = Krxptrace({"-d", "dev", "-c", "t.cfg"}, {"KRXPTRACE_ARGS=1"});
    // The run still ends as an unavailable collect run does in the table above; only the log lines
    // are under test.
    EXPECT_EQ(args.exitStatus, 3);
    std::string argLines;
    int index = 0;
    for (const char* arg : {"\\S+/krxptrace", "-d", "dev", "-c", "t\\.cfg"}) {
        argLines += LogLine("Info", "ptrc_arg_parser_parse", "arg <" + std::to_string(index++) + "> " + arg) + "\n";
    }
    EXPECT_TRUE(Matches(args.out, argLines)) << args.out;

    // Setting the parser's variable to 0 brings out its Debug lines, but only those written while
    // the parser is being built.
    const ztk_test::ProgramResult debug = Krxptrace({"-p"}, {"KRXPTRACE_ARGS=0"});
    // The constructor's and initOptions' sites appear, but the destructor's site must not, as the
    // next check shows.
    EXPECT_THAT(debug.out, HasSubstr(" [tracers/krxptrace/ptrc_arg_parser_PtrcCmdLineParser():"));
    EXPECT_THAT(debug.out, HasSubstr(" [tracers/krxptrace/ptrc_arg_parser_initOptions():"));
    EXPECT_THAT(debug.out, Not(HasSubstr("~PtrcCmdLineParser")));  // the front end's variable is unset by then
}

}  // namespace
