// ztk-shell end to end on a pseudo-terminal: typed commands, Tab, Enter,
// Ctrl+C and Ctrl+D, against a simulated machine whose PCI functions lspci
// lists. A stub sudo and stub tools on PATH record the argv they get.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include "shell/tests/ShellStubs.h"
#include "tests/sim/SimulatedMachine.h"
#include "tests/sim/sysfs/SysfsPciTree.h"
#include "tests/support/AnotherUser.h"
#include "tests/support/FileContent.h"
#include "tests/support/MountSandbox.h"
#include "tests/support/PtySession.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using ztk_shell_test::WriteStubs;
using ztk_test::PtySession;

const std::string kPromptEnd = "ztkShell\033[0m> ";
const std::string kDevicePromptEnd = "]\033[0m> ";

// The shell in dir/work, or in the directory given, with the environment
// given added.
std::unique_ptr<PtySession> StartShell(const std::string& dir, std::vector<std::string> args = {},
                                       const std::string& directory = "", std::vector<std::string> environment = {})
{
    args.insert(args.begin(), ZTK_SHELL_PROGRAM);
    const std::vector<std::string> stubs = ztk_shell_test::StubEnvironment(dir);
    environment.insert(environment.end(), stubs.begin(), stubs.end());
    return std::make_unique<PtySession>(args, environment, directory.empty() ? dir + "/work" : directory);
}

// The argv lines recorded after the first seen ones; seen moves on.
std::vector<std::string> RecordedRuns(const std::string& dir, size_t& seen)
{
    std::ifstream in(dir + "/record");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    std::vector<std::string> fresh(lines.begin() + static_cast<long>(std::min(seen, lines.size())), lines.end());
    seen = lines.size();
    return fresh;
}

class ShellProgramTest : public testing::Test {
protected:
    ShellProgramTest() : sysfs_(sandbox_)
    {
        for (auto [bus, function] : {std::pair{0x21, 0}, {0x21, 1}}) {
            ztk_sim::SysfsPciFunction pci;
            pci.address.bus = static_cast<uint8_t>(bus);
            pci.address.function = static_cast<uint8_t>(function);
            sysfs_.Add(pci);
        }
        dir_ = WriteStubs(sandbox_);
    }

    std::unique_ptr<PtySession> Start(std::vector<std::string> args = {}, std::vector<std::string> environment = {})
    {
        return StartShell(dir_, std::move(args), "", std::move(environment));
    }
    std::vector<std::string> Runs() { return RecordedRuns(dir_, seen_); }

    std::string History() { return ztk_test::FileContent(dir_ + "/work/ztkshell_history"); }

    ztk_test::MountSandbox sandbox_;
    ztk_sim::SysfsPciTree sysfs_;
    std::string dir_;
    size_t seen_ = 0;
};

