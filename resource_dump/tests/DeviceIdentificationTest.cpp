// Device identification: the model table, and the id of each kind of handle
// read the way its access type allows, against the simulated devices.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "resource_dump/device_identification.h"
#include "tests/sim/SimulatedMachine.h"
#include "zqcr/tests/CablesFixture.h"
#include "zqcr/tests/test_device/SimulatedFrameworkDevice.h"
#include "zqcr/zqcr.h"
#include "ztk_core/device/device_info/wrapper/DeviceInfoWrapper.h"

namespace {

using ztk_sim::DeviceModel;
using ztk_sim::SimulatedMachine;
using ztk_sim::SysfsPciFunction;
using zqcr_test::FrameworkDevice;

// Holds everything identify_device reports for one call, plus whatever it printed. dmId starts at
// -1 so that a value left unwritten reads as "no model".
struct Identified {
    int result = 0;
    int32_t dmId = -1;
    uint32_t hwId = 0;
    uint32_t hwRev = 0;
    std::string printed;
};

// hwId goes in as well as out: UnreadableIdWord shows that a call starting from 0 prints nothing,
// while one starting from 0x21e prints the read failure. Stdout is captured around this one call
// only.
Identified Identify(mfile* mf, uint32_t hwId = 0)
{
    Identified out;
    out.hwId = hwId;
    testing::internal::CaptureStdout();
    out.result = identify_device(mf, &out.dmId, &out.hwId, &out.hwRev);
    out.printed = testing::internal::GetCapturedStdout();
    return out;
}

TEST(DeviceModelTableTest, Lookups)
{
    const struct {
        uint32_t hwId;
        int32_t rev;
        int rma;
        int32_t dmId;
    } cases[] = {
        {0x21e, 0, 0, 31},   {0x21e, 9, 0, 31},    {0x219, 0, 1, 30},    {0x218, 0, 1, -1},
        {0x19, 171, 0, 46},  {0x19, 0, 0, 45},     {0x19, 1, 0, -1},     {0x11, 171, 0, 18},
        {0x11, 0, 0, -1},    {0x3, 1, 0, 19},      {0x3, 0, 0, -1},      {0x3, 2, 0, -1},
        {0xd, 0, 0, 17},     {0xcafe, 0, 0, 27},   {0xcafe, 1, 0, -1},   {0x22a4, 3, 0, 55},
        {0x0, 0, 0, -1},     {0x1, 0, 1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.hwId << " rev " << std::dec << c.rev << " rma " << c.rma);
        EXPECT_EQ(device_model_by_hw_id(c.hwId, c.rev, c.rma)->dm_id, c.dmId);
    }
    EXPECT_STREQ(device_model_by_dm(31)->name, "Linqor8");
    EXPECT_EQ(device_model_by_dm(4)->hw_dev_id, 0x247u);
    EXPECT_STREQ(device_model_by_dm(55)->name, "Brimlo RM Driver");
    // A model id missing from the table returns a row whose dm_id is -1 and whose name is "Unknown
    // Device", never null. That is why the lookups here are dereferenced without checking.
    for (int32_t missing : {16, 0, 56, -1}) {
        const device_model_entry* row = device_model_by_dm(missing);
        EXPECT_EQ(row->dm_id, -1) << missing;
        EXPECT_STREQ(row->name, "Unknown Device");
    }
    // The walk stops at the row whose dm_id is -1. Mapping each row's id back to the same pointer
    // shows that no two rows share a model id.
    int rows = 0;
    for (const device_model_entry* row = device_model_table; row->dm_id != -1; ++row) {
        EXPECT_EQ(device_model_by_dm(row->dm_id), row) << "one row per dm id";
        ++rows;
    }
    EXPECT_EQ(rows, 54);
}

TEST(DeviceModelTableTest, CableFamiliesAndPredicates)
{
    // 0x103 and 0xff0d are expected to give the same families as 0x03 and 0x0d. 0x0f, 0x00 and
    // 0x12 give -1.
    const std::pair<uint32_t, int> families[] = {
        {0x03, 5}, {0x0c, 3}, {0x0d, 3}, {0x0e, 3}, {0x11, 3}, {0x18, 4},  {0x19, 4},  {0x1e, 4},
        {0x22, 4}, {0x80, 4}, {0x0f, -1}, {0x00, -1}, {0x12, -1}, {0x103, 5}, {0xff0d, 3},
    };
    for (auto [identifier, family] : families) {
        EXPECT_EQ(cable_family_of_identifier(identifier), family) << std::hex << identifier;
    }
    // The sweep runs one id past each end of the range so that every predicate is also checked on
    // ids that fall outside its set.
    for (int32_t dm = -1; dm <= 56; ++dm) {
        EXPECT_EQ(dm_is_linqor3_family(dm), dm == 1 || dm == 3) << dm;
        EXPECT_EQ(dm_is_selvar(dm), dm == 47) << dm;
        EXPECT_EQ(dm_is_selvar2(dm), dm == 48) << dm;
        EXPECT_EQ(dm_is_gpu_family(dm), dm == 47 || dm == 48) << dm;
    }
}

// Every model a PCI function can be, and the RMA ids of their families: the
// adapter behind the kernel module's node answers each id word in turn.
TEST(DeviceIdentificationTest, EveryModelByItsIdWordOverTheKernelModule)
{
    const struct {
        uint32_t idWord;
        int32_t dmId;
        // Rows with result 1 still expect their model id: read_device_model finds the model even
        // when identify_device reports failure.
        int result; // 1: the database has no entry for the id
    } cases[] = {
        {0x1f5, 1, 0},    {0x1ff, 2, 0},    {0x1f7, 3, 0},    {0x247, 4, 0},    {0x249, 5, 0},
        {0x209, 7, 0},    {0x20b, 8, 0},    {0x20d, 9, 0},    {0x20f, 10, 0},   {0x212, 28, 0},
        {0x216, 29, 0},   {0x218, 30, 0},   {0x3021e, 31, 0}, {0x224, 32, 0},   {0x211, 11, 0},
        {0x214, 12, 0},   {0x21c, 13, 0},   {0x220, 14, 0},   {0x24b, 15, 0},   {0x24e, 25, 0},
        {0x1, 26, 1},     {0x24d, 6, 0},    {0x6e, 22, 0},    {0x6b, 23, 0},    {0x72, 24, 0},
        {0x7f, 49, 0},    {0x80, 50, 0},    {0x282, 51, 0},   {0x288, 52, 0},   {0x82, 53, 0},
        {0x84, 54, 0},    {0xcafe, 27, 1},  {0x250, 33, 0},   {0x254, 34, 0},   {0x270, 35, 0},
        {0x274, 36, 0},   {0x276, 37, 0},   {0x257, 38, 0},   {0x25b, 39, 0},   {0x278, 40, 0},
        {0x2900, 47, 0},  {0x3000, 48, 0},  {0x252, 41, 0},   {0x253, 42, 0},   {0x256, 43, 0},
        {0x259, 44, 0},   {0x22a4, 55, 0},
        // RMA: the family's id plus one.
        {0x25c, 39, 0},   {0x21f, 31, 0},   {0x283, 51, 0},   {0x258, 38, 0},   {0x219, 30, 0},
        {0x21d, 13, 0},   {0x255, 34, 0},   {0x225, 32, 0},
    };
    // One simulated adapter serves every case. Its id word is rewritten before each open, so each
    // handle reads the current word.
    SimulatedMachine machine;
    auto device = machine.AddAdapter({0, 3, 0, 0}, 0);
    machine.Start();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "id word 0x" << c.idWord);
        device->Poke(DeviceModel::kCrSpace, DeviceModel::kHwIdAddress, c.idWord);
        mfile* mf = mdev_open("/dev/dvk/zq4123_pciconf0");
        ASSERT_NE(mf, nullptr) << strerror(errno);
        int32_t dmId = -1;
        uint32_t hwId = 0;
        uint32_t hwRev = 0;
        EXPECT_EQ(read_device_model(mf, &dmId, &hwId, &hwRev), 3);
        EXPECT_EQ(dmId, c.dmId);
        // The id word splits into halves. Example: 0x3021e gives hwId 0x21e and hwRev 3.
        EXPECT_EQ(hwId, c.idWord & 0xffff);
        EXPECT_EQ(hwRev, c.idWord >> 16);

