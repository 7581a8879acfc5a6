#pragma once

// A simulated device server on the loopback interface for the remote
// client's tests, and the SSH plug-in stand-in installed where the library
// looks for it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/sim/remote/RemoteServer.h"
#include "tests/support/MountSandbox.h"
#include "zqcr/tests/Resources.h"
#include "zqcr/zqcr.h"

namespace zqcr_test {

using ztk_sim::DeviceModel;
using ztk_sim::RemoteServer;

constexpr const char* kDevice = "zq4123_pci_cr0";
constexpr uint32_t kIdWord = 0x0001021e;

// One server with one device: CR space, address space 3, an EEPROM at I2C
// secondary 0x50 and a register file at 0x51.
struct SimulatedRemote {
    explicit SimulatedRemote(int minor = 7, const char* device = kDevice)
        : server(RemoteServer::Options{.minor = minor}),
          model(std::make_shared<DeviceModel>(kIdWord))
    {
        model->AddSpace(3, 0x10000);
        std::vector<uint8_t> eeprom(256);
        for (size_t i = 0; i < eeprom.size(); ++i) {
            eeprom[i] = static_cast<uint8_t>(0xa0 + i);
        }
        model->I2c().AddTarget(0x50, eeprom);
        model->I2c().AddTarget(0x51, std::vector<uint8_t>(64));
        server.AddDevice(device, model);
        server.Start();
        name = server.Name(device);
    }

    RemoteServer server;
    std::shared_ptr<DeviceModel> model;
    std::string name;
};

// The simulated server's side of a connection is in a descriptor table of
// its own: once the client has let go, the count is back, unless the client
// keeps a descriptor.
inline bool DescriptorsReturnTo(int count)
{
    return OpenDescriptors() == count;
}

// Environment the client reads, restored after each test.
class RemoteClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Plain TCP unless a test installs the SSH plug-in.
        setenv("SSH_TIMEOUT", "0", 1);
    }
    void TearDown() override
    {
        for (const char* variable : {"SSH_TIMEOUT", "ZTK_DEBUG", "ZQCR_REMOTE_WARN", "ZQCR_REMOTE_TIMEOUT",
                                     "ZTK_SIM_SSH_ANSWER"}) {
            unsetenv(variable);
        }
        mdev_set_default_i2c_secondary(-1);
    }
};

// The stand-in SSH plug-in in the plug-in directory /etc/ztk/ztk.conf names.
class SshPluginInstalled {
public:
    SshPluginInstalled()
    {
        ztk_test::InstallPlugin(sandbox_, sandbox_.Tmpfs("/opt/zqcr-remote-test"), STAND_IN_SSH, "ssh_utility.so");
    }

private:
    ztk_test::MountSandbox sandbox_;
};

}  // namespace zqcr_test