TEST_F(ShellProgramTest, EveryCommandRunsItsToolThroughSudo)
{
    const struct {
        const char* line;
        const char* run;
    } cases[] = {
        {"balsa show", "[ztk_shell_balsa]"},
        {"fw config-dump", "[krxconfig] [-d] [21:00.0] [-e] [q]"},
        {"fw crspace", "[dvkdump] [21:00.0]"},
        {"fw info", "[kestrun] [-d] [21:00.0] [q]"},
        {"fw info full", "[kestrun] [-d] [21:00.0] [q] [full]"},
        {"fw reset", "[krxfwreset] [-d] [21:00.0] [-y] [r]"},
        {"fw update from-file images/fw.bin", "[kestrun] [-d] [21:00.0] [-image] [images/fw.bin] [-y] [burn]"},
        {"fw update from-file fw.Qfa", "[krxfwmanager] [-d] [21:00.0] [--image-file] [fw.Qfa] [--update]"},
        {"fw update from-file fw.qfa2", "[kestrun] [-d] [21:00.0] [-image] [fw.qfa2] [burn]"},
        {"fw update online", "[krxfwmanager] [-d] [21:00.0] [--online]"},
        {"port autonegotiation on speed 25G", "[krxlink] [-d] [21:00.0] [-s] [25G]"},
        {"port autonegotiation off speed 25G", "[krxlink] [-d] [21:00.0] [--link_mode_force] [-s] [25G]"},
        {"port fec auto", "[krxlink] [-d] [21:00.0] [--fec] [AU]"},
        {"port fec firecode", "[krxlink] [-d] [21:00.0] [--fec] [FC]"},
        {"port fec no-fec", "[krxlink] [-d] [21:00.0] [--fec] [NF]"},
        {"port fec rs", "[krxlink] [-d] [21:00.0] [--fec] [RS]"},
        {"port fec show", "[krxlink] [-d] [21:00.0] [--show_fec]"},
        {"port info", "[krxlink] [-d] [21:00.0]"},
        {"port speed HDR,FDR,SDR", "[krxlink] [-d] [21:00.0] [-s] [HDR,FDR,SDR]"},
        {"port state down", "[krxlink] [-d] [21:00.0] [--port_state] [DN]"},
        {"port state up", "[krxlink] [-d] [21:00.0] [--port_state] [UP]"},
        {"port state toggle", "[krxlink] [-d] [21:00.0] [--port_state] [TG]"},
        {"port type eth", "[krxconfig] [-d] [21:00.0] [s] [LINK_TYPE_P1=ETH]"},
        {"port type ib", "[krxconfig] [-d] [21:00.0] [s] [LINK_TYPE_P1=IB]"},
    };
    auto shell = Start({"21:00.0"});
    shell->WaitForPrompt("ztkShell [21:00.0" + kDevicePromptEnd);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        shell->Type(std::string(c.line) + "\r");
        std::string seen = shell->WaitForPrompt(kDevicePromptEnd);
        EXPECT_THAT(seen, HasSubstr("\r\nexecuting '\033[1;31msudo "));
        EXPECT_THAT(seen, Not(HasSubstr("not recognized")));
        std::string run = c.run;
        EXPECT_THAT(Runs(), ElementsAre("sudo " + run, run.substr(1, run.find(']') - 1) + run.substr(run.find(']') + 1)));
    }
    shell->Type("\x04");
    EXPECT_EQ(shell->WaitExit(), 0);
}

TEST_F(ShellProgramTest, TypedValuesStayOneArgumentAndRunNothing)
{
    auto shell = Start({"21:00.0"});
    shell->WaitForPrompt(kDevicePromptEnd);
    shell->Type("fw update from-file x;{touch,pwned};$({touch,pwned2}).bin\r");
    std::string seen = shell->WaitForPrompt(kDevicePromptEnd);
    EXPECT_THAT(seen, HasSubstr("sudo kestrun -d 21:00.0 -image 'x;{touch,pwned};$({touch,pwned2}).bin' -y burn"));
    EXPECT_THAT(Runs(), ElementsAre("sudo [kestrun] [-d] [21:00.0] [-image] [x;{touch,pwned};$({touch,pwned2}).bin] "
                                    "[-y] [burn]",
                                    testing::StartsWith("kestrun ")));
    EXPECT_NE(access((dir_ + "/work/pwned").c_str(), F_OK), 0);
    EXPECT_NE(access((dir_ + "/work/pwned2").c_str(), F_OK), 0);

    // Characters beyond ASCII arrive whole.
    shell->Type("fw update from-file \u00e9t\u00e9.bin\r");
    shell->WaitFor("executing");
    shell->WaitForPrompt(kDevicePromptEnd);
    EXPECT_THAT(Runs(), ElementsAre("sudo [kestrun] [-d] [21:00.0] [-image] [\u00e9t\u00e9.bin] [-y] [burn]",
                                    testing::StartsWith("kestrun ")));

    // A file name under the home directory or a variable, as bash expands
    // them, and a pipe after it.
    shell->Type("fw update from-file ~/work/images/fw.bin | cat\r");
    seen = shell->WaitForPrompt(kDevicePromptEnd);
    EXPECT_THAT(seen, HasSubstr("sudo kestrun -d 21:00.0 -image " + dir_ + "/work/images/fw.bin -y burn| cat"));
    EXPECT_THAT(seen, HasSubstr("link up"));
    EXPECT_THAT(Runs(), ElementsAre("sudo [kestrun] [-d] [21:00.0] [-image] [" + dir_ + "/work/images/fw.bin] [-y] [burn]",
                                    testing::StartsWith("kestrun ")));
    shell->Type("fw update from-file ${HOME}/new.qfa\r");
    shell->WaitForPrompt(kDevicePromptEnd);
    EXPECT_THAT(Runs(), ElementsAre("sudo [krxfwmanager] [-d] [21:00.0] [--image-file] [" + dir_ + "/new.qfa] [--update]",
                                    testing::StartsWith("krxfwmanager ")));

    // The pipe suffix is the user's own shell text: passed on as typed,
    // less a trailing '&'.
    shell->Type("port info | grep up &\r");
    seen = shell->WaitForPrompt(kDevicePromptEnd);
    EXPECT_THAT(seen, HasSubstr("executing '\033[1;31msudo krxlink -d 21:00.0| grep up\033[0m'"));
    EXPECT_THAT(seen, HasSubstr("link up"));
    EXPECT_THAT(seen, Not(HasSubstr("link down")));
    EXPECT_THAT(Runs(), ElementsAre("sudo [krxlink] [-d] [21:00.0]", "krxlink [-d] [21:00.0]"));
    shell->Type("\x04");
    EXPECT_EQ(shell->WaitExit(), 0);
}

