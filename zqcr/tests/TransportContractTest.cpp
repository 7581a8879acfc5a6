// The lifecycle every transport row keeps, run over one table: the open, words
// at unaligned addresses refused before any request reaches the device,
// blocks moved in the row's pieces and equal to the same words read one by
// one, a short transfer of the device reported as a failure, and a close that
// leaves no descriptor or mapping behind.
//
// A new transport adds its row here: the name that opens it, the simulated
// device it needs, the block size it moves (or the errno of its open), and
// how its device cuts a transfer short, where it can.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/sim/SimulatedMachine.h"
#include "tests/sim/mad/InbandRig.h"
#include "tests/sim/remote/RemoteServer.h"
#include "zqcr/tests/Resources.h"
#include "zqcr/tests/stand_in/stand_in_qcables.h"
#include "zqcr/tests/test_device/SimulatedFrameworkDevice.h"
#include "zqcr/transports/pciconf_window.h"
#include "zqcr/zqcr.h"

namespace {

using ztk_sim::DeviceModel;
using ztk_sim::SimulatedMachine;
using zqcr_test::FrameworkDevice;

constexpr uint32_t kIdWord = 0x0001021e;
constexpr unsigned int kBase = 0x10000; // CR words kBase + 4i hold 0xa0000000 + i
constexpr uint32_t kAllAccessTypes = 0xffffffffu;

// What a row's simulated device answers with, and what it records.
struct Rig {
    SimulatedMachine machine;
    std::shared_ptr<DeviceModel> device = std::make_shared<DeviceModel>(kIdWord);
    stand_in_record* cables = nullptr;
    std::unique_ptr<ztk_sim::RemoteServer> remote;
    std::string name; // a name the set-up makes (the remote server's port)
    std::unique_ptr<ztk_sim::InbandRig> inband; // the fabric behind the stand-in MAD library
};

void Fill(DeviceModel& device)
{
    for (uint32_t i = 0; i < 1024; ++i) {
        device.Poke(DeviceModel::kCrSpace, kBase + 4 * i, 0xa0000000 + i);
    }
}

void KernelAdapter(Rig& rig)
{
    rig.device = rig.machine.AddAdapter({0, 3, 0, 0}, kIdWord);
    Fill(*rig.device);
}

void UserLevelFunction(Rig& rig)
{
    ztk_sim::SysfsPciFunction function;
    function.address = {0, 3, 0, 0};
    function.device = rig.device;
    for (uint32_t space : {1u, 3u, 10u, 12u}) {
        rig.device->AddSpace(space, 0x100000);
    }
    Fill(*rig.device);
    rig.machine.AddUserLevelFunction(function, kIdWord);
}

void FrameworkDeviceOnly(Rig& rig)
{
    Fill(*rig.device);
    FrameworkDevice() = {};
    FrameworkDevice().device = rig.device;
}

struct ContractRow {
    const char* transport;
    const char* name;
    std::function<void(Rig&)> setUp;
    int blockSize;           // 0: the row moves no blocks
    int openError = 0;       // the open fails with it
    std::function<void(Rig&)> shorten = nullptr; // makes the device's next transfer short
    bool blocksBuilt = true; // false: the row's blocks fail (EOPNOTSUPP) until they are built
};

void PrintTo(const ContractRow& row, std::ostream* out)
{
    *out << row.transport;
}

std::vector<ContractRow> Rows()
{
    return {
        {"kernel configuration node", "/dev/dvk/zq4123_pciconf0", KernelAdapter, 256, 0,
         [](Rig& rig) { rig.machine.module().faults().shortBlockBytes = 8; }},
        {"mapped BAR window", "/dev/dvk/zq4123_pci_cr0", KernelAdapter, 256},
        {"BAR gateway", "/dev/dvk/zq4123_pci_cr0",
         [](Rig& rig) {
             ztk_sim::KernelModuleFs::Function options;
             options.barGatewayOffset = 0x100;
             rig.device = rig.machine.AddAdapter({0, 3, 0, 0}, kIdWord, "zq4123", options);
             Fill(*rig.device);
         },
         256},
        {"flash-recovery node", "/dev/dvk/zq4123_dormel0",
         [](Rig& rig) {
             Fill(*rig.device);
             rig.machine.module().AddRecoveryNode("zq4123_dormel0", rig.device);
         },
         4},
        {"planarized device file", "/dev/dvk/planarized_device_pci",
         [](Rig& rig) { rig.machine.module().AddFile("planarized_device_pci", "[]\n"); }, 0},
        {"cables plug-in", "zq4123_pci_cr0_cable_2",
         [](Rig& rig) {
             KernelAdapter(rig);
             rig.machine.module().AddFile("zq4123_pci_cr0_cable_2", "");
         },
         48, 0, [](Rig& rig) { rig.cables->missing_bytes = 8; }},
        {"cables plug-in, chip", "/dev/dvk/zq4123_pci_cr0_lx2_1", KernelAdapter, 64, 0,
         [](Rig& rig) { rig.cables->missing_bytes = 8; }},
        {"remote device server", "",
         [](Rig& rig) {
             Fill(*rig.device);
             rig.remote = std::make_unique<ztk_sim::RemoteServer>();
             rig.remote->AddDevice("zq4123_pci_cr0", rig.device);
             rig.remote->Start();
             rig.name = rig.remote->Name("zq4123_pci_cr0");
         },
         512, 0,
         [](Rig& rig) { rig.remote->Inject('B', ztk_sim::RemoteServer::Fault::kReply, 1, "O 0x1"); }},
        {"switch operating system", "dstxsw-1", FrameworkDeviceOnly, 4},
        {"JTAG adapter", "tqjtag0", FrameworkDeviceOnly, 0},
        {"in-band", "lid-5",
         [](Rig& rig) {
             Fill(*rig.device);
             rig.inband = std::make_unique<ztk_sim::InbandRig>(rig.machine.sandbox(), rig.device);
         },
         224, 0, [](Rig& rig) { rig.inband->node->DropNext(3); }},
        {"shared-file mailbox", "/ztk_vorla_com", FrameworkDeviceOnly, 4},
        {"GPU driver", "/dev/dvk/varel12545_03.0.00_gpu0", FrameworkDeviceOnly, 4},
        {"i2c-dev master", "dev-i2c-3", FrameworkDeviceOnly, 32},
        {"I2C target behind a USB master", "zqusb-1",
         [](Rig& rig) {
             FrameworkDeviceOnly(rig);
             FrameworkDevice().described = true;
             FrameworkDevice().describedHwId = 0x21e;
             FrameworkDevice().describedSecondary = 0x52;
         },
         4},
        {"USB-to-I2C adapter", "zqusb-1", FrameworkDeviceOnly, 120},
        {"USB bridge", "upb-0.1", FrameworkDeviceOnly, 120},
        // Not built yet: the gearbox.
        {"gearbox", "/dev/dvk/zqusb-1_gbox_ln3", FrameworkDeviceOnly, 0, EOPNOTSUPP},
        // The user-level open's rows.
        {"VSEC window", "/sys/bus/pci/devices/0000:03:00.0/config", UserLevelFunction, 256},
        {"BAR window", "/sys/bus/pci/devices/0000:03:00.0/resource0", UserLevelFunction, 256},
        {"second driver's CR node", "0000:03:00.0",
         [](Rig& rig) {
             UserLevelFunction(rig);
             rig.machine.AddSecondDriverFunction({0, 3, 0, 0}, rig.device);
         },
         256},
        {"second driver's configuration node", "0000:03:00.0",
         [](Rig& rig) {
             UserLevelFunction(rig);
             rig.machine.AddSecondDriverFunction({0, 3, 0, 0}, rig.device, 0, true, false);
         },
         256},
    };
}

class TransportContractTest : public ::testing::TestWithParam<ContractRow> {
protected:
    void SetUp() override
    {
        zqcr::SetPciconfSleep([](unsigned int) {});
        library = dlopen(STAND_IN_QCABLES, RTLD_NOW);
        ASSERT_NE(library, nullptr);
        rig.cables = static_cast<stand_in_record*>(dlsym(library, "stand_in_record"));
        *rig.cables = {};
        setenv("QCABLES_PATH", STAND_IN_QCABLES, 1);
        setenv("SSH_TIMEOUT", "0", 1); // the remote server over plain TCP
        GetParam().setUp(rig);
        rig.machine.Start();
    }
    void TearDown() override
    {
        unsetenv("QCABLES_PATH");
        unsetenv("SSH_TIMEOUT");
        dlclose(library);
        zqcr::SetPciconfSleep(nullptr);
    }

