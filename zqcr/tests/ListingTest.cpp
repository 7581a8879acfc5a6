// Listing of the devices under /dev/dvk with their PCI identity from sysfs.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/sim/SimulatedMachine.h"
#include "zqcr/zqcr.h"

namespace {

using ztk_sim::KernelModuleFs;
using ztk_sim::PciAddress;
using ztk_sim::SimulatedMachine;
using ztk_sim::SysfsPciFunction;

// Copies a null-terminated array of C strings into a vector and stops at the first null entry. A
// null array gives an empty vector instead of being dereferenced, so a record whose name list is
// absent compares as empty.
std::vector<std::string> Names(char** names)
{
    std::vector<std::string> list;
    for (char** name = names; name != nullptr && *name != nullptr; ++name) {
        list.emplace_back(*name);
    }
    return list;
}

// Owns one result of mdev_list_info for the length of a test. The constructor fills records_ and
// count_, and the destructor hands both back to mdev_info_free. begin and end expose the array, so
// range-for and std algorithms work over the records.
class Listing {
public:
    // verbosity is passed through unchanged; tests use 1 where secondary functions such as
    // zq4123_pciconf0.1 must appear.
    Listing(uint32_t mask, int verbosity) { records_ = mdev_list_info(mask, &count_, verbosity); }
    ~Listing() { mdev_info_free(records_, count_); }

    int count() const { return count_; }
    const mdev_info* begin() const { return records_; }
    const mdev_info* end() const { return records_ + count_; }
    std::vector<std::string> names() const
    {
        std::vector<std::string> list;
        for (const auto& record : *this) {
            list.emplace_back(record.name);
        }
        return list;
    }
    // Linear search by exact name. It returns nullptr when no record matches, so callers ASSERT_NE
    // before dereferencing.
    const mdev_info* Find(const std::string& name) const
    {
        auto found = std::find_if(begin(), end(), [&](const mdev_info& r) { return name == r.name; });
        return found == end() ? nullptr : found;
    }

private:
    mdev_info* records_ = nullptr;
    int count_ = 0;
};

class ListingTest : public ::testing::Test {
protected:
    SimulatedMachine machine;
};

TEST_F(ListingTest, OneRecordPerPciFunction)
{
    SysfsPciFunction sysfs;
    sysfs.deviceId = 0x1021;
    sysfs.classCode = 0x020700;
    sysfs.subsystemId = 0x0077;
    sysfs.numaNode = "1";
    sysfs.infinibandNames = {"krx5_0"};
    sysfs.netNames = {"eth3"};
    sysfs.virtualFunctions = {{0, 3, 0, 2}, {0, 3, 0, 3}};
    machine.AddAdapter({0, 3, 0, 0}, 0x21e, "zq4123", {}, sysfs);
    SysfsPciFunction vf;
    vf.address = {0, 3, 0, 2};
    vf.isVirtualFunction = true;
    vf.infinibandNames = {"krx5_1"};
    machine.sysfs().Add(vf);
    SysfsPciFunction second;
    second.numaNode = "";
    second.netNames = {"eth9"};
    second.namesInFunctionDirectory = true;
    machine.AddAdapter({0, 0x81, 0, 0}, 0x21e, "zq4124", {}, second);
    machine.Start();

    // Only functions with a module node become records. The virtual functions at 03:00.2 and
    // 03:00.3 appear inside the first adapter's record, not as records of their own, so the count
    // is 2.
    Listing listing(KIND_PCI, 0);
    ASSERT_EQ(listing.count(), 2);
    const mdev_info* record = listing.Find("/dev/dvk/zq4123_pci_cr0");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->type, 32u);
    EXPECT_STREQ(record->cr_dev_name, "/dev/dvk/zq4123_pci_cr0");
    EXPECT_STREQ(record->conf_dev_name, "/dev/dvk/zq4123_pciconf0");
    EXPECT_EQ(record->domain, 0);
    EXPECT_EQ(record->bus, 3);
    EXPECT_EQ(record->vendor_id, 0x1d0a);
    EXPECT_EQ(record->device_id, 0x1021);
    EXPECT_EQ(record->class_code, 0x020700u);
    EXPECT_EQ(record->subsystem_vendor_id, 0x1d0a);
    EXPECT_EQ(record->subsystem_id, 0x0077);
    EXPECT_STREQ(record->numa_node, "1");
    EXPECT_EQ(Names(record->ib_names), std::vector<std::string>{"krx5_0"});
    EXPECT_EQ(Names(record->net_names), std::vector<std::string>{"eth3"});
    ASSERT_EQ(record->vf_count, 2);
    // The order of vfs is not fixed, so the names are sorted before comparing and vf2 is picked by
    // its function number rather than by index.
    std::vector<std::string> vfs = {record->vfs[0].name, record->vfs[1].name};
    std::sort(vfs.begin(), vfs.end());
    EXPECT_EQ(vfs, (std::vector<std::string>{"0000:03:00.2", "0000:03:00.3"}));
    const mdev_vf_info& vf2 = record->vfs[0].func == 2 ? record->vfs[0] : record->vfs[1];
    EXPECT_EQ(vf2.bus, 3);
    EXPECT_EQ(vf2.ib_names, nullptr) << "a virtual function has no interface names";

