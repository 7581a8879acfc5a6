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

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "tests/sim/SimulatedMachine.h"  // ConfigureBuildDatabase
#include "tests/support/RunCommand.h"

int main(int argc, char** argv)
{
    char** command = ztk_test::CommandAfterOptions(argc, argv, 1);
    if (command == nullptr) {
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
        sandbox.Bind(ZTK_SIM_GPU_MANAGEMENT_STUB, ZTK_GPU_MANAGEMENT_PROGRAM);
        sandbox.Tmpfs("/etc/ztk");
        ztk_sim::ConfigureBuildDatabase(sandbox);
        setenv("LD_PRELOAD", ZTK_SIM_GPU_DRIVER_LIBRARY, 1);
        setenv("ZTK_SIM_GPU_CARDS", "100,0,1b,0,0,0,0,2901;300,0,65,2,0,1,1,3010", 0);

        return ztk_test::RunCommand(command);
    } catch (const std::exception& error) {
        std::cerr << "ztk_sim_gpu_machine: " << error.what() << "\n";
        return 1;
    }
}
