// Programs the tests start reach the simulated driver through the preloaded
// stand-in library; without it they meet the real system calls.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "tests/support/MountSandbox.h"

namespace ztk_test {
namespace {

class RmPreloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sandbox = std::make_unique<MountSandbox>();
        sandbox->Shadow("/dev");
        ASSERT_EQ(mkdir("/dev/char", 0755), 0);
        sandbox->Tmpfs("/proc/driver");
        sandbox->Tmpfs("/sys/bus/pci");
    }

    std::unique_ptr<MountSandbox> sandbox;
};

TEST_F(RmPreloadTest, AProgramWithTheDriverPreloadedAllocatesItsGpu)
{
    const ProgramResult result = RunProgram({ZTK_RM_CLIENT_PROBE},
                                            {"LD_PRELOAD=" ZTK_SIM_GPU_DRIVER_LIBRARY,
                                             "ZTK_SIM_GPU_CARDS=300,0,17,0,0,4,0",
                                             "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out,
              "root: Success [TQ_OK]\n"
              "device: Success [TQ_OK]\n"
              "subdevice: Success [TQ_OK]\n"
              "minor: Success [TQ_OK] 4\n"
              "free: Success [TQ_OK]\n");
    struct stat st {};
    EXPECT_EQ(stat("/dev/tharvo4", &st), 0);  // made by the program, in the test's sandbox
}

TEST_F(RmPreloadTest, WithoutTheDriverTheControlFileLeadsNowhere)
{
    const ProgramResult result = RunProgram({ZTK_RM_CLIENT_PROBE}, {"LD_PRELOAD"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "root: Current device is not valid [TQ_ERR_INVALID_DEVICE]\n");
}

}  // namespace
}  // namespace ztk_test
