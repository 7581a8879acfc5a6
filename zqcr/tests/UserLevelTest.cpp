// PCI functions reached without the kernel module: the sysfs scan behind
// the listing, the user-level open by every name form, the BAR windows, the
// second driver's nodes, and the user-level retry of a failed block read.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "tests/sim/SimulatedMachine.h"
#include "tests/sim/firmware/SimulatedFirmware.h"
#include "zqcr/tests/RegisterTestSupport.h"
#include "zqcr/tests/Resources.h"
#include "tests/sim/platform/stand_in_qcables.h"
#include "tests/support/FileContent.h"
#include "zqcr/tests/CablesFixture.h"
#include "zqcr/transports/pciconf_window.h"
#include "zqcr/zqcr.h"

namespace {

using ztk_sim::DeviceModel;
using ztk_sim::PciAddress;
using ztk_sim::SysfsPciFunction;
using ztk_test::PathExists;

// The request code the second driver's recorded requests are matched against, together with the
// flush address, to find the write made at open.
constexpr uint32_t kDriverWrite4 = 0x400cd102;

// Installed as the pciconf sleep hook so that waits cost no time in the tests. TearDown puts
// nullptr back.
void NoSleep(unsigned int) {}

// Copies a null-terminated array of C strings into a vector. A null array yields an empty list.
std::vector<std::string> Names(char** names)
{
    std::vector<std::string> list;
    for (char** name = names; name != nullptr && *name != nullptr; ++name) {
        list.emplace_back(*name);
    }
    return list;
}

// Each test adds its functions to the simulated machine and calls Start before it opens or lists
// anything.
class UserLevelTest : public ::testing::Test {
protected:
    void SetUp() override { zqcr::SetPciconfSleep(NoSleep); }
    void TearDown() override { zqcr::SetPciconfSleep(nullptr); }

    // An adapter function whose VSEC offers the spaces the library needs;
    // CR words 0x10000 + 4i hold 0xa0000000 + i.
    std::shared_ptr<DeviceModel> AddAdapter(SysfsPciFunction function, uint32_t hwIdWord = 0x0001021e)
    {
        // The hw id word goes to the model. read_device_id reports its low 16 bits, so 0x0001021e
        // reads as 0x21e.
        function.device = std::make_shared<DeviceModel>(hwIdWord);
        // Spaces 1, 3, 10 and 12 each get 0x100000 bytes beside the CR space 2 the model already
        // has.
        for (uint32_t space : {1u, 3u, 10u, 12u}) {
            function.device->AddSpace(space, 0x100000);
        }
        // 64 words in space 2, so address 0x10004 reads 0xa0000001 and 0x100fc reads 0xa000003f.
        for (uint32_t i = 0; i < 64; ++i) {
            function.device->Poke(2, 0x10000 + 4 * i, 0xa0000000 + i);
        }
        return machine.AddUserLevelFunction(function, hwIdWord);
    }

    // Builds a function with only its address set. Every other field keeps the SysfsPciFunction
    // default.
    static SysfsPciFunction Function(PciAddress address)
    {
        SysfsPciFunction function;
        function.address = address;
        return function;
    }

    ztk_sim::SimulatedMachine machine;
};

// ---- the name forms ---------------------------------------------------------------

struct NameCase {
    // The text passed to mdev_open or mdev_open_pci.
    const char* name;
    bool throughOpen; // mdev_open, else mdev_open_pci
    // The access_type the handle must report.
    uint32_t accessType;
    // The id read_device_id must return. The open test also uses it to choose which device model
    // to check.
    uint16_t hwDevId;
    // Marks /proc/bus names, whose cases are skipped where the machine does not serve procfs.
    bool procfs = false;
    bool listed = true; // an InfiniBand name the listing resolves gets no listing record
};

// Makes gtest print only the name when it reports a failing parameter.
void PrintTo(const NameCase& c, std::ostream* out)
{
    *out << c.name;
}

// Three adapters with distinct ids: 0000:03:00.0 (0x21e), 0000:04:00.0 (0x20b, with two InfiniBand
// names) and 0001:05:00.0 (0x209, in domain 1). Their order in devices must match the lookup in
// the test.
class UserLevelOpenTest : public UserLevelTest, public ::testing::WithParamInterface<NameCase> {
protected:
    void SetUp() override
    {
        UserLevelTest::SetUp();
        SysfsPciFunction first = Function({0, 3, 0, 0});
        first.infinibandNames = {"krx5_0"};
        first.netNames = {"eth0"};
        devices.push_back(AddAdapter(first, 0x0001021e));
        SysfsPciFunction second = Function({0, 4, 0, 0});
        second.infinibandNames = {"krx4_1", "ibp4s0"};
        devices.push_back(AddAdapter(second, 0x0000020b));
        devices.push_back(AddAdapter(Function({1, 5, 0, 0}), 0x00000209));
        machine.Start();
    }

