// The sandbox on a host that holds the product's paths itself: a child
// process makes such a host in a mount namespace of its own (/dev/dvk,
// /etc/ztk, /var/log/ztk, /dev/shm and /tmp each holding a file), then
// sandboxes there must neither show those paths nor write into them. Only
// names are compared, and only on the file systems the child made: a
// source or build tree under /tmp is bound into its /tmp, and is not looked
// into.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/MountSandbox.h"

namespace ztk_test {
namespace {

namespace fs = std::filesystem;

const char* const kProductPaths[] = {"/dev/dvk", "/etc/ztk", "/var/log/ztk"};
// Where the host's names are compared: the product's paths, and the
// directories every sandbox has of its own.
const char* const kHostPaths[] = {"/dev/dvk", "/etc/ztk", "/var/log", "/dev/shm", "/tmp"};

// The names below each of the host's paths, not descending into what is
// mounted from elsewhere.
std::set<std::string> HostNames()
{
    std::set<std::string> names;
    for (const char* top : kHostPaths) {
        struct stat topStat {};
        if (stat(top, &topStat) != 0) {
            continue;
        }
        std::error_code error;
        for (fs::recursive_directory_iterator it(top, error), end; !error && it != end; it.increment(error)) {
            names.insert(it->path().string());
            struct stat entry {};
            if (lstat(it->path().c_str(), &entry) == 0 && entry.st_dev != topStat.st_dev) {
                it.disable_recursion_pending();
            }
        }
    }
    return names;
}

// Each name in one set and not in the other, one a line.
std::string Difference(const std::set<std::string>& from, const std::set<std::string>& to)
{
    std::set<std::string> only;
    std::ranges::set_difference(from, to, std::inserter(only, only.end()));
    std::string text;
    for (const auto& name : only) {
        text += "  " + name + "\n";
    }
    return text;
}

// The entries of the sandbox's /tmp that a source or build tree there brings.
std::set<std::string> BoundTrees()
{
    std::set<std::string> tops;
    for (const std::string tree : {ZTK_TEST_SOURCE_DIR, ZTK_TEST_BINARY_DIR}) {
        if (tree.rfind("/tmp/", 0) == 0) {
            tops.insert(tree.substr(0, tree.find('/', 5)));
        }
    }
    return tops;
}

// Runs check in a child with a namespace of its own whose host paths each
// hold a host_marker file; fails when check fails or when the names below
// those paths differ afterwards from before.
void OnAHostHoldingTheProductsPaths(const std::function<bool()>& check)
{
    int status = RunInChild([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            std::perror("a namespace for the host");
            return 2;
        }
        // /var/log, /dev/shm and /tmp are already this host's own.
        MountSandbox host;
        host.Tmpfs("/dev/dvk");
        host.Tmpfs("/etc/ztk");
        for (const char* path : {"/dev/dvk", "/etc/ztk", "/var/log/ztk", "/dev/shm", "/tmp"}) {
            host.WriteFile(std::string(path) + "/host_marker", "the host's own\n");
        }
        const auto before = HostNames();
        if (!check()) {
            return 1;
        }
        const auto after = HostNames();
        if (after != before) {
            std::cerr << "made on the host:\n" << Difference(after, before) << "gone from the host:\n"
                      << Difference(before, after);
            return 3;
        }
        return 0;
    }, std::chrono::seconds(280));
    EXPECT_EQ(status, 0);
}

TEST(MountSandboxTest, ShowsNoneOfTheHostsProductPathsAndWritesNothingThere)
{
    OnAHostHoldingTheProductsPaths([] {
        MountSandbox sandbox;
        bool fresh = true;
        for (const char* path : kProductPaths) {
            if (fs::exists(path)) {
                std::cerr << path << " of the host is shown\n";
                fresh = false;
            }
        }
        // Fresh, but for the trees the tests run from.
        const std::pair<const char*, std::set<std::string>> privateDirectories[] = {
            {"/tmp", BoundTrees()}, {"/dev/shm", {}}, {"/var/log", {}}};
        for (const auto& [directory, trees] : privateDirectories) {
            std::set<std::string> shown;
            for (const auto& entry : fs::directory_iterator(directory)) {
                shown.insert(entry.path().string());
            }
            if (shown != trees) {
                std::cerr << directory << " is not fresh; it shows:\n" << Difference(shown, {});
                fresh = false;
            }
        }
        // What the product writes: /dev/dvk made as gpu_discovery makes it,
        // under a shadowed /dev; its logs; a semaphore in that /dev's shm;
        // files in /tmp; and a mount point below a tmpfs of the sandbox.
        sandbox.Shadow("/dev");
        fs::create_directory("/dev/dvk");
        sandbox.WriteFile("/dev/dvk/host_marker", "the product's\n");
        sandbox.WriteFile("/var/log/ztk/ztk.log", "logged\n");
        sandbox.WriteFile("/tmp/left_behind", "");
        sandbox.WriteFile("/dev/shm/sem.left_behind", "");
        sandbox.Tmpfs("/tmp/dvkkestrun_lockfiles/deeper");
        sandbox.Tmpfs("/etc/ztk");
        return fresh;
    });
}

// The tests whose results once followed the host's /dev/dvk.
TEST(MountSandboxTest, DeviceTestsPassOnAHostHoldingTheProductsPaths)
{
    OnAHostHoldingTheProductsPaths([] {
        bool passed = true;
        for (const auto& [program, filter] :
             {std::pair{ZTK_SHELL_TEST, "DeviceScanTest.*:DeviceScanOfAMachine.*"},
              std::pair{ZTK_SHELL_PROGRAM_TEST, "ShellProgramTest.*"},
              std::pair{ZTK_GPU_DISCOVERY_TEST, "GpuDiscoveryTest.*"}}) {
            ProgramResult run = RunProgram({program, std::string("--gtest_filter=") + filter, "--gtest_brief=1"}, {},
                                           "", std::chrono::seconds(90));
            if (run.exitStatus != 0) {
                std::cerr << program << " " << filter << " (status " << run.exitStatus << "):\n"
                          << run.out << run.err;
                passed = false;
            }
        }
        return passed;
    });
}

// Each simulator's command, whatever the front end and its options, writes
// its logs, semaphores and files into a /var/log, /dev/shm and /tmp of its
// own, where the host's are not shown.
TEST(MountSandboxTest, SimulatorsGiveTheirCommandsLogsAndSharedMemoryOfTheirOwn)
{
    const std::string command =
        "for d in /var/log/ztk /dev/shm /tmp; do [ ! -e $d/host_marker ] || { echo $d of the host shown; exit 1; }; done;"
        "mkdir -p /var/log/ztk && touch /var/log/ztk/ztk.log /dev/shm/sem.left_behind /tmp/left_behind";
    const std::vector<std::string> simulators[] = {
        {ZTK_SIM_KERNEL_MODULE},
        {ZTK_SIM_KERNEL_MODULE, "--user-level"},
        {ZTK_SIM_REMOTE_SERVER},
        {ZTK_SIM_REMOTE_SERVER, "--ssh-stand-in", ZTK_SIM_SSH_STAND_IN},
        {ZTK_SIM_GPU_MACHINE},
        {ZTK_SIM_REDFISH_BMC},
        {ZTK_SIM_USB_BRIDGE},
    };
    for (const auto& simulator : simulators) {
        SCOPED_TRACE(::testing::PrintToString(simulator));
        OnAHostHoldingTheProductsPaths([&] {
            std::vector<std::string> argv = simulator;
            argv.insert(argv.end(), {"--", "/bin/sh", "-c", command});
            // Under AddressSanitizer the GPU driver's stand-in, preloaded
            // into sh, brings the sanitizer's run-time along.
            ProgramResult run = RunProgram(argv, {"ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
            if (run.exitStatus != 0) {
                std::cerr << "status " << run.exitStatus << ":\n" << run.out << run.err;
            }
            return run.exitStatus == 0;
        });
    }
}

}  // namespace
}  // namespace ztk_test
