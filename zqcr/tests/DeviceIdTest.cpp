// The hardware device id, and the decisions the library takes by it.

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/sim/SimulatedMachine.h"
#include "zqcr/zqcr.h"

namespace {

using ztk_sim::DeviceModel;
using ztk_sim::KernelModuleFs;
using ztk_sim::SimulatedMachine;
using ztk_sim::SysfsPciFunction;

// These are the node paths of the adapter that Start adds at 0:3:0.0.
constexpr const char* kCr = "/dev/dvk/zq4123_pci_cr0";
constexpr const char* kConfig = "/dev/dvk/zq4123_pciconf0";

class DeviceIdTest : public ::testing::Test {
protected:
    // Adds the adapter with the given id word and 4 KiB spaces 3, 10 and 12. It returns the device
    // so tests can poke words before opening it.
    std::shared_ptr<DeviceModel> Start(uint32_t hwIdWord, SysfsPciFunction sysfs = {})
    {
        auto device = machine.AddAdapter({0, 3, 0, 0}, hwIdWord, "zq4123", {}, sysfs);
        for (uint32_t space : {3u, 10u, 12u}) {
            device->AddSpace(space, 0x1000);
        }
        machine.Start();
        return device;
    }

    SimulatedMachine machine;
};

TEST_F(DeviceIdTest, IdAndRevisionFromTheIdWord)
{
    // The id word 0x0003021e gives id 0x21e from its low half and revision 3 from its high half.
    // That id is not in the RMA list.
    Start(0x0003021e);
    mfile* mf = mdev_open(kConfig);
    ASSERT_NE(mf, nullptr);
    uint32_t id = 0;
    EXPECT_EQ(read_device_id(mf, &id), 4);
    EXPECT_EQ(id, 0x21eu);
    EXPECT_EQ(mf->hw_rev, 3);
    EXPECT_EQ(mf->rma, 0u);
    // A null id pointer or a null handle fails with -1.
    EXPECT_EQ(read_device_id(mf, nullptr), -1);
    EXPECT_EQ(read_device_id(nullptr, &id), -1);
    mdev_close(mf);
}

TEST_F(DeviceIdTest, AddressFromTheEnvironment)
{
    auto device = Start(0x21e);
    device->Poke(2, 0x10, 0x00020abc);
    mfile* mf = mdev_open(kConfig);
    ASSERT_NE(mf, nullptr);
    uint32_t id = 0;
    // With ZTK_HW_ID_ADDRESS at 0x10, the id word is read from there: 0x00020abc gives id 0xabc
    // and revision 2. The request record was cleared, so the first request is that read.
    setenv("ZTK_HW_ID_ADDRESS", "0x10", 1);
    machine.module().ClearRequests();
    EXPECT_EQ(read_device_id(mf, &id), 4);
    EXPECT_EQ(id, 0xabcu);
    EXPECT_EQ(mf->hw_rev, 2);
    EXPECT_EQ(machine.module().Requests().at(0).address, 0x10u);
    // A value of "0" reads from the default place again and gets 0x21e.
    setenv("ZTK_HW_ID_ADDRESS", "0", 1);
    EXPECT_EQ(read_device_id(mf, &id), 4);
    EXPECT_EQ(id, 0x21eu);
    unsetenv("ZTK_HW_ID_ADDRESS");
    mdev_close(mf);
}

TEST_F(DeviceIdTest, FailedReadKeepsTheId)
{
    Start(0x21e);
    mfile* mf = mdev_open(kConfig);
    ASSERT_NE(mf, nullptr);
    // Failing every request under this command makes the id read fail. Both the output and
    // hw_dev_id keep their earlier values.
    machine.module().faults().failCommand = 0x800cd207;
    uint32_t id = 0x1234;
    EXPECT_EQ(read_device_id(mf, &id), -1);
    EXPECT_EQ(mf->hw_dev_id, 0x21e);
    EXPECT_EQ(id, 0x1234u);
    machine.module().faults().failCommand = 0;
    mdev_close(mf);
}

TEST_F(DeviceIdTest, RmaIds)
{
    Start(0x25c);
    mfile* mf = mdev_open(kConfig);
    ASSERT_NE(mf, nullptr);
    EXPECT_EQ(mf->hw_dev_id, 0x25c);
    EXPECT_EQ(mf->rma, 1u);
    mdev_close(mf);
    // Each listed id counts as RMA and the id just below it does not, so the list is checked
    // exactly rather than as a range.
    for (uint32_t id : {0x25cu, 0x21fu, 0x283u, 0x258u, 0x219u, 0x21du, 0x255u, 0x225u}) {
        EXPECT_TRUE(is_rma_device_id(id)) << std::hex << id;
        EXPECT_FALSE(is_rma_device_id(id - 1)) << std::hex << id - 1;
    }
}

TEST_F(DeviceIdTest, GpuFunctionsUseTheirCrBaseAndLittleEndianWindow)
{
    SysfsPciFunction sysfs;
    // With PCI id 0x2901 and a 64 MiB little-endian window, the open finds cr_base 0x3000000. It
    // reads the id word at cr_base + 0xf0014 = 0x30f0014, so 0x00012900 gives hw_dev_id 0x2900.
    sysfs.deviceId = 0x2901;
    KernelModuleFs::Function options;
    options.barSize = 0x4000000;
    options.bigEndianBar = false;
    auto device = std::make_shared<DeviceModel>(0x1111, 0x4000000);
    device->Poke(2, 0x30f0014, 0x00012900);
    device->Poke(2, 0x3000100, 0x01020304);
    device->Poke(2, 0x3000104, 0xa0b0c0d0);
    options.address = {0, 0x41, 0, 0};
    options.device = device;
    machine.module().AddFunction(options);
    sysfs.address = options.address;
    machine.sysfs().Add(sysfs);
    machine.Start();
    mfile* mf = mdev_open(kCr);
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->cr_base, 0x3000000u);
    EXPECT_EQ(mf->bar_little_endian, 1u);
    EXPECT_EQ(mf->hw_dev_id, 0x2900);
    uint32_t value = 0;
    // Neither word reads nor block reads swap bytes on this window.
    EXPECT_EQ(mread4(mf, 0x3000100, &value), 4);
    EXPECT_EQ(value, 0x01020304u);
    uint32_t words[2] = {};
    EXPECT_EQ(mread4_block(mf, 0x3000100, words, sizeof(words)), 8);
    EXPECT_EQ(words[0], 0x01020304u) << "a block keeps the window's word order too";
    EXPECT_EQ(words[1], 0xa0b0c0d0u);
    mdev_close(mf);
}