// Another user plants, in a directory everybody writes to, names that would
// change the line (a pipe, a variable the typed value's expansion replaces)
// or the terminal (a title, a cleared screen, a control sequence, reversed
// text, a byte no terminal should guess at), beside an ordinary file of the
// same prefix. Tab completes the ordinary file alone and it alone reaches
// the tool; with a second ordinary file, a second Tab lists the two and
// nothing else; the terminal receives none of the planted sequences. A pipe
// the person types still works.
TEST_F(ShellProgramTest, CompletionOffersNoNamePlantedToChangeTheLineOrTheTerminal)
{
    const std::string shared = dir_ + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const struct {
        const char* name;
        const char* sequence; // what must not reach the terminal
    } planted[] = {
        {"fw-5.2.bin|id>planted-ran", "|id"},
        {"fw-\033]0;rooted\007.bin", "\033]0;rooted\007"},
        {"fw-\033[2J.bin", "\033[2J"},
        {"fw-\302\2332J.bin", "\302\233"},
        {"fw-\342\200\256nib.bin", "\342\200\256"},
        {"fw-\377.bin", "\377"},
        {"fw-$HOME.bin", "$HOME"},
        {"fw-${PATH}.bin", "${PATH}"},
    };
    for (const auto& p : planted) {
        ASSERT_EQ(ztk_test::RunAsAnotherUser([&] { return std::ofstream(shared + "/" + p.name) ? 0 : 1; }), 0) << p.name;
    }
    const std::string image = shared + "/fw-5.2.bin";
    sandbox_.WriteFile(image, "");
    const std::string run = "sudo [kestrun] [-d] [21:00.0] [-image] [" + image + "] [-y] [burn]";

    auto shell = Start({"21:00.0"});
    shell->WaitForPrompt(kDevicePromptEnd);
    const std::string executing = "executing '\033[1;31msudo kestrun -d 21:00.0 -image " + image + " -y burn\033[0m'";
    shell->Type("fw update from-file " + shared + "/fw-\t\r");
    std::string seen = shell->WaitForPrompt(kDevicePromptEnd);
    EXPECT_THAT(seen, HasSubstr(executing));
    EXPECT_THAT(Runs(), ElementsAre(run, testing::StartsWith("kestrun ")));

    // With a second ordinary file the second Tab lists the two, and nothing else.
    sandbox_.WriteFile(shared + "/fw-6.0.bin", "");
    shell->Type("fw update from-file " + shared + "/fw-\t\t");
    EXPECT_THAT(shell->WaitFor("fw-6.0.bin"), HasSubstr("fw-5.2.bin"));
    shell->WaitForPrompt(kDevicePromptEnd); // the line drawn again below the list
    shell->Type("5.2.bin\r");
    seen = shell->WaitForPrompt(kDevicePromptEnd);
    EXPECT_THAT(seen, HasSubstr(executing));
    EXPECT_THAT(Runs(), ElementsAre(run, testing::StartsWith("kestrun ")));

    shell->Type("fw update from-file " + image + " | tee log\r");
    seen = shell->WaitForPrompt(kDevicePromptEnd);
    EXPECT_THAT(seen,
                HasSubstr("executing '\033[1;31msudo kestrun -d 21:00.0 -image " + image + " -y burn| tee log\033[0m'"));
    EXPECT_THAT(Runs(), ElementsAre(run, testing::StartsWith("kestrun ")));
    EXPECT_EQ(ztk_test::FileContent(dir_ + "/work/log"), "link up\nlink down\n");
    shell->Type("\x04");
    EXPECT_EQ(shell->WaitExit(), 0);
    EXPECT_FALSE(ztk_test::PathExists(dir_ + "/work/planted-ran"));
    for (const auto& p : planted) {
        EXPECT_THAT(shell->Output(), Not(HasSubstr(p.sequence))) << p.name;
    }
}

