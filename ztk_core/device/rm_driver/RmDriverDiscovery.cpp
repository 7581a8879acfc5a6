// gpu_discovery: starts the GPU management program, opens the GPU device
// files and keeps them open, creates two device-node files under /dev/dvk
// for every accepted GPU, writes the done marker and stays resident until
// SIGINT.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ztk_core/device/rm_driver/RmClient.h"
#include "ztk_core/device/rm_driver/RmGpuDiscovery.h"
#include "ztk_core/ztk_core_utils/Logger.h"
#include "ztk_core/ztk_core_utils/OperatingSystemAPI.h"
#include "ztk_core/ztk_core_utils/SharedPlaceFile.h"

namespace {

const char* const kNodePrefixes[2] = {"varel", "quix"};
const char* const kDvkDirectory = "/dev/dvk";
const char* const kDoneMarker = "/dev/dvk/rm_driver_discovery_done";

std::vector<std::ifstream*> gDeviceFiles;

volatile sig_atomic_t gSigintReceived = 0;

void OnDiscoverySigint(int /*signal*/)
{
    gSigintReceived = 1;
}

void InstallSigintHandling()
{
    struct sigaction action {};
    action.sa_handler = OnDiscoverySigint;
    sigemptyset(&action.sa_mask);
    // A write the signal interrupts goes on, rather than failing as if
    // standard output could not be written.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
}

[[noreturn]] void EndOnSigint()
{
    std::cout << "Closing RM Driver Device files..." << std::endl;
    ztk_core::CloseRmDriverDeviceFiles(gDeviceFiles);
    std::cout << "RM Driver Device files closed successfully" << std::endl;
    std::exit(ztk_core::FinishStandardOutput(0, 1));
}

void EndIfSigintReceived()
{
    if (gSigintReceived != 0) {
        EndOnSigint();
    }
}

// Why the management program could not be run (errno), for the line on
// standard error after the failure; 0 when it ran.
int gManagementProgramError = 0;

// Runs the management program as "<program> 2>&1 >/dev/null" would, but by
// its configured absolute path and without a shell. Returns the wait status;
// a program that cannot be run gives the status a shell reports for it (127).
int RunManagementProgram()
{
    std::cout.flush();
    // The child reports a failed exec's errno through a pipe that a
    // successful exec closes.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        ZTK_THROW(std::string("tharvo-smi could not be started: ") + std::strerror(errno));
    }
    pid_t child = fork();
    if (child < 0) {
        int error = errno;
        close(report[0]);
        close(report[1]);
        ZTK_THROW(std::string("tharvo-smi could not be started: ") + std::strerror(error));
    }
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec.
        dup2(STDOUT_FILENO, STDERR_FILENO);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
        }
        char* const argv[] = {const_cast<char*>(ZTK_GPU_MANAGEMENT_PROGRAM), nullptr};
        execv(ZTK_GPU_MANAGEMENT_PROGRAM, argv);
        int error = errno;
        (void)!write(report[1], &error, sizeof(error));
        _exit(127);
    }
    close(report[1]);
    int error = 0;
    ssize_t got;
    while ((got = read(report[0], &error, sizeof(error))) < 0 && errno == EINTR) {
    }
    close(report[0]);
    gManagementProgramError = got == static_cast<ssize_t>(sizeof(error)) ? error : 0;
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            ZTK_THROW(std::string("tharvo-smi could not be waited for: ") + std::strerror(errno));
        }
    }
    return status;
}

void InitTharvoFileHandlers()
{
    std::cout << "Starting Tharvo System Management Interface..." << std::endl;
    int status = RunManagementProgram();
    if (status != 0) {
        ZTK_THROW("tharvo-smi finished with error: " + std::to_string(status));
    }
    std::cout << "Opening Handlers for Tharvo Device files..." << std::endl;
    ztk_core::InitRmDriverDeviceFiles(gDeviceFiles);
    std::cout << "Tharvo Device handlers created successfully" << std::endl;
}

// Another user's directory, or one others can write to, would let them
// rename or replace what is made there: the run ends instead.
void EnsureDvkDirectory()
{
    std::string error;
    if (!ztk_core::EnsureSharedDirectory(kDvkDirectory, &error)) {
        ZTK_THROW("Cannot use the device directory " + error);
    }
}

