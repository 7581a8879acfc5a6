/*
 * Runs krxptrace's command-line parser, then the validation main applies after it, over a table of
 * command lines, and compares the status, the exact standard error text and every parameter field
 * with the defaults plus each case's changes. Further tests check that unknown or incomplete
 * options leave the message to getopt with status 4, that the options are declared in help order
 * with none hidden, mandatory or indented, and that the mode and memory-access conversions work
 * both ways, with "N/A" for unknown numbers.
 */
#include "tracers/krxptrace/ptrc_arg_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <vector>

namespace {

using testing::HasSubstr;
using testing::Not;

// Every field, one per line, so that a mismatch names the field.
std::string Describe(const CmdLineParserParams& p)
{
    // All 25 fields appear here; a field added to CmdLineParserParams but not here would let a
    // case that changes it pass unnoticed.
    std::ostringstream out;
    out << "help=" << p.help << "\nparse=" << p.parse << "\ndevice=" << p.device << "\nmode=" << p.mode
        << "\nmem_access=" << p.mem_access << "\ngvmi=" << p.gvmi << "\ncfg=" << p.cfg << "\ntrc_file=" << p.trc_file
        << "\nconfig_only=" << p.config_only << "\nbackpressure=" << p.backpressure << "\nsnapshot=" << p.snapshot
        << "\nbuf_size=" << p.buf_size << "\nstream=" << p.stream << "\nignore_old_events=" << p.ignore_old_events
        << "\ncontinuous_fill=" << p.continuous_fill << "\nkeep_running=" << p.keep_running
        << "\nfw_cfg_only=" << p.fw_cfg_only << "\nskip_ownership=" << p.skip_ownership << "\ninput=" << p.input
        << "\ncsv_mode=" << p.csv_mode << "\nprint_ts=" << p.print_ts << "\nprint_raw=" << p.print_raw
        << "\nts_decimal=" << p.ts_decimal << "\nprint_delta=" << p.print_delta << "\nraw_dump=" << p.raw_dump;
    return out.str();
}

// status is the parse's, or validate's when the parse returned 0; err is all that both wrote on
// standard error.
struct Outcome {
    int status;
    std::string err;
    CmdLineParserParams params;
};

// What main does before the run: parse, then validate.
Outcome ParseAndValidate(std::vector<const char*> args)
{
    // The program name goes in as argv[0]; getopt's own messages begin with it, as the
    // unknown-option test checks.
    args.insert(args.begin(), "krxptrace");
    // params starts default-constructed, the same starting point as each case's expected fields.
    Outcome outcome{0, "", {}};
    testing::internal::CaptureStderr();
    {
        PtrcCmdLineParser parser(&outcome.params);
        outcome.status = parser.parse(static_cast<int>(args.size()), args.data());
        // validate runs only after a clean parse, so a parse failure's status 1 or 4 is never
        // replaced by validation's 7.
        if (outcome.status == 0) {
            outcome.status = outcome.params.validate();
        }
    }
    outcome.err = testing::internal::GetCapturedStderr();
    return outcome;
}

// The double space is where the offending arguments go: empty for a failing option, "extra more "
// in the non-option case.
const std::string kParseFailed = "KRXPTRACE Error: Parse option  failed with error: ";

struct OptionCase {
    const char* title;
    std::vector<const char*> args;
    int status;
    std::string err;
    // Applied to a default-constructed params to build the fields the case expects.
    std::function<void(CmdLineParserParams&)> expect;  // changes from the defaults
};

TEST(PtrcCmdLineParser, CommandLinesGiveFieldsStatusAndMessage)
{
    // For cases that change no field from its default.
    const auto none = [](CmdLineParserParams&) {};
    const std::vector<OptionCase> cases = {
        {"no arguments", {}, 7, "Missing Dvk device\n", none},
        {"help alone", {"-h"}, 0, "", [](auto& p) { p.help = true; }},
        {"help with conflicting options", {"-C", "-p", "-n", "--help"}, 0, "",
         [](auto& p) { p.help = p.config_only = p.parse = p.snapshot = true; }},
        {"lower-case mode is refused before the help is seen", {"-m", "fifo", "-h"}, 1,
         "<fifo>is not a legal collection mode, please check the help menu (-h)\n" + kParseFailed +
             "Failed to handle option mode\n",
         none},
        {"memory access PERFMON with mode MEM", {"--mem_access", "PERFMON", "--mode", "MEM", "-d", "dev", "-c", "t.cfg"},
         0, "",
         [](auto& p) {
             // MEM mode with PERFMON access passes validation.
             p.mem_access = kMemAccessPerfmon;
             p.mode = kCollectModeMem;
             p.device = "dev";
             p.cfg = "t.cfg";
         }},
        {"FIFO with every memory access name", {"-m", "FIFO", "-a", "OB_GW", "-a", "VMEM", "-a", "UDRIVER", "-d", "x", "-c", "y"},
         0, "",
         [](auto& p) {
             p.mode = kCollectModeFifo;
             // Given three times, the memory access named last, UDRIVER, is the one kept.
             p.mem_access = kMemAccessUdriver;
             p.device = "x";
             p.cfg = "y";
         }},
        {"unknown memory access", {"-d", "dev", "-a", "ob_gw"}, 1,
         "<ob_gw> is not a legal memory access mode, please check the help menu (-h)\n" + kParseFailed +
             "Failed to handle option mem_access\n",
         [](auto& p) { p.device = "dev"; }},
        {"buffer size 0 with stream", {"-d", "dev", "-c", "c", "-S", "-s", "0"}, 0, "",
         [](auto& p) {
             // A size of 0 leaves buf_size equal to its default, so it does not count as a size
             // beside stream mode and validation passes.
             p.device = "dev";
             p.cfg = "c";
             p.stream = true;
         }},
        {"buffer size with stream", {"-d", "dev", "-c", "c", "-S", "--buf_size", "4"}, 7,
         "Streaming mode should not be set with buffer size\n",
         [](auto& p) {
             // Any size other than 0 beside stream mode passes the parse, which keeps both fields,
             // and then fails validation with status 7.
             p.device = "dev";
             p.cfg = "c";
             p.stream = true;
             p.buf_size = 4;
         }},
        {"buffer size 4294967295 leaves the field", {"-s", "8", "-s", "4294967295", "-d", "x", "-c", "y"}, 0, "",
         [](auto& p) {
             // 4294967295 is accepted without an error, yet buf_size keeps the 8 given before it.
             p.buf_size = 8;
             p.device = "x";
             p.cfg = "y";
         }},
        {"largest buffer size", {"-s", "32767", "-d", "x", "-c", "y"}, 0, "",
         [](auto& p) {
             // 32767 is the largest size accepted; one more fails already in the parse, with
             // status 1.
             p.buf_size = 32767;
             p.device = "x";
             p.cfg = "y";
         }},
        {"buffer size whose ring would not fit 32 bits", {"-s", "32768", "-d", "x"}, 1,
         "<32768> is not a legal buffer size, it must be at most 32767 MB, please check the help menu (-h)\n" +
             kParseFailed + "Failed to handle option buf_size\n",
         none},
        {"buffer size 4294967296 is not cut to 0", {"-s", "4294967296"}, 1, kParseFailed + "stoul\n", none},
        {"gvmi 4294967295 is the largest", {"--gvmi", "4294967295", "-d", "x", "-c", "y"}, 0, "",
         [](auto& p) {
             // gvmi takes the whole 32-bit range, unlike buf_size.
             p.gvmi = 4294967295u;
             p.device = "x";
             p.cfg = "y";
         }},
        {"buffer size without digits", {"-s", "abc"}, 1, kParseFailed + "stoul\n", none},
        {"buffer size beyond 64 bits", {"-s", "99999999999999999999"}, 1, kParseFailed + "stoul\n", none},
        {"gvmi that is not a number", {"--gvmi", "x"}, 1, kParseFailed + "stoul\n", none},
        // Only a whole decimal number within 32 bits is a number: nothing is
        // cut to fit, wrapped round or read up to the first odd character.
        {"buffer size digits then letters", {"-s", "12abc", "-d", "x", "-c", "y"}, 1, kParseFailed + "stoul\n", none},
        {"buffer size in hexadecimal is no \"not given\" beside stream mode", {"-S", "-s", "0x10", "-d", "x", "-c", "y"},
         1, kParseFailed + "stoul\n", [](auto& p) { p.stream = true; }},
        {"negative buffer size", {"-s", "-1"}, 1, kParseFailed + "stoul\n", none},
        {"buffer size with a plus sign", {"-s", "+4"}, 1, kParseFailed + "stoul\n", none},
        {"buffer size after a blank", {"-s", " 4"}, 1, kParseFailed + "stoul\n", none},
        {"gvmi beyond 32 bits", {"--gvmi", "4294967296", "-d", "x", "-c", "y"}, 1, kParseFailed + "stoul\n", none},
        {"negative gvmi", {"--gvmi", "-1", "-d", "x", "-c", "y"}, 1, kParseFailed + "stoul\n", none},
        {"gvmi in hexadecimal", {"--gvmi", "0x10", "-d", "x", "-c", "y"}, 1, kParseFailed + "stoul\n", none},
        {"ts_format twice", {"--ts_format", "--ts_format", "-p"}, 0, "",
         [](auto& p) {
             // Given twice, ts_format still leaves ts_decimal false: the option sets the field
             // instead of flipping it.
             p.ts_decimal = false;
             p.parse = true;
         }},
        {"parse alone needs no device", {"-p"}, 0, "", [](auto& p) { p.parse = true; }},
        {"parse with an empty input", {"-p", "-i", ""}, 7, "Missing .trc file to parse\n",
         [](auto& p) {
             // An explicit empty input counts as missing, giving status 7.
             p.parse = true;
             p.input = "";
         }},
        {"raw dump without cfg", {"-p", "--raw_dump"}, 7,
         "parsing Raw dump file from resourcedump require running in parse mode and supplying a cfg file.\n",
         [](auto& p) { p.parse = p.raw_dump = true; }},
        {"raw dump without parse", {"--raw_dump", "-d", "x", "-c", "y"}, 7,
         "parsing Raw dump file from resourcedump require running in parse mode and supplying a cfg file.\n",
         [](auto& p) {
             // raw_dump needs both parse and a cfg; missing either gives the same message and
             // status 7.
             p.raw_dump = true;
             p.device = "x";
             p.cfg = "y";
         }},
        {"raw dump parse", {"-p", "--raw_dump", "-c", "a.cfg", "-i", "dump.txt"}, 0, "",
         [](auto& p) {
             // With parse and a cfg given, the input names the raw dump file, and validation
             // passes.
             p.parse = p.raw_dump = true;
             p.cfg = "a.cfg";
             p.input = "dump.txt";
         }},
        {"config only with snapshot", {"-C", "-n", "-d", "x", "-c", "y"}, 7,
         "Ambiguous run mode, can only set one between snapshot, config_only, parse only\n",
         [](auto& p) {
             // Two run modes at once fail validation with status 7, while the parse keeps both
             // flags.
             p.config_only = p.snapshot = true;
             p.device = "x";
             p.cfg = "y";
         }},
        {"parse with snapshot", {"-p", "-n"}, 7,
         "Ambiguous run mode, can only set one between snapshot, config_only, parse only\n",
         [](auto& p) { p.parse = p.snapshot = true; }},
        {"snapshot needs no cfg", {"-n", "-d", "dev"}, 0, "",
         [](auto& p) {
             // Snapshot passes without a cfg, where plain collection with only a device fails with
             // "Missing .cfg file".
             p.snapshot = true;
             p.device = "dev";
         }},
        {"collect needs a cfg", {"-d", "dev"}, 7, "Missing .cfg file\n", [](auto& p) { p.device = "dev"; }},
        {"long names with one dash", {"-device", "x", "-cfg", "y", "-trc", "o.trc"}, 0, "",
         [](auto& p) {
             // Long option names are accepted with a single dash as well as with two.
             p.device = "x";
             p.cfg = "y";
             p.trc_file = "o.trc";
         }},
        {"every flag", {"-b", "-g", "--keep_running", "--fw_cfg_only", "--skip_ownership", "--csv_mode", "--print_ts",
                        "--print_raw", "--print_delta", "--ignore_old_events", "-C", "-o", "out.trc", "-d", "d", "-c", "c"},
         0, "",
         [](auto& p) {
             // Every other boolean, config_only among them, can be set together with an output
             // file, and validation passes.
             p.backpressure = p.continuous_fill = p.keep_running = p.fw_cfg_only = p.skip_ownership = true;
             p.csv_mode = p.print_ts = p.print_raw = p.print_delta = p.ignore_old_events = p.config_only = true;
             p.trc_file = "out.trc";
             p.device = "d";
             p.cfg = "c";
         }},
        {"non-option arguments", {"-d", "dev", "extra", "more"}, 1,
         "KRXPTRACE Error: Parse option extra more  failed with error: Found some non-option ARGV-elements extra more \n",
         [](auto& p) { p.device = "dev"; }},
    };
    // All cases run in one test, so SCOPED_TRACE puts the failing case's title into each failure
    // message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const Outcome outcome = ParseAndValidate(c.args);
        CmdLineParserParams expected;
        c.expect(expected);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.err, c.err);
        // Comparing the descriptions, not the structs, makes a mismatch name the field that
        // differs.
        EXPECT_EQ(Describe(outcome.params), Describe(expected));
    }
}

