#pragma once

// The lifecycle every transport row keeps, run over one table: the open, words
// at unaligned addresses refused before any request reaches the device,
// blocks moved in the row's pieces and equal to the same words read one by
// one, a short transfer of the device reported as a failure, and a close that
// leaves no descriptor or mapping behind.
//
// A new transport adds its row to the table of the test program that links
// its device class: the name that opens it, the simulated device it needs,
// the block size it moves (or the errno of its open), and how its device
// cuts a transfer short, where it can.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/sim/SimulatedMachine.h"
#include "tests/sim/platform/PlatformBus.h"
#include "tests/sim/remote/RemoteServer.h"
#include "zqcr/tests/Resources.h"
#include "tests/sim/platform/stand_in_qcables.h"
#include "zqcr/transports/pciconf_window.h"
#include "zqcr/zqcr.h"

namespace {

using ztk_sim::DeviceModel;
using ztk_sim::SimulatedMachine;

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
    std::vector<std::shared_ptr<void>> held; // what a row's set-up keeps for the test (a peer process, say)
    std::function<void()> afterClose; // a row's own check of what the close must have released
};

void Fill(DeviceModel& device)
{
    for (uint32_t i = 0; i < 1024; ++i) {
        device.Poke(DeviceModel::kCrSpace, kBase + 4 * i, 0xa0000000 + i);
    }
}

[[maybe_unused]] void KernelAdapter(Rig& rig)
{
    rig.device = rig.machine.AddAdapter({0, 3, 0, 0}, kIdWord);
    Fill(*rig.device);
}

[[maybe_unused]] void UserLevelFunction(Rig& rig)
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

// The rows of the program (instantiated by it under a prefix of its own),
// and the core-framework device objects alive.
std::vector<ContractRow> Rows();
int LiveDeviceObjects();

class TransportContractTest : public ::testing::TestWithParam<ContractRow> {
protected:
    void SetUp() override
    {
        zqcr::SetPciconfSleep([](unsigned int) {});
        library = dlopen(STAND_IN_QCABLES, RTLD_NOW);
        ASSERT_NE(library, nullptr);
        rig.cables = static_cast<stand_in_record*>(dlsym(library, "stand_in_record"));
        *rig.cables = {};
        ztk_sim::platform::Reset();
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
        ztk_sim::platform::Reset();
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
    EXPECT_EQ(LiveDeviceObjects(), 0);
    if (rig.afterClose) {
        rig.afterClose();
    }
}

}  // namespace