        Identified identified = Identify(mf);
        EXPECT_EQ(identified.result, c.result);
        EXPECT_EQ(identified.dmId, c.dmId);
        // identify_device prints nothing here, neither on success nor when the database lacks the
        // id.
        EXPECT_EQ(identified.printed, "");
        void* info = mdev_get_device_info(mf);
        // Device info exists only after a successful identification. Its hardware id is the one in
        // the model's row, so RMA word 0x25c is described with the hw_dev_id of model 39.
        if (c.result == 0) {
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(get_device_hw_id(info), static_cast<int>(device_model_by_dm(c.dmId)->hw_dev_id))
                << "described as its family";
        } else {
            EXPECT_EQ(info, nullptr);
        }
        mdev_close(mf);
    }
}

// One adapter behind the kernel module, opened through its configuration
// node; its flash-recovery word in address space 12.
class OneAdapterTest : public ::testing::Test {
protected:
    // Builds the single adapter with the given id word and PCI device id, adds address space 12
    // with recoveryWord at offset 0, then starts the machine. Each test calls this once, and the
    // handle is kept in mf for TearDown.
    mfile* Open(uint32_t idWord, uint16_t pciDeviceId = SysfsPciFunction{}.deviceId, uint32_t recoveryWord = 0)
    {
        SysfsPciFunction sysfs;
        sysfs.deviceId = pciDeviceId;
        auto device = machine.AddAdapter({0, 3, 0, 0}, idWord, "zq4123", {}, sysfs);
        device->AddSpace(12, 0x1000);
        device->Poke(12, 0, recoveryWord);
        machine.Start();
        mf = mdev_open("/dev/dvk/zq4123_pciconf0");
        EXPECT_NE(mf, nullptr) << strerror(errno);
        return mf;
    }
    void TearDown() override
    {
        // TearDown closes the handle even when an assertion ended the test early.
        if (mf != nullptr) {
            mdev_close(mf);
        }
    }

