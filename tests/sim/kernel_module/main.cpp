// The simulated kernel module as a program: serves /dev/dvk with a few
// simulated devices inside a private mount namespace of its own, runs the
// given command there, and ends with the command's exit status.
//
//   ztk_sim_kernel_module -- <program> [arguments...]

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "tests/sim/kernel_module/KernelModuleFs.h"
#include "tests/support/MountSandbox.h"

int main(int argc, char** argv)
{
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--") == 0) {
        first = 2;
    }
    if (first >= argc) {
        std::cerr << "usage: " << argv[0] << " -- <program> [arguments...]\n";
        return 2;
    }
    try {
        ztk_test::MountSandbox sandbox;
        sandbox.EnsureMountPoint("/dev/dvk");
        sandbox.Tmpfs("/sys/bus/pci/devices");

        auto adapter = std::make_shared<ztk_sim::DeviceModel>(0x0001021e);
        adapter->AddSpace(3, 0x200000);
        adapter->AddSpace(10, 0x1000);
        adapter->Poke(ztk_sim::DeviceModel::kCrSpace, 0x1000, 0xcafe0001);
        ztk_sim::KernelModuleFs module;
        ztk_sim::KernelModuleFs::Function function;
        function.address = {0, 3, 0, 0};
        function.device = adapter;
        module.AddFunction(function);
        module.AddFile("planarized_device_pci", "[]\n");
        module.Mount("/dev/dvk");
        sandbox.Adopt("/dev/dvk");
        // The PCI function's sysfs directory: its configuration header.
        std::string header(64, '\0');
        const unsigned char ids[] = {0x0a, 0x1d, 0x1f, 0x10};
        header.replace(0, 4, reinterpret_cast<const char*>(ids), 4);
        sandbox.WriteFile("/sys/bus/pci/devices/0000:03:00.0/config", header);
        sandbox.WriteFile("/sys/bus/pci/devices/0000:03:00.0/numa_node", "0\n");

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
        std::cerr << "ztk_sim_kernel_module: " << error.what() << "\n";
        return 1;
    }
}