// Each case gives a printable name, the id word, the node to open, two words to poke, the expected
// answer and the expected flash_control_vld.
struct RecoveryCase {
    const char* name;
    uint32_t hwId;
    const char* node;
    uint32_t globalImageStatus; // CR 0x152080
    uint32_t recoveryWord;      // space 12, address 0
    int answer;
    uint32_t flashControlValid;
};

// Lets the test framework print a case by its name.
void PrintTo(const RecoveryCase& c, std::ostream* out)
{
    *out << c.name;
}

// Reuses DeviceIdTest's Start, so each case gets the same adapter with only the poked words
// differing.
class RecoveryModeTest : public DeviceIdTest, public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(RecoveryModeTest, Answer)
{
    const RecoveryCase& c = GetParam();
    auto device = Start(c.hwId);
    device->Poke(2, 0x152080, c.globalImageStatus);
    device->Poke(12, 0, c.recoveryWord);
    mfile* mf = mdev_open(c.node);
    ASSERT_NE(mf, nullptr);
    // The preset 7 shows whether the check writes recovery_mode. For id 0x1013 it stays 7.
    mf->recovery_mode = 7;
    EXPECT_EQ(mdev_check_recovery_mode(mf), c.answer);
    EXPECT_EQ(mf->flash_control_vld, c.flashControlValid);
    EXPECT_EQ(mf->address_space, 2) << "the saved space is selected again";
    bool examined = c.hwId != 0x1013;
    EXPECT_EQ(mf->recovery_mode, examined ? static_cast<uint32_t>(c.answer) : 7u);
    mdev_close(mf);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, RecoveryModeTest,
    ::testing::Values(RecoveryCase{"window, image status bad", 0x25b, kCr, 0x1234ffa6, 0, 1, 0},
                      RecoveryCase{"window, image status good", 0x25b, kCr, 0x12340000, 0, 0, 0},
                      RecoveryCase{"window, device without image status", 0x21e, kCr, 0xffa6, 0, 0, 0},
                      RecoveryCase{"recovery space, both bits and valid flash control", 0x21e, kConfig, 0, 7, 1, 1},
                      RecoveryCase{"recovery space, both bits", 0x21e, kConfig, 0, 3, 1, 0},
                      RecoveryCase{"recovery space, one bit", 0x21e, kConfig, 0, 5, 0, 1},
                      RecoveryCase{"device never examined", 0x1013, kConfig, 0xffa6, 3, 0, 0}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(DeviceIdTest, DevicesInFlashRecoveryPresentTheirIdAsPciId)
{
    SysfsPciFunction sysfs;
    sysfs.deviceId = 0x21e;
    auto device = Start(0x21e, sysfs);
    device->Poke(12, 0, 3);
    mfile* mf = mdev_open(kConfig);
    ASSERT_NE(mf, nullptr);
    EXPECT_EQ(mdev_is_dormel_mode(mf), 1);
    EXPECT_EQ(mdev_check_recovery_mode(mf), 0) << "not examined in flash-recovery mode";
    mdev_close(mf);
}

TEST_F(DeviceIdTest, RecoveryNodesArePositional)
{
    auto device = std::make_shared<DeviceModel>(0x0001021e);
    device->Poke(2, 0x200, 0xdeadbeef);
    // A node named zq4123_dormel0 opens as a recovery node. Words still read and write space 2 of
    // the device.
    machine.module().AddRecoveryNode("zq4123_dormel0", device);
    machine.Start();
    mfile* mf = mdev_open("/dev/dvk/zq4123_dormel0");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, ACCESS_RECOVERY_PCI);
    EXPECT_EQ(mf->kind, KIND_RECOVERY);
    EXPECT_EQ(mf->hw_dev_id, 0x21e);
    EXPECT_EQ(mdev_is_dormel_mode(mf), 1);
    uint32_t value = 0;
    EXPECT_EQ(mread4(mf, 0x200, &value), 4);
    EXPECT_EQ(value, 0xdeadbeefu);
    EXPECT_EQ(mwrite4(mf, 0x204, 0x42), 4);
    EXPECT_EQ(device->Peek(2, 0x204), 0x42u);
    mdev_close(mf);
}

TEST(EnvironmentNumberTest, BaseFromThePrefix)
{
    struct Case {
        const char* value;
        // The base follows the prefix: "0x" is hex and a leading 0 is octal. Trailing junk is
        // ignored, and both an empty value and an unset variable give 0.
        unsigned long number;
    } cases[] = {{"0x10", 16}, {"010", 8}, {"12", 12}, {"12zz", 12}, {"", 0}};
    for (const auto& c : cases) {
        setenv("ZQCR_TEST_NUMBER", c.value, 1);
        EXPECT_EQ(getenv_number("ZQCR_TEST_NUMBER"), c.number) << c.value;
    }
    unsetenv("ZQCR_TEST_NUMBER");
    EXPECT_EQ(getenv_number("ZQCR_TEST_NUMBER"), 0u);
}

}  // namespace