    SimulatedMachine machine;
    mfile* mf = nullptr;
};

class IdentificationFailureTest : public OneAdapterTest {};

TEST_F(IdentificationFailureTest, IdInTheDatabaseButNotInTheTable)
{
    // 0x20003 is revision 2 of id 0x3. Identification fails with 41 and prints the message.
    ASSERT_NE(Open(0x20003), nullptr); // a cable's id, revision 2, on a PCI function
    Identified identified = Identify(mf);
    EXPECT_EQ(identified.result, 41);
    EXPECT_EQ(identified.dmId, -1);
    EXPECT_EQ(identified.printed, "FATAL - Can't find device id.\n");
}

TEST_F(IdentificationFailureTest, UnreadableIdWord)
{
    ASSERT_NE(Open(0x21e), nullptr);
    // Each command the module receives with this code fails until the field is cleared again.
    machine.module().faults().failCommand = 0x800cd207;
    // errno is cleared so that the message's reason cannot come from an earlier call.
    errno = 0;
    Identified quiet = Identify(mf);
    EXPECT_EQ(quiet.result, 1);
    EXPECT_EQ(quiet.printed, "") << "the refresh for id 0 failed before the message";
    EXPECT_EQ(mdev_get_device_info(mf), nullptr);

    // The same failure with hwId starting at 0x21e prints a message that names the address and the
    // read's reason.
    Identified told = Identify(mf, 0x21e);
    EXPECT_EQ(told.result, 1);
    EXPECT_EQ(told.printed.rfind("FATAL - crspace read (0xf0014) failed: ", 0), 0u) << told.printed;
    EXPECT_EQ(told.printed.back(), '\n');
    EXPECT_EQ(told.printed.find("Success"), std::string::npos) << "the read's reason";
    machine.module().faults().failCommand = 0;
}

