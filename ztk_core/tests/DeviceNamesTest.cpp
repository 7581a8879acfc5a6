// The readers of a device name side by side: what the kind lookup, the open,
// the user-level open and the device factory each make of one name. A new
// name form adds its names here.

#include "ztk_core/device/DeviceNames.h"

#include <gtest/gtest.h>

#include "ztk_core/device/CommunicationType.h"

namespace ztk_core {
namespace {

namespace a = access;
namespace k = kinds;

struct NameCase {
    const char* name;
    uint32_t kind;            // outside user-level mode
    uint32_t accessType;      // the form the open reads (0: none)
    uint32_t userLevelAccess; // the form the user-level open reads (0: none)
    int32_t deviceClass;      // the class the factory makes (0: none)
};

void PrintTo(const NameCase& c, std::ostream* out)
{
    *out << c.name;
}

uint32_t AccessTypeOf(const char* name, uint8_t reader)
{
    const NameForm* form = OpenFormOf(name, reader);
    return form != nullptr ? form->accessType : 0;
}

class NameReadersTest : public testing::TestWithParam<NameCase> {};

TEST_P(NameReadersTest, EachReaderSeesItsForm)
{
    const NameCase& c = GetParam();
    EXPECT_EQ(KindOfName(c.name, nullptr), c.kind);
    EXPECT_EQ(AccessTypeOf(c.name, kOpen), c.accessType);
    EXPECT_EQ(AccessTypeOf(c.name, kUserLevelOpen), c.userLevelAccess);
    EXPECT_EQ(DeviceClassOfName(c.name), c.deviceClass);
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameReadersTest,
    testing::Values(
        // name                                         kind                      open                 user-level      factory
        // PCI functions through the kernel module's nodes and sysfs.
        NameCase{"/dev/dvk/zq4123_pci_cr0",              k::PCI,                   a::PCI_MEMORY,       0,              0},
        NameCase{"/dev/dvk/zq4123_pciconf0",             k::PCI,                   a::PCI_CONFIG,       0,              0},
        NameCase{"/dev/dvk/zq4123_pci_cr0_dormel",       k::PCI | k::RECOVERY,     a::RECOVERY_PCI,     0,              0},
        NameCase{"/sys/bus/pci/devices/0000:03:00.0/config", k::REMOTE,            a::REMOTE,           a::PCI_CONFIG,  0},
        NameCase{"/sys/bus/pci/devices/0000:03:00.0/resource0", k::REMOTE,         a::REMOTE,           a::PCI_MEMORY,  0},
        NameCase{"/proc/bus/pci/03/00.0",                0,                        a::PCI_MEMORY,       a::PCI_CONFIG,  0},
        NameCase{"/config",                              0,                        0,                   0,              0},
        // A GPU: the factory's class wins over the node form at the open.
        NameCase{"gpu0_pci_cr0",                         k::GPU | k::PCI,          a::PCI_MEMORY,       0,              COMM_GPU_RM},
        NameCase{"/dev/dvk/varel8960_03.0.00_gpu0",      k::GPU,                   0,                   0,              COMM_GPU_RM},
        // In-band addresses. The kind needs a number that ends at ',' or the
        // end (the open refuses the others); only the first marker counts.
        NameCase{"lid-0x10",                             k::INBAND,                a::INBAND,           a::INBAND,      COMM_INBAND},
        NameCase{"lid-12,3",                             k::INBAND,                a::INBAND,           a::INBAND,      COMM_INBAND},
        NameCase{"lid-x12",                              0,                        a::INBAND,           a::INBAND,      COMM_INBAND},
        NameCase{"lid-5.1",                              0,                        a::INBAND,           a::INBAND,      COMM_INBAND},
        NameCase{"iblid-7",                              k::INBAND,                a::INBAND,           a::INBAND,      COMM_INBAND},
        NameCase{"tql-5",                                k::INBAND_LINK,           a::INBAND,           a::INBAND,      COMM_INBAND},
        NameCase{"lid-5,tql-5",                          k::INBAND,                a::INBAND,           a::INBAND,      COMM_INBAND},
        NameCase{"lid-x,tql-5",                          0,                        a::INBAND,           a::INBAND,      COMM_INBAND},
        NameCase{"ibdr-0.1.3,dev0,1",                    k::INBAND,                a::INBAND,           a::INBAND,      COMM_INBAND},
        NameCase{"gpu0-lid-1",                           k::GPU | k::INBAND,       a::INBAND,           a::INBAND,      COMM_INBAND},
        // In-band markers are whole words.
        NameCase{"/dev/dvk/invalid-5",                   0,                        0,                   0,              0},
        NameCase{"solid-3_pci_cr0",                      k::PCI,                   a::PCI_MEMORY,       0,              0},
        // Remote names: the ':' rule replaces the bits gathered before it.
        NameCase{"myhost:4000,0000:03:00.0",             k::REMOTE,                a::REMOTE,           0,              0},
        NameCase{"zqusb:1",                              k::REMOTE,                a::REMOTE,           0,              0},
        NameCase{"host:1,lpc",                           k::REMOTE | k::LPC,       a::REMOTE,           0,              0},
        // I2C masters and the device files of what sits behind them.
        NameCase{"/dev/dvk/zqusb-1",                     k::USB,                   a::USB_ADAPTER,      0,              COMM_USB_ADAPTER},
        NameCase{"/dev/dvk/zqusb-1_0x48-TamselE",        k::USB,                   a::USB_ADAPTER,      0,              COMM_USB_ADAPTER},
        NameCase{"/dev/bus/usb/001/004",                 0,                        0,                   0,              COMM_USB_PATH},
        NameCase{"/dev/dvk/upb-0.1",                     k::USB,                   a::USB_BRIDGE,       0,              COMM_USB_BRIDGE},
        NameCase{"/dev/dvk/dev-i2c-3_0x50-Vantis3",      k::I2C,                   a::I2C,              0,              COMM_I2C},
        NameCase{"/dev/dvk/upb-0_dev-i2c-1",             k::USB | k::I2C,          a::USB_BRIDGE,       0,              COMM_I2C},
        NameCase{"zq_lpc0",                              k::LPC,                   a::LPC,              0,              0},
        // The framework's platform classes.
        NameCase{"dstxsw-1",                             k::SWITCH_OS,             0,                   0,              COMM_SWITCH_OS},
        NameCase{"tqjtag0",                              k::JTAG,                  0,                   0,              COMM_JTAG},
        NameCase{"/ztk_vorla_com",                       k::MAILBOX_FILE,          0,                   0,              COMM_MAILBOX_FILE},
        // Files that describe devices.
        NameCase{"/dev/dvk/planarized_device_pci",       k::PLANARIZED,            a::PLANARIZED_FILE,  0,              0},
        NameCase{"redfish_10.0.0.1.json",                k::BMC,                   0,                   0,              0},
        NameCase{"/dev/dvk/rm_driver_discovery_done",    0,                        0,                   0,              0},
        // Gearboxes: the kind reads "gbox", the open "_gbox".
        NameCase{"sw1_gbox_ln1",                         k::GEARBOX,               a::GEARBOX,          0,              0},
        NameCase{"gbox3",                                k::GEARBOX,               0,                   0,              0},
        // Cables, chips and retimers: the last that matches is the kind.
        NameCase{"zq4123_pci_cr0_cable_0",               k::CABLE,                 a::PCI_MEMORY,       0,              0},
        NameCase{"sw_module_3",                          k::CABLE,                 0,                   0,              0},
        NameCase{"zq4123_pci_cr0_lx0",                   k::CABLE_CHIP,            a::PCI_MEMORY,       0,              0},
        NameCase{"zq4123_pci_cr0_rt1_cable_0",           k::RETIMER,               a::PCI_MEMORY,       0,              0},
        NameCase{"",                                     0,                        0,                   0,              0}),
    [](const auto& info) { return "Name" + std::to_string(info.index); });

TEST(NameReadersTest, ColonRuleInUserLevelMode)
{
    auto userLevel = [] { return true; };
    EXPECT_EQ(KindOfName("0000:03:00.0", userLevel), k::PCI) << "a PCI address";
    EXPECT_EQ(KindOfName("myhost:4000,0000:03:00.0", userLevel), k::REMOTE);
    EXPECT_EQ(KindOfName("zqusb:1", userLevel), k::REMOTE) << "bits gathered before the ':' rule";
}

TEST(NameReadersTest, AddressEndsOfEachForm)
{
    auto form = [](const char* name) { return OpenFormOf(name, kOpen); };
    EXPECT_TRUE(AddressFollows(*form("ibdr-0.1"), "ibdr-0.1")) << "a directed route's hops";
    EXPECT_FALSE(AddressFollows(*form("lid-5.1"), "lid-5.1"));
    EXPECT_TRUE(AddressFollows(*form("lid-5,dev"), "lid-5,dev"));
    EXPECT_FALSE(AddressFollows(*form("lid-5x"), "lid-5x"));
    EXPECT_FALSE(AddressFollows(*form("ibdr-"), "ibdr-"));
    EXPECT_FALSE(AddressFollows(*form("tql- 5"), "tql- 5")) << "a number, not white space";
}

}  // namespace
}  // namespace ztk_core
