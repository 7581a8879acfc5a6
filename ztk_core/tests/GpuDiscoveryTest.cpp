// gpu_discovery run as a person runs it, with the simulated GPU driver
// preloaded, inside a sandbox whose /dev and management-program directory
// are the test's own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/AnotherUser.h"
#include "tests/support/FileContent.h"
#include "tests/support/MountSandbox.h"
#include "ztk_core/tests/GpuDiscoveryRun.h"

namespace ztk_test {
namespace {

namespace fs = std::filesystem;

std::set<std::string> DvkEntries()
{
    std::set<std::string> names;
    if (fs::exists("/dev/dvk")) {
        for (const auto& entry : fs::directory_iterator("/dev/dvk")) {
            names.insert(entry.path().filename().string());
        }
    }
    return names;
}

// The system call the process waits in; -1 when it waits in none, -2 while
// it runs or once it is gone.
long WaitingIn(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    std::string first;
    file >> first;
    return first.empty() || first == "running" ? -2 : std::stol(first);
}

// Whether a SIGINT sent to the process has not been taken yet.
bool SigintPending(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(file, line);) {
        if ((line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) &&
            (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGINT - 1))) != 0) {
            return true;
        }
    }
    return false;
}

// Polls until the condition holds; false when it never did.
bool Eventually(const std::function<bool()>& condition)
{
    for (int i = 0; i < 60000; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

class GpuDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Stand-ins for the management program, taken before the tmpfs
        // covers the directory they come from.
        managementStub = FileContent(ZTK_GPU_MANAGEMENT_STUB);
        exitsOne = FileContent("/bin/false");
        succeedsSilently = FileContent("/bin/true");
        shell = FileContent("/bin/sh");
        ASSERT_FALSE(managementStub.empty());
        ASSERT_FALSE(exitsOne.empty());
        ASSERT_FALSE(succeedsSilently.empty());
        ASSERT_FALSE(shell.empty());
        sandbox = std::make_unique<MountSandbox>();
        scratch = CoverGpuMachinePaths(*sandbox);
    }

    void InstallManagementProgram(const std::string& image)
    {
        sandbox->WriteFile(ZTK_GPU_MANAGEMENT_PROGRAM, image, 0755);
    }

    std::unique_ptr<MountSandbox> sandbox;
    std::string scratch;
    std::string managementStub;
    std::string exitsOne;
    std::string succeedsSilently;
    std::string shell;
};

