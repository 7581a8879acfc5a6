// The GPU kernel driver simulated as a program: inside a private mount
// namespace of its own, with /dev, /proc/driver and /sys/bus/pci of the
// namespace's own, the GPU management program a stand-in that succeeds, and
// /etc/ztk/ztk.conf leading to the build's device database, runs the given
// command with the simulated driver preloaded (the GPUs of
// ZTK_SIM_GPU_CARDS; by default two served GPUs, at buses 0x1b and 0x65),
// and ends with the command's exit status.
//
//   ztk_sim_gpu_machine -- <program> [arguments...]

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "tests/sim/SimulatedMachine.h"  // ConfigureBuildDatabase

int main(int argc, char** argv)
{
    int first = 1;
    first += first < argc && std::strcmp(argv[first], "--") == 0 ? 1 : 0;
    if (first >= argc) {
        std::cerr << "usage: " << argv[0] << " -- <program> [arguments...]\n";
        return 2;
    }
    try {
        ztk_test::MountSandbox sandbox;
        sandbox.Shadow("/dev");
        if (mkdir("/dev/char", 0755) != 0) {
            throw std::runtime_error(std::string("mkdir /dev/char: ") + std::strerror(errno));
        }
        sandbox.Tmpfs("/proc/driver");
        sandbox.Tmpfs("/sys/bus/pci");
        sandbox.Tmpfs("/var/log");
        sandbox.Bind(ZTK_SIM_GPU_MANAGEMENT_STUB, ZTK_GPU_MANAGEMENT_PROGRAM);
        sandbox.Tmpfs("/etc/ztk");
        ztk_sim::ConfigureBuildDatabase(sandbox);
        setenv("LD_PRELOAD", ZTK_SIM_GPU_DRIVER_LIBRARY, 1);
        setenv("ZTK_SIM_GPU_CARDS", "100,0,1b,0,0,0,0,2901;300,0,65,2,0,1,1,3010", 0);

        std::fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            execv(argv[first], argv + first);
            std::perror(argv[first]);
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    } catch (const std::exception& error) {
        std::cerr << "ztk_sim_gpu_machine: " << error.what() << "\n";
        return 1;
    }
}
