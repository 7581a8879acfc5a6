// The device listings against a simulated machine: /dev/dvk entries and
// the maker's PCI functions as lspci sees them in sysfs; device selection
// and its completion over them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/CommandTree.h"
#include "shell/Device.h"
#include "shell/context/ArgumentContexts.h"
#include "shell/utils/Files.h"
#include "tests/sim/SimulatedMachine.h"
#include "tests/sim/sysfs/SysfsPciTree.h"
#include "tests/support/MountSandbox.h"

namespace {

using namespace vrk::ztk::shell;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

class DeviceScanTest : public testing::Test {
protected:
    DeviceScanTest() : sysfs_(sandbox_)
    {
        // Four functions are added. The three with vendor 0x1d0a (21:00.0, 21:00.1 and 41:00.0)
        // are the only ones the listings below expect, while 03:00.0 with 0x8086 is left out. The
        // device number is never set and shows as 00 in the expected names.
        for (auto [bus, function, vendor] : {std::tuple{0x21, 0, 0x1d0a}, {0x21, 1, 0x1d0a}, {0x03, 0, 0x8086},
                                            {0x41, 0, 0x1d0a}}) {
            ztk_sim::SysfsPciFunction pci;
            pci.address.bus = static_cast<uint8_t>(bus);
            pci.address.function = static_cast<uint8_t>(function);
            pci.vendorId = static_cast<uint16_t>(vendor);
            sysfs_.Add(pci);
        }
        // Binds ".set device" to device_, which the selection test reads back after each Handle.
        BuildCommandTree(root_, device_);
    }

    // Mounts a tmpfs at /dev/dvk and creates one empty file per name. With an empty list it still
    // creates the directory, and that is all that separates the empty-directory case from the case
    // with no /dev/dvk.
    void DvkEntries(const std::vector<std::string>& names)
    {
        sandbox_.Tmpfs("/dev/dvk");
        for (const auto& name : names) {
            sandbox_.WriteFile("/dev/dvk/" + name, "");
        }
    }

    // Sends one line through the tree with stdout captured, so a warning printed by the handler
    // can be compared byte for byte. The command, dictionary, message and error position it fills
    // are thrown away.
    Context::Status Select(const std::string& line, std::string& printed)
    {
        CommandTemplate command;
        utils::Dictionary dictionary;
        std::string message;
        Context::Position errpos = 0;
        testing::internal::CaptureStdout();
        auto status = root_.Handle(line, 0, command, dictionary, message, errpos);
        printed = testing::internal::GetCapturedStdout();
        return status;
    }