// The template is filled in one pass: a value holding a placeholder, from
// the command line, ".set device" or a variable, is passed on as it stands,
// and what a variable holds is not expanded again.
TEST_F(ShellProgramTest, ValuesHoldingPlaceholdersArePassedOnAsTheyStand)
{
    const std::vector<std::string> environment = {"ZTK_TEST_DEVICE=d;%LINK_SPEED%", "ZTK_TEST_SPEED=s;%DEVICE_NAME%",
                                                  "ZTK_TEST_TILDE=~/$HOME"};
    const struct {
        const char* device;    // given on the command line
        const char* setDevice; // or chosen with ".set device"
        const char* line;
        const char* run;
    } cases[] = {
        {"q;%IMAGE_FILENAME%", nullptr, "fw update from-file a;id;b.bin",
         "[kestrun] [-d] [q;%IMAGE_FILENAME%] [-image] [a;id;b.bin] [-y] [burn]"},
        {"21:00.0", nullptr, "fw update from-file a;%DEVICE_NAME%;b.bin",
         "[kestrun] [-d] [21:00.0] [-image] [a;%DEVICE_NAME%;b.bin] [-y] [burn]"},
        {nullptr, "q;%LINK_SPEED%", "port speed x;%DEVICE_NAME%", "[krxlink] [-d] [q;%LINK_SPEED%] [-s] [x;%DEVICE_NAME%]"},
        {nullptr, "$ZTK_TEST_DEVICE", "port speed $ZTK_TEST_SPEED", "[krxlink] [-d] [d;%LINK_SPEED%] [-s] [s;%DEVICE_NAME%]"},
        {"$ZTK_TEST_TILDE", nullptr, "fw update from-file $ZTK_TEST_TILDE.bin",
         "[kestrun] [-d] [~/$HOME] [-image] [~/$HOME.bin] [-y] [burn]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto shell = Start(c.device != nullptr ? std::vector<std::string>{c.device} : std::vector<std::string>{},
                           environment);
        if (c.setDevice != nullptr) {
            shell->WaitForPrompt(kPromptEnd);
            shell->Type(std::string(".set device ") + c.setDevice + "\r");
        }
        shell->WaitForPrompt(kDevicePromptEnd);
        shell->Type(std::string(c.line) + "\r");
        shell->WaitFor("executing");
        shell->WaitForPrompt(kDevicePromptEnd);
        std::string run = c.run;
        EXPECT_THAT(Runs(), ElementsAre("sudo " + run, run.substr(1, run.find(']') - 1) + run.substr(run.find(']') + 1)));
        shell->Type("\x04");
        EXPECT_EQ(shell->WaitExit(), 0);
    }
}