    const mdev_info* other = listing.Find("/dev/dvk/zq4124_pci_cr0");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->bus, 0x81);
    // second.numaNode is empty, and the record reports it as "NA" rather than as an empty string.
    EXPECT_STREQ(other->numa_node, "NA");
    EXPECT_EQ(Names(other->net_names), std::vector<std::string>{"eth9"});
    // No virtual functions were configured for this adapter, so vfs is null rather than an empty
    // array.
    EXPECT_EQ(other->vfs, nullptr);
}

// Every open lists every device: a function's directory, and each file the
// record needs, are read once per listing, whichever form its interface
// names take.
TEST_F(ListingTest, ReadsEachDirectoryAndFileOnce)
{
    SysfsPciFunction first;
    first.infinibandNames = {"krx5_0"};
    first.netNames = {"eth3"};
    first.virtualFunctions = {{0, 3, 0, 2}};
    machine.AddAdapter({0, 3, 0, 0}, 0x21e, "zq4123", {}, first);
    SysfsPciFunction vf;
    vf.address = {0, 3, 0, 2};
    vf.isVirtualFunction = true;
    machine.sysfs().Add(vf);
    SysfsPciFunction second;
    second.numaNode = "";
    second.infinibandNames = {"krx5_1"};
    second.netNames = {"eth9"};
    second.namesInFunctionDirectory = true;
    second.virtualFunctions = {{0, 0x81, 0, 1}};
    machine.AddAdapter({0, 0x81, 0, 0}, 0x21e, "zq4124", {}, second);
    machine.Start();

    Listing listing(KIND_PCI, 1);
    ASSERT_EQ(listing.count(), 2);
    const mdev_info* other = listing.Find("/dev/dvk/zq4124_pci_cr0");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(Names(other->ib_names), std::vector<std::string>{"krx5_1"});
    EXPECT_EQ(Names(other->net_names), std::vector<std::string>{"eth9"});
    EXPECT_EQ(other->vf_count, 1);

    // Reads counts how often the simulated tree served each path. A count above 1 would mean the
    // listing went back to a path it had already read, here for the virtual function's directory
    // as well.
    const ztk_sim::SysfsPciTree& sysfs = machine.sysfs();
    for (const char* function : {"/sys/bus/pci/devices/0000:03:00.0", "/sys/bus/pci/devices/0000:81:00.0",
                                 "/sys/bus/pci/devices/0000:03:00.2"}) {
        SCOPED_TRACE(function);
        EXPECT_EQ(sysfs.Reads(function), 1u);
    }
    // The second adapter keeps its names in its function directory, so only its config file is
    // counted here. The first adapter's infiniband and net entries are each counted on their own.
    for (const char* file : {"0000:03:00.0/config", "0000:03:00.0/numa_node", "0000:03:00.0/infiniband",
                             "0000:03:00.0/net", "0000:81:00.0/config"}) {
        EXPECT_EQ(sysfs.Reads(std::string("/sys/bus/pci/devices/") + file), 1u) << file;
    }
    // Each module node, CR and configuration alike, is also read exactly once per listing.
    for (const char* node : {"zq4123_pci_cr0", "zq4123_pciconf0", "zq4124_pci_cr0", "zq4124_pciconf0"}) {
        EXPECT_EQ(machine.module().Reads(node), 1u) << node;
    }
}