    Rig rig;
    void* library = nullptr;
};

mfile* Open(const char* name)
{
    // Paths of a function's files through the user-level open; the rest by name.
    return std::strncmp(name, "/sys/", 5) == 0 ? mdev_open_pci(name, 0) : mdev_open_masked(name, kAllAccessTypes);
}

TEST_P(TransportContractTest, Lifecycle)
{
    const ContractRow& row = GetParam();
    int descriptors = zqcr_test::OpenDescriptors();
    int mappings = zqcr_test::MappingsOf("/dev/") + zqcr_test::MappingsOf("/sys/");
    errno = 0;
    mfile* mf = Open(*row.name != '\0' ? row.name : rig.name.c_str());
    if (row.openError != 0) {
        EXPECT_EQ(mf, nullptr);
        EXPECT_EQ(errno, row.openError) << strerror(errno);
        EXPECT_EQ(zqcr_test::OpenDescriptors(), descriptors);
        return;
    }
    ASSERT_NE(mf, nullptr) << strerror(errno);

    // Unaligned words never reach the device.
    uint32_t untouched = 0x5a5a5a5a;
    errno = 0;
    EXPECT_EQ(mread4(mf, kBase + 2, &untouched), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(untouched, 0x5a5a5a5au);
    EXPECT_EQ(mwrite4(mf, kBase + 1, 0), -1);
    EXPECT_EQ(errno, EINVAL);

    EXPECT_EQ(mdev_block_chunk_size(mf), row.blockSize == 0 ? 4 : row.blockSize);
    if (!row.blocksBuilt) {
        uint32_t words[2] = {};
        errno = 0;
        EXPECT_EQ(mread4_block(mf, kBase, words, sizeof(words)), 0);
        EXPECT_EQ(errno, EOPNOTSUPP);
    } else if (row.blockSize != 0) {
        // More than two pieces; the block answers what the words answer.
        int length = 2 * row.blockSize + 8;
        std::vector<uint32_t> block(static_cast<size_t>(length) / 4);
        ASSERT_EQ(mread4_block(mf, kBase, block.data(), length), length);
        for (size_t i = 0; i < block.size(); ++i) {
            uint32_t word = 0;
            ASSERT_EQ(mread4(mf, kBase + static_cast<unsigned int>(4 * i), &word), 4) << i;
            EXPECT_EQ(block[i], word) << i;
        }
        if (row.shorten) {
            row.shorten(rig);
            EXPECT_LT(mread4_block(mf, kBase, block.data(), length), length) << "a short transfer is a failure";
        }
    }

    mdev_close(mf);
    // The simulators keep their descriptors in tables of their own: what is
    // counted here is the handle's alone.
    EXPECT_EQ(zqcr_test::OpenDescriptors(), descriptors);
    EXPECT_EQ(zqcr_test::MappingsOf("/dev/") + zqcr_test::MappingsOf("/sys/"), mappings);
    EXPECT_EQ(FrameworkDevice().instances, 0);
    if (rig.inband) {
        EXPECT_EQ(rig.inband->fabric.OpenPorts(), 0) << "the close closes the MAD port";
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, TransportContractTest, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return "Row" + std::to_string(info.index); });

}  // namespace