TEST_F(ShellProgramTest, MessagesOfTheWalkAndTheDevice)
{
    auto shell = Start();
    std::string seen = shell->WaitForPrompt(kPromptEnd);
    EXPECT_THAT(seen, HasSubstr("\033[1;32mztkShell\033[0m> "));

    shell->Type("fw\r");
    EXPECT_THAT(shell->WaitForPrompt(kPromptEnd), HasSubstr("\r\nexpected input at position 3\r\n\r\nfw\r\n   ^\r\n\r\n"));
    shell->Type("fw foo\r");
    EXPECT_THAT(shell->WaitForPrompt(kPromptEnd),
                HasSubstr("\r\nunrecognized input at position 3\r\n\r\nfw foo\r\n   ^\r\n\r\n"));
    shell->Type(".help fw nothing\r");
    EXPECT_THAT(shell->WaitForPrompt(kPromptEnd), HasSubstr("\r\nFirmware manipulation routines\r\n\r\n"));
    shell->Type("fw info\r");
    EXPECT_THAT(shell->WaitForPrompt(kPromptEnd),
                HasSubstr("\r\nDevice to operate with is not defined. Use '.set device <device>' to set the device.\r\n"));
    EXPECT_THAT(Runs(), ElementsAre());
    shell->Type("balsa show\r");
    EXPECT_THAT(shell->WaitForPrompt(kPromptEnd), HasSubstr("executing '\033[1;31msudo ztk_shell_balsa\033[0m'"));
    EXPECT_THAT(Runs(), ElementsAre("sudo [ztk_shell_balsa]", "ztk_shell_balsa"));

    // A device the listing lacks: selected with a warning, shown, warned
    // about by each command, and still passed on.
    shell->Type(".set device 99:00.0\r");
    seen = shell->WaitForPrompt("ztkShell [99:00.0" + kDevicePromptEnd);
    EXPECT_THAT(seen, HasSubstr("Warning: selected device '99:00.0' is not recognized by the application."));
    shell->Type("port info\r");
    seen = shell->WaitForPrompt(kDevicePromptEnd);
    EXPECT_THAT(seen, HasSubstr("\033[1;33mWarning: selected device '99:00.0' is not recognized - tools may "
                                "misbehave.\033[0m\r\n\r\nexecuting '\033[1;31msudo krxlink -d 99:00.0\033[0m'"));
    EXPECT_THAT(Runs(), ElementsAre("sudo [krxlink] [-d] [99:00.0]", "krxlink [-d] [99:00.0]"));
    shell->Type(".set device 21:00.1\r");
    EXPECT_THAT(shell->WaitForPrompt("ztkShell [21:00.1" + kDevicePromptEnd), Not(HasSubstr("Warning")));
    shell->Type("\x04");
    EXPECT_EQ(shell->WaitExit(), 0);
    EXPECT_EQ(shell->Output().substr(shell->Output().size() - 2), "\r\n");
}

TEST_F(ShellProgramTest, TwoArgumentsSelectNoDevice)
{
    auto shell = Start({"21:00.0", "21:00.1"});
    shell->WaitForPrompt(kPromptEnd);
    shell->Type("\x04");
    EXPECT_EQ(shell->WaitExit(), 0);
    EXPECT_THAT(shell->Output(), Not(HasSubstr("[21:00")));
}