// Handles of the framework's device kinds.
class FrameworkKindTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // FrameworkDevice is shared across tests, so it is reset before each one, then given a
        // device model and a temporary /etc/ztk.
        FrameworkDevice() = {};
        FrameworkDevice().device = std::make_shared<DeviceModel>(0x21e);
        sandbox.Tmpfs("/etc/ztk");
    }
    ztk_test::MountSandbox sandbox;
};

TEST_F(FrameworkKindTest, GpuIsTheFirstGpuFamilyWhateverItIs)
{
    mfile* mf = mdev_open("/dev/dvk/varel12545_03.0.00_gpu0");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    // The handle says 0x3000, yet both the result and the handle end up as 0x2900 with model 47.
    mf->hw_dev_id = 0x3000;
    Identified identified = Identify(mf);
    EXPECT_EQ(identified.result, 0);
    EXPECT_EQ(identified.dmId, 47);
    EXPECT_EQ(identified.hwId, 0x2900u);
    EXPECT_EQ(mf->hw_dev_id, 0x2900);
    EXPECT_EQ(get_device_hw_id(mdev_get_device_info(mf)), 0x2900);
    mdev_close(mf);
}

TEST_F(FrameworkKindTest, UsbI2cTargetByItsDeviceFile)
{
    FrameworkDevice().described = true;
    FrameworkDevice().describedHwId = 0x20282;
    FrameworkDevice().describedSecondary = 0x52;
    mfile* mf = mdev_open("zqusb-1");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    // The read count is taken before the call so that any device read during identification would
    // show as a difference.
    int reads = FrameworkDevice().reads;
    Identified identified = Identify(mf);
    EXPECT_EQ(identified.result, 0);
    EXPECT_EQ(identified.dmId, 51);
    EXPECT_EQ(identified.hwId, 0x282u);
    // The described id 0x20282 splits into hwId 0x282 and revision 2.
    EXPECT_EQ(identified.hwRev, 2u);
    EXPECT_EQ(FrameworkDevice().reads, reads) << "nothing read from the device";
    mdev_close(mf);
}