    std::vector<std::shared_ptr<DeviceModel>> devices;
};

TEST_P(UserLevelOpenTest, OpensReadsAndWrites)
{
    const NameCase& c = GetParam();
    if (c.procfs && !machine.sysfs().ServesProcfs()) {
        GTEST_SKIP() << "no /proc/bus on this system";
    }
    // The descriptor count is taken before the open and compared after the close, so an open that
    // leaves any file open fails the test.
    int descriptors = zqcr_test::OpenDescriptors();
    mfile* mf = c.throughOpen ? mdev_open(c.name) : mdev_open_pci(c.name, 0);
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, c.accessType);
    EXPECT_NE(mf->methods, nullptr);
    if (c.listed) {
        ASSERT_NE(mf->dinfo, nullptr);
        EXPECT_EQ(mf->dinfo->user_level, 1u);
    }
    uint32_t id = 0;
    ASSERT_EQ(read_device_id(mf, &id), 4);
    EXPECT_EQ(id, c.hwDevId);
    // Maps the expected id back to the model: 0x21e is index 0, 0x20b index 1, anything else index
    // 2.
    auto& device = *devices[c.hwDevId == 0x21e ? 0 : c.hwDevId == 0x20b ? 1 : 2];
    uint32_t value = 0;
    EXPECT_EQ(mread4(mf, 0x10004, &value), 4);
    EXPECT_EQ(value, 0xa0000001u);
    EXPECT_EQ(mwrite4(mf, 0x20000, 0x600d), 4);
    errno = 0;
    // 0x10005 is not a multiple of 4. Both the read and the write below return -1, and the read
    // sets EINVAL.
    EXPECT_EQ(mread4(mf, 0x10005, &value), -1) << "an unaligned word is refused, not rounded down";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(mwrite4(mf, 0x20002, 1), -1);
    std::array<uint32_t, 8> words{};
    // 32 bytes are 8 words, so the last one is word 7 of the pattern, 0xa0000007.
    EXPECT_EQ(mread4_block(mf, 0x10000, words.data(), 32), 32);
    EXPECT_EQ(words[7], 0xa0000007u);
    EXPECT_EQ(mdev_close(mf), 0);
    // Checked only after mdev_close, since the test expects the written value to reach the model
    // by then.
    EXPECT_EQ(device.Peek(2, 0x20000), 0x600du) << "a BAR page reaches the device when it is written back";
    EXPECT_EQ(zqcr_test::OpenDescriptors(), descriptors);
    // After the close, no mapping of a file under /sys/bus/pci may remain.
    EXPECT_EQ(zqcr_test::MappingsOf("/sys/bus/pci"), 0);
}

// The forms covered are full and short PCI addresses, pciconf- prefixes, InfiniBand names, sysfs
// config and resource0 paths, and /proc/bus paths. krx4_1 and ibp4s0 name the same function.
INSTANTIATE_TEST_SUITE_P(
    NameForms, UserLevelOpenTest,
    ::testing::Values(NameCase{"0000:03:00.0", true, ACCESS_PCI_CONFIG, 0x21e},
                      NameCase{"03:00.0", true, ACCESS_PCI_CONFIG, 0x21e},
                      NameCase{"0001:05:00.0", true, ACCESS_PCI_CONFIG, 0x209},
                      NameCase{"pciconf-0000:03:00.0", false, ACCESS_PCI_CONFIG, 0x21e},
                      NameCase{"pciconf-03:00.0", false, ACCESS_PCI_CONFIG, 0x21e},
                      NameCase{"krx5_0", true, ACCESS_PCI_CONFIG, 0x21e},
                      NameCase{"krx4_1", true, ACCESS_PCI_MEMORY, 0x20b},
                      NameCase{"ibp4s0", true, ACCESS_PCI_MEMORY, 0x20b, false, false},
                      NameCase{"/sys/bus/pci/devices/0000:03:00.0/config", false, ACCESS_PCI_CONFIG, 0x21e},
                      NameCase{"/sys/bus/pci/devices/0000:04:00.0/resource0", false, ACCESS_PCI_MEMORY, 0x20b},
                      NameCase{"/proc/bus/pci/03/00.0", false, ACCESS_PCI_CONFIG, 0x21e, true},
                      NameCase{"/proc/bus/pci/0001:05/00.0", false, ACCESS_PCI_CONFIG, 0x209, true}));

