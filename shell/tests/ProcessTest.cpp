// Starting processes: captured and terminal runs, statuses, signals and a
// bash that cannot start; the directory test and file-name completion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "shell/CommandTree.h"
#include "shell/context/ArgumentContexts.h"
#include "shell/utils/Command.h"
#include "shell/utils/Files.h"
#include "tests/support/MountSandbox.h"

namespace {

using namespace vrk::ztk::shell;
using testing::ElementsAre;
using testing::HasSubstr;

TEST(ShellProcess, CapturedOutputAndErrorAreKeptApartInOrder)
{
    utils::Command command;
    // Lines alternate between stdout and stderr. out and err must each hold only their own lines
    // in order, and exit code 3 must land in status with signal 0.
    command.cmd = "echo out1; echo err1 >&2; echo out2; echo err2 >&2; exit 3";
    command.ExecuteDaemonic();
    EXPECT_EQ(command.out, "out1\nout2\n");
    EXPECT_EQ(command.err, "err1\nerr2\n");
    EXPECT_EQ(command.status, 3);
    EXPECT_EQ(command.signal, 0);

    std::string out, err;
    // The second argument is written to the child's stdin, so "device list\n" comes back
    // upper-cased. The one-argument form at the next check returns only the exit status.
    EXPECT_EQ(utils::ExecuteDaemonicCmd("tr a-z A-Z", "device list\n", out, err), 0);
    EXPECT_EQ(out, "DEVICE LIST\n");
    EXPECT_EQ(utils::ExecuteDaemonicCmd("exit 4"), 4);
}

TEST(ShellProcess, OutputLargerThanAPipeIsCollectedWhole)
{
    std::string out, err;
    // The child writes 1,000,000 'x' and 200,000 'z' to stdout and 300,000 'y' to stderr, each
    // well beyond a pipe's buffer. If one pipe went unread until the other closed, the child would
    // block on the full one and the call would never return.
    ASSERT_EQ(utils::ExecuteDaemonicCmd("head -c 1000000 /dev/zero | tr '\\0' x; "
                                        "head -c 300000 /dev/zero | tr '\\0' y >&2; "
                                        "head -c 200000 /dev/zero | tr '\\0' z",
                                        out, err),
              0);
    ASSERT_EQ(out.size(), 1200000u);
    // The first byte that is not 'x' sits at offset 1,000,000, where the 'z' run begins. No other
    // byte follows it, so none of stderr's 'y' bytes mix into out.
    EXPECT_EQ(out.find_first_not_of('x'), 1000000u);
    EXPECT_EQ(out.find_first_not_of('z', 1000000), std::string::npos);
    EXPECT_EQ(err, std::string(300000, 'y'));
}

TEST(ShellProcess, InputTheChildDoesNotReadIsAnErrorNotTheShellsEnd)
{
    std::string out, err;
    try {
        // The child gets 4 << 20 bytes (4 MiB) of input and exits without reading any. The write
        // then fails with EPIPE and must come back as a runtime_error carrying that text, not as a
        // SIGPIPE that ends the test process.
        utils::ExecuteDaemonicCmd("exit 0", std::string(4 << 20, 'i'), out, err);
        FAIL() << "the write of the input did not fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Broken pipe");
    }
}

TEST(ShellProcess, AChildEndedBySignalIsNotASuccess)
{
    utils::Command captured;
    captured.cmd = "kill -TERM $$";
    captured.ExecuteDaemonic();
    // A child killed by SIGTERM records the signal and also sets status to 128 + 15 = 143, so a
    // caller that checks status alone still sees a failure.
    EXPECT_EQ(captured.signal, SIGTERM);
    EXPECT_EQ(captured.status, 128 + SIGTERM);

    // The tool keeps the default disposition of SIGINT: it ends by it.
    utils::Command tool;
    // The "exit 0" is never reached. Execute reports SIGINT, and ExecuteCmd returns nonzero for
    // the same line.
    tool.cmd = "kill -INT $$; exit 0";
    tool.Execute();
    EXPECT_EQ(tool.signal, SIGINT);
    EXPECT_NE(utils::ExecuteCmd("kill -INT $$; exit 0"), 0);
    EXPECT_EQ(utils::ExecuteCmd("exit 9"), 9);
}