TEST_F(FrameworkKindTest, SwitchOsByMgir)
{
    const struct {
        const char* name;
        bool answered;
        uint16_t hwDevId;
        uint16_t revision;
        int32_t dmId;
        uint32_t hwId;
        uint32_t hwRev;
    } cases[] = {
        {"its id", true, 0x24d, 0x5, 6, 0x24d, 0},
        {"no id: the first switch, the revision's low bits", true, 0, 0x13, 4, 0x247, 3},
        {"no MGIR: the first switch", false, 0, 0, 4, 0x247, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The register map is cleared for each case. In the unanswered case, MGIR therefore has no
        // entry.
        FrameworkDevice().registers.clear();
        FrameworkDevice().switchOsMaxRegisterSize = 256;
        if (c.answered) {
            // MGIR is laid out big-endian, with the revision in bytes 0-1 and the device id in
            // bytes 10-11. Revision 0x13 with no id gives hwRev 3.
            std::vector<uint8_t> mgir(160);
            mgir[0] = static_cast<uint8_t>(c.revision >> 8);
            mgir[1] = static_cast<uint8_t>(c.revision);
            mgir[10] = static_cast<uint8_t>(c.hwDevId >> 8);
            mgir[11] = static_cast<uint8_t>(c.hwDevId);
            FrameworkDevice().registers[0x9020] = mgir;
        }
        // The handle is reopened for each case so that each case's register contents are read
        // afresh.
        mfile* mf = mdev_open("dstxsw-1");
        ASSERT_NE(mf, nullptr) << strerror(errno);
        Identified identified = Identify(mf);
        EXPECT_EQ(identified.result, 0);
        EXPECT_EQ(identified.dmId, c.dmId);
        EXPECT_EQ(identified.hwId, c.hwId);
        EXPECT_EQ(identified.hwRev, c.hwRev);
        mdev_close(mf);
    }
}

// Cable modules and chips through the stand-in cables plug-in.
class CableIdentificationTest : public zqcr_test::CablesPluginFixture {};

TEST_F(CableIdentificationTest, ModulesByIdentifierAndPageFlags)
{
    const struct {
        const char* name;
        uint32_t word0;
        uint32_t word64;
        uint32_t word92;
        int32_t dmId;
    } cases[] = {
        {"QSFP, flat memory", 0x0004000d, 0, 0, 17},
        {"QSFP, paged", 0x00fb000d, 0, 0, 18},
        {"QSFP+", 0x00040011, 0, 0, 17},
        {"CMIS, flat memory", 0x00800019, 0, 0, 45},
        {"CMIS, paged", 0x007f001e, 0, 0, 46},
        {"SFP", 0x00000003, 0x10, 0xbf, 19},
        {"SFP, 8472", 0x00000003, 0xef, 0x40, 20},
        {"SFP, 8472 paged", 0x00000003, 0x10, 0x40, 21},
        {"unknown identifier", 0x00ff0042, 0, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The identifier is the low byte of word0, as hwId shows. The two SFP rows and the SFP
        // 8472 paged row share an identifier and differ only in the other words, which is how they
        // reach models 19, 20 and 21.
        cable->Poke(ztk_sim::DeviceModel::kCrSpace, 0, c.word0);
        cable->Poke(ztk_sim::DeviceModel::kCrSpace, 64, c.word64);
        cable->Poke(ztk_sim::DeviceModel::kCrSpace, 92, c.word92);
        mfile* mf = mdev_open_masked("zq4123_pci_cr0_cable_2", ACCESS_CABLE);
        ASSERT_NE(mf, nullptr) << strerror(errno);
        Identified identified = Identify(mf);
        // Every case returns 0, even the unknown identifier, whose model is -1.
        EXPECT_EQ(identified.result, 0) << "a cable's refresh never fails";
        EXPECT_EQ(identified.dmId, c.dmId);
        EXPECT_EQ(identified.hwId, c.word0 & 0xff);
        EXPECT_EQ(identified.printed, "");
        mdev_close(mf);
    }
}

TEST_F(CableIdentificationTest, ChipsByTheIdThePlugInReports)
{
    const struct {
        uint32_t chipId;
        int32_t dmId;
        int result;
        int identified; // 1: the database describes only the family's first chip id
    } cases[] = {
        {107, 23, 0, 0}, {113, 23, 0, 1}, {110, 22, 0, 0}, {112, 22, 0, 1}, {126, 22, 0, 1}, {111, 24, 0, 1},
        {114, 24, 0, 0}, {115, 24, 0, 1}, {127, 49, 0, 0}, {128, 50, 0, 0}, {130, 53, 0, 0}, {132, 54, 0, 0},
        {642, 51, 0, 0}, {648, 52, 0, 0}, {129, -1, 1, 1},  {0, -1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chipId);
        // The chip id goes into the plug-in's record before each open, so each handle reports that
        // id.
        record->chip_id = c.chipId;
        mfile* mf = mdev_open_masked("/dev/dvk/zq4123_pci_cr0_lx2_1", ACCESS_CABLE_CHIP);
        ASSERT_NE(mf, nullptr) << strerror(errno);
        int32_t dmId = -1;
        uint32_t hwId = 0;
        uint32_t hwRev = 77;
        EXPECT_EQ(read_device_model(mf, &dmId, &hwId, &hwRev), c.result);
        EXPECT_EQ(dmId, c.dmId);
        // hwId is written only when the model is found; hwRev keeps whatever value the caller set.
        EXPECT_EQ(hwId, c.result == 0 ? c.chipId : 0u);
        EXPECT_EQ(hwRev, 77u) << "left as the caller set it";
        // Identification succeeds for some chip ids and fails for others, and a chip id with no
        // model always fails.
        EXPECT_EQ(Identify(mf).result, c.identified);
        mdev_close(mf);
    }
}

TEST(RemoteChipIdentificationTest, ChipBehindARemoteServer)
{
    // The handle is built by hand and no device is opened. The chip id is taken from the handle's
    // own field.
    mfile handle{};
    handle.access_type = ACCESS_REMOTE;
    handle.remote_sub_kind = ACCESS_CABLE_CHIP;
    handle.cable_chip_id = 130;
    int32_t dmId = -1;
    uint32_t hwId = 0;
    uint32_t hwRev = 0;
    EXPECT_EQ(read_device_model(&handle, &dmId, &hwId, &hwRev), 0);
    EXPECT_EQ(dmId, 53);
    EXPECT_EQ(hwId, 130u);
    // A null handle gives 1 from both read_device_model and identify_device.
    EXPECT_EQ(read_device_model(nullptr, &dmId, &hwId, &hwRev), 1);
    EXPECT_EQ(Identify(nullptr).result, 1);
}

class DormelModeTest : public OneAdapterTest {};

struct DormelCase {
    const char* name;
    uint32_t idWord;
    uint16_t pciDeviceId;
    uint32_t recoveryWord;
    int dormel;
};

// gtest prints the case name instead of the struct's raw bytes.
void PrintTo(const DormelCase& c, std::ostream* out)
{
    *out << c.name;
}

class DormelModeCases : public DormelModeTest, public ::testing::WithParamInterface<DormelCase> {};

TEST_P(DormelModeCases, Answer)
{
    const DormelCase& c = GetParam();
    ASSERT_NE(Open(c.idWord, c.pciDeviceId, c.recoveryWord), nullptr);
    EXPECT_EQ(device_in_dormel_mode(mf), c.dormel);
}

// Test names are generated from the case index because the descriptive names contain spaces. With
// PCI device id 0x101b, id 0x21e answers 1 only when the recovery word is 3. Presenting its own
// id, it answers 1 even with recovery word 0.
INSTANTIATE_TEST_SUITE_P(
    Devices, DormelModeCases,
    ::testing::Values(DormelCase{"Linqor3 presenting its id plus one", 0x1f5, 0x1f6, 0, 1},
                      DormelCase{"Linqor3 presenting its id", 0x1f5, 0x1f5, 0, 0},
                      DormelCase{"Linqor3Pro presenting its id plus one", 0x1f7, 0x1f8, 0, 1},
                      DormelCase{"device presenting its id", 0x21e, 0x21e, 0, 1},
                      DormelCase{"device in Murkel mode", 0x21e, 0x101b, 3, 1},
                      DormelCase{"device in normal mode", 0x21e, 0x101b, 0, 0},
                      DormelCase{"GPU presenting its id", 0x2900, 0x2900, 3, 0},
                      DormelCase{"RMA device presenting its id", 0x219, 0x219, 3, 0},
                      DormelCase{"unknown device", 0x1234, 0x1234, 3, 0}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(DormelModeTest, RecoveryNodesAndHandlesWithoutPciInformation)
{
    auto device = std::make_shared<DeviceModel>(0x21e);
    machine.module().AddRecoveryNode("zq4123_dormel0", device);
    machine.Start();
    mf = mdev_open("/dev/dvk/zq4123_dormel0");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    // The recovery node gives the handle device info, and with it the answer is 1.
    ASSERT_NE(mf->dinfo, nullptr);
    EXPECT_EQ(device_in_dormel_mode(mf), 1);
    EXPECT_EQ(device_in_dormel_mode(nullptr), 0);
    // A recovery-PCI handle without device info answers 0, the same as a null handle.
    mfile withoutPciInformation{};
    withoutPciInformation.access_type = ACCESS_RECOVERY_PCI;
    EXPECT_EQ(device_in_dormel_mode(&withoutPciInformation), 0);
}

}  // namespace