TEST_F(UserLevelTest, ResourceNameIsPairedWithTheConfigurationFile)
{
    // Opening resource0 yields a memory handle that also holds the configuration file as its
    // alternate node.
    auto device = AddAdapter(Function({0, 4, 0, 0}), 0x20b);
    machine.Start();
    mfile* mf = mdev_open_pci("/sys/bus/pci/devices/0000:04:00.0/resource0", 0);
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, ACCESS_PCI_MEMORY);
    EXPECT_EQ(mf->alt_access_type, ACCESS_PCI_CONFIG);
    EXPECT_EQ(mf->vsec_supported, 1u);
    // Lock descriptors above 2 show that real files were opened, not the standard streams.
    EXPECT_GT(mf->methods->lock_fd_table, 2);
    EXPECT_GT(mf->methods->alt_lock_fd, 2);
    device->Poke(2, 0x30000, 0x3333);
    // mdev_switch_node returns the access type it leaves and makes the alternate one current. A
    // second switch returns to memory.
    EXPECT_EQ(mdev_switch_node(mf), ACCESS_PCI_MEMORY);
    EXPECT_EQ(mf->access_type, ACCESS_PCI_CONFIG);
    uint32_t value = 0;
    // Through configuration space the read sees 0x3333, poked after the open, so it is not a copy
    // taken at open.
    EXPECT_EQ(mread4(mf, 0x30000, &value), 4) << "through the VSEC, live";
    EXPECT_EQ(value, 0x3333u);
    EXPECT_EQ(mdev_set_address_space(mf, 3), 0);
    EXPECT_EQ(mdev_set_address_space(mf, 2), 0);
    EXPECT_EQ(mdev_switch_node(mf), ACCESS_PCI_CONFIG);
    EXPECT_EQ(mf->access_type, ACCESS_PCI_MEMORY);
    EXPECT_EQ(mread4(mf, 0x10000, &value), 4);
    EXPECT_EQ(value, 0xa0000000u);
    int descriptors = zqcr_test::OpenDescriptors();
    EXPECT_EQ(mdev_close(mf), 0);
    // Closing gives back four descriptors: the resource0 file, the config file and a lock for
    // each.
    EXPECT_EQ(zqcr_test::OpenDescriptors(), descriptors - 4) << "both files and both locks";
}

TEST_F(UserLevelTest, GpuOpensItsWholeBarWithLittleEndianWords)
{
    SysfsPciFunction gpu = Function({0, 5, 0, 0});
    gpu.vendorId = 0x1d0b;
    gpu.deviceId = 0x2901;
    gpu.classCode = 0x030200;
    gpu.barSize = 0x4000000;
    gpu.littleEndianBar = true;
    // The model's second argument sizes the window at 0x4000000 bytes, matching barSize.
    gpu.device = std::make_shared<DeviceModel>(0, 0x4000000);
    gpu.device->Poke(2, 0x3000100, 0x11223344);
    machine.AddUserLevelFunction(gpu, 0);
    machine.Start();

    mfile* mf = mdev_open("0000:05:00.0");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, ACCESS_PCI_MEMORY);
    EXPECT_EQ(mf->bar_size, 0x4000000u);
    EXPECT_EQ(mf->bar_little_endian, 1u);
    // The test expects a CR base of 0x3000000 inside the 64 MiB window. Reads at 0x3000100 are
    // checked against the value poked there.
    EXPECT_EQ(mf->cr_base, 0x3000000u);
    EXPECT_TRUE(PathExists("/tmp/dvkkestrun_lockfiles/0000:05:00.0_mem"));
    uint32_t id = 0;
    ASSERT_EQ(read_device_id(mf, &id), 4);
    // The GPU's hw id word is 0, so the id must come from PCI device id 0x2901, which reads as
    // 0x2900.
    EXPECT_EQ(id, 0x2900u) << "the family's id, from the PCI id";
    uint32_t value = 0;
    ASSERT_EQ(mread4(mf, 0x3000100, &value), 4);
    EXPECT_EQ(value, 0x11223344u);
    EXPECT_EQ(mwrite4(mf, 0x3000200, 0x55667788), 4);
    // The last whole word is 0x4000000 - 4. The first address past the window returns -1 and
    // EINVAL.
    EXPECT_EQ(mread4(mf, 0x3fffffc, &value), 4) << "the window's last word";
    errno = 0;
    EXPECT_EQ(mread4(mf, 0x4000000, &value), -1) << "beyond the window";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(mdev_close(mf), 0);
    EXPECT_EQ(gpu.device->Peek(2, 0x3000200), 0x55667788u);
}

