// The PCI form of the planarized device: dvk_tool run against four plane
// devices of one system on the simulated kernel module, and the planarized
// device file it writes, byte for byte.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "dvk_tool/tests/DvkToolRun.h"
#include "dvk_tool/tests/PlaneFirmware.h"
#include "tests/sim/SimulatedMachine.h"
#include "tests/sim/firmware/SimulatedFirmware.h"
#include "zqcr/zqcr.h"

namespace {

using ztk_test::FileContent;
using dvk_tool_test::DvkTool;
using ztk_test::PathExists;
using dvk_tool_test::PlanePort;

constexpr const char* kFile = "/dev/dvk/planarized_device_pci";

// The plane devices are reached through their configuration nodes: a
// mapped BAR of the simulated module shows words as first read, and the
// command mailbox is polled.
ztk_sim::KernelModuleFs::Function ConfigNodeOnly()
{
    ztk_sim::KernelModuleFs::Function function;
    function.crNode = "";
    return function;
}

class PlanarizedPciTest : public testing::Test {
protected:
    // A plane device (id 603) whose firmware answers the port and module
    // registers from its port record and MSGI with the part number.
    std::string AddPlane(int index, const std::string& partNumber, uint32_t id = 0x25b)
    {
        std::string prefix = "zq41" + std::to_string(30 + index);
        auto device = machine_.AddAdapter({0, static_cast<uint8_t>(0x10 + index), 0, 0}, id, prefix, ConfigNodeOnly());
        firmwares_.push_back(std::make_unique<ztk_sim::SimulatedFirmware>(device));
        PlanePort port = dvk_tool_test::PortOfPlane(index);
        ports_.push_back(port);
        dvk_tool_test::ServePlaneRegisters(firmwares_.back()->registers(), port, partNumber);
        return "/dev/dvk/" + prefix + "_pciconf0";
    }

    // Slots are filled in the order in which the library lists the devices.
    void StartMachine()
    {
        machine_.StartWithWritableDirectory();
        int count = 0;
        mdev_info* devices = mdev_list_info_accessible(0x20, &count);
        for (int i = 0; i < count; ++i) {
            std::string name = devices[i].conf_dev_name;
            for (size_t plane = 0; plane < ports_.size(); ++plane) {
                if (name == "/dev/dvk/zq41" + std::to_string(30 + plane) + "_pciconf0") {
                    slots_.push_back(static_cast<int>(plane));
                }
            }
        }
        mdev_info_free(devices, count);
        ASSERT_EQ(slots_.size(), 4u);
    }

    // The firmware of the plane device in a slot.
    ztk_sim::TlvFirmware& Registers(int slot) { return firmwares_[slots_[slot]]->registers(); }

    void AddSystem(const std::string& partNumber = "ZQ4100-PLANE-A1     ")
    {
        for (int i = 0; i < 4; ++i) {
            AddPlane(i, partNumber);
        }
    }

    // The file of the plane devices in these slots.
    std::string Expected(const std::vector<int>& slots, int systemType) const
    {
        std::vector<std::pair<std::string, PlanePort>> planes;
        for (int slot : slots) {
            int i = slots_[slot];
            planes.emplace_back("/dev/dvk/zq41" + std::to_string(30 + i) + "_pciconf0", ports_[static_cast<size_t>(i)]);
        }
        return dvk_tool_test::PlanarizedFile(planes, systemType);
    }

