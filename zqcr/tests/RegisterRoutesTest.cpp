// The route a register takes: the device object of the switch-OS, GPU and
// in-band kinds (with the in-band limits per method), and nothing for a
// device without any transport. (The chips that frame registers through the
// cables plug-in: PluginTest.)

#include <gtest/gtest.h>

#include <vector>

#include "tests/sim/SimulatedMachine.h"
#include "tests/sim/mad/InbandRig.h"
#include "tools_layouts/zqcr_error_codes.h"
#include "zqcr/tests/test_device/SimulatedFrameworkDevice.h"
#include "zqcr/zqcr.h"

namespace {

using ztk_sim::DeviceModel;
using zqcr_test::FrameworkDevice;

constexpr uint32_t kRegister = 0x9042;

class RegisterRoutesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FrameworkDevice() = {};
        FrameworkDevice().device = std::make_shared<DeviceModel>(0x0001021e);
        FrameworkDevice().registers[kRegister] = std::vector<uint8_t>(3520, 0x5a);
        sandbox.Tmpfs("/etc/ztk");
    }

    mfile* Open(const char* name)
    {
        mfile* mf = mdev_open(name);
        EXPECT_NE(mf, nullptr) << name << ": " << strerror(errno);
        return mf;
    }

    int Access(mfile* mf, int method, uint32_t size)
    {
        image.assign(size, 0x11);
        status = -1;
        return maccess_reg(mf, kRegister, method, image.data(), size, size, size, &status);
    }

    ztk_test::MountSandbox sandbox;
    std::vector<uint8_t> image;
    int status = -1;
};

TEST_F(RegisterRoutesTest, SwitchOsDeviceObjectWithItsOwnLimit)
{
    FrameworkDevice().switchOsMaxRegisterSize = 128;
    mfile* mf = Open("dstxsw-1");
    EXPECT_EQ(mdev_max_reg_size(mf, 1), 128);
    EXPECT_EQ(Access(mf, 1, 128), ME_SUCCESS);
    EXPECT_EQ(image, std::vector<uint8_t>(128, 0x5a));
    EXPECT_EQ(Access(mf, 2, 100), ME_SUCCESS);
    EXPECT_EQ(FrameworkDevice().registers[kRegister][99], 0x11);
    EXPECT_EQ(Access(mf, 1, 129), ME_REG_ACCESS_SIZE_TOO_LARGE);
    FrameworkDevice().registerStatus = 0x70;
    EXPECT_EQ(Access(mf, 1, 16), ME_REG_ACCESS_FW_INTERNAL_ERROR);
    EXPECT_EQ(status, 0x70);
    EXPECT_EQ(FrameworkDevice().registerAccesses,
              (std::vector<std::pair<uint32_t, int>>{{kRegister, 1}, {kRegister, 2}, {kRegister, 1}}));
    EXPECT_EQ(mdev_icmd_supported(mf), 0);
    EXPECT_EQ(mdev_tools_hcr_supported(mf), 0);
    mdev_close(mf);
}

// A switch-OS handle reached through a remote server has no device object:
// its registers are not handed to one.
TEST_F(RegisterRoutesTest, RemoteSwitchOsKindIsNotRoutedToADeviceObject)
{
    FrameworkDevice().switchOsMaxRegisterSize = 128;
    mfile* mf = Open("dstxsw-1");
    mf->kind |= KIND_REMOTE;
    EXPECT_EQ(Access(mf, 1, 16), ME_REG_ACCESS_NOT_SUPPORTED);
    EXPECT_TRUE(FrameworkDevice().registerAccesses.empty());
    mdev_close(mf);
}

TEST_F(RegisterRoutesTest, GpuDeviceObject)
{
    mfile* mf = Open("/dev/dvk/varel12545_03.0.00_gpu0");
    EXPECT_EQ(mdev_max_reg_size(mf, 2), 812);
    EXPECT_EQ(Access(mf, 1, 812), ME_SUCCESS);
    EXPECT_EQ(image[811], 0x5a);
    EXPECT_EQ(Access(mf, 2, 813), ME_REG_ACCESS_SIZE_TOO_LARGE);
    EXPECT_EQ(FrameworkDevice().registerAccesses.size(), 1u);
    mdev_close(mf);
}

// The in-band limits depend on the register MADs the destination serves for
// the method: GMP 3520 bytes (GET only), class 0x0A 204, the SMP 44. A
// destination reached by neither SMPs nor register MADs carries nothing.
TEST_F(RegisterRoutesTest, InbandLimitsPerMethod)
{
    ASSERT_TRUE(ztk_sim::InbandRig::StandInOnLibraryPath(ZTK_SIM_IBMAD_DIR))
        << "run through CTest, or with LD_LIBRARY_PATH=" ZTK_SIM_IBMAD_DIR;
    const struct {
        bool gmpConfigSpace; // the destination answers config-space MADs of class 0x0A (so no SMPs)
        bool capable;        // and register MADs of class 0x0A
        int getLimit;
        int setLimit;
        int result;
    } cases[] = {
        {false, false, 44, 44, ME_SUCCESS},
        {false, true, 3520, 204, ME_SUCCESS},
        {true, true, 3520, 204, ME_SUCCESS},
        {true, false, 44, 44, ME_REG_ACCESS_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        ztk_test::MountSandbox caseSandbox;
        ztk_sim::InbandRig rig(caseSandbox, FrameworkDevice().device);
        rig.node->answersGmpConfigSpace = c.gmpConfigSpace;
        rig.node->registerMadsCapable = c.capable;
        rig.registers->SetRegister(kRegister, std::vector<uint8_t>(3520, 0x5a));
        mfile* mf = Open("lid-5");
        ASSERT_NE(mf, nullptr);
        EXPECT_EQ(mdev_max_reg_size(mf, 1), c.getLimit);
        EXPECT_EQ(mdev_max_reg_size(mf, 2), c.setLimit);
        EXPECT_EQ(Access(mf, 1, static_cast<uint32_t>(c.getLimit)), c.result);
        if (c.result == ME_SUCCESS) {
            EXPECT_EQ(image[static_cast<size_t>(c.getLimit) - 1], 0x5a);
            EXPECT_EQ(status, 0);
        }
        EXPECT_EQ(Access(mf, 2, static_cast<uint32_t>(c.setLimit)), c.result);
        EXPECT_EQ(Access(mf, 2, static_cast<uint32_t>(c.setLimit) + 1), ME_REG_ACCESS_SIZE_TOO_LARGE);
        mdev_close(mf);
        EXPECT_EQ(rig.fabric.OpenPorts(), 0);
    }
}

TEST_F(RegisterRoutesTest, DeviceObjectThatRefusesRegisters)
{
    mfile* mf = Open("tqjtag0");
    EXPECT_EQ(mdev_max_reg_size(mf, 1), 812) << "a device with ICMD, by its id";
    EXPECT_NE(Access(mf, 1, 16), ME_SUCCESS) << "no mailbox answers on this device";
    EXPECT_TRUE(FrameworkDevice().registerAccesses.empty());
    mdev_close(mf);
}

TEST_F(RegisterRoutesTest, SizeZeroIsABadParameterEvenWithoutATransport)
{
    mfile* mf = Open("dstxsw-1");
    EXPECT_EQ(mdev_max_reg_size(mf, 1), 0) << "the switch library gives no size";
    EXPECT_EQ(Access(mf, 1, 0), ME_BAD_PARAMETER);
    EXPECT_EQ(Access(mf, 1, 4), ME_REG_ACCESS_SIZE_TOO_LARGE);
    mdev_close(mf);
}

}  // namespace