// A device that needs a flush after a write: the open flushes once, and a
// read after a write flushes again.
TEST_F(UserLevelTest, BarWindowFlushesAfterWrites)
{
    SysfsPciFunction function = Function({0, 4, 0, 0});
    function.infinibandNames = {"krx4_1"};
    // An id of 0x1f5 turns on flushing for the handle.
    AddAdapter(function, 0x1f5);
    machine.Start();
    mfile* mf = mdev_open("krx4_1");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, ACCESS_PCI_MEMORY);
    EXPECT_EQ(mf->methods->flush_enabled, 1);
    EXPECT_EQ(mwrite4(mf, 0x20000, 7), 4);
    // A write leaves a flush pending. The read that follows clears it and sees the written 7.
    EXPECT_EQ(mf->methods->methods_flush_pending, 1);
    uint32_t value = 0;
    EXPECT_EQ(mread4(mf, 0x20000, &value), 4);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(mf->methods->methods_flush_pending, 0);
    EXPECT_EQ(mread4(mf, 0xffffc, &value), 4) << "the 1 MiB window's last word";
    errno = 0;
    // Past the 1 MiB window the read returns 0, not -1 as for the GPU, but still sets EINVAL.
    EXPECT_EQ(mread4(mf, 0x100000, &value), 0) << "beyond the 1 MiB window: no bytes moved";
    EXPECT_EQ(errno, EINVAL);
    mdev_close(mf);
}

// The BAR windows in turn: a window that answers "not usable", or none at
// all, leaves the open to configuration space.
TEST_F(UserLevelTest, BarWindowsFallBackToConfigurationSpace)
{
    SysfsPciFunction absent = Function({0, 4, 0, 0});
    absent.infinibandNames = {"krx4_1"};
    // A hw id word of all ones makes the BAR window read all ones, which the open treats as
    // unusable.
    AddAdapter(absent, 0xffffffff); // the window reads all ones
    SysfsPciFunction unmappable = Function({0, 6, 0, 0});
    unmappable.infinibandNames = {"krx4_2"};
    // Without a resource0 file there is no BAR window to map at all.
    unmappable.resource0 = false;
    AddAdapter(unmappable, 0x20b);
    machine.Start();
    // In both cases the open must end on configuration space, with no BAR and nothing on stderr.
    for (const char* name : {"krx4_1", "krx4_2"}) {
        SCOPED_TRACE(name);
        testing::internal::CaptureStderr();
        mfile* mf = mdev_open(name);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_NE(mf, nullptr) << strerror(errno);
        EXPECT_EQ(mf->access_type, ACCESS_PCI_CONFIG) << "procfs windows take no mapping here; /dev/mem is refused";
        EXPECT_EQ(mf->bar, nullptr);
        uint32_t value = 0;
        EXPECT_EQ(mread4(mf, 0x10000, &value), 4);
        EXPECT_EQ(value, 0xa0000000u);
        EXPECT_EQ(err, "");
        mdev_close(mf);
    }
}

TEST_F(UserLevelTest, UnreadableProcDevicesLineIsReported)
{
    if (!machine.sysfs().ServesProcfs()) {
        GTEST_SKIP() << "no /proc/bus on this system";
    }
    SysfsPciFunction function = Function({0, 4, 0, 0});
    function.infinibandNames = {"krx4_1"};
    function.resource0 = false;
    // A BAR of 0x200000 bytes, with no resource0 file. The test expects only configuration space,
    // with no memory window.
    function.barSize = 0x200000; // not a window the sysfs resource file can give
    AddAdapter(function, 0x20b);
    // A /proc/bus/pci/devices line with two fields. The parser reports it on stderr, and the open
    // still succeeds through configuration space.
    machine.sysfs().SetProcDevices("0400\t1d0a101b\n");
    machine.Start();
    testing::internal::CaptureStderr();
    mfile* mf = mdev_open_pci("krx4_1", 0);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, ACCESS_PCI_CONFIG);
    EXPECT_EQ(err, "proc: parse error (read only 2 items)\n"
                   "the offending line in /proc/bus/pci/devices is \"0400\t1d0a101b\"\n");
    mdev_close(mf);
}