TEST_F(ListingTest, MasksAndNameForms)
{
    // The adapter gets default sysfs data. Each bare module file below targets one kind mask or
    // one name form.
    machine.AddAdapter({0, 3, 0, 0}, 0x21e);
    KernelModuleFs& module = machine.module();
    module.AddFile("zq4123_pci_cr0_cable_0", "");
    module.AddFile("varel12545_03.0.00_gpu0", "");
    module.AddFile("rm_driver_discovery_done", "");
    module.AddFile("planarized_device_pci", "");
    module.AddFile("redfish_10.0.0.1.json", "{}");
    module.AddFile("zq4123_pciconf0.1", "domain:bus:dev.fn=0000:03:00.1\n");
    // A node whose contents hold no address is dropped from the PCI listing. The older
    // "bus:dev.fn=05:00.0" form still parses, to domain 0 and bus 5.
    module.AddFile("zq7777_pci_cr0", "no address here\n");
    module.AddFile("zq7778_pci_cr0", "bus:dev.fn=05:00.0 legacy\n");
    machine.Start();

    Listing pci(KIND_PCI, 0);
    // At verbosity 0, neither zq4123_pciconf0.1 nor zq7777_pci_cr0 shows. The vector comparison is
    // order-sensitive.
    EXPECT_EQ(pci.names(), (std::vector<std::string>{"/dev/dvk/zq4123_pci_cr0", "/dev/dvk/zq7778_pci_cr0"}));
    const mdev_info* legacy = pci.Find("/dev/dvk/zq7778_pci_cr0");
    ASSERT_NE(legacy, nullptr);
    EXPECT_EQ(legacy->bus, 5);
    EXPECT_EQ(legacy->domain, 0);

    Listing secondary(KIND_PCI, 1);
    EXPECT_NE(secondary.Find("/dev/dvk/zq4123_pciconf0.1"), nullptr) << "secondary functions at verbosity 1";

    // Cable names come back without the /dev/dvk/ prefix, unlike the GPU and planarized names
    // below.
    Listing cables(KIND_CABLE, 0);
    EXPECT_EQ(cables.names(), std::vector<std::string>{"zq4123_pci_cr0_cable_0"});
    EXPECT_EQ(cables.begin()->type, KIND_CABLE);

    Listing gpus(KIND_GPU, 0);
    EXPECT_EQ(gpus.names(), std::vector<std::string>{"/dev/dvk/varel12545_03.0.00_gpu0"});
    EXPECT_EQ(gpus.begin()->type, KIND_GPU);

    // Kind bits combine with OR, so planarized and BMC files are listed together in one call.
    Listing files(KIND_PLANARIZED | KIND_BMC, 0);
    EXPECT_EQ(files.names(),
              (std::vector<std::string>{"/dev/dvk/planarized_device_pci", "/dev/dvk/redfish_10.0.0.1.json"}));

    // Even with every mask bit set and verbosity 1, the discovery marker file is not listed as a
    // device.
    Listing everything(0xffffffff, 1);
    EXPECT_EQ(everything.Find("/dev/dvk/rm_driver_discovery_done"), nullptr);
}

TEST_F(ListingTest, NamesBufferGrowsUntilTheNamesFit)
{
    // Each name is "planarized_device_" (18 characters) plus 40 p's plus one to three digits, so
    // 59 to 61 characters. With a /dev/dvk/ prefix and a terminator that is about 70 bytes each,
    // some 10,500 for all 150. That is far past 64 bytes and within 16384.
    for (int i = 0; i < 150; ++i) {
        machine.module().AddFile("planarized_device_" + std::string(40, 'p') + std::to_string(i), "");
    }
    machine.Start();
    Listing listing(KIND_PLANARIZED, 0);
    EXPECT_EQ(listing.count(), 150);

    char small[64];
    // A buffer too small for all the names returns -1. A large enough one returns the number of
    // names written.
    EXPECT_EQ(mdev_list_names(small, sizeof(small), KIND_PLANARIZED, 0), -1);
    std::vector<char> buffer(16384);
    EXPECT_EQ(mdev_list_names(buffer.data(), static_cast<int>(buffer.size()), KIND_PLANARIZED, 0), 150);
}