TEST_F(GpuDiscoveryTest, NodeFilesForTheAcceptedGpusThenTheMarkerAndSigintEndsIt)
{
    InstallManagementProgram(managementStub);
    const ProgramResult result = RunUntilMarkerThenInterrupt();
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out,
              "Starting Tharvo System Management Interface...\n"
              "stub error output\n"  // its error output is ours, its output is discarded
              "Opening Handlers for Tharvo Device files...\n"
              "Tharvo Device handlers created successfully\n"
              "Added 2 DVK GPU devices\n"
              "\n"
              "Closing RM Driver Device files...\n"
              "RM Driver Device files closed successfully\n");
    // gpu1 is the third probed GPU: the second is no served GPU.
    EXPECT_EQ(DvkEntries(), (std::set<std::string> {"varel10497_00.1b.00_gpu0", "quix10497_00.1b.00_gpu0",
                                                    "varel12304_00.65.02_gpu1", "quix12304_00.65.02_gpu1",
                                                    "rm_driver_discovery_done"}));
    struct stat st {};
    ASSERT_EQ(stat("/dev/dvk", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    for (const auto& name : DvkEntries()) {
        ASSERT_EQ(lstat(("/dev/dvk/" + name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_size, 0) << name;
    }
}

TEST_F(GpuDiscoveryTest, ALinkAtANodeNameIsReplacedNotFollowedAndAFileThatCannotBeMadeIsNotCounted)
{
    InstallManagementProgram(managementStub);
    ASSERT_EQ(mkdir("/dev/dvk", 0755), 0);
    const std::string victim = scratch + "/victim";
    sandbox->WriteFile(victim, "keep me", 0644);
    ASSERT_EQ(symlink(victim.c_str(), "/dev/dvk/varel10497_00.1b.00_gpu0"), 0);
    ASSERT_EQ(symlink(victim.c_str(), "/dev/dvk/rm_driver_discovery_done"), 0);
    // A directory where gpu1's quix file belongs cannot be replaced.
    ASSERT_EQ(mkdir("/dev/dvk/quix12304_00.65.02_gpu1", 0755), 0);
    ASSERT_EQ(mkdir("/dev/dvk/quix12304_00.65.02_gpu1/inside", 0755), 0);

    const ProgramResult result = RunUntilMarkerThenInterrupt();
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_NE(result.out.find("Cannot create the device node file /dev/dvk/quix12304_00.65.02_gpu1: Is a directory\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("Added 1 DVK GPU devices\n\n"), std::string::npos) << result.out;
    EXPECT_EQ(FileContent(victim), "keep me");
    struct stat st {};
    for (const char* name : {"/dev/dvk/varel10497_00.1b.00_gpu0", "/dev/dvk/rm_driver_discovery_done",
                             "/dev/dvk/varel12304_00.65.02_gpu1"}) {
        ASSERT_EQ(lstat(name, &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    }
}

// A device directory another user owns, or one others can write to, lets
// them rename or replace the files root makes: the run ends before any.
TEST_F(GpuDiscoveryTest, ADeviceDirectoryOthersControlEndsTheRunAndNothingIsMadeInIt)
{
    InstallManagementProgram(managementStub);
    struct Case {
        mode_t mode;
        uid_t owner;
        const char* reason;
    } cases[] = {{0755, kAnotherUser, "belongs to another user (uid 65534)"},
                 {01777, 0, "is writable by other users"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        ASSERT_EQ(mkdir("/dev/dvk", c.mode), 0);
        ASSERT_EQ(chmod("/dev/dvk", 01777), 0);
        ASSERT_EQ(RunAsAnotherUser([] {
                      std::ofstream("/dev/dvk/varel10497_00.1b.00_gpu0") << "theirs";
                      return 0;
                  }),
                  0);
        ASSERT_EQ(chmod("/dev/dvk", c.mode), 0);
        ASSERT_EQ(chown("/dev/dvk", c.owner, c.owner), 0);

        const ProgramResult result = RunProgram({ZTK_GPU_DISCOVERY_PROGRAM}, kGpuDiscoveryEnvironment);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_NE(result.out.find("Unable to add GPU devices, received the following error:\n"
                                  "Cannot use the device directory /dev/dvk: " +
                                  std::string(c.reason) + "\n"),
                  std::string::npos)
            << result.out;
        EXPECT_EQ(DvkEntries(), std::set<std::string> {"varel10497_00.1b.00_gpu0"});
        EXPECT_EQ(FileContent("/dev/dvk/varel10497_00.1b.00_gpu0"), "theirs");
        fs::remove_all("/dev/dvk");
    }
}

// A marker that cannot be written is a failed run, not a silent one.
TEST_F(GpuDiscoveryTest, AMarkerThatCannotBeMadeEndsTheRunWithAFailure)
{
    InstallManagementProgram(managementStub);
    ASSERT_EQ(mkdir("/dev/dvk", 0755), 0);
    ASSERT_EQ(mkdir("/dev/dvk/rm_driver_discovery_done", 0755), 0);
    ASSERT_EQ(mkdir("/dev/dvk/rm_driver_discovery_done/inside", 0755), 0);
    const ProgramResult result = RunProgram({ZTK_GPU_DISCOVERY_PROGRAM}, kGpuDiscoveryEnvironment);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.out.find("Added 2 DVK GPU devices\n\n"
                              "Unable to add GPU devices, received the following error:\n"
                              "Cannot create the marker file /dev/dvk/rm_driver_discovery_done: Is a directory\n\n"),
              std::string::npos)
        << result.out;
    EXPECT_TRUE(fs::exists("/dev/dvk/quix12304_00.65.02_gpu1"));
}

TEST_F(GpuDiscoveryTest, AnEarlierRunsFilesAreOverwrittenAndNoneRemoved)
{
    InstallManagementProgram(managementStub);
    ASSERT_EQ(mkdir("/dev/dvk", 0755), 0);
    sandbox->WriteFile("/dev/dvk/varel10497_00.1b.00_gpu0", "old", 0644);
    sandbox->WriteFile("/dev/dvk/varel9999_00.01.00_gpu7", "", 0644);
    const ProgramResult result = RunUntilMarkerThenInterrupt();
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_NE(result.out.find("Added 2 DVK GPU devices\n"), std::string::npos) << result.out;
    EXPECT_EQ(FileContent("/dev/dvk/varel10497_00.1b.00_gpu0"), "");
    EXPECT_TRUE(fs::exists("/dev/dvk/varel9999_00.01.00_gpu7"));
}

TEST_F(GpuDiscoveryTest, NoGpuGivesAMarkerAndNoNodeFile)
{
    InstallManagementProgram(managementStub);
    const ProgramResult result = RunUntilMarkerThenInterrupt("");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_NE(result.out.find("\nAdded 0 DVK GPU devices\n\nClosing"), std::string::npos) << result.out;
    EXPECT_EQ(DvkEntries(), (std::set<std::string> {"rm_driver_discovery_done"}));
}

// The management program's failures: the wait status is reported, nothing is
// opened or created and the program ends with status 1. An absent program is
// not looked for in PATH, even where PATH holds one of that name. A program
// that could not be run is named on standard error with the reason.
TEST_F(GpuDiscoveryTest, AManagementProgramThatFailsOrIsAbsentEndsTheRun)
{
    struct Case {
        const char* what;
        const std::string* image; // nullptr: absent
        mode_t mode;
        int waitStatus;
        std::string err;
    } cases[] = {
        {"exits with 1", &exitsOne, 0755, 1 << 8, ""},
        {"absent", nullptr, 0, 127 << 8, ZTK_GPU_MANAGEMENT_PROGRAM ": No such file or directory\n"},
        {"not executable", &managementStub, 0644, 127 << 8, ZTK_GPU_MANAGEMENT_PROGRAM ": Permission denied\n"},
    };
    sandbox->WriteFile(scratch + "/bin/tharvo-smi", managementStub, 0755);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        fs::remove(ZTK_GPU_MANAGEMENT_PROGRAM, ignored);
        if (c.image != nullptr) {
            sandbox->WriteFile(ZTK_GPU_MANAGEMENT_PROGRAM, *c.image, c.mode);
        }
        std::vector<std::string> environment = kGpuDiscoveryEnvironment;
        environment.push_back("PATH=" + scratch + "/bin");
        const ProgramResult result = RunProgram({ZTK_GPU_DISCOVERY_PROGRAM}, environment);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.out, "Starting Tharvo System Management Interface...\n"
                              "Unable to add GPU devices, received the following error:\n"
                              "tharvo-smi finished with error: " +
                                  std::to_string(c.waitStatus) + "\n\n");
        EXPECT_EQ(result.err, c.err);
        EXPECT_FALSE(fs::exists("/dev/dvk"));
    }
}

// A management program that writes nothing leaves every line to
// gpu_discovery's own standard output, and the run resident until SIGINT:
// an end by SIGINT whose lines could not be written says so and fails.
TEST_F(GpuDiscoveryTest, AnEndBySigintWhoseOutputCouldNotBeWrittenFails)
{
    InstallManagementProgram(succeedsSilently);
    // The management program's directory may be the shell's.
    sandbox->WriteFile(scratch + "/sh", shell, 0755);
    const struct {
        const char* redirection;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {"",
         0,
         "Starting Tharvo System Management Interface...\n"
         "Opening Handlers for Tharvo Device files...\n"
         "Tharvo Device handlers created successfully\n"
         "Added 2 DVK GPU devices\n"
         "\n"
         "Closing RM Driver Device files...\n"
         "RM Driver Device files closed successfully\n",
         ""},
        {">/dev/full", 1, "", "Failed to write standard output, Reason: No space left on device\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.redirection);
        fs::remove_all("/dev/dvk");
        std::vector<std::string> command = ThroughShell(scratch, c.redirection, {ZTK_GPU_DISCOVERY_PROGRAM});
        command[0] = scratch + "/sh";
        const ProgramResult result = RunUntilMarkerThenInterrupt(kGpuCards, command);
        // The marker is the last step before the resident loop: only SIGINT
        // ended the run.
        EXPECT_TRUE(fs::exists("/dev/dvk/rm_driver_discovery_done"));
        EXPECT_EQ(result.exitStatus, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

// A second SIGINT that comes while a line of the end waits for room in
// standard output leaves the write to go on: the run ends 0 with every line
// and says nothing.
TEST_F(GpuDiscoveryTest, ASigintWhileALineWaitsForRoomIsNoFailure)
{
    InstallManagementProgram(succeedsSilently);
    int out[2], err[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        SetGpuDiscoveryEnvironment(kGpuCards);
        execl(ZTK_GPU_DISCOVERY_PROGRAM, ZTK_GPU_DISCOVERY_PROGRAM, nullptr);
        _exit(126);
    }
    close(err[1]);
    // A writer of the test's own that never waits fills the pipe.
    const int filler =
        open(("/proc/self/fd/" + std::to_string(out[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    close(out[1]);
    ASSERT_GE(filler, 0);
    int status = 0;
    bool ended = false;
    const auto endedOr = [&](const std::function<bool()>& condition) {
        return (ended = ended || waitpid(child, &status, WNOHANG) == child) || condition();
    };
    ASSERT_TRUE(Eventually([&] { return endedOr([] { return fs::exists("/dev/dvk/rm_driver_discovery_done"); }); }));
    ASSERT_FALSE(ended);
    std::string filled;
    while (write(filler, "x", 1) == 1) {
        filled += "x";
    }
    ASSERT_EQ(errno, EAGAIN);

    ASSERT_EQ(kill(child, SIGINT), 0);
    ASSERT_TRUE(Eventually([&] { return endedOr([&] { return WaitingIn(child) == SYS_write; }); }));
    ASSERT_FALSE(ended) << "the first line of the end found room";
    ASSERT_EQ(kill(child, SIGINT), 0);
    // Taken: the write waits again, or the run went on to its end.
    ASSERT_TRUE(Eventually(
        [&] { return endedOr([&] { return !SigintPending(child) && WaitingIn(child) == SYS_write; }); }));
    close(filler);

    std::string said[2];
    for (int i = 0; i < 2; ++i) {
        char buffer[4096];
        for (ssize_t got; (got = read(i == 0 ? out[0] : err[0], buffer, sizeof(buffer))) > 0;) {
            said[i].append(buffer, static_cast<size_t>(got));
        }
    }
    close(out[0]);
    close(err[0]);
    if (!ended) {
        ASSERT_EQ(waitpid(child, &status, 0), child);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (const size_t at = said[0].find(filled); at != std::string::npos) {
        said[0].replace(at, filled.size(), "<filled>");
    }
    EXPECT_EQ(said[0], "Starting Tharvo System Management Interface...\n"
                       "Opening Handlers for Tharvo Device files...\n"
                       "Tharvo Device handlers created successfully\n"
                       "Added 2 DVK GPU devices\n"
                       "\n"
                       "<filled>"
                       "Closing RM Driver Device files...\n"
                       "RM Driver Device files closed successfully\n");
    EXPECT_EQ(said[1], "");
}

}  // namespace
}  // namespace ztk_test
