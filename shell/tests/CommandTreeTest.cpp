// The command tree: walks of typed lines to templates, messages and
// errors; help; completion of keywords and values; the tree's invariants.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/CommandTree.h"
#include "shell/context/ArgumentContexts.h"

namespace {

using namespace vrk::ztk::shell;
using testing::ElementsAre;
using testing::ElementsAreArray;
using Status = Context::Status;

// Each test gets a freshly built tree. device_ is handed to BuildCommandTree so a device selection
// has somewhere to write, and LinesThatNameNoCommand checks that it stays empty.
class CommandTreeTest : public testing::Test {
protected:
    CommandTreeTest() { BuildCommandTree(root_, device_); }

    // Holds all out-parameters of one root walk; errpos starts at 0, so one that is never set
    // reads 0.
    struct Walk {
        Status status;
        CommandTemplate command;
        utils::Dictionary dictionary;
        std::string message;
        Context::Position errpos = 0;
    };
    // Walks from the root at position 0, as for a whole typed line.
    Walk Handle(const std::string& line)
    {
        Walk walk;
        walk.status = root_.Handle(line, 0, walk.command, walk.dictionary, walk.message, walk.errpos);
        return walk;
    }

    // The root is a keyword node with the empty name.
    SingleTokenContext root_{""};
    std::string device_;
};

// Every line must reach CommandReady with sudo set. DEVICE_NAME is added only after the walk,
// since no line in the table selects a device, and Process then fills the template's %...%
// placeholders.
TEST_F(CommandTreeTest, EveryCommandComposesItsToolLine)
{
    // Extension matching ignores case ("image.BIN", "fw.Qfa"), while the file name reaches the
    // command as typed. In "./v1.2/fw.qfa" followed by a tab, the last dot wins. "HDR,FDR" is a
    // single token, and the last line mixes blanks and tabs around every word.
    const struct {
        const char* line;
        const char* command;
    } cases[] = {
        {"balsa show", "ztk_shell_balsa"},
        {"fw config-dump", "krxconfig -d 21:00.0 -e q"},
        {"fw crspace", "dvkdump 21:00.0"},
        {"fw info", "kestrun -d 21:00.0 q"},
        {"fw info full", "kestrun -d 21:00.0 q full"},
        {"fw reset", "krxfwreset -d 21:00.0 -y r"},
        {"fw update from-file image.BIN", "kestrun -d 21:00.0 -image image.BIN -y burn"},
        {"fw update from-file fw.Qfa", "krxfwmanager -d 21:00.0 --image-file fw.Qfa --update"},
        {"fw update from-file fw.qfa2", "kestrun -d 21:00.0 -image fw.qfa2 burn"},
        // As the loop hands the line on when a pipe followed the file name.
        {"fw update from-file image.bin ", "kestrun -d 21:00.0 -image image.bin -y burn"},
        {"fw update from-file ./v1.2/fw.qfa\t", "krxfwmanager -d 21:00.0 --image-file ./v1.2/fw.qfa --update"},
        {"fw update online", "krxfwmanager -d 21:00.0 --online"},
        {"port autonegotiation on speed 25G", "krxlink -d 21:00.0 -s 25G"},
        {"port autonegotiation off speed 25G", "krxlink -d 21:00.0 --link_mode_force -s 25G"},
        {"port fec auto", "krxlink -d 21:00.0 --fec AU"},
        {"port fec firecode", "krxlink -d 21:00.0 --fec FC"},
        {"port fec no-fec", "krxlink -d 21:00.0 --fec NF"},
        {"port fec rs", "krxlink -d 21:00.0 --fec RS"},
        {"port fec show", "krxlink -d 21:00.0 --show_fec"},
        {"port info", "krxlink -d 21:00.0"},
        {"port speed HDR,FDR", "krxlink -d 21:00.0 -s HDR,FDR"},
        {"port state down", "krxlink -d 21:00.0 --port_state DN"},
        {"port state up", "krxlink -d 21:00.0 --port_state UP"},
        {"port state toggle", "krxlink -d 21:00.0 --port_state TG"},
        {"port type eth", "krxconfig -d 21:00.0 s LINK_TYPE_P1=ETH"},
        {"port type ib", "krxconfig -d 21:00.0 s LINK_TYPE_P1=IB"},
        {" \tport\t speed   SDR ", "krxlink -d 21:00.0 -s SDR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Walk walk = Handle(c.line);
        // ASSERT_EQ leaves the whole test at the first failing line; the scoped trace names that
        // line.
        ASSERT_EQ(walk.status, Status::CommandReady);
        EXPECT_TRUE(walk.command.sudo);
        walk.dictionary.Insert("DEVICE_NAME", "21:00.0");
        EXPECT_EQ(walk.dictionary.Process(walk.command.text), c.command);
    }
}

TEST_F(CommandTreeTest, LinesThatNameNoCommand)
{
    // InputExpected reports the full length, trailing blanks included ("port speed   " gives 13);
    // UnrecognizedInput reports the start of the offending word. In "fw update from-file image"
    // the argument starts at 20 (3 + 7 + 10), and each rejected file name reports 20: no dot, a
    // dot only in a directory ("d/image"), an unregistered or empty extension, each with or
    // without a trailing blank.
    const struct {
        const char* line;
        Status status;
        Context::Position errpos;
    } cases[] = {
        {"fw", Status::InputExpected, 2},
        {"fw update", Status::InputExpected, 9},
        {"port fec", Status::InputExpected, 8},
        {"port speed", Status::InputExpected, 10},
        {"port speed   ", Status::InputExpected, 13},
        {".set device", Status::InputExpected, 11},
        {"xyz", Status::UnrecognizedInput, 0},
        {"fw foo", Status::UnrecognizedInput, 3},
        {"fw info full x", Status::UnrecognizedInput, 13},
        {"port speed HDR x", Status::UnrecognizedInput, 15},
        {"fw update from-file image", Status::UnrecognizedInput, 20},
        {"fw update from-file ./dir.d/image", Status::UnrecognizedInput, 20},
        {"fw update from-file image.zip", Status::UnrecognizedInput, 20},
        {"fw update from-file image.", Status::UnrecognizedInput, 20},
        {"fw update from-file image ", Status::UnrecognizedInput, 20},
        {"fw update from-file ./dir.d/image ", Status::UnrecognizedInput, 20},
        {".set device 21:00.0 x", Status::UnrecognizedInput, 20},
        {"FW", Status::UnrecognizedInput, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Walk walk = Handle(c.line);
        EXPECT_EQ(walk.status, c.status);
        EXPECT_EQ(walk.errpos, c.errpos);
    }
    // Neither .set line selects a device: one lacks the argument, and the other fails on "x"
    // before ArgumentIsLast runs.
    EXPECT_EQ(device_, "");
}

// The long help texts, line by line as the shell's users read them.
std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        text += (i == 0 ? "" : "\n") + lines[i];
    }
    return text;
}

// Expected root description: 36 lines, empty at both ends.
const std::vector<std::string> kIntroductionLines = {
    "",
    "ZTK shell is the frontend for the variety of ZTK tools. It should be considered",
    "as a start point  for entry level users  to make themselves familiar with tools",
    "functionality.  If you are lucky  to crash application,  discover a bug or have",
    "constructive  proposal  on  how  to improve this tool, feel free to contact the",
    "ZTK tools maintainers at ztk-tools-support@example.com.",
    "In general commands issued in shell result  in executing relevant ZTK tools. If",
    "the  command  starts with \".\" - it is likely a service command to deal with the",
    "shell itself.",
    "",
    "Use \"<TAB>\" to see available commands and subcommands.",
    "Use \".help <command>\" for help on a specific command.",
    "",
    "Key bindings",
    "",
    "Moving the cursor:",
    "  Ctrl + a   Go to the beginning of the line (Home)",
    "  Ctrl + e   Go to the end of the line (End)",
    "  Ctrl + p   Previous command (Up arrow)",
    "  Ctrl + n   Next command (Down arrow)",
    "   Alt + b   Back (left) one word",
    "   Alt + f   Forward (right) one word",
    "  Ctrl + f   Forward one character",
    "  Ctrl + b   Backward one character",
    "",
    "Command history:",
    "  Ctrl + r   Recall the last command including the specified character(s)",
    "             searches the command history as you type",
    "  Ctrl + p   Previous command in history (i.e. walk back through the command history)",
    "  Ctrl + n   Next command in history (i.e. walk forward through the command history)",
    "  Ctrl + g   Escape from history searching mode",
    "",
    "Process control:",
    "  Ctrl + l   Clear the screen",
    "  Ctrl + d   Close the shell (EXIT)",
    "",
};

// Expected help of the link speed node: 33 lines, of which AutonegotiationLines rewrites indices
// 0, 18, 22, 24, 26, 28 and 30.
const std::vector<std::string> kLinkSpeedLines = {
    "Enable link speeds.",
    "",
    "When entering values for the link speed, you can specify a single value or a",
    "list of values separated by commas.",
    "For example, you can enter \"HDR\" for a single value or \"HDR,FDR,SDR\" for a list",
    "of values.",
    "Autocomplete function suggests the possible values for the link speed as you",
    "type.",
    "Please be aware that in the current version of ztkShell the autocomplete feature",
    "only works for the first value in the list of values separated by commas.",
    "Additionally, autocompletion list includes all possible speeds, some of which",
    "may not be supported by the device. The \"krxlink\"-tool will notify you if the",
    "chosen speed is not supported by the device.",
    "We apologize for any inconvenience this may cause and are working to address",
    "this limitation in future updates.",
    "",
    "Example:",
    "",
    "    ztkShell [21:00.0]> port speed <TAB>",
    "    100G     100G_4X  2.5G     25G      40X      50G_2X   EDR      HDR      SDR",
    "    100G_1X  10G      200G_2X  400G_4X  50G      800G_8X  FDR      NDR",
    "    100G_2X  1G       200G_4X  400G_8X  50G_1X   DDR      FDR10    QDR",
    "    ztkShell [21:00.0]> port speed FDR<Enter>",
    "",
    "    <suppose to enable FDR if device supports it>",
    "",
    "    ztkShell [21:00.0]> port speed FDR<TAB>",
    "    FDR    FDR10",
    "    ztkShell [21:00.0]> port speed FDR,HDR,SDR<Enter>",
    "",
    "    <suppose to enable FDR, HDR, and SDR if device supports them>",
    "",
    "    ztkShell [21:00.0]>",
};

// The autonegotiation variants differ from the speed text in seven lines.
std::vector<std::string> AutonegotiationLines(const std::string& variant)
{
    // Any variant other than "on" gets the disable wording.
    const bool on = variant == "on";
    const std::string enable = on ? "enable" : "disable";
    const std::string command = "    ztkShell [21:00.0]> port autonegotiation " + variant + " speed ";
    std::vector<std::string> lines = kLinkSpeedLines;
    lines[0] = on ? "Enable autonegotiation for the given link speeds." : "Disable autonegotiation for given link speeds.";
    lines[18] = command + "<TAB>";
    lines[22] = command + "FDR<Enter>";
    lines[24] = "    <suppose to " + enable + " autonegotiation for FDR if device supports it>";
    lines[26] = command + "FDR<TAB>";
    lines[28] = command + "FDR,HDR,SDR<Enter>";
    lines[30] = "    <suppose to " + enable + " autonegotiation for FDR, HDR, and SDR if device supports them>";
    return lines;
}

// Expected help of the device selection node: 29 lines.
const std::vector<std::string> kDeviceSelectionLines = {
    "",
    "Set device to operate with.",
    "",
    "Usage: .set device <device>",
    "",
    "<device> is one of:",
    "    - Bus:Device.Function (BDF) Notation describing device",
    "    - Device name",
    "",
    "the latter requires DVK service to be run (use \"sudo dvk start\" to run it)",
    "",
    "Selected  device  will  be displayed in  shell prompt. Tools will operate with",
    "selected device or at least will attempt to do that. It is your responsibility",
    "to make sure device you aim to work with is actually exists.",
    "",
    "Example:",
    "",
    "    ztkShell> .set device <TAB>",
    "    21:00.0  21:00.1  22:00.0  41:00.0  41:00.1",
    "    ztkShell> .set device 22:00.0",
    "    ztkShell [22:00.0]>",
    "",
    "    ztkShell> .set device <TAB>/dev/dvk/zq41<TAB>",
    "    /dev/dvk/zq4103_pci_cr0     /dev/dvk/zq4115_pciconf0.1",
    "    /dev/dvk/zq4119_pciconf0    /dev/dvk/zq4123_pciconf0.1",
    "    /dev/dvk/zq4127_pciconf0    /dev/dvk/zq4103_pciconf0",
    "    ztkShell [/dev/dvk/zq4115_pciconf0]> .set device /dev/dvk/zq4115_pciconf0",
    "    ztkShell [/dev/dvk/zq4115_pciconf0]>",
    "",
};

TEST_F(CommandTreeTest, HelpNamesTheDeepestNodeReached)
{
    // These size checks run before the cases array is built, so AutonegotiationLines never indexes
    // a shorter list.
    ASSERT_EQ(kIntroductionLines.size(), 36u);
    ASSERT_EQ(kLinkSpeedLines.size(), 33u);
    ASSERT_EQ(kDeviceSelectionLines.size(), 29u);
    const std::string introduction = Joined(kIntroductionLines);
    // ".help fw nothing" falls back to fw's own text because "nothing" names no child, while
    // ".help nothing more" is empty because the unknown word has more after it. ".help .help"
    // reaches the help node through root and returns the introduction, and "  .help  " hands root
    // only blanks.
    const struct {
        const char* line;
        std::string message;
    } cases[] = {
        {".help", introduction},
        {"  .help  ", introduction},
        {".help fw", "Firmware manipulation routines"},
        {".help fw nothing", "Firmware manipulation routines"},
        {".help nothing more", ""},
        {".help fw info full", "Dump detailed device firmware characteristics"},
        {".help port speed", Joined(kLinkSpeedLines)},
        {".help port autonegotiation on speed", Joined(AutonegotiationLines("on"))},
        {".help port autonegotiation off speed", Joined(AutonegotiationLines("off"))},
        {".help fw update from-file", "Usage:\n  fw update from-file <filename>\n\nBurn device flash with image taken "
                                      "from local file.\n\n <filename> image file (*.bin, *.qfa or *.qfa2)"},
        {".help .set device", Joined(kDeviceSelectionLines)},
        {".help .help", introduction},
        {".help port speed HDR", Joined(kLinkSpeedLines)}, // words after an argument node are its children
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Walk walk = Handle(c.line);
        // Every case, the empty message included, expects MessageReady.
        EXPECT_EQ(walk.status, Status::MessageReady);
        EXPECT_EQ(walk.message, c.message);
    }
}

// As these expectations show, CompletionCandidates returns candidates in byte order. A lone
// candidate carries a trailing space so typing can continue, while two or more, such as "FDR" and
// "FDR10", stay bare.
TEST_F(CommandTreeTest, CompletionOffersWholeTokens)
{
    // LinkSpeeds() in byte order: "2.5G" precedes "200G_2X" because '.' sorts before '0', and
    // "100G_4X" precedes "10G" because '0' sorts before 'G'.
    const std::vector<std::string> speedsSorted = {
        "100G",    "100G_1X", "100G_2X", "100G_4X", "10G", "1G",  "2.5G", "200G_2X", "200G_4X",
        "25G",     "400G_4X", "400G_8X", "40X",     "50G", "50G_1X", "50G_2X", "800G_8X", "DDR",
        "EDR",     "FDR",     "FDR10",   "HDR",     "NDR", "QDR", "SDR"};
    // Some results are empty: "fw info full " because full has no children, "port speed HDR,F"
    // because no value starts with it, "port speed HDR " because speed has no children, and the
    // unknown words. ".help " omits ".help" itself.
    const struct {
        const char* text;
        std::vector<std::string> candidates;
    } cases[] = {
        {"", {".help", ".set", "balsa", "fw", "port"}},
        {"f", {"fw "}},
        {"fw", {"fw "}},
        {"fw ", {"config-dump", "crspace", "info", "reset", "update"}},
        {"  fw\tin", {"info "}},
        {"fw info ", {"full "}},
        {"fw info full ", {}},
        {"port speed ", speedsSorted},
        {"port speed FDR", {"FDR", "FDR10"}},
        {"port speed HDR", {"HDR "}},
        {"port speed HDR,F", {}},
        {"port speed HDR ", {}},
        {"port autonegotiation o", {"off", "on"}},
        {"port autonegotiation on speed 40", {"400G_4X", "400G_8X", "40X"}},
        {".help ", {".set", "balsa", "fw", "port"}},
        {".help .", {".set "}},
        {".help fw ", {"config-dump", "crspace", "info", "reset", "update"}},
        {".s", {".set "}},
        {"xyz", {}},
        {"xyz ", {}},
        {"fw xyz ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        EXPECT_THAT(CompletionCandidates(root_, c.text), ElementsAreArray(c.candidates));
    }
}

TEST(ShellContexts, DebugDumpOfASubtree)
{
    // With one child the map's order cannot matter; the parent has no template, so it prints
    // "noop".
    SingleTokenContext node("port");
    auto info = std::make_unique<SingleTokenContext>("info");
    info->SetCommandTemplate({"krxlink -d %DEVICE_NAME%", true});
    node.AddChild("info", std::move(info));
    EXPECT_EQ(node.ToString(),
              "keyword: port\ncommand template: noop\n{ keyword: info\ncommand template: krxlink -d %DEVICE_NAME%\n }");
}

TEST(ShellContexts, AddChildReplacesAChildOfTheSameName)
{
    // The second "fw" replaces the first: Handle runs the second's template, and Complete("")
    // lists one bare name, without the trailing space CompletionCandidates adds.
    SingleTokenContext root("");
    root.AddChild("fw", std::make_unique<SingleTokenContext>("fw"));
    auto second = std::make_unique<SingleTokenContext>("fw");
    second->SetCommandTemplate({"second", true});
    root.AddChild("fw", std::move(second));
    CommandTemplate command;
    utils::Dictionary dictionary;
    std::string message;
    Context::Position errpos = 0;
    EXPECT_EQ(root.Handle("fw", 0, command, dictionary, message, errpos), Context::Status::CommandReady);
    EXPECT_EQ(command.text, "second");
    EXPECT_THAT(root.Complete(""), ElementsAre("fw"));
}

TEST(ShellContexts, FirstTemplateOfAnExtensionStays)
{
    // Calling Handle on the node directly makes "a.bin" its argument; the node's empty key leaves
    // the dictionary alone.
    MultiCommandByFileExtensionContext node("from-file");
    node.AddCommandTemplate({"#BIN#first %IMAGE_FILENAME%#", true});
    // This template is dropped: "BIN" was lowercased to "bin" when registered, so the first
    // template and its sudo flag stay.
    node.AddCommandTemplate({"~bin~second~", false});
    CommandTemplate command;
    utils::Dictionary dictionary;
    std::string message;
    Context::Position errpos = 0;
    EXPECT_EQ(node.Handle("a.bin", 0, command, dictionary, message, errpos), Context::Status::CommandReady);
    EXPECT_EQ(command.text, "first %IMAGE_FILENAME%");
    EXPECT_TRUE(command.sudo);
}

using ShellContextsDeathTest = testing::Test;

// The DeathTest suffix makes gtest run this suite before the others; "internal error" matches
// ProgrammingError's message.
TEST(ShellContextsDeathTest, BrokenInvariantsEndTheProgram)
{
    // "" and "##" are too short, "#bin#cmd" and "#bin#cmd#x" do not end with the delimiter,
    // "#bin#a#b#" has a fourth delimiter, and "#bincmd#" has only two.
    for (const char* extensionTemplate : {"", "##", "#bin#cmd", "#bin#cmd#x", "#bin#a#b#", "#bincmd#"}) {
        SCOPED_TRACE(extensionTemplate);
        EXPECT_DEATH(MultiCommandByFileExtensionContext("f").AddCommandTemplate({extensionTemplate, true}),
                     "internal error");
    }
    // A keyword node given a key aborts as soon as it handles any line.
    EXPECT_DEATH(
        {
            SingleTokenContext keyword("fw");
            keyword.SetKey("KEY");
            CommandTemplate command;
            utils::Dictionary dictionary;
            std::string message;
            Context::Position errpos = 0;
            keyword.Handle("x", 0, command, dictionary, message, errpos);
        },
        "internal error");
    // A blank inside the token breaks the one-word rule.
    EXPECT_DEATH(LinkSpeedContext("speed").CompleteSecondToken("HDR FDR"), "internal error");
}

}  // namespace