TEST(ShellProcess, TheShellOutlivesACtrlCWhileAToolRuns)
{
    // Runs in a separate process so the SIGINT handler installed here does not remain in the test
    // runner.
    int status = ztk_test::RunInChild([] {
        struct sigaction handler {};
        // A no-op handler stands in for the shell's own, so the test can tell whether Execute puts
        // it back afterwards.
        handler.sa_handler = [](int) {};
        sigaction(SIGINT, &handler, nullptr);
        utils::Command tool;
        // The terminal sends SIGINT to the whole foreground group: the shell
        // gets it as well as the tool.
        tool.cmd = "kill -INT $PPID; sleep 0.2; exit 7";
        tool.Execute();
        struct sigaction after {};
        sigaction(SIGINT, nullptr, &after);
        // Passes only if the tool's status 7 came through with no signal recorded, and the handler
        // in place after Execute is the one installed before it.
        return (tool.status == 7 && tool.signal == 0 && after.sa_handler == handler.sa_handler) ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

TEST(ShellProcess, ABashThatCannotStartIsReported)
{
    ztk_test::MountSandbox sandbox;
    const std::string scratch = sandbox.Tmpfs("/run/ztk-shell-test");
    sandbox.WriteFile(scratch + "/bash", "", 0644);
    sandbox.Bind(scratch + "/bash", "/bin/bash");
    utils::Command terminal;
    terminal.cmd = "true";
    EXPECT_THAT([&] { terminal.Execute(); },
                testing::ThrowsMessage<std::runtime_error>(HasSubstr("cannot start /bin/bash: Permission denied")));
    utils::Command captured;
    captured.cmd = "true";
    EXPECT_THAT([&] { captured.ExecuteDaemonic(); },
                testing::ThrowsMessage<std::runtime_error>(HasSubstr("cannot start /bin/bash: Permission denied")));
}

// The fixture directory holds plain files, names containing a blank, ';', "$(…)" and '|', a
// subdirectory, a link to that subdirectory, a link to itself and a block device node. Each of
// these is a kind of entry that IsDirectory and CompleteFilename must tell apart.
class ShellFiles : public testing::Test {
protected:
    ShellFiles()
    {
        dir_ = sandbox_.Tmpfs("/run/ztk-shell-files");
        sandbox_.WriteFile(dir_ + "/fw.bin", "");
        sandbox_.WriteFile(dir_ + "/fw.qfa", "");
        sandbox_.WriteFile(dir_ + "/fw image.bin", "");
        sandbox_.WriteFile(dir_ + "/a;b$(id).bin", "");
        sandbox_.WriteFile(dir_ + "/fw.bin|id|sh", "");
        mkdir((dir_ + "/images").c_str(), 0755);
        symlink((dir_ + "/images").c_str(), (dir_ + "/link").c_str());
        // Resolving a link to itself fails with ELOOP, which must read as "not a directory" rather
        // than as an error.
        symlink((dir_ + "/loop").c_str(), (dir_ + "/loop").c_str());
        mknod((dir_ + "/block").c_str(), S_IFBLK | 0600, makedev(7, 0));
    }

    ztk_test::MountSandbox sandbox_;
    std::string dir_;
};

TEST_F(ShellFiles, DirectoryTest)
{
    const struct {
        std::string path;
        bool directory;
    } cases[] = {
        {dir_, true},
        {dir_ + "/images", true},
        {dir_ + "/link", true},
        {dir_ + "/images/..", true},
        {dir_ + "/fw.bin", false},
        {dir_ + "/block", false},
        {dir_ + "/loop", false},
        {dir_ + "/missing", false},
        {"", false},
    };
    // Links and ".." are followed, so "link" and "images/.." count as directories, while a device
    // node, a looping link, a missing path and the empty path do not.
    for (const auto& c : cases) {
        EXPECT_EQ(utils::IsDirectory(c.path), c.directory) << c.path;
    }
    // This overwrites HOME for the rest of the process. "~" and "~/…" expand from it before the
    // test.
    setenv("HOME", dir_.c_str(), 1);
    EXPECT_TRUE(utils::IsDirectory("~"));
    EXPECT_TRUE(utils::IsDirectory("~/images"));
    EXPECT_FALSE(utils::IsDirectory("~/fw.bin"));
}

// Names with white space or '|' are never offered: the line's first '|'
// starts the user's own pipe, so a completed name must not hold one.
TEST_F(ShellFiles, FileNamesCompleteWithoutWhiteSpaceOrPipe)
{
    // Matches come back in name order. The names with ';' and "$(" are offered, while the ones
    // with a blank or '|' never appear.
    EXPECT_THAT(utils::CompleteFilename(dir_ + "/fw"), ElementsAre(dir_ + "/fw.bin", dir_ + "/fw.qfa"));
    EXPECT_THAT(utils::CompleteFilename(dir_ + "/fw.b"), ElementsAre(dir_ + "/fw.bin"));
    // Once the typed text itself holds a blank or '|', nothing can match.
    EXPECT_THAT(utils::CompleteFilename(dir_ + "/fw "), ElementsAre());
    EXPECT_THAT(utils::CompleteFilename(dir_ + "/fw.bin|"), ElementsAre());
    EXPECT_THAT(utils::CompleteFilename(dir_ + "/a"), ElementsAre(dir_ + "/a;b$(id).bin"));
    // A missing directory and a prefix with no match both give an empty list, not an error.
    EXPECT_THAT(utils::CompleteFilename(dir_ + "/missing/"), ElementsAre());
    EXPECT_THAT(utils::CompleteFilename(dir_ + "/nothing"), ElementsAre());

    // Through the tree: a lone directory gets '/', a lone file a blank.
    SingleTokenContext root("");
    std::string device;
    BuildCommandTree(root, device);
    const std::string command = "fw update from-file ";
    // Through the tree, a lone candidate is finished off: a directory, or a link to one, gets '/',
    // and a file gets a blank. Two candidates are returned bare.
    EXPECT_THAT(CompletionCandidates(root, command + dir_ + "/im"), ElementsAre(dir_ + "/images/"));
    EXPECT_THAT(CompletionCandidates(root, command + dir_ + "/li"), ElementsAre(dir_ + "/link/"));
    EXPECT_THAT(CompletionCandidates(root, command + dir_ + "/fw.b"), ElementsAre(dir_ + "/fw.bin "));
    EXPECT_THAT(CompletionCandidates(root, command + dir_ + "/fw"), ElementsAre(dir_ + "/fw.bin", dir_ + "/fw.qfa"));
    // After the trailing blank the name is complete, so no further candidates are offered.
    EXPECT_THAT(CompletionCandidates(root, command + dir_ + "/fw.bin "), ElementsAre());
}

// Nor is a name offered that would not show as it is, or that the typed
// value's expansion would turn into another file's name; a '$' that starts
// no variable stays, as do characters beyond ASCII.
TEST_F(ShellFiles, FileNamesCompleteOnlyWhenTheyShowAndRunAsTheyAre)
{
    const struct {
        std::string name;
        bool offered;
    } cases[] = {
        {"v-$HOME.bin", false},
        {"v-${PATH}.bin", false},
        {"v-$_x.bin", false},
        {"v-$X", false},
        {"v-${1}.bin", false},
        {"v-$1.bin", true},
        {"v-$-.bin", true},
        {"v-$(id).bin", true},
        {"v-end$", true},
        {"v-\tx.bin", false},
        {"v-\033]0;x\007.bin", false},
        {"v-\302\233x.bin", false},
        {"v-\342\200\256x.bin", false},
        {"v-\377x.bin", false},
        {"v-\303\251t\303\251.bin", true},
    };
    // Every file is created before any lookup, so each completion runs with all the other names
    // present. Each lookup must return either exactly its own path or nothing.
    for (const auto& c : cases) {
        sandbox_.WriteFile(dir_ + "/" + c.name, "");
    }
    for (const auto& c : cases) {
        const std::string path = dir_ + "/" + c.name;
        EXPECT_EQ(utils::CompleteFilename(path), c.offered ? std::vector<std::string>{path} : std::vector<std::string>{})
            << c.name;
    }
}

}  // namespace