TEST_F(ListingTest, UnreadableSysfsLeavesTheNamesAndAddress)
{
    SysfsPciFunction sysfs;
    sysfs.configReadable = false;
    // The config file cannot be read, so the record keeps its address and node names but device_id
    // stays 0.
    machine.AddAdapter({0, 3, 0, 0}, 0x21e, "zq4123", {}, sysfs);
    // A module function with no configuration node and no sysfs entry at 04:00.0. It is still
    // listed, and only its config open fails, with a message.
    KernelModuleFs::Function absent;
    absent.crNode = "zq4124_pci_cr0";
    absent.configNode = "";
    absent.address = {0, 4, 0, 0};
    absent.device = std::make_shared<ztk_sim::DeviceModel>(0x21e);
    machine.module().AddFunction(absent);
    machine.Start();

    // Both failures are reported on stderr, and neither one stops the listing.
    testing::internal::CaptureStderr();
    Listing listing(KIND_PCI, 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to read from (/sys/bus/pci/devices/0000:03:00.0/config): "), std::string::npos) << err;
    EXPECT_NE(err.find("Failed to open (/sys/bus/pci/devices/0000:04:00.0/config) for reading: "), std::string::npos);
    ASSERT_EQ(listing.count(), 2);
    const mdev_info* record = listing.Find("/dev/dvk/zq4123_pci_cr0");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->bus, 3);
    EXPECT_EQ(record->device_id, 0);
    EXPECT_STREQ(record->conf_dev_name, "/dev/dvk/zq4123_pciconf0");
}

TEST_F(ListingTest, AccessibleListingOpensEveryDevice)
{
    machine.AddAdapter({0, 3, 0, 0}, 0x21e);
    SysfsPciFunction vsecOnly;
    vsecOnly.deviceId = 0x1976; // usable only through its VSEC
    machine.AddAdapter({0, 4, 0, 0}, 0x21e, "zq4124", {}, vsecOnly);
    machine.Start();
    int count = -1;
    // Only devices that open are returned, so the VSEC-only device 0x1976 is left out and one
    // record remains. The caller frees the array with mdev_info_free.
    mdev_info* devices = mdev_list_info_accessible(KIND_PCI, &count);
    ASSERT_NE(devices, nullptr);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(devices[0].name, "/dev/dvk/zq4123_pci_cr0");
    mdev_info_free(devices, count);
}

TEST_F(ListingTest, AccessibleListingFailsWhenADeviceDoesNotOpen)
{
    machine.AddAdapter({0, 3, 0, 0}, 0x21e);
    // A node that lists but is not the module's: its requests fail.
    machine.module().AddFile("zq4125_pci_cr0", "domain:bus:dev.fn=0000:06:00.0\n");
    machine.Start();
    int count = -1;
    // One device that fails to open fails the whole call: null comes back, and count is set to 0,
    // overwriting the -1.
    EXPECT_EQ(mdev_list_info_accessible(KIND_PCI, &count), nullptr);
    EXPECT_EQ(count, 0);
}

TEST(ListingDirectoriesTest, GearboxesAndRetimers)
{
    // No simulated machine here: a bare tmpfs on /dev/dvk holds the files, and the listing reads
    // that directory as it stands.
    ztk_test::MountSandbox sandbox;
    sandbox.Tmpfs("/dev/dvk");
    sandbox.WriteFile("/dev/dvk/gbox/sw1_gbox_ln0", "");
    sandbox.WriteFile("/dev/dvk/retimer/zq4123_pci_cr0_cable_0_rt1", "");
    sandbox.WriteFile("/dev/dvk/other_gpu0", "");
    std::vector<char> buffer(4096);
    // Gearbox names live under gbox and come back with their full path, while retimer names under
    // retimer come back bare. other_gpu0 matches neither kind.
    ASSERT_EQ(mdev_list_names(buffer.data(), 4096, KIND_GEARBOX, 0), 1);
    EXPECT_STREQ(buffer.data(), "/dev/dvk/gbox/sw1_gbox_ln0");
    ASSERT_EQ(mdev_list_names(buffer.data(), 4096, KIND_RETIMER, 0), 1);
    EXPECT_STREQ(buffer.data(), "zq4123_pci_cr0_cable_0_rt1");
    // Freeing a null list of zero records must return without touching anything.
    mdev_info_free(nullptr, 0);
}

}  // namespace