// Creates path empty; "" or the reason of the failure. Whatever stands at
// the name in the checked directory is replaced, a link removed rather than
// followed, so the file made is always a new one of ours.
std::string CreateEmptyFile(const char* path)
{
    std::string error;
    if (unlink(path) != 0 && errno != ENOENT) {
        return std::string(path) + ": " + std::strerror(errno);
    }
    int fd = ztk_core::OpenFileInSharedPlace(path, O_WRONLY | O_CREAT | O_EXCL, 0644, &error);
    if (fd < 0) {
        return error;
    }
    close(fd);
    return "";
}

bool CreateGpuDeviceNodes(uint32_t pciDeviceId, uint32_t n,
                          const ztk_core::TQ0000_CTRL_GPU_GET_PCI_INFO_PARAMS& pciInfo, int prefixFlag)
{
    EnsureDvkDirectory();
    char name[256];
    snprintf(name, sizeof(name), "/dev/dvk/%s%d_%02x.%x.%02x_gpu%d", kNodePrefixes[prefixFlag],
             static_cast<int>(pciDeviceId), pciInfo.domain, pciInfo.bus, pciInfo.slot, static_cast<int>(n));
    // Reported and left uncounted; the other GPUs still get theirs.
    if (std::string error = CreateEmptyFile(name); !error.empty()) {
        std::string text = "Cannot create the device node file " + error;
        ZTK_LOG_ERROR(text + "\n");
        std::cout << text << std::endl;
        return false;
    }
    return true;
}

// Node names number the accepted GPUs in probe order, as the GPU device
// object counts them when it opens a name; the result counts only the GPUs
// whose both node files were made.
int AddGpuDevices()
{
    uint32_t client = 0;
    ztk_core::AllocateClient(client);
    ztk_core::TQ0000_CTRL_GPU_GET_PROBED_IDS_PARAMS probed {};
    ztk_core::ProbeGpus(client, probed);
    uint32_t device = 0xde000001;
    uint32_t subdevice = 0xde000002;
    uint32_t n = 0;
    int added = 0;
    const uint32_t count = ztk_core::ProbedGpuCount(probed);
    for (uint32_t j = 0; j < count; ++j) {
        device += j;
        subdevice += j;
        ztk_core::RmProbedGpu gpu = ztk_core::ExamineProbedGpu(client, device, subdevice, j, probed.gpuIds[j]);
        if (gpu.accepted) {
            bool varel = CreateGpuDeviceNodes(gpu.pciDeviceId, n, gpu.pciInfo, 0);
            bool quix = CreateGpuDeviceNodes(gpu.pciDeviceId, n, gpu.pciInfo, 1);
            if (varel && quix) {
                ++added;
            }
            ++n;
        }
        TqRmFree(client, device, subdevice);
    }
    return added;
}

void WriteDiscoveryDoneMarker()
{
    EnsureDvkDirectory();
    if (std::string error = CreateEmptyFile(kDoneMarker); !error.empty()) {
        ZTK_THROW("Cannot create the marker file " + error);
    }
}

}  // namespace

int main()
{
    if (!ztk_core::OpenDevNullOnClosedStandardDescriptors()) {
        return ztk_core::FinishStandardOutput(1, 1);
    }
    InstallSigintHandling();
    try {
        InitTharvoFileHandlers();
        EndIfSigintReceived();
        int added = AddGpuDevices();
        std::cout << "Added " << added << " DVK GPU devices\n" << std::endl;
        EndIfSigintReceived();
        WriteDiscoveryDoneMarker();
    } catch (const std::exception& error) {
        ztk_core::CloseRmDriverDeviceFiles(gDeviceFiles);
        std::cout << "Unable to add GPU devices, received the following error:\n" << error.what() << std::endl;
        if (gManagementProgramError != 0) {
            std::cerr << ZTK_GPU_MANAGEMENT_PROGRAM << ": " << std::strerror(gManagementProgramError) << std::endl;
        }
        return ztk_core::FinishStandardOutput(1, 1);
    }
    std::unique_ptr<ztk_core::OperatingSystemAPI> os;
    ztk_core::CreateOperatingSystemAPI(os);
    for (;;) {
        EndIfSigintReceived();
        os->SleepMilliseconds(10);
    }
}