TEST_F(ShellProgramTest, TabCompletesKeywordsValuesDevicesAndFiles)
{
    auto shell = Start();
    shell->WaitForPrompt(kPromptEnd);
    // Two candidates: the first Tab completes their common part, the second
    // lists them.
    shell->Type(".set device 2\t");
    shell->Type("\t");
    shell->WaitFor("21:00.0 21:00.1");
    shell->Type("1\r");
    shell->WaitForPrompt("ztkShell [21:00.1" + kDevicePromptEnd);

    // A lone keyword is completed with a blank after it.
    shell->Type("f\ti\t\r");
    shell->WaitFor("executing");
    shell->WaitForPrompt(kDevicePromptEnd);
    EXPECT_THAT(Runs(), ElementsAre("sudo [kestrun] [-d] [21:00.1] [q]", "kestrun [-d] [21:00.1] [q]"));

    shell->Type("port speed FD\t\t");
    shell->WaitFor("FDR   FDR10");
    shell->Type("10\r");
    shell->WaitFor("executing");
    shell->WaitForPrompt(kDevicePromptEnd);
    EXPECT_THAT(Runs(), ElementsAre("sudo [krxlink] [-d] [21:00.1] [-s] [FDR10]", "krxlink [-d] [21:00.1] [-s] [FDR10]"));

    // A directory gets '/', a file a blank.
    shell->Type("fw update from-file im\tfw\t\r");
    shell->WaitFor("executing");
    shell->WaitForPrompt(kDevicePromptEnd);
    EXPECT_THAT(Runs(), ElementsAre("sudo [kestrun] [-d] [21:00.1] [-image] [images/fw.bin] [-y] [burn]",
                                    testing::StartsWith("kestrun ")));

    // The empty line lists the commands.
    shell->Type("\t\t");
    shell->WaitFor(".help .set  balsa fw    port");
    shell->Type("\x04");
    EXPECT_EQ(shell->WaitExit(), 0);
}

TEST_F(ShellProgramTest, CtrlCDropsTheLineOrStopsTheToolButNotTheShell)
{
    auto shell = Start({"21:00.0"});
    shell->WaitForPrompt(kDevicePromptEnd);
    shell->Type("fw info");
    shell->WaitFor("fw info");
    shell->Type("\x03");
    shell->WaitForPrompt("^C\r\n\033[1;32mztkShell [21:00.0" + kDevicePromptEnd);
    shell->Type("\r");
    shell->WaitForPrompt(kDevicePromptEnd);
    EXPECT_THAT(Runs(), ElementsAre());

    sandbox_.WriteFile(dir_ + "/hold", "");
    shell->Type("port info\r");
    shell->WaitFor("tool started");
    shell->Type("\x03");
    std::string seen = shell->WaitForPrompt(kDevicePromptEnd);
    EXPECT_THAT(seen, HasSubstr("The command was ended by signal 2"));
    unlink((dir_ + "/hold").c_str());
    Runs();

    shell->Type("fw info\r");
    shell->WaitForPrompt(kDevicePromptEnd);
    EXPECT_THAT(Runs(), ElementsAre("sudo [kestrun] [-d] [21:00.0] [q]", "kestrun [-d] [21:00.0] [q]"));
    shell->Type("\x04");
    EXPECT_EQ(shell->WaitExit(), 0);
}

TEST_F(ShellProgramTest, HistoryPersistsAcrossRunsInAPrivateFile)
{
    {
        auto shell = Start();
        shell->WaitForPrompt(kPromptEnd);
        shell->Type(".help fw\r");
        shell->WaitForPrompt(kPromptEnd);
        shell->Type("   \r");
        shell->WaitForPrompt(kPromptEnd);
        shell->Type("\x04");
        EXPECT_EQ(shell->WaitExit(), 0);
    }
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/work/ztkshell_history").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Blank lines are kept too.
    EXPECT_THAT(History(), HasSubstr("\n.help\\040fw\n\\040\\040\\040\n"));

    auto shell = Start();
    shell->WaitForPrompt(kPromptEnd);
    shell->Type("\x10\x10\r"); // Ctrl+P twice: the line before the blank one
    EXPECT_THAT(shell->WaitForPrompt(kPromptEnd), HasSubstr("\r\nFirmware manipulation routines\r\n"));
    shell->Type("\x04");
    EXPECT_EQ(shell->WaitExit(), 0);
}

