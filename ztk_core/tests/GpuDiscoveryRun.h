#pragma once

// gpu_discovery run as a person runs it, with the simulated GPU driver
// preloaded, inside a sandbox whose /dev and management-program directory
// are the test's own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/MountSandbox.h"

namespace ztk_test {

// Three probed GPUs: a served one at bus 0x1b, one whose PCI device id is no
// served GPU's, and a served one at bus 0x65 slot 2.
inline const char* const kGpuCards = "100,0,1b,0,0,0,0,2901;200,0,40,0,0,1,1,2a00;300,0,65,2,0,2,2,3010";

inline const std::vector<std::string> kGpuDiscoveryEnvironment = {
    "LD_PRELOAD=" ZTK_SIM_GPU_DRIVER_LIBRARY, std::string("ZTK_SIM_GPU_CARDS=") + kGpuCards,
    "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0", "ZTK_PRINT_LOG"};

// Gives the sandbox a /dev, the driver's /proc and sysfs directories and the
// management program's directory of its own; returns a scratch directory on
// a tmpfs of its own.
inline std::string CoverGpuMachinePaths(MountSandbox& sandbox)
{
    sandbox.Shadow("/dev");
    EXPECT_EQ(mkdir("/dev/char", 0755), 0);
    sandbox.Tmpfs("/proc/driver");
    sandbox.Tmpfs("/sys/bus/pci");
    sandbox.Tmpfs(std::filesystem::path(ZTK_GPU_MANAGEMENT_PROGRAM).parent_path().string());
    return sandbox.Tmpfs("/tmp/gpu-discovery-test");
}

// In the child about to start gpu_discovery: its environment, with the GPUs given.
inline void SetGpuDiscoveryEnvironment(const std::string& cards)
{
    for (const auto& setting : kGpuDiscoveryEnvironment) {
        auto equals = setting.find('=');
        if (equals == std::string::npos) {
            unsetenv(setting.c_str());
        } else {
            setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
        }
    }
    setenv("ZTK_SIM_GPU_CARDS", cards.c_str(), 1);
}

// Starts the command (gpu_discovery, or a shell that becomes it) with the
// GPUs given, waits for its done marker (or its end), then sends SIGINT when
// it is still running; returns the exit status, standard output and
// standard error.
inline ProgramResult RunUntilMarkerThenInterrupt(const std::string& cards = kGpuCards,
                                                 const std::vector<std::string>& command = {ZTK_GPU_DISCOVERY_PROGRAM})
{
    std::vector<char*> argv;
    for (const std::string& arg : command) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        SetGpuDiscoveryEnvironment(cards);
        execv(argv[0], argv.data());
        _exit(126);
    }
    close(out[1]);
    close(err[1]);
    ProgramResult result;
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 3000 && !ended; ++i) {
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status("/dev/dvk/rm_driver_discovery_done"))) {
            break;
        }
        ended = waitpid(child, &status, WNOHANG) == child;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        // Resident: the marker is written and the program sleeps.
        kill(child, SIGINT);
        waitpid(child, &status, 0);
    }
    for (auto [fd, text] : {std::pair{out[0], &result.out}, std::pair{err[0], &result.err}}) {
        char buffer[4096];
        ssize_t got;
        while ((got = read(fd, buffer, sizeof(buffer))) > 0) {
            text->append(buffer, static_cast<size_t>(got));
        }
        close(fd);
    }
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace ztk_test
