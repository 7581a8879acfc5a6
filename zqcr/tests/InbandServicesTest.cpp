// The library's services around in-band devices and tiled CR space: raw SMPs
// through a handle, the device semaphore taken by vendor SMP (also as the
// ICMD mailbox takes it), and the tile windows of the tiled device model.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cstring>
#include <memory>

#include "tests/sim/SimulatedMachine.h"
#include "tests/sim/firmware/SimulatedFirmware.h"
#include "tests/sim/mad/InbandRig.h"
#include "tools_layouts/zqcr_error_codes.h"
#include "zqcr/reg_access/icmd.h"
#include "zqcr/tests/RegisterTestSupport.h"
#include "zqcr/zqcr.h"

namespace {

using ztk_sim::DeviceModel;

constexpr uint32_t kSwitchIdWord = 0x24d; // its ICMD semaphore is one the MAD semaphore serves

// Each test opens "lid-5" against an in-band rig and a simulated firmware that share one switch
// device model. The firmware has no capability spaces, so that model is reached by SMPs.
class MadSemaphoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ztk_sim::InbandRig::StandInOnLibraryPath(ZTK_SIM_IBMAD_DIR))
            << "run through CTest, or with LD_LIBRARY_PATH=" ZTK_SIM_IBMAD_DIR;
        ztk_sim::IcmdOptions options;
        options.capabilitySpaces = false;
        firmware = std::make_unique<ztk_sim::SimulatedFirmware>(model, options);
        rig = std::make_unique<ztk_sim::InbandRig>(sandbox, model);
        rig->node->answersGmpConfigSpace = false; // reached by SMPs
    }
    // Closes whatever handle a test left open.
    void TearDown() override
    {
        if (mf != nullptr) {
            mdev_close(mf);
        }
    }

    void Open()
    {
        mf = mdev_open("lid-5");
        ASSERT_NE(mf, nullptr) << strerror(errno);
    }

    ztk_test::MountSandbox sandbox;
    // The model is built from kSwitchIdWord and shared by the firmware and the rig.
    std::shared_ptr<DeviceModel> model = std::make_shared<DeviceModel>(kSwitchIdWord);
    std::unique_ptr<ztk_sim::SimulatedFirmware> firmware;
    std::unique_ptr<ztk_sim::InbandRig> rig;
    mfile* mf = nullptr;
};

TEST_F(MadSemaphoreTest, LockAndRelease)
{
    Open();
    // 1 here because the node offers a semaphore. WithoutSemaphore removes it and gets 0.
    EXPECT_EQ(vs_mad_semaphore_query(mf), 1);
    uint32_t key = 0;
    uint8_t flag = 0;
    uint8_t byte = 0xee;
    // Locking with key 0 makes the device hand out a new nonzero key. flag becomes 1, and byte is
    // overwritten from 0xee to 0.
    EXPECT_EQ(vs_mad_semaphore(mf, VS_MAD_SEMAPHORE_LOCK, 0, 0, &key, &flag, &byte, 1), 0);
    EXPECT_NE(key, 0u);
    EXPECT_EQ(key, rig->node->SemaphoreKey());
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(byte, 0);
    // The last SMP the rig recorded must be a Set (method 2) of attribute 0xFF53.
    auto sent = rig->node->Records().back();
    EXPECT_EQ(sent.attributeId, 0xFF53);
    EXPECT_EQ(sent.method, 2);
    EXPECT_EQ(sent.sent[64 + 5] & 3, 1) << "the operation at bits 46-47";

    uint32_t other = 0;
    EXPECT_EQ(vs_mad_semaphore(mf, VS_MAD_SEMAPHORE_LOCK, 0, 0, &other, &flag, &byte, 1), ME_MAD_BUSY)
        << "held: the device answers busy";
    // A wrong key fails and leaves the holder's key in place.
    EXPECT_NE(vs_mad_semaphore(mf, VS_MAD_SEMAPHORE_RELEASE, 0, key + 1, &other, &flag, &byte, 1), 0)
        << "another key releases nothing";
    // The right key frees the semaphore. The key output is zeroed and the node no longer holds a
    // key.
    EXPECT_EQ(vs_mad_semaphore(mf, VS_MAD_SEMAPHORE_RELEASE, 0, key, &other, &flag, &byte, 1), 0);
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(rig->node->SemaphoreKey(), 0u);

    EXPECT_EQ(vs_mad_semaphore(nullptr, VS_MAD_SEMAPHORE_LOCK, 0, 0, &key, &flag, &byte, 1), ME_BAD_PARAMETER);
    uint8_t data[ZQCR_SMP_DATA_SIZE] = {};
    // Raw SMP access to the same attribute through the handle.
    EXPECT_EQ(mdev_mad_get(mf, data, 0xFF53, 0), 0);
    EXPECT_EQ(data[3], 1);
    // Sending with null data fails with -1.
    EXPECT_EQ(mdev_mad_send(mf, nullptr, 0xFF53, 0, 1), -1);
}

