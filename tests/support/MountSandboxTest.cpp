// The sandbox on a host that holds the product's paths itself: a child
// process makes such a host in a mount namespace of its own (/dev/dvk,
// /etc/ztk and /var/log/ztk each holding a file), then sandboxes there must
// neither show those paths nor write into them, and leave nothing in /tmp.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "tests/support/MountSandbox.h"

namespace ztk_test {
namespace {

namespace fs = std::filesystem;

const char* const kHostPaths[] = {"/dev/dvk", "/etc/ztk", "/var/log/ztk"};

// Every file below the host's product paths and in /tmp, with its content.
std::map<std::string, std::string> HostFiles()
{
    std::map<std::string, std::string> files;
    for (const char* top : {"/dev/dvk", "/etc/ztk", "/var/log/ztk", "/tmp"}) {
        std::error_code error;
        for (fs::recursive_directory_iterator it(top, error), end; !error && it != end; it.increment(error)) {
            std::ifstream file(it->path());
            std::stringstream content;
            content << file.rdbuf();
            files[it->path().string()] = it->is_directory() ? "<directory>" : content.str();
        }
    }
    return files;
}

std::string Listing(const std::map<std::string, std::string>& files)
{
    std::string text;
    for (const auto& [path, content] : files) {
        text += path + ": " + content + "\n";
    }
    return text;
}

// Runs check in a child with a namespace of its own whose product paths
// each hold a host_marker file; fails when check fails or when the files
// below those paths and in /tmp differ afterwards from before.
void OnAHostHoldingTheProductsPaths(const std::function<bool()>& check)
{
    int status = RunInChild([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            std::perror("a namespace for the host");
            return 2;
        }
        MountSandbox host;
        for (const char* path : kHostPaths) {
            host.Tmpfs(path);
            host.WriteFile(std::string(path) + "/host_marker", "the host's own\n");
        }
        const auto before = HostFiles();
        if (!check()) {
            return 1;
        }
        const auto after = HostFiles();
        if (after != before) {
            std::cerr << "before:\n" << Listing(before) << "after:\n" << Listing(after);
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
        for (const char* path : kHostPaths) {
            if (fs::exists(path)) {
                std::cerr << path << " of the host is shown\n";
                fresh = false;
            }
        }
        if (!fs::is_empty("/tmp")) {
            std::cerr << "/tmp is not empty\n";
            fresh = false;
        }
        // What the product writes: /dev/dvk made as gpu_discovery makes it,
        // under a shadowed /dev; its logs; files in /tmp; and a mount point
        // below a tmpfs of the sandbox.
        sandbox.Shadow("/dev");
        fs::create_directory("/dev/dvk");
        sandbox.WriteFile("/dev/dvk/host_marker", "the product's\n");
        sandbox.WriteFile("/var/log/ztk/ztk.log", "logged\n");
        sandbox.WriteFile("/tmp/left_behind", "");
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

}  // namespace
}  // namespace ztk_test
