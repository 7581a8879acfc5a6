/*
 * Checks how mdev_kind_from_name turns a device name into kind bits, with one parametrized case
 * per name form: PCI and GPU nodes, in-band lid, tql and ibdr forms, cables, chips and retimers,
 * remote host forms, USB, JTAG, BMC files, I2C, LPC, gearboxes and more. It also checks that
 * mdev_get_kind_flags copies a handle's kind, and fails when given a null argument.
 */
#include <gtest/gtest.h>

#include <string>

#include "zqcr/zqcr.h"

namespace {

// Pairs a device name with the kind bits it must produce. 0 means no kind is recognised.
struct KindCase {
    const char* name;
    uint32_t kind;
};

// Lets gtest print a case as its name instead of raw bytes.
void PrintTo(const KindCase& c, std::ostream* out)
{
    *out << c.name;
}

class KindFromNameTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(KindFromNameTest, Kind)
{
    // In-band lids must be whole numbers: "lid-0x10" and "lid-12,3" pass, while "lid-x12", "lid-"
    // and "lid-5x" give 0. A retimer is found whichever order "_rt" and "_cable_" come in.
    EXPECT_EQ(mdev_kind_from_name(GetParam().name), GetParam().kind) << GetParam().name;
}

// Outside user-level mode (no kernel module and no supported function here).
INSTANTIATE_TEST_SUITE_P(
    Names, KindFromNameTest,
    ::testing::Values(KindCase{"/dev/dvk/zq4123_pci_cr0", KIND_PCI}, KindCase{"zq4123_pciconf0", KIND_PCI},
                      KindCase{"gpu0_pci_cr0", KIND_GPU | KIND_PCI},
                      KindCase{"/dev/dvk/varel8960_03.0.00_gpu0", KIND_GPU},
                      KindCase{"/dev/dvk/rm_driver_discovery_done", 0},
                      KindCase{"lid-0x10", KIND_INBAND}, KindCase{"lid-12,3", KIND_INBAND},
                      KindCase{"lid-x12", 0}, KindCase{"lid-", 0}, KindCase{"lid-5x", 0},
                      KindCase{"tql-5", KIND_INBAND_LINK}, KindCase{"lid-5,tql-5", KIND_INBAND},
                      KindCase{"ibdr-0,1", KIND_INBAND},
                      KindCase{"zq4123_pci_cr0_cable_0", KIND_CABLE}, KindCase{"sw_module_3", KIND_CABLE},
                      KindCase{"zq4123_pci_cr0_lx0", KIND_CABLE_CHIP},
                      KindCase{"zq4123_pci_cr0_cable_0_rt1", KIND_RETIMER},
                      KindCase{"zq4123_pci_cr0_rt1_cable_0", KIND_RETIMER},
                      KindCase{"myhost:4000,0000:03:00.0", KIND_REMOTE}, KindCase{"0000:03:00.0", KIND_REMOTE},
                      KindCase{"zqusb-1.2", KIND_USB}, KindCase{"upb-3", KIND_USB},
                      KindCase{"tqjtag0", KIND_JTAG}, KindCase{"planarized_device_pci", KIND_PLANARIZED},
                      KindCase{"redfish_10.0.0.1.json", KIND_BMC}, KindCase{"vorla", KIND_MAILBOX_FILE},
                      KindCase{"dev-i2c-3", KIND_I2C}, KindCase{"zq4123_pci_cr0_dormel", KIND_PCI | KIND_RECOVERY},
                      KindCase{"dstxsw-1", KIND_SWITCH_OS}, KindCase{"zq_lpc0", KIND_LPC},
                      KindCase{"sw_gbox_ln1", KIND_GEARBOX},
                      // Bits gathered before the ':' rule give way to the remote bit.
                      KindCase{"zqusb:1", KIND_REMOTE}, KindCase{"host:1,lpc", KIND_REMOTE | KIND_LPC}));

TEST(KindFlagsTest, CopiesTheHandlesKind)
{
    // A zero-initialised handle with only kind set is enough for this call.
    mfile handle{};
    handle.kind = KIND_PCI | KIND_GPU;
    uint32_t kind = 0;
    EXPECT_EQ(mdev_get_kind_flags(&handle, &kind), 0);
    EXPECT_EQ(kind, KIND_PCI | KIND_GPU);
    // errno is cleared first, so EINVAL must come from the call with a null handle.
    errno = 0;
    EXPECT_EQ(mdev_get_kind_flags(nullptr, &kind), 1);
    EXPECT_EQ(errno, EINVAL);
    // A null output pointer also returns 1; errno is not checked for it.
    EXPECT_EQ(mdev_get_kind_flags(&handle, nullptr), 1);
}

}  // namespace