TEST(PtrcCmdLineParser, UnknownOrIncompleteOptionLeavesTheDiagnosticToGetopt)
{
    // An unknown long option, -c without its value, and --print, which starts several long option
    // names.
    for (std::vector<const char*> args : {std::vector<const char*>{"--bogus"}, {"-d", "x", "-c"}, {"--print"}}) {
        const Outcome outcome = ParseAndValidate(args);
        // Status 4 marks the getopt path; the tool's own "KRXPTRACE Error" prefix must not appear
        // on it.
        EXPECT_EQ(outcome.status, 4);
        EXPECT_THAT(outcome.err, HasSubstr("krxptrace: "));
        EXPECT_THAT(outcome.err, Not(HasSubstr("KRXPTRACE Error")));
    }
}

TEST(PtrcCmdLineParser, DeclaresTheOptionsInHelpOrder)
{
    CmdLineParserParams params;
    PtrcCmdLineParser parser(&params);
    EXPECT_EQ(parser.GetName(), "krxptrace");
    EXPECT_EQ(parser.GetDescription(), "dastrion hw events collector/parser");
    std::vector<std::string> names;
    for (const auto& option : parser.GetOptions()) {
        EXPECT_FALSE(option.hidden || option.mandatory || option.indent_level != 0) << option.long_name;
        // A short name of ' ' means the option has no letter, so it is listed by its long name
        // alone.
        names.push_back(option.short_name == ' ' ? option.long_name : option.long_name + "/" + option.short_name);
    }
    EXPECT_THAT(names, testing::ElementsAre("help/h", "parse/p", "device/d", "mode/m", "mem_access/a", "gvmi",
                                            "cfg/c", "trc_file/o", "config_only/C", "backpressure/b", "snapshot/n",
                                            "buf_size/s", "stream/S", "ignore_old_events", "continuous_fill/g",
                                            "keep_running", "fw_cfg_only", "skip_ownership", "input/i", "csv_mode",
                                            "print_ts", "print_raw", "ts_format", "print_delta", "raw_dump"));
    // The last declared option, raw_dump, has its help text checked word for word.
    EXPECT_EQ(parser.GetOptions().back().description,
              "When set, the parse input file will be considered as raw dump taken from resource dump instead of .trc "
              "file. must be used with parse and cfg parameters");
}

