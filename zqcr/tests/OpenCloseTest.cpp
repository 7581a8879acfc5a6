#include <gtest/gtest.h>

#include "tests/sim/SimulatedMachine.h"
#include "zqcr/zqcr.h"

namespace {

using ztk_sim::SimulatedMachine;

TEST(OpenCloseTest, Smoke)
{
    SimulatedMachine machine;
    machine.AddAdapter({0, 3, 0, 0}, 0x0001021e);
    machine.Start();
    mfile* mf = mdev_open("/dev/dvk/zq4123_pci_cr0");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, ACCESS_PCI_MEMORY);
    EXPECT_EQ(mf->hw_dev_id, 0x21e);
    EXPECT_EQ(mf->hw_rev, 1);
    EXPECT_EQ(mdev_close(mf), 0);
    mf = mdev_open("/dev/dvk/zq4123_pciconf0");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, ACCESS_PCI_CONFIG);
    EXPECT_EQ(mf->hw_dev_id, 0x21e);
    EXPECT_EQ(mdev_close(mf), 0);
}

}  // namespace