// Register access needs nothing of the kernel module either: the ICMD
// mailbox of the device's firmware is reached through the capability's
// address spaces.
TEST_F(UserLevelTest, RegistersThroughTheFirmwaresMailbox)
{
    auto device = AddAdapter(Function({0, 3, 0, 0}), 0x20b);
    ztk_sim::SimulatedFirmware firmware(device);
    // Register 0x9042 holds a 16-byte pattern. The access must read back exactly that through the
    // firmware model's mailbox.
    firmware.registers().SetRegister(0x9042, zqcr_test::Pattern(16, 0x40));
    machine.Start();
    mfile* mf = mdev_open("0000:03:00.0");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    uint32_t id = 0;
    ASSERT_EQ(read_device_id(mf, &id), 4);
    std::vector<uint8_t> image(16);
    int status = -1;
    ASSERT_EQ(zqcr_test::AccessRegister(mf, 0x9042, 1, image, status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(image, zqcr_test::Pattern(16, 0x40));
    // After the register access, the handle's address space is back at 2.
    EXPECT_EQ(mf->address_space, 2) << "the mailbox's spaces are left again";
    mdev_close(mf);
}

// A cable behind a function reached from user space: the plug-in opens it
// on the user-level handle, and the close gives back both.
TEST_F(UserLevelTest, CableBehindAUserLevelFunction)
{
    AddAdapter(Function({0, 3, 0, 0}));
    // The module file gives the name 0000:03:00.0_cable_2 that the masked open uses.
    machine.module().AddFile("0000:03:00.0_cable_2", "");
    machine.Start();
    void* library = dlopen(STAND_IN_QCABLES, RTLD_NOW);
    ASSERT_NE(library, nullptr);
    // The plug-in's record is zeroed so that the port and close count checked below come from this
    // test alone.
    auto* record = static_cast<stand_in_record*>(dlsym(library, "stand_in_record"));
    *record = {};
    ztk_sim::platform::Reset();
    ztk_sim::platform::Attach(ZTK_SIM_CABLE, 2, ztk_sim::platform::ModelEndpoint(zqcr_test::AddressWords()));
    setenv("QCABLES_PATH", STAND_IN_QCABLES, 1);
    int descriptors = zqcr_test::OpenDescriptors();
    mfile* mf = mdev_open_masked("0000:03:00.0_cable_2", ACCESS_CABLE);
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, ACCESS_CABLE);
    EXPECT_EQ(mf->is_cable, 1u);
    EXPECT_NE(mf->methods, nullptr);
    // Port 2 is the number at the end of the cable name.
    EXPECT_EQ(record->port, 2);
    uint32_t value = 0;
    EXPECT_EQ(mread4(mf, 0x10, &value), 4);
    EXPECT_EQ(value, 0xc0ffee10u);
    EXPECT_EQ(mdev_close(mf), 0);
    // One plug-in close, and the descriptor count back to its value before the open, show that the
    // cable and the user-level handle were both released.
    EXPECT_EQ(record->closes, 1);
    EXPECT_EQ(zqcr_test::OpenDescriptors(), descriptors);
    unsetenv("QCABLES_PATH");
    dlclose(library);
    ztk_sim::platform::Reset();
}

// ---- the second kernel driver -------------------------------------------------------

TEST_F(UserLevelTest, SecondDriverCrNodeWithItsConfigurationNode)
{
    auto device = AddAdapter(Function({0, 3, 0, 0}), 0x1f7);
    // The second driver also serves this function. The open prefers its memory node and keeps
    // configuration as the alternate.
    machine.AddSecondDriverFunction({0, 3, 0, 0}, device, 1);
    machine.Start();
    mfile* mf = mdev_open("0000:03:00.0");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, ACCESS_PCI_MEMORY);
    EXPECT_EQ(mf->alt_access_type, ACCESS_PCI_CONFIG);
    // An id of 0x1f7 gives a flush at 0xf0388. The requests are searched for a 4-byte write to
    // that address, made during the open.
    EXPECT_EQ(mf->flush_addr, 0xf0388u);
    EXPECT_EQ(mf->methods->flush_enabled, 1) << "a device of id 0x1f7 needs its flush";
    auto requests = machine.secondDriver().Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& r) {
        return r.command == kDriverWrite4 && r.address == 0xf0388;
    })) << "one flush at the open";
    uint32_t value = 0;
    EXPECT_EQ(mread4(mf, 0x10004, &value), 4);
    EXPECT_EQ(value, 0xa0000001u);
    // After the switch the handle reads through the configuration node, and the block read still
    // returns the pattern.
    EXPECT_EQ(mdev_switch_node(mf), ACCESS_PCI_MEMORY);
    EXPECT_EQ(mread4(mf, 0x10008, &value), 4);
    EXPECT_EQ(value, 0xa0000002u);
    std::array<uint32_t, 3> words{};
    EXPECT_EQ(mread4_block(mf, 0x10000, words.data(), 12), 12);
    EXPECT_EQ(words[2], 0xa0000002u);
    int descriptors = zqcr_test::OpenDescriptors();
    mdev_close(mf);
    // Closing gives back the two driver nodes.
    EXPECT_EQ(zqcr_test::OpenDescriptors(), descriptors - 2);
}

TEST_F(UserLevelTest, SecondDriverConfigurationNodeAlone)
{
    auto device = AddAdapter(Function({0, 3, 0, 0}));
    machine.AddSecondDriverFunction({0, 3, 0, 0}, device, 0, true, false);
    machine.Start();
    mfile* mf = mdev_open("03:00.0");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, ACCESS_PCI_CONFIG);
    EXPECT_EQ(mf->vsec_supported, 1u);
    // Bits 0x10f of vsec_spaces must all be set.
    EXPECT_EQ(mf->vsec_spaces & 0x10fu, 0x10fu);
    EXPECT_NE(mf->dinfo, nullptr);
    // The array holds 70 words, but the 256-byte read fills only the first 64. words[63] is the
    // pattern's last entry.
    std::array<uint32_t, 70> words{};
    EXPECT_EQ(mread4_block(mf, 0x10000, words.data(), 256), 256);
    EXPECT_EQ(words[63], 0xa0000000u + 63);
    mdev_close(mf);
}

