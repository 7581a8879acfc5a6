#pragma once

// A device with its firmware tracer, reached the way the tool reaches it:
// through the simulated kernel module's configuration node, or through the
// simulated remote device server over plain TCP. Either way the test runs in
// a private mount namespace whose /etc/ztk is empty, so the tool finds its
// device-information database beside the program.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/sim/SimulatedMachine.h"
#include "tests/sim/firmware/ServeIcmd.h"
#include "tests/sim/firmware/SimulatedFirmware.h"
#include "tests/sim/remote/RemoteServer.h"
#include "tests/support/MountSandbox.h"

namespace krxptrace_test {

enum class Transport { kKernelModule, kRemote };

// A file in the /tmp of the test's sandbox, which goes with the sandbox, in
// a directory closed to other users, as a directory must be for root to
// write its trace files there.
inline std::string ScratchPath(const std::string& name)
{
    const std::string directory = "/tmp/krxptrace-test";
    mkdir(directory.c_str(), 0755);
    return directory + "/" + name;
}

// The environment of a test run: the program's pauses (between ownership
// requests, between looks at the collector) cut to a millisecond.
inline const char* const kShortPauses = "ZTK_TEST_KRXPTRACE_PAUSE_MS=1";

// A program run by a shell that first writes its own process id to pidFile
// and then becomes the program: a test knows whom to signal. With outFile,
// the program writes its standard output there, where a test can watch it.
inline std::vector<std::string> RecordingItsProcessId(const std::string& pidFile, std::vector<std::string> args,
                                                      const std::string& outFile = "/dev/stdout")
{
    args.insert(args.begin(), {"/bin/sh", "-c", "o=$1; shift; echo $$ > \"$0\" && exec \"$@\" > \"$o\"", pidFile,
                               outFile});
    return args;
}

// What the file holds now.
inline std::string FileText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Interrupts the program whose process id pidFile holds.
inline void Interrupt(const std::string& pidFile)
{
    pid_t pid = 0;
    std::ifstream(pidFile) >> pid;
    ASSERT_GT(pid, 0) << pidFile;
    ASSERT_EQ(kill(pid, SIGINT), 0) << std::strerror(errno);
}

inline const char* TransportName(Transport transport)
{
    return transport == Transport::kKernelModule ? "kernel module" : "remote server";
}

class TracedDevice {
public:
    TracedDevice(uint32_t hwIdWord, Transport transport)
    {
        // The remote link goes over plain TCP to the simulated server.
        setenv("SSH_TIMEOUT", "0", 1);
        if (transport == Transport::kKernelModule) {
            machine_ = std::make_unique<ztk_sim::SimulatedMachine>();
            device_ = machine_->AddAdapter({0, 3, 0, 0}, hwIdWord);
            firmware_ = std::make_unique<ztk_sim::SimulatedFirmware>(device_);
            machine_->Start();
            name_ = "/dev/dvk/zq4123_pciconf0";
        } else {
            sandbox_ = std::make_unique<ztk_test::MountSandbox>();
            sandbox_->Tmpfs("/etc/ztk");
            device_ = std::make_shared<ztk_sim::DeviceModel>(hwIdWord);
            firmware_ = std::make_unique<ztk_sim::SimulatedFirmware>(device_);
            server_ = std::make_unique<ztk_sim::RemoteServer>();
            server_->AddDevice("zq4123_pciconf0", device_);
            server_->SetIcmdExecutor(ztk_sim::ServeIcmdFrom(*firmware_));
            server_->Start();
            name_ = server_->Name("zq4123_pciconf0");
        }
    }
    ~TracedDevice() { unsetenv("SSH_TIMEOUT"); }
    TracedDevice(const TracedDevice&) = delete;
    TracedDevice& operator=(const TracedDevice&) = delete;

    const std::string& name() const { return name_; }
    ztk_sim::TracerFirmware& tracer() { return firmware_->tracer(); }
    ztk_sim::TlvFirmware& registers() { return firmware_->registers(); }
    ztk_sim::ResourceDumpFirmware& dumps() { return firmware_->dumps(); }
    uint16_t dumpRegister() const { return firmware_->DumpRegister(); }
    bool IcmdSemaphoreFree() { return firmware_->icmd().SemaphoreFree(); }

    // The tracer's writes to one register, in order.
    std::vector<ztk_sim::TracerFirmware::Write> WritesTo(uint16_t registerId)
    {
        std::vector<ztk_sim::TracerFirmware::Write> writes;
        for (const auto& write : tracer().Writes()) {
            if (write.registerId == registerId) {
                writes.push_back(write);
            }
        }
        return writes;
    }

    // GETs of one register that reached the firmware.
    size_t ReadsOf(uint16_t registerId)
    {
        size_t reads = 0;
        for (const auto& access : registers().Accesses()) {
            reads += access.registerId == registerId && access.method == 1 ? 1 : 0;
        }
        return reads;
    }

private:
    std::unique_ptr<ztk_test::MountSandbox> sandbox_;
    std::shared_ptr<ztk_sim::DeviceModel> device_;
    std::unique_ptr<ztk_sim::SimulatedFirmware> firmware_;
    std::unique_ptr<ztk_sim::RemoteServer> server_;
    // Last, so it goes first: no request reaches a firmware being torn down.
    std::unique_ptr<ztk_sim::SimulatedMachine> machine_;
    std::string name_;
};

}  // namespace krxptrace_test