    // Declared before sysfs_, which is built on it, so member order gives the required
    // construction order.
    ztk_test::MountSandbox sandbox_;
    ztk_sim::SysfsPciTree sysfs_;
    SingleTokenContext root_{""};
    std::string device_;
};

TEST_F(DeviceScanTest, WithoutDvkBothListTheMakersPciFunctions)
{
    // Checks the premise, because a /dev/dvk showing through from the host would make the next
    // lines test the other branch.
    ASSERT_FALSE(utils::IsDirectory("/dev/dvk")) << "the sandbox shows a /dev/dvk it did not make";
    // Without /dev/dvk, both listings fall back to the PCI functions in address order, leaving out
    // 03:00.0.
    EXPECT_THAT(Device::Scan(), ElementsAre("21:00.0", "21:00.1", "41:00.0"));
    EXPECT_THAT(Device::ScanAll(), ElementsAre("21:00.0", "21:00.1", "41:00.0"));
}

TEST_F(DeviceScanTest, WithDvkScanListsItsEntriesAndScanAllAddsThePciFunctions)
{
    // The expected list drops ".hidden" and sorts the rest by name. "zq4115…" comes before
    // "zq4123…", and "pci_cr0" comes before "pciconf0" because '_' (0x5F) sorts below 'c' (0x63).
    DvkEntries({"zq4123_pciconf0", "zq4123_pci_cr0", ".hidden", "zq4115_pciconf0.1"});
    EXPECT_THAT(Device::Scan(),
                ElementsAre("/dev/dvk/zq4115_pciconf0.1", "/dev/dvk/zq4123_pci_cr0", "/dev/dvk/zq4123_pciconf0"));
    // ScanAll gives the /dev/dvk paths first and then the PCI functions, while Scan stops after
    // the /dev/dvk entries.
    EXPECT_THAT(Device::ScanAll(), ElementsAre("/dev/dvk/zq4115_pciconf0.1", "/dev/dvk/zq4123_pci_cr0",
                                               "/dev/dvk/zq4123_pciconf0", "21:00.0", "21:00.1", "41:00.0"));
}

TEST_F(DeviceScanTest, AnEmptyDvkLeavesScanEmptyAndScanAllThePciFunctions)
{
    // A /dev/dvk that exists but is empty still counts as present, so Scan returns nothing instead
    // of falling back to PCI.
    DvkEntries({});
    EXPECT_THAT(Device::Scan(), IsEmpty());
    EXPECT_THAT(Device::ScanAll(), ElementsAre("21:00.0", "21:00.1", "41:00.0"));
}

TEST_F(DeviceScanTest, SelectionCompletesScannedNamesAndWarnsOfUnknownOnes)
{
    // Completion works by prefix. "21" matches two names, which are offered bare. "4" matches one
    // name, which gets a trailing blank. "03" matches nothing because 03:00.0 is never scanned.
    EXPECT_THAT(CompletionCandidates(root_, ".set device 21"), ElementsAre("21:00.0", "21:00.1"));
    EXPECT_THAT(CompletionCandidates(root_, ".set device 4"), ElementsAre("41:00.0 "));
    EXPECT_THAT(CompletionCandidates(root_, ".set device 03"), IsEmpty());

    std::string printed;
    EXPECT_EQ(Select(".set device 21:00.1", printed), Context::Status::Handled);
    EXPECT_EQ(device_, "21:00.1");
    EXPECT_EQ(printed, "");

    // An address the scan does not list is still stored and still Handled, but the handler prints
    // a yellow warning (ESC[1;33m … ESC[0m) between blank lines.
    EXPECT_EQ(Select(".set device 03:00.0", printed), Context::Status::Handled);
    EXPECT_EQ(device_, "03:00.0");
    EXPECT_EQ(printed, "\n\033[1;33mWarning: selected device '03:00.0' is not recognized by the application.\n"
                       "You may still continue to use it, but please be aware that the tools may\n"
                       "misbehave.\n"
                       "You can always change a device using '.set device <device>'-command again.\033[0m\n\n");

    // Once /dev/dvk exists, completion offers only its entries, and the PCI names no longer
    // complete.
    DvkEntries({"zq4123_pciconf0", "zq4123_pci_cr0"});
    EXPECT_THAT(CompletionCandidates(root_, ".set device /dev/dvk/zq4123_pci"),
                ElementsAre("/dev/dvk/zq4123_pci_cr0", "/dev/dvk/zq4123_pciconf0"));
    EXPECT_THAT(CompletionCandidates(root_, ".set device 21"), IsEmpty());
    EXPECT_EQ(Select(".set device /dev/dvk/zq4123_pciconf0", printed), Context::Status::Handled);
    EXPECT_EQ(printed, "");
    // A PCI address still selects without a warning, so the check behind the warning accepts names
    // that completion no longer offers.
    EXPECT_EQ(Select(".set device 41:00.0", printed), Context::Status::Handled);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(device_, "41:00.0");
}

// The kernel module's nodes, as the simulated module serves them.
TEST(DeviceScanOfAMachine, TheModulesNodesAndTheMakersFunctions)
{
    // Each adapter shows up as a _pci_cr0 node and a _pciconf0 node under /dev/dvk. The extra
    // function on bus 0x03, with the other vendor, adds no node and stays out of ScanAll.
    ztk_sim::SimulatedMachine machine;
    machine.AddAdapter({0, 0x21, 0, 0}, 0x21e, "zq4123");
    machine.AddAdapter({0, 0x41, 0, 0}, 0x21e, "zq4115");
    ztk_sim::SysfsPciFunction other;
    other.address.bus = 0x03;
    other.vendorId = 0x8086;
    machine.AddUserLevelFunction(other, 0);
    machine.Start();
    EXPECT_THAT(Device::Scan(), ElementsAre("/dev/dvk/zq4115_pci_cr0", "/dev/dvk/zq4115_pciconf0",
                                            "/dev/dvk/zq4123_pci_cr0", "/dev/dvk/zq4123_pciconf0"));
    EXPECT_THAT(Device::ScanAll(),
                ElementsAre("/dev/dvk/zq4115_pci_cr0", "/dev/dvk/zq4115_pciconf0", "/dev/dvk/zq4123_pci_cr0",
                            "/dev/dvk/zq4123_pciconf0", "21:00.0", "41:00.0"));
}

}  // namespace