TEST_F(UserLevelTest, SecondDriverParametersRefused)
{
    auto device = AddAdapter(Function({0, 3, 0, 0}));
    machine.AddSecondDriverFunction({0, 3, 0, 0}, device, 0, true, false);
    // The driver fails this request code. The open must then return nullptr with EIO and print the
    // parameters error.
    machine.secondDriver().faults().failCommand = 0x8028d001;
    machine.Start();
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(mdev_open_pci("0000:03:00.0", 0), nullptr);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "-E- Failed to get Device PARAMS!\n");
}

// ---- refusals ---------------------------------------------------------------------

struct BadName {
    // The name passed to mdev_open_pci.
    const char* name;
    // The errno the failed open must leave.
    int error;
    // Text stderr must contain. An empty string matches any output, since find("") returns 0.
    const char* message;
};

void PrintTo(const BadName& c, std::ostream* out)
{
    *out << c.name;
}

class UserLevelBadNameTest : public UserLevelTest, public ::testing::WithParamInterface<BadName> {};

// An adapter at 03, a function with a foreign vendor and device id at 04, and one at 08 with a
// foreign vendor only. Each bad name must fail with its errno and leave the descriptor count
// unchanged.
TEST_P(UserLevelBadNameTest, FailsWithoutLeaving)
{
    AddAdapter(Function({0, 3, 0, 0}));
    SysfsPciFunction foreign = Function({0, 4, 0, 0});
    foreign.vendorId = 0x8086;
    foreign.deviceId = 0x1000;
    machine.AddUserLevelFunction(foreign, 0x21e);
    SysfsPciFunction unlisted = Function({0, 8, 0, 0}); // a supported id, but not of our vendors
    unlisted.vendorId = 0x8086;
    machine.AddUserLevelFunction(unlisted, 0x21e);
    machine.Start();
    int descriptors = zqcr_test::OpenDescriptors();
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(mdev_open_pci(GetParam().name, 0), nullptr);
    int error = errno;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, GetParam().error) << strerror(error);
    EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
    EXPECT_EQ(zqcr_test::OpenDescriptors(), descriptors);
}

// 09 has no function (EOPNOTSUPP), 04 is foreign (EOPNOTSUPP), resource0 of 08 gives ENOENT, a
// path that is not an address gives EINVAL, and an unknown InfiniBand name gives ENOENT.
INSTANTIATE_TEST_SUITE_P(
    Names, UserLevelBadNameTest,
    ::testing::Values(BadName{"nonsense", EINVAL, "Unable to parse device name nonsense\n"},
                      BadName{"0000:09:00.0", EOPNOTSUPP, ""}, BadName{"0000:04:00.0", EOPNOTSUPP, ""},
                      BadName{"pciconf-0000:09:00.0", EOPNOTSUPP, ""},
                      BadName{"/sys/bus/pci/devices/0000:09:00.0/resource0", EOPNOTSUPP, ""},
                      BadName{"/sys/bus/pci/devices/0000:08:00.0/resource0", ENOENT, ""},
                      BadName{"/sys/bus/pci/devices/garbage/config", EINVAL, ""},
                      BadName{"krx5_9", ENOENT, "Unable to read link /sys/class/infiniband/krx5_9/device\n"}));

