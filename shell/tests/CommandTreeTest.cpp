// The command tree: walks of typed lines to templates, messages and
// errors; help; completion of keywords and values; the tree's invariants.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/CommandTree.h"
#include "shell/HelpTexts.h"
#include "shell/context/ArgumentContexts.h"

namespace {

using namespace vrk::ztk::shell;
using testing::ElementsAre;
using testing::ElementsAreArray;
using Status = Context::Status;

class CommandTreeTest : public testing::Test {
protected:
    CommandTreeTest() { BuildCommandTree(root_, device_); }

    struct Walk {
        Status status;
        CommandTemplate command;
        utils::Dictionary dictionary;
        std::string message;
        Context::Position errpos = 0;
    };
    Walk Handle(const std::string& line)
    {
        Walk walk;
        walk.status = root_.Handle(line, 0, walk.command, walk.dictionary, walk.message, walk.errpos);
        return walk;
    }

    SingleTokenContext root_{""};
    std::string device_;
};

TEST_F(CommandTreeTest, EveryCommandComposesItsToolLine)
{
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
        ASSERT_EQ(walk.status, Status::CommandReady);
        EXPECT_TRUE(walk.command.sudo);
        walk.dictionary.Insert("DEVICE_NAME", "21:00.0");
        EXPECT_EQ(walk.dictionary.Process(walk.command.text), c.command);
    }
}

TEST_F(CommandTreeTest, LinesThatNameNoCommand)
{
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
        {".set device 21:00.0 x", Status::UnrecognizedInput, 20},
        {"FW", Status::UnrecognizedInput, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Walk walk = Handle(c.line);
        EXPECT_EQ(walk.status, c.status);
        EXPECT_EQ(walk.errpos, c.errpos);
    }
    EXPECT_EQ(device_, "");
}

TEST_F(CommandTreeTest, HelpNamesTheDeepestNodeReached)
{
    const struct {
        const char* line;
        std::string message;
    } cases[] = {
        {".help", help::kIntroduction},
        {"  .help  ", help::kIntroduction},
        {".help fw", "Firmware manipulation routines"},
        {".help fw nothing", "Firmware manipulation routines"},
        {".help nothing more", ""},
        {".help fw info full", "Dump detailed device firmware characteristics"},
        {".help port speed", help::kLinkSpeed},
        {".help port autonegotiation off speed", help::kAutonegotiationOffSpeed},
        {".help fw update from-file", help::kFirmwareUpdateFromFile},
        {".help .set device", help::kDeviceSelection},
        {".help .help", help::kIntroduction},
        {".help port speed HDR", help::kLinkSpeed}, // words after an argument node are its children
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Walk walk = Handle(c.line);
        EXPECT_EQ(walk.status, Status::MessageReady);
        EXPECT_EQ(walk.message, c.message);
    }
    std::string introduction = help::kIntroduction;
    // 36 lines, the last one empty: the text ends with a newline.
    EXPECT_EQ(std::count(introduction.begin(), introduction.end(), '\n'), 35);
    EXPECT_EQ(introduction.back(), '\n');
    EXPECT_EQ(std::string(help::kLinkSpeed).rfind("    ztkShell [21:00.0]>"),
              std::string(help::kLinkSpeed).size() - 23);
}

TEST_F(CommandTreeTest, CompletionOffersWholeTokens)
{
    const std::vector<std::string> speedsSorted = {
        "100G",    "100G_1X", "100G_2X", "100G_4X", "10G", "1G",  "2.5G", "200G_2X", "200G_4X",
        "25G",     "400G_4X", "400G_8X", "40X",     "50G", "50G_1X", "50G_2X", "800G_8X", "DDR",
        "EDR",     "FDR",     "FDR10",   "HDR",     "NDR", "QDR", "SDR"};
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
    SingleTokenContext node("port");
    auto info = std::make_unique<SingleTokenContext>("info");
    info->SetCommandTemplate({"krxlink -d %DEVICE_NAME%", true});
    node.AddChild("info", std::move(info));
    EXPECT_EQ(node.ToString(),
              "keyword: port\ncommand template: noop\n{ keyword: info\ncommand template: krxlink -d %DEVICE_NAME%\n }");
}

TEST(ShellContexts, AddChildReplacesAChildOfTheSameName)
{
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
    MultiCommandByFileExtensionContext node("from-file");
    node.AddCommandTemplate({"#BIN#first %IMAGE_FILENAME%#", true});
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

TEST(ShellContextsDeathTest, BrokenInvariantsEndTheProgram)
{
    for (const char* extensionTemplate : {"", "##", "#bin#cmd", "#bin#cmd#x", "#bin#a#b#", "#bincmd#"}) {
        SCOPED_TRACE(extensionTemplate);
        EXPECT_DEATH(MultiCommandByFileExtensionContext("f").AddCommandTemplate({extensionTemplate, true}),
                     "internal error");
    }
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
    EXPECT_DEATH(LinkSpeedContext("speed").CompleteSecondToken("HDR FDR"), "internal error");
}

}  // namespace