TEST_F(ShellProgramTest, HistoryIsNotWrittenThroughALink)
{
    sandbox_.WriteFile(dir_ + "/victim", "precious\n");
    ASSERT_EQ(symlink((dir_ + "/victim").c_str(), (dir_ + "/work/ztkshell_history").c_str()), 0);
    auto shell = Start();
    shell->WaitForPrompt(kPromptEnd);
    shell->Type(".help fw\r");
    shell->WaitForPrompt(kPromptEnd);
    shell->Type("\x04");
    EXPECT_EQ(shell->WaitExit(), 0);
    std::ifstream in(dir_ + "/victim");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "precious\n");
    struct stat st {};
    ASSERT_EQ(lstat((dir_ + "/work/ztkshell_history").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Run by a person through sudo, the shell keeps its history where they run
// it: their home, another user's directory closed to others, a sticky
// directory everybody writes to. The file it makes is the person's, so their
// later runs, with sudo or without, use it.
TEST_F(ShellProgramTest, HistoryUnderSudoIsKeptWhereThePersonRunsTheShell)
{
    constexpr uid_t kPerson = 1000;
    const std::vector<std::string> sudo = {"SUDO_UID=1000", "SUDO_GID=1000"};
    const struct {
        const char* what;
        uid_t owner;
        mode_t mode;
    } cases[] = {
        {"the person's home", kPerson, 0755},
        {"another user's directory closed to others", 4321, 0755},
        {"a sticky directory everybody writes to", 0, 01777},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string place = dir_ + "/place";
        ASSERT_EQ(mkdir(place.c_str(), c.mode), 0);
        ASSERT_EQ(chmod(place.c_str(), c.mode), 0);
        ASSERT_EQ(chown(place.c_str(), c.owner, c.owner), 0);
        {
            auto shell = StartShell(dir_, {}, place, sudo);
            shell->WaitForPrompt(kPromptEnd);
            shell->Type(".help fw\r");
            shell->WaitForPrompt(kPromptEnd);
            shell->Type("\x04");
            EXPECT_EQ(shell->WaitExit(), 0);
            EXPECT_THAT(shell->Output(), Not(HasSubstr("Command history")));
        }
        struct stat st {};
        ASSERT_EQ(stat((place + "/ztkshell_history").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kPerson);
        EXPECT_EQ(st.st_gid, kPerson);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        auto shell = StartShell(dir_, {}, place, sudo);
        shell->WaitForPrompt(kPromptEnd);
        shell->Type("\x10\r");  // Ctrl+P: the line of the run before
        EXPECT_THAT(shell->WaitForPrompt(kPromptEnd), HasSubstr("\r\nFirmware manipulation routines\r\n"));
        shell->Type("\x04");
        EXPECT_EQ(shell->WaitExit(), 0);
        std::filesystem::remove_all(place);
    }
}

// Where another user has a say (a file, link or FIFO they planted, a second
// name of root's file, a file they can write, a directory they can write
// that is not sticky), the shell neither offers their lines nor writes
// root's into the file: it says so once and runs without history.
TEST_F(ShellProgramTest, HistoryOthersControlIsNeitherLoadedNorSaved)
{
    const std::string work = dir_ + "/work";
    const std::string file = work + "/ztkshell_history";
    const std::string victim = dir_ + "/victim";
    const std::string planted = "_HiStOrY_V2_\n.help\\040fw\n";
    sandbox_.WriteFile(victim, planted, 0600);
    auto asAnotherUser = [](const std::function<int()>& plant) {
        ASSERT_EQ(ztk_test::RunAsAnotherUser(plant), 0);
    };
    auto holds = [&](const std::string& path, const std::string& bytes) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) == bytes;
    };
    struct Case {
        const char* what;
        mode_t directoryMode;
        std::function<void()> plant;
        std::string reason;
        std::function<bool()> unchanged;
    } cases[] = {
        {"their file", 01777,
         [&] { asAnotherUser([&] { return (std::ofstream(file) << planted) ? chmod(file.c_str(), 0666) : 1; }); },
         "./ztkshell_history: belongs to another user (uid 65534)", [&] { return holds(file, planted); }},
        {"their link to root's file", 01777,
         [&] { asAnotherUser([&] { return symlink(victim.c_str(), file.c_str()); }); },
         "./ztkshell_history: is a symbolic link", [&] { return holds(victim, planted); }},
        {"their FIFO", 01777, [&] { asAnotherUser([&] { return mkfifo(file.c_str(), 0666); }); },
         "./ztkshell_history: is not a regular file",
         [&] {
             struct stat st {};
             return lstat(file.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
         }},
        {"a second name of root's file", 01777, [&] { ASSERT_EQ(link(victim.c_str(), file.c_str()), 0); },
         "./ztkshell_history: has more than one link", [&] { return holds(victim, planted); }},
        {"root's file they can write", 0755,
         [&] {
             sandbox_.WriteFile(file, planted, 0666);
             ASSERT_EQ(chmod(file.c_str(), 0666), 0);
         },
         "./ztkshell_history: is writable by other users", [&] { return holds(file, planted); }},
        {"a directory they can write that is not sticky", 0777, [] {},
         "./ztkshell_history: the directory . is writable by other users and not sticky",
         [&] { return access(file.c_str(), F_OK) != 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(file.c_str());
        ASSERT_EQ(chmod(work.c_str(), 01777), 0);
        c.plant();
        ASSERT_EQ(chmod(work.c_str(), c.directoryMode), 0);

        auto shell = Start();
        shell->WaitForPrompt(kPromptEnd);
        shell->Type("\x10\r");  // Ctrl+P: their line would come back
        shell->WaitForPrompt(kPromptEnd);
        shell->Type(".help version secret\r");
        shell->WaitForPrompt(kPromptEnd);
        shell->Type("\x04");
        EXPECT_EQ(shell->WaitExit(), 0);
        const std::string& screen = shell->Output();
        EXPECT_THAT(screen, Not(HasSubstr("Firmware manipulation routines")));
        const std::string notice = "Command history is off: " + c.reason + "\r\n";
        ASSERT_NE(screen.find(notice), std::string::npos) << screen;
        EXPECT_EQ(screen.find("Command history", screen.find(notice) + 1), std::string::npos) << screen;
        EXPECT_TRUE(c.unchanged());
    }
}

// With the kernel module loaded, the device is chosen among its nodes.
TEST(ShellOnAMachine, SelectsAKernelModuleNodeByCompletion)
{
    ztk_sim::SimulatedMachine machine;
    machine.AddAdapter({0, 0x21, 0, 0}, 0x21e, "zq4123");
    machine.AddAdapter({0, 0x41, 0, 0}, 0x21e, "zq4115");
    machine.Start();
    // The machine covers /dev, binding its entries back. The kernel finds
    // the pseudo-terminals of a ptmx node in the directory of the node's
    // own file system, which the bound /dev/ptmx no longer sits in; the
    // terminals' own ptmx node carries its file system with it.
    machine.sandbox().Bind("/dev/pts/ptmx", "/dev/ptmx");
    const std::string dir = WriteStubs(machine.sandbox());
    size_t seen = 0;

    auto shell = StartShell(dir);
    shell->WaitForPrompt(kPromptEnd);
    shell->Type(".set device \t\t");
    shell->WaitFor("/dev/dvk/zq4115_pci_cr0  /dev/dvk/zq4115_pciconf0 /dev/dvk/zq4123_pci_cr0  /dev/dvk/zq4123_pciconf0");
    // The first Tab has completed the names' common part.
    shell->Type("23_pcic\t\r");
    std::string seen_text = shell->WaitForPrompt("ztkShell [/dev/dvk/zq4123_pciconf0" + kDevicePromptEnd);
    EXPECT_THAT(seen_text, Not(HasSubstr("Warning")));
    shell->Type("fw info\r");
    EXPECT_THAT(shell->WaitFor("executing"), Not(HasSubstr("Warning")));
    shell->WaitForPrompt(kDevicePromptEnd);
    EXPECT_THAT(RecordedRuns(dir, seen), ElementsAre("sudo [kestrun] [-d] [/dev/dvk/zq4123_pciconf0] [q]",
                                                     "kestrun [-d] [/dev/dvk/zq4123_pciconf0] [q]"));
    shell->Type("\x04");
    EXPECT_EQ(shell->WaitExit(), 0);
}

}  // namespace