TEST_F(UserLevelTest, OnlyRootOpens)
{
    AddAdapter(Function({0, 3, 0, 0}));
    machine.Start();
    // The child drops to uid 1000. It returns 2 if setresuid fails, 0 if the open fails with
    // EACCES, and 1 otherwise.
    int status = ztk_test::RunInChild([] {
        if (setresuid(1000, 1000, 1000) != 0) {
            return 2;
        }
        errno = 0;
        return mdev_open_pci("0000:03:00.0", 0) == nullptr && errno == EACCES ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(UserLevelTest, WithoutALockFileTheOpenGoesOn)
{
    AddAdapter(Function({0, 3, 0, 0}));
    machine.Start();
    mfile* mf = mdev_open_pci("0000:03:00.0", 0);
    ASSERT_NE(mf, nullptr);
    EXPECT_GT(mf->methods->lock_fd_table, 2);
    // A successful open creates its lock file under /tmp/dvkkestrun_lockfiles.
    EXPECT_TRUE(PathExists("/tmp/dvkkestrun_lockfiles/0000:03:00.0_config"));
    mdev_close(mf);

    // A lock directory others may write to is not used.
    ASSERT_EQ(chmod("/tmp/dvkkestrun_lockfiles", 0777), 0);
    // With the directory writable by all, the open still succeeds. It prints the warning and takes
    // no lock (lock_fd_table 0), yet reads keep working.
    testing::internal::CaptureStderr();
    mf = mdev_open_pci("0000:03:00.0", 0);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(mf, nullptr);
    EXPECT_EQ(mf->methods->lock_fd_table, 0);
    EXPECT_EQ(err, "Warrning: Failed to create lockfile: /tmp/dvkkestrun_lockfiles/0000:03:00.0_config (parallel "
                   "access not supported)\n");
    uint32_t value = 0;
    EXPECT_EQ(mread4(mf, 0x10000, &value), 4);
    mdev_close(mf);
}

// ---- the listing ----------------------------------------------------------------

class UserLevelListingTest : public UserLevelTest {
protected:
    void SetUp() override
    {
        UserLevelTest::SetUp();
        // 03:00.0 is a supported physical function with two virtual functions, 03:00.2 and
        // 03:01.0. 03:00.1 shares its device.
        SysfsPciFunction pf = Function({0, 3, 0, 0});
        pf.deviceId = 0x1017;
        pf.classCode = 0x020700;
        pf.infinibandNames = {"krx5_0"};
        pf.netNames = {"ib0"};
        pf.numaNode = "1";
        pf.virtualFunctions = {{0, 3, 0, 2}, {0, 3, 1, 0}};
        AddAdapter(pf);
        SysfsPciFunction second = Function({0, 3, 0, 1}); // listed for the device's first function
        second.deviceId = 0x1016;
        second.netNames = {"eth1"};
        AddAdapter(second);
        SysfsPciFunction vf = Function({0, 3, 0, 2});
        vf.deviceId = 0x101c;
        vf.isVirtualFunction = true;
        vf.netNames = {"eth2"};
        machine.AddUserLevelFunction(vf, 0x21e);
        SysfsPciFunction vf2 = Function({0, 3, 1, 0});
        vf2.isVirtualFunction = true;
        machine.AddUserLevelFunction(vf2, 0x21e);
        // Not listed by the test that follows: 04 has a foreign vendor, 06 is the only function on
        // its device, and 07 has a storage class code.
        SysfsPciFunction foreign = Function({0, 4, 0, 0});
        foreign.vendorId = 0x8086;
        machine.AddUserLevelFunction(foreign, 0x21e);
        SysfsPciFunction gpu = Function({0, 5, 0, 0});
        gpu.vendorId = 0x1d0b;
        gpu.deviceId = 0x2901;
        gpu.classCode = 0x030200;
        machine.AddUserLevelFunction(gpu, 0);
        SysfsPciFunction lonely = Function({0, 6, 0, 0}); // no supported function on its device
        lonely.deviceId = 0x1016;
        machine.AddUserLevelFunction(lonely, 0x21e);
        SysfsPciFunction storage = Function({0, 7, 0, 0});
        storage.deviceId = 0x1016;
        storage.classCode = 0x010802;
        machine.AddUserLevelFunction(storage, 0x21e);
        // A module file gives the planarized record that appears when KIND_PLANARIZED is asked
        // for.
        machine.module().AddFile("planarized_device_pci", "[]\n");
        machine.Start();
    }

    // Collects the records' names in listing order, for comparison against one expected vector.
    static std::vector<std::string> NamesOf(const mdev_info* records, int count)
    {
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) {
            names.emplace_back(records[i].name);
        }
        return names;
    }
};

TEST_F(UserLevelListingTest, SupportedFunctionsWithTheirVirtualFunctions)
{
    EXPECT_EQ(mdev_user_level_mode(), 1);
    int count = 0;
    // With last argument 0, only 03:00.0 and the GPU at 05:00.0 are listed. The virtual functions
    // hang off the physical function's record.
    mdev_info* records = mdev_list_info(KIND_PCI, &count, 0);
    ASSERT_NE(records, nullptr);
    EXPECT_EQ(NamesOf(records, count), (std::vector<std::string>{"0000:03:00.0", "0000:05:00.0"}));
    const mdev_info& pf = records[0];
    EXPECT_EQ(pf.type, 32u);
    EXPECT_EQ(pf.user_level, 1u);
    EXPECT_STREQ(pf.conf_dev_name, "0000:03:00.0");
    EXPECT_STREQ(pf.cr_dev_name, "");
    EXPECT_EQ(pf.bus, 3);
    EXPECT_EQ(pf.vendor_id, 0x1d0a);
    EXPECT_EQ(pf.device_id, 0x1017);
    EXPECT_EQ(pf.class_code, 0x020700u);
    EXPECT_EQ(pf.subsystem_id, 0x0042);
    EXPECT_STREQ(pf.numa_node, "1");
    EXPECT_EQ(Names(pf.ib_names), std::vector<std::string>{"krx5_0"});
    EXPECT_EQ(Names(pf.net_names), std::vector<std::string>{"ib0"});
    ASSERT_EQ(pf.vf_count, 2);
    EXPECT_STREQ(pf.vfs[0].name, "0000:03:00.2");
    EXPECT_EQ(pf.vfs[0].func, 2);
    EXPECT_EQ(pf.vfs[0].net_names, nullptr) << "a virtual function has no interface names";
    EXPECT_STREQ(pf.vfs[1].name, "0000:03:01.0");
    EXPECT_EQ(pf.vfs[1].dev, 1);
    EXPECT_EQ(records[1].device_id, 0x2901);
    EXPECT_EQ(records[1].vendor_id, 0x1d0b);
    mdev_info_free(records, count);

    // With last argument 1, the second function and both virtual functions get records of their
    // own, placed in address order.
    records = mdev_list_info(KIND_PCI, &count, 1);
    ASSERT_NE(records, nullptr);
    EXPECT_EQ(NamesOf(records, count), (std::vector<std::string>{"0000:03:00.0", "0000:03:00.1", "0000:03:00.2",
                                                                 "0000:03:01.0", "0000:05:00.0"}));
    EXPECT_EQ(records[1].device_id, 0x1016) << "identified through the device's supported function";
    EXPECT_EQ(records[2].device_id, 0x101c);
    mdev_info_free(records, count);
}

TEST_F(UserLevelListingTest, JoinedWithTheDeviceDirectory)
{
    int count = 0;
    // The device-directory record comes first and is not user level. The PCI records follow.
    mdev_info* records = mdev_list_info(KIND_PCI | KIND_PLANARIZED, &count, 0);
    ASSERT_NE(records, nullptr);
    EXPECT_EQ(NamesOf(records, count),
              (std::vector<std::string>{"/dev/dvk/planarized_device_pci", "0000:03:00.0", "0000:05:00.0"}));
    EXPECT_EQ(records[0].user_level, 0u);
    EXPECT_EQ(records[1].user_level, 1u);
    EXPECT_STREQ(records[1].conf_dev_name, "0000:03:00.0");
    mdev_info_free(records, count);

    std::vector<char> buffer(64);
    // Each address is 12 characters plus a terminator, 13 bytes, so two need 26 and 20 bytes are
    // refused with -1. With room, the call returns 2 and the buffer starts with the first name.
    EXPECT_EQ(mdev_list_names(buffer.data(), 20, KIND_PCI, 0), -1) << "two addresses need 26 bytes";
    ASSERT_EQ(mdev_list_names(buffer.data(), 64, KIND_PCI, 0), 2);
    EXPECT_STREQ(buffer.data(), "0000:03:00.0");
}

// ---- the user-level retry of the kernel module's block read ------------------------------

TEST(UserLevelFallbackTest, FailedBlockReadIsRetriedFromUserSpaceWithTheDomain)
{
    zqcr::SetPciconfSleep(NoSleep);
    ztk_sim::SimulatedMachine machine;
    // A kernel-module adapter in domain 1, with only spaces 1 and 10 added.
    auto device = machine.AddAdapter({1, 3, 0, 0}, 0x0001020b, "zq4123");
    for (uint32_t space : {1u, 10u}) {
        device->AddSpace(space, 0x100000);
    }
    for (uint32_t i = 0; i < 64; ++i) {
        device->Poke(2, 0x10000 + 4 * i, 0xa0000000 + i);
    }
    machine.Start();
    EXPECT_EQ(mdev_user_level_mode(), 0);
    mfile* mf = mdev_open("/dev/dvk/zq4123_pciconf0");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    // Counted after the module node is open, so that node is part of this number.
    int descriptors = zqcr_test::OpenDescriptors();
    // Both block requests answer "out of range" (no paired spaces on this device).
    machine.module().faults().outOfRangeAnswers = 2;
    std::array<uint32_t, 64> words{};
    ASSERT_EQ(mread4_block(mf, 0x10000, words.data(), 256), 256);
    EXPECT_EQ(words[63], 0xa0000000u + 63);
    ASSERT_NE(mf->ul_handle, nullptr);
    EXPECT_EQ(mf->ul_handle->access_type, ACCESS_PCI_CONFIG);
    ASSERT_NE(mf->ul_handle->dinfo, nullptr);
    // The user-level handle keeps domain 1 from the adapter's address. Its lock file name begins
    // with 0001.
    EXPECT_EQ(mf->ul_handle->dinfo->domain, 1);
    EXPECT_TRUE(PathExists("/tmp/dvkkestrun_lockfiles/0001:03:00.0_config"));
    EXPECT_GT(zqcr_test::OpenDescriptors(), descriptors);
    mdev_close(mf);
    // The close releases the node counted above, along with the user-level file and its lock,
    // leaving one descriptor fewer than the count.
    EXPECT_EQ(zqcr_test::OpenDescriptors(), descriptors - 1) << "the node, and the user-level file and lock";
    zqcr::SetPciconfSleep(nullptr);
}

}  // namespace