    std::vector<std::unique_ptr<ztk_sim::SimulatedFirmware>> firmwares_;
    std::vector<PlanePort> ports_;
    std::vector<int> slots_; // plane index of each slot
    ztk_sim::SimulatedMachine machine_; // goes first: no request reaches a firmware being torn down
};

TEST_F(PlanarizedPciTest, FourPlaneDevicesGiveTheFile)
{
    AddSystem();
    machine_.AddAdapter({0, 0x30, 0, 0}, 0x20b, "zq4200", ConfigNodeOnly()); // another device: opened, identified, left
    StartMachine();

    auto run = DvkTool({"-p"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(FileContent(kFile), Expected({0, 1, 2, 3}, 1));
    EXPECT_EQ(dvk_tool_test::Mode(kFile), 0644u);

    // Run twice in one command line: the file is rewritten, the same.
    run = DvkTool({"--with_planarized_device_pci", "-p"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(FileContent(kFile), Expected({0, 1, 2, 3}, 1));
    EXPECT_EQ(Registers(0).Accesses().size(), 3u * (1 + 5));
}

TEST_F(PlanarizedPciTest, PlaneCountsOtherThanFour)
{
    const struct {
        int planes;
        const char* text;
    } cases[] = {
        {0, "No Planarized devices found\n"},
        {3, "Unable to detect planarized device on this system\n"},
        {5, "Too many devices in this setup\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.planes);
        ztk_sim::SimulatedMachine machine;
        std::vector<std::unique_ptr<ztk_sim::SimulatedFirmware>> firmwares;
        for (int i = 0; i < c.planes; ++i) {
            machine.AddAdapter({0, static_cast<uint8_t>(0x10 + i), 0, 0}, 0x25b, "zq41" + std::to_string(30 + i),
                               ConfigNodeOnly());
        }
        machine.StartWithWritableDirectory();
        auto run = DvkTool({"-p", "-g", "0x1017"});
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.out, std::string(c.text) + "0\n") << "the walk goes on";
        EXPECT_FALSE(PathExists(kFile));
    }
}

// One system is four planes of one part number; a plane whose part number
// cannot be read proves nothing, even when no plane's can be read.
TEST_F(PlanarizedPciTest, PartNumbersMustMatch)
{
    AddSystem();
    StartMachine();
    const std::string refusal =
        "Unable to create aggregated device.\nThe provided devices are not part of the same Planarized Netowrk\n";

    std::vector<uint8_t> msgi = Registers(3).Register(0x9021);
    msgi[0x20 + 19] ^= 1; // the twentieth byte alone
    Registers(3).SetRegister(0x9021, msgi);
    auto run = DvkTool({"-p"});
    EXPECT_EQ(run.out, refusal);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_FALSE(PathExists(kFile));
    msgi[0x20 + 19] ^= 1;
    Registers(3).SetRegister(0x9021, msgi);

    Registers(1).InjectStatus(0x9021, 4);
    run = DvkTool({"-p"});
    EXPECT_EQ(run.out, refusal);
    EXPECT_FALSE(PathExists(kFile));

    for (int plane = 0; plane < 4; ++plane) {
        Registers(plane).InjectStatus(0x9021, 4);
    }
    run = DvkTool({"-p"});
    EXPECT_EQ(run.out, refusal);
    EXPECT_FALSE(PathExists(kFile));

    run = DvkTool({"-p"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(FileContent(kFile), Expected({0, 1, 2, 3}, 1));
}

TEST_F(PlanarizedPciTest, RegisterFailuresLoseOnlyTheirPart)
{
    AddSystem();
    StartMachine();
    Registers(2).InjectStatus(0x504a, 4); // PLLP of the plane device in slot 2
    Registers(0).InjectStatus(0x503c, 7); // PMDR of the plane device in slot 0
    auto run = DvkTool({"-p"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(FileContent(kFile), Expected({0, 1, 3}, 0));

    Registers(1).InjectStatus(0x5012, 4); // PMAOS of plane device 1
    run = DvkTool({"-p"});
    EXPECT_EQ(FileContent(kFile), Expected({0, 2, 3}, 1));
}

// Root writes into /dev/dvk: a link planted at the file's path is not
// followed, and an unwritable directory is reported without failing the run.
TEST_F(PlanarizedPciTest, FileIsNeverWrittenThroughALink)
{
    AddSystem();
    StartMachine();
    machine_.sandbox().Tmpfs("/var/victim");
    machine_.sandbox().WriteFile("/var/victim/passwd", "keep\n");
    ASSERT_EQ(symlink("/var/victim/passwd", kFile), 0);
    auto run = DvkTool({"-p"});
    EXPECT_EQ(run.out, "Failed to open the device\n");
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(FileContent("/var/victim/passwd"), "keep\n");
    unlink(kFile);

    machine_.sandbox().ReadOnly("/dev/dvk");
    run = DvkTool({"-p"});
    EXPECT_EQ(run.out, "Failed to open the device\n");
    EXPECT_EQ(run.exitStatus, 0);
}

}  // namespace
