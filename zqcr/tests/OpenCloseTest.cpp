/*
 * Exercises mdev_open and its variants on a simulated machine. The tests cover which name forms
 * reach which node and access type, and that close and every failed open leave no descriptor or
 * mapping behind. They also cover the errno each bad name gives, the name-length limit, the need
 * for real and effective root, the access-type mask, and the I2C secondary address read from
 * ZQCR_I2C_SLV. The fixture adds two adapters, at domains 0 and 1, plus a planarized file and a
 * cable file, and starts the machine before each test. The parameterised suites reuse this
 * fixture.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/sim/SimulatedMachine.h"
#include "zqcr/tests/Resources.h"
#include "zqcr/zqcr.h"

namespace {

using ztk_sim::DeviceModel;
using ztk_sim::SimulatedMachine;

class OpenCloseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ztk_sim::SysfsPciFunction sysfs;
        sysfs.infinibandNames = {"krx5_0"};
        sysfs.netNames = {"eth3"};
        // Added with id 0x0001021e, yet every case expects hw_dev_id 0x21e, so only the low 16
        // bits reach the handle.
        adapter = machine.AddAdapter({0, 3, 0, 0}, 0x0001021e, "zq4123", {}, sysfs);
        other = machine.AddAdapter({1, 3, 0, 0}, 0x00000224, "zq4124");
        machine.module().AddFile("planarized_device_pci", "[]\n");
        machine.module().AddFile("zq4123_pci_cr0_cable_0", "");
        machine.Start();
    }

    SimulatedMachine machine;
    std::shared_ptr<DeviceModel> adapter;
    std::shared_ptr<DeviceModel> other;
};

// One accepted name form: the name passed, the access type and node it should resolve to, and the
// expected hardware id.
struct NameCase {
    const char* name;
    uint32_t accessType;
    const char* devName;
    uint16_t hwDevId;
};

// Lets gtest print a case by its name in failure output.
void PrintTo(const NameCase& c, std::ostream* out)
{
    *out << c.name;
}

class OpenByNameTest : public OpenCloseTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(OpenByNameTest, OpensTheNamedNodeAndReadsTheId)
{
    const NameCase& c = GetParam();
    mfile* mf = mdev_open(c.name);
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, c.accessType);
    EXPECT_STREQ(mf->dev_name, c.devName);
    EXPECT_STREQ(mf->orig_name, c.name);
    EXPECT_EQ(mf->hw_dev_id, c.hwDevId);
    EXPECT_EQ(mf->address_space, 2);
    // Only PCI memory and config opens carry a dinfo record, and its name is the resolved node,
    // not the name given.
    if (c.accessType == ACCESS_PCI_MEMORY || c.accessType == ACCESS_PCI_CONFIG) {
        EXPECT_EQ(mf->kind, KIND_PCI);
        ASSERT_NE(mf->dinfo, nullptr);
        EXPECT_STREQ(mf->dinfo->name, c.devName);
        EXPECT_EQ(mf->dinfo->device_id, 0x101b);
    }
    EXPECT_EQ(mdev_close(mf), 0);
}

constexpr const char* kCr = "/dev/dvk/zq4123_pci_cr0";
constexpr const char* kConfig = "/dev/dvk/zq4123_pciconf0";

// Forms given as bus only imply domain 0, and pciconf-0001 picks the domain-1 adapter. The rdma-,
// bare interface and net- forms resolve through the sysfs names set in SetUp. Cases are named Form
// plus their index, since names like 03:00.0 hold characters a test name cannot.
INSTANTIATE_TEST_SUITE_P(
    NameForms, OpenByNameTest,
    ::testing::Values(NameCase{kCr, ACCESS_PCI_MEMORY, kCr, 0x21e}, NameCase{kConfig, ACCESS_PCI_CONFIG, kConfig, 0x21e},
                      NameCase{"0000:03:00.0", ACCESS_PCI_MEMORY, kCr, 0x21e},
                      NameCase{"03:00.0", ACCESS_PCI_MEMORY, kCr, 0x21e},
                      NameCase{"pci-0000:03:00.0", ACCESS_PCI_MEMORY, kCr, 0x21e},
                      NameCase{"pci-03:00.0", ACCESS_PCI_MEMORY, kCr, 0x21e},
                      NameCase{"pcicr-0000:03:00.0", ACCESS_PCI_MEMORY, kCr, 0x21e},
                      NameCase{"pciconf-03:00.0", ACCESS_PCI_CONFIG, kConfig, 0x21e},
                      NameCase{"pciconf-0001:03:00.0", ACCESS_PCI_CONFIG, "/dev/dvk/zq4124_pciconf0", 0x224},
                      NameCase{"rdma-krx5_0", ACCESS_PCI_MEMORY, kCr, 0x21e},
                      NameCase{"krx5_0", ACCESS_PCI_MEMORY, kCr, 0x21e},
                      NameCase{"net-eth3", ACCESS_PCI_MEMORY, kCr, 0x21e}),
    [](const auto& info) { return "Form" + std::to_string(info.index); });

TEST_F(OpenCloseTest, PlanarizedNamesOpenNothing)
{
    int descriptors = zqcr_test::OpenDescriptors();
    // A planarized file is opened by name only: no descriptor is held, kind is 0 and hw_dev_id is
    // 0.
    mfile* mf = mdev_open("/dev/dvk/planarized_device_pci");
    ASSERT_NE(mf, nullptr);
    EXPECT_EQ(mf->access_type, ACCESS_PLANARIZED_FILE);
    EXPECT_EQ(mf->kind, 0u);
    EXPECT_EQ(mf->hw_dev_id, 0);
    EXPECT_EQ(zqcr_test::OpenDescriptors(), descriptors);
    EXPECT_EQ(mdev_close(mf), 0);
}

TEST_F(OpenCloseTest, CloseReleasesDescriptorsAndMappings)
{
    int descriptors = zqcr_test::OpenDescriptors();
    for (const char* name : {kCr, kConfig, "pci-0000:03:00.0"}) {
        mfile* mf = mdev_open(name);
        ASSERT_NE(mf, nullptr) << name;
        // A CR open maps one /dev/dvk region and holds two descriptors. mdev_switch_node is
        // expected to return ACCESS_PCI_MEMORY here.
        if (mf->access_type == ACCESS_PCI_MEMORY) {
            EXPECT_EQ(zqcr_test::MappingsOf("/dev/dvk/"), 1) << name;
            EXPECT_EQ(zqcr_test::OpenDescriptors(), descriptors + 2) << "the CR node and its configuration node";
            EXPECT_EQ(mdev_switch_node(mf), ACCESS_PCI_MEMORY);
        }
        EXPECT_EQ(mdev_close(mf), 0);
        EXPECT_EQ(zqcr_test::OpenDescriptors(), descriptors) << name;
        EXPECT_EQ(zqcr_test::MappingsOf("/dev/dvk/"), 0) << name;
    }
}

struct BadNameCase {
    std::string name;
    int error;
};

// Prints at most 40 characters, so the 500-character case stays readable.
void PrintTo(const BadNameCase& c, std::ostream* out)
{
    *out << c.name.substr(0, 40);
}

class BadNameTest : public OpenCloseTest, public ::testing::WithParamInterface<BadNameCase> {};

TEST_P(BadNameTest, FailsWithItsErrorAndHoldsNothing)
{
    int descriptors = zqcr_test::OpenDescriptors();
    errno = 0;
    // A failing open must set errno and hold no descriptor or mapping.
    EXPECT_EQ(mdev_open(GetParam().name.c_str()), nullptr);
    EXPECT_EQ(errno, GetParam().error) << strerror(errno);
    EXPECT_EQ(zqcr_test::OpenDescriptors(), descriptors);
    EXPECT_EQ(zqcr_test::MappingsOf("/dev/dvk/"), 0);
}

// Names that parse but match nothing give ENOENT. Malformed lid- or ibdr- names, a cable without
// its file and an overlong cable name give EINVAL.
INSTANTIATE_TEST_SUITE_P(
    Names, BadNameTest,
    ::testing::Values(BadNameCase{"/dev/dvk/no_such_device", ENOENT}, // fits no access type
                      BadNameCase{"/dev/dvk/zq9999_pci_cr0", ENOENT}, // not listed
                      BadNameCase{"0000:09:00.0", ENOENT}, BadNameCase{"pciconf-0002:03:00.0", ENOENT},
                      BadNameCase{"rdma-krx5_9", ENOENT}, BadNameCase{"net-eth9", ENOENT},
                      BadNameCase{"lid-x12", EINVAL}, BadNameCase{"ibdr-", EINVAL},
                      BadNameCase{"zq4123_pci_cr0_cable_9", EINVAL}, // no cable file
                      BadNameCase{std::string(500, 'a') + "_cable_0", EINVAL},
                      BadNameCase{"", ENOENT}),
    [](const auto& info) { return "Name" + std::to_string(info.index); });

// A name the handle cannot hold whole would be cut, and another device than
// the named one opened.
TEST_F(OpenCloseTest, NamesOfTheLimitOrLongerAreRefused)
{
    // "/dev/dvk/planarized_device_pci" is 30 characters, so 481 x's make 511. A name of that
    // length still opens, and orig_name keeps it whole.
    std::string fits = "/dev/dvk/planarized_device_pci" + std::string(511 - 30, 'x');
    ASSERT_EQ(fits.size(), 511u);
    mfile* mf = mdev_open(fits.c_str());
    ASSERT_NE(mf, nullptr);
    EXPECT_EQ(std::string(mf->orig_name), fits);
    mdev_close(mf);

    int descriptors = zqcr_test::OpenDescriptors();
    for (size_t length : {512u, 600u}) {
        // kConfig is padded with x's to 512 and to 600 characters. mdev_open must fail with
        // EINVAL, and mdev_open_pci with some nonzero errno.
        std::string name = kConfig + std::string(length - std::strlen(kConfig), 'x');
        errno = 0;
        EXPECT_EQ(mdev_open(name.c_str()), nullptr) << length;
        EXPECT_EQ(errno, EINVAL) << length;
        errno = 0;
        EXPECT_EQ(mdev_open_pci(name.c_str(), 0), nullptr) << length;
        EXPECT_NE(errno, 0) << length;
    }
    EXPECT_EQ(zqcr_test::OpenDescriptors(), descriptors);
}

// Both opens take a caller as root only when its real and its effective
// user ids are both 0.
TEST_F(OpenCloseTest, RefusesCallersOtherThanRoot)
{
    struct Ids {
        uid_t real, effective;
    };
    // The three cases are neither id 0, only the effective id 0, and only the real id 0.
    for (Ids ids : {Ids{65534, 65534}, Ids{65534, 0}, Ids{0, 65534}}) {
        int status = ztk_test::RunInChild([ids] {
            // The saved uid stays 0. The child returns 2 when the ids cannot be set, kept apart
            // from a failed check (1).
            if (setresuid(ids.real, ids.effective, 0) != 0) {
                return 2;
            }
            errno = 0;
            bool open = mdev_open(kConfig) == nullptr && errno == EACCES;
            errno = 0;
            bool userLevel = mdev_open_pci("/sys/bus/pci/devices/0000:03:00.0/config", 0) == nullptr && errno == EACCES;
            return open && userLevel ? 0 : 1;
        });
        EXPECT_EQ(status, 0) << ids.real << " " << ids.effective;
    }
}

TEST_F(OpenCloseTest, MaskRefusesOtherAccessTypes)
{
    int descriptors = zqcr_test::OpenDescriptors();
    errno = 0;
    // Under a config-only mask the CR node is refused with EPERM before anything is held; the
    // config node passes.
    EXPECT_EQ(mdev_open_masked(kCr, ACCESS_PCI_CONFIG), nullptr);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(zqcr_test::OpenDescriptors(), descriptors);
    EXPECT_EQ(zqcr_test::MappingsOf("/dev/dvk/"), 0);
    mfile* mf = mdev_open_masked(kConfig, ACCESS_PCI_CONFIG);
    ASSERT_NE(mf, nullptr);
    mdev_close(mf);
}

TEST_F(OpenCloseTest, I2cSecondaryOfLocalHandles)
{
    struct Case {
        const char* setting; // null: unset
        uint8_t secondary;
        bool warning;
    } cases[] = {{nullptr, 0x48, false}, {"0x50", 0x50, false}, {"5z", 0x48, true}, {"1ff", 0x48, true}};
    for (const auto& c : cases) {
        if (c.setting) {
            setenv("ZQCR_I2C_SLV", c.setting, 1);
        }
        testing::internal::CaptureStderr();
        mfile* mf = mdev_open(kConfig);
        std::string err = testing::internal::GetCapturedStderr();
        // The variable is unset after each open, so the next case starts with no setting.
        unsetenv("ZQCR_I2C_SLV");
        ASSERT_NE(mf, nullptr);
        EXPECT_EQ(mf->i2c_secondary, c.secondary) << (c.setting ? c.setting : "unset");
        EXPECT_EQ(err.find(std::string("Failed to parse env var ZQCR_I2C_SLV (") + (c.setting ? c.setting : "") +
                           "). Ignoring\n") != std::string::npos,
                  c.warning);
        mdev_close(mf);
    }
    // With the variable unset, mdev_open_configured with 0 is expected to give secondary 0x5a and
    // address width 0.
    mfile* mf = mdev_open_configured(kConfig, 0);
    ASSERT_NE(mf, nullptr);
    EXPECT_EQ(mf->i2c_secondary, 0x5a);
    EXPECT_EQ(mf->i2c_addr_width, 0u);
    mdev_close(mf);
}

TEST_F(OpenCloseTest, CloseOfNothingSucceeds)
{
    // Closing a null handle returns 0.
    EXPECT_EQ(mdev_close(nullptr), 0);
}

}  // namespace