TEST(PtrcCmdLineParser, ModeAndMemoryAccessConversions)
{
    struct Case {
        std::string text;
        int mode, memAccess;
    };
    // Each text goes through both conversions; matching is exact and case-sensitive, and 0 is what
    // comes back for a text the conversion does not know, a trailing blank included.
    for (const Case& c : std::vector<Case>{{"FIFO", 1, 0},
                                           {"MEM", 2, 0},
                                           {"OB_GW", 0, 1},
                                           {"VMEM", 0, 2},
                                           {"UDRIVER", 0, 3},
                                           {"PERFMON", 0, 4},
                                           {"fifo", 0, 0},
                                           {"", 0, 0},
                                           {"PERFMON ", 0, 0}}) {
        EXPECT_EQ(collectModeFromString(c.text), c.mode) << c.text;
        EXPECT_EQ(memAccessFromString(c.text), c.memAccess) << c.text;
    }
    EXPECT_EQ(collectModeName(1), "FIFO");
    EXPECT_EQ(collectModeName(2), "MEM");
    EXPECT_EQ(collectModeName(0), "N/A");
    EXPECT_EQ(memAccessName(1), "OB_GW");
    EXPECT_EQ(memAccessName(4), "PERFMON");
    EXPECT_EQ(memAccessName(5), "N/A");
    // The hardware codes are not the mode numbers: FIFO, number 1 in the conversions above, is
    // code 0, and MEM, number 2, is code 1.
    EXPECT_EQ(collectModeHwCode(kCollectModeFifo), 0);
    EXPECT_EQ(collectModeHwCode(kCollectModeMem), 1);
    EXPECT_EQ(collectModeHwCode(kCollectModeNone), 15);
}

}  // namespace
