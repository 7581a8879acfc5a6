// The route a register takes: the device object of the switch-OS, GPU and
// in-band kinds (with the in-band limits per method), and nothing for a
// device without any transport. (The chips that frame registers through the
// cables plug-in: PluginTest.)

#include <gtest/gtest.h>

#include <vector>

#include "tests/sim/SimulatedMachine.h"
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

// The in-band limits depend on the register MADs the device serves for the
// method: GMP 3520 bytes, class 0x0A 204, the SMP 44.
TEST_F(RegisterRoutesTest, InbandLimitsPerMethod)
{
    const struct {
        unsigned int gmp;
        unsigned int classA;
        int getLimit;
        int setLimit;
    } cases[] = {
        {0, 0, 44, 44},
        {1u << 1, 0, 3520, 44},
        {0, 1u << 2, 44, 204},
        {1u << 1, (1u << 1) | (1u << 2), 3520, 204},
    };
    for (const auto& c : cases) {
        FrameworkDevice().gmpMethods = c.gmp;
        FrameworkDevice().classAMethods = c.classA;
        mfile* mf = Open("lid-5");
        EXPECT_EQ(mdev_max_reg_size(mf, 1), c.getLimit);
        EXPECT_EQ(mdev_max_reg_size(mf, 2), c.setLimit);
        EXPECT_EQ(Access(mf, 1, static_cast<uint32_t>(c.getLimit)), ME_SUCCESS);
        EXPECT_EQ(Access(mf, 2, static_cast<uint32_t>(c.setLimit)), ME_SUCCESS);
        EXPECT_EQ(Access(mf, 2, static_cast<uint32_t>(c.setLimit) + 1), ME_REG_ACCESS_SIZE_TOO_LARGE);
        mdev_close(mf);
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