TEST_F(MadSemaphoreTest, WithoutSemaphore)
{
    // With its largest semaphore address at 0, the node offers no MAD semaphore.
    rig->node->largestSemaphoreAddress = 0;
    Open();
    EXPECT_EQ(vs_mad_semaphore_query(mf), 0);
    EXPECT_EQ(icmd_setup(mf), ME_SUCCESS);
    EXPECT_EQ(mf->use_vs_mad_semaphore, 0) << "the ICMD semaphore in CR space serves instead";
}

// A destination sent no SMPs has no MAD semaphore to offer.
TEST_F(MadSemaphoreTest, DestinationWithoutSmps)
{
    rig->node->answersGmpConfigSpace = true;
    Open();
    EXPECT_EQ(vs_mad_semaphore_query(mf), 0);
    uint8_t data[ZQCR_SMP_DATA_SIZE] = {};
    // A raw SMP set also fails on such a destination.
    EXPECT_EQ(mdev_mad_set(mf, data, 0xFF53, 0), -1);
}

// The ICMD mailbox of an in-band handle takes the device semaphore by MAD,
// and waits only while someone else holds it.
TEST_F(MadSemaphoreTest, IcmdMailboxTakesItByMad)
{
    Open();
    zqcr_test::RecordedSleeps sleeps;
    ASSERT_EQ(icmd_setup(mf), ME_SUCCESS);
    // icmd_setup picks the MAD semaphore because the node offers one.
    EXPECT_EQ(mf->use_vs_mad_semaphore, 1);
    EXPECT_EQ(icmd_lock(mf), ME_SUCCESS);
    EXPECT_NE(mf->vs_mad_lock_key, 0u);
    EXPECT_EQ(mf->vs_mad_lock_key, rig->node->SemaphoreKey());
    EXPECT_TRUE(sleeps.waits().empty()) << "taken at once: no wait";
    // Clearing releases the semaphore on the device and forgets the key in the handle.
    EXPECT_EQ(icmd_clear_semaphore(mf), ME_SUCCESS);
    EXPECT_EQ(mf->vs_mad_lock_key, 0u);
    EXPECT_EQ(rig->node->SemaphoreKey(), 0u);

    // Another holder with key 0x77 makes every try busy: 256 tries, and the other key is kept.
    rig->node->HoldSemaphore(0x77);
    EXPECT_EQ(icmd_lock(mf), ME_ICMD_SEMAPHORE_TIMEOUT);
    EXPECT_EQ(sleeps.waits().size(), 255u) << "a wait between tries, none after the last";
    EXPECT_EQ(rig->node->SemaphoreKey(), 0x77u);

    rig->node->HoldSemaphore(0);
    // Key 0 frees the semaphore. The next 0xFF53 MAD is then failed once with status 0x1C.
    rig->node->InjectStatus(0x1C, 1, 0xFF53);
    EXPECT_EQ(icmd_lock(mf), ME_ICMD_NOT_READY) << "a failed MAD is no busy semaphore";
}

// ---- tiles ----

class TileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        plugin = dlopen(STAND_IN_REG_ACCESS, RTLD_NOW);
        ASSERT_NE(plugin, nullptr);
        bitmap = static_cast<uint16_t*>(dlsym(plugin, "stand_in_tile_bitmap"));
        result = static_cast<int*>(dlsym(plugin, "stand_in_mgir_result"));
        calls = static_cast<int*>(dlsym(plugin, "stand_in_mgir_calls"));
        *bitmap = 0;
        *result = 0;
        *calls = 0;
        setenv("QCABLES_PATH", STAND_IN_REG_ACCESS, 1);
    }
    // Undoes SetUp's variable and unloads the plugin.
    void TearDown() override
    {
        unsetenv("QCABLES_PATH");
        dlclose(plugin);
    }

    // Adds the adapter with the given id word and opens its CR node. A failure is reported, and
    // null is returned to the caller.
    mfile* Open(uint32_t idWord)
    {
        machine.AddAdapter({0, 3, 0, 0}, idWord);
        machine.Start();
        mfile* mf = mdev_open("/dev/dvk/zq4123_pci_cr0");
        EXPECT_NE(mf, nullptr) << strerror(errno);
        return mf;
    }

    ztk_sim::SimulatedMachine machine;
    void* plugin = nullptr;
    uint16_t* bitmap = nullptr;
    int* result = nullptr;
    int* calls = nullptr;
};

TEST_F(TileTest, WindowsOfTheTiledDevice)
{
    *bitmap = 0x0080; // bit 7: tile 0
    mfile* mf = Open(ZQCR_TILED_HW_ID);
    ASSERT_NE(mf, nullptr);
    // The tile bitmap is read exactly once, when the handle is opened.
    EXPECT_EQ(*calls, 1);
    ASSERT_EQ(mf->tiles.tiled, 1u);
    // Each tile is 0x200000 bytes from 0x2000000, e.g. tile 1 spans 0x2200000 to 0x23FFFFF. Only
    // tile 0 has bit 7 set in the bitmap, so only its flag is 1.
    for (uint32_t i = 0; i < ZQCR_TILE_COUNT; ++i) {
        const auto& window = mf->tiles.tile_windows[i];
        EXPECT_EQ(window.start, 0x2000000 + i * 0x200000) << i;
        EXPECT_EQ(window.end, 0x2000000 + (i + 1) * 0x200000 - 1) << i;
        EXPECT_EQ(window.flag, i == 0 ? 1 : 0) << i;
    }
    // Each boundary address belongs to the window it starts.
    EXPECT_EQ(tile_window_lookup(mf, 0x21FFFFC), 1);
    EXPECT_EQ(tile_window_lookup(mf, 0x2200000), 0);
    EXPECT_EQ(tile_window_lookup(mf, 0x1000000), 1) << "in no tile";

    // An absent tile is not reached; a present one is (and lies past this
    // device's window).
    uint32_t value = 0x5a5a5a5a;
    // The read at absent tile 1 reports 4 bytes but leaves value unchanged, and the write likewise
    // reports success.
    EXPECT_EQ(mread4(mf, 0x2200000, &value), 4);
    EXPECT_EQ(value, 0x5a5a5a5au);
    EXPECT_EQ(mwrite4(mf, 0x2200000, 1), 4);
    // Tile 0 is present and really read, and fails because it lies past the device's window. An
    // ordinary address such as 0xF0014 reads normally.
    EXPECT_EQ(mread4(mf, 0x2000000, &value), -1);
    EXPECT_EQ(mread4(mf, 0xF0014, &value), 4);
    mdev_close(mf);
}

TEST_F(TileTest, FailedBitmapReadAndOtherDevices)
{
    *result = -1;
    mfile* mf = Open(ZQCR_TILED_HW_ID);
    ASSERT_NE(mf, nullptr);
    EXPECT_EQ(mf->tiles.tiled, 1u) << "the open goes on";
    for (const auto& window : mf->tiles.tile_windows) {
        EXPECT_EQ(window.flag, 0);
    }
    mdev_close(mf);
}

TEST_F(TileTest, UntiledDevice)
{
    // Not the tiled id word, so the plugin's bitmap read is never called.
    mfile* mf = Open(0x21e);
    ASSERT_NE(mf, nullptr);
    EXPECT_EQ(mf->tiles.tiled, 0u);
    EXPECT_EQ(*calls, 0);
    mdev_close(mf);
}

}  // namespace
