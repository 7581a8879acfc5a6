/*
 * Checks the GPU identification helpers against device ids at the edges of each range. Each
 * parameter pairs a PCI device id with the family hardware id it should map to, or 0 for none. The
 * single parameterized test derives from that one value what all four PCI-id functions must
 * return, and a plain test then checks the hardware-id predicates directly.
 */
#include <gtest/gtest.h>

#include "zqcr/zqcr_gpu_id.h"

namespace {

struct PciIdCase {
    uint32_t pciDeviceId;
    uint16_t familyHwId; // 0: not a GPU
};

// Found by gtest through argument-dependent lookup, so a failing case is named by its device id in
// hex instead of a dump of its bytes.
void PrintTo(const PciIdCase& c, std::ostream* out)
{
    *out << std::hex << "0x" << c.pciDeviceId;
}

class GpuPciIdTest : public ::testing::TestWithParam<PciIdCase> {};

TEST_P(GpuPciIdTest, FamilyOfPciDeviceId)
{
    const auto& c = GetParam();
    // For {0x3180, 0x2900}: the family must be 0x2900, the id counts as a GPU, family A's ranges
    // hold it and family B's do not.
    EXPECT_EQ(gpu_hw_id_of_pci_id(c.pciDeviceId), c.familyHwId);
    EXPECT_EQ(is_gpu_pci_id(c.pciDeviceId), c.familyHwId != 0);
    EXPECT_EQ(in_gpu_family_a_ranges(c.pciDeviceId), c.familyHwId == 0x2900);
    EXPECT_EQ(in_gpu_family_b_ranges(c.pciDeviceId), c.familyHwId == 0x3000);
}

// Both ends of every range, and the ids just outside them.
INSTANTIATE_TEST_SUITE_P(
    Ranges, GpuPciIdTest,
    ::testing::Values(PciIdCase{0x2900, 0x2900}, PciIdCase{0x29ff, 0x2900}, PciIdCase{0x2a00, 0},
                      PciIdCase{0x2aff, 0}, PciIdCase{0x2b00, 0x2900}, PciIdCase{0x2eff, 0x2900},
                      PciIdCase{0x2f00, 0x2900}, PciIdCase{0x2f7f, 0x2900}, PciIdCase{0x2f80, 0},
                      PciIdCase{0x2fff, 0}, PciIdCase{0x3000, 0x3000}, PciIdCase{0x30ff, 0x3000},
                      PciIdCase{0x3100, 0}, PciIdCase{0x317f, 0}, PciIdCase{0x3180, 0x2900},
                      PciIdCase{0x31ff, 0x2900}, PciIdCase{0x3200, 0x2900}, PciIdCase{0x327f, 0x2900},
                      PciIdCase{0x3280, 0x3000}, PciIdCase{0x32c0, 0x3000}, PciIdCase{0x32ff, 0x3000},
                      PciIdCase{0x3300, 0x2900}, PciIdCase{0x33ff, 0x2900}, PciIdCase{0x3400, 0x2900},
                      PciIdCase{0x347f, 0x2900}, PciIdCase{0x3480, 0x3000}, PciIdCase{0x377f, 0x3000},
                      PciIdCase{0x3780, 0}, PciIdCase{0x28ff, 0}, PciIdCase{0, 0},
                      // Only the low 16 bits are the PCI device id.
                      PciIdCase{0x12900, 0x2900}, PciIdCase{0xffff3000, 0x3000}, PciIdCase{0x10000, 0}));

TEST(GpuHwIdTest, FamilyHardwareIds)
{
    EXPECT_TRUE(is_gpu_family_a_hw_id(0x2900));
    EXPECT_TRUE(is_gpu_family_b_hw_id(0x3000));
    // 0x12900 is expected to pass although it needs more than 16 bits, while 0x2901, one above
    // family A, must not.
    EXPECT_TRUE(is_gpu_hw_id(0x12900));
    EXPECT_FALSE(is_gpu_hw_id(0x2901));
    EXPECT_FALSE(is_gpu_family_a_hw_id(0x3000));
    EXPECT_FALSE(is_gpu_family_b_hw_id(0x2900));
}

}  // namespace
