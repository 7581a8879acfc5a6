// I2C device discovery: dvk_tool's walk with "--i2c_add" against simulated
// i2c-dev masters and USB-to-I2C adapters with devices on their buses, and
// the I2C device files it writes, byte for byte.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dvk_tool/tests/DvkToolRun.h"
#include "dvk_tool/tests/InProcessRun.h"
#include "tests/sim/device/DeviceModel.h"
#include "zqcr/zqcr.h"
#include "ztk_core/tests/I2cMasterTestSupport.h"

namespace {

using ztk_test::FileContent;
using ztk_test::PathExists;
using dvk_tool_test::RunWalk;
using ztk_sim::I2cBus;

std::string DeviceFile(const std::string& shift, const std::string& width, const std::string& id,
                       const std::string& address)
{
    return "{\n\t\"Address shift\" : \"" + shift + "\",\n\t\"Address width\" : \"" + width + "\",\n\t\"Device ID\" : \"" +
           id + "\",\n\t\"HW Device ID\" : \"" + id + "\",\n\t\"i2c Address\" : \"" + address + "\"\n}\n";
}

const std::string kSwitchFile = "/dev/dvk/dev-i2c-3_0x50-Vantis3";
const std::string kCableChipFile = "/dev/dvk/dev-i2c-3_0x20-Colvane";
const std::string kRetimerFile = "/dev/dvk/dev-i2c-3_0x48-TamselE";
const std::string kAdapterFile = "/dev/dvk/zqusb-1_0x51-Corvel3";

class I2cDiscoveryTest : public ztk_test::I2cMasterTest {
protected:
    void SetUp() override
    {
        I2cMasterTest::SetUp();
        bus_ = &i2cDev_.AddMaster("/dev/dvk/dev-i2c-3");
        usb_ = &usbfs_.AddAdapter("/dev/dvk/zqusb-1").Bus();
        sandbox_.WriteFile("/dev/dvk/dev-i2c-3", "");
        sandbox_.WriteFile("/dev/dvk/zqusb-1", "");
        // A switch's CR space, a cable chip's register file with its id in
        // the fourth byte at 0x14, a retimer's CR space, an EEPROM nobody knows.
        bus_->AddDevice(0x50, std::make_shared<ztk_sim::I2cCrSpaceTarget>(std::make_shared<ztk_sim::DeviceModel>(0x250)));
        std::vector<uint8_t> registers(0x100);
        registers[0x17] = 0x6b;
        bus_->AddTarget(0x20, registers, 2);
        bus_->AddDevice(0x48, std::make_shared<ztk_sim::I2cCrSpaceTarget>(std::make_shared<ztk_sim::DeviceModel>(0x282)));
        bus_->AddTarget(0x57, std::vector<uint8_t>(0x100, 0xff), 1);
        usb_->AddDevice(0x51, std::make_shared<ztk_sim::I2cCrSpaceTarget>(std::make_shared<ztk_sim::DeviceModel>(0x25b)));
    }

    // Every transfer that wrote to the bus went to an address that answered.
    static void OnlyAnsweringAddressesWritten(const I2cBus& bus)
    {
        std::vector<uint8_t> present = bus.Secondaries();
        std::set<uint8_t> answering(present.begin(), present.end());
        for (const auto& wire : bus.Transfers()) {
            if (!wire.written.empty()) {
                EXPECT_EQ(answering.count(wire.secondary), 1u) << int(wire.secondary);
            }
        }
    }

    I2cBus* bus_ = nullptr;
    I2cBus* usb_ = nullptr;
};

TEST_F(I2cDiscoveryTest, DefaultInterfaceFindsAdaptersAndSwitches)
{
    auto run = RunWalk({"--i2c_add"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(FileContent(kSwitchFile), DeviceFile("0", "0x4", "0x250", "0x50"));
    EXPECT_EQ(FileContent(kAdapterFile), DeviceFile("0", "0x4", "0x25b", "0x51"));
    EXPECT_EQ(dvk_tool_test::Mode(kSwitchFile), 0644u);
    EXPECT_FALSE(PathExists(kCableChipFile));
    EXPECT_FALSE(PathExists(kRetimerFile));
    OnlyAnsweringAddressesWritten(*bus_);
    OnlyAnsweringAddressesWritten(*usb_);
}

TEST_F(I2cDiscoveryTest, ChipsetAndRetimerInterfacesOnRequest)
{
    auto run = RunWalk({"--i2c_add", "--with_chipset", "--with_retimer", "--with_chipset"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(FileContent(kCableChipFile), DeviceFile("2", "0x2", "0x6b", "0x20"));
    EXPECT_EQ(FileContent(kRetimerFile), DeviceFile("0", "0x4", "0x282", "0x48"));
    EXPECT_EQ(FileContent(kSwitchFile), DeviceFile("0", "0x4", "0x250", "0x50"));

    // Once the first chipset interface wrote the file, the second one does not
    // read the id of that address again.
    int idReads = 0;
    for (const auto& wire : bus_->Transfers()) {
        idReads += wire.secondary == 0x20 && wire.written == std::vector<uint8_t>{0x00, 0x14} ? 1 : 0;
    }
    EXPECT_EQ(idReads, 1);

    // A sub-option at index 1 is never one: the default interface alone.
    for (const char* file : {kCableChipFile.c_str(), kRetimerFile.c_str(), kSwitchFile.c_str()}) {
        unlink(file);
    }
    run = RunWalk({"--with_chipset", "--i2c_add"});
    EXPECT_TRUE(PathExists(kSwitchFile));
    EXPECT_FALSE(PathExists(kCableChipFile));
}

TEST_F(I2cDiscoveryTest, OnlyTheMastersAsked)
{
    bus_->ClearTransfers();
    auto run = RunWalk({"--i2c_add", "--devices", "/dev/dvk/zqusb-1,/dev/dvk/none,"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_TRUE(PathExists(kAdapterFile));
    EXPECT_FALSE(PathExists(kSwitchFile));
    EXPECT_TRUE(bus_->Transfers().empty()) << "a bus not asked for sees nothing";

    unlink(kAdapterFile.c_str());
    run = RunWalk({"--i2c_add", "--devices", "/dev/dvk/dev-i2c-9"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_FALSE(PathExists(kAdapterFile));
    EXPECT_TRUE(bus_->Transfers().empty());

    run = RunWalk({"--i2c_add", "--ignore_dev-i2c"});
    EXPECT_TRUE(PathExists(kAdapterFile));
    EXPECT_FALSE(PathExists(kSwitchFile));
    EXPECT_TRUE(bus_->Transfers().empty());
}

// The master list's value is "--i2c_add"'s: it is not run as an option.
TEST_F(I2cDiscoveryTest, MasterListIsAValue)
{
    auto run = RunWalk({"--i2c_add", "--devices", "-p"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.exitStatus, 0);
    run = RunWalk({"--ignore_dev-i2c", "--devices", "-g", "--i2c_add"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.exitStatus, 0);

    run = RunWalk({"--i2c_add", "--devices"});
    EXPECT_EQ(run.out, "Exception occurred: --Missing value for --devices option\n\n");
    EXPECT_EQ(run.exitStatus, 255);
    EXPECT_FALSE(PathExists(kSwitchFile));
}

TEST_F(I2cDiscoveryTest, RerunRewritesTheFilesAndSkipsThem)
{
    sandbox_.WriteFile(kSwitchFile, std::string(400, 'x'));
    auto run = RunWalk({"--i2c_add"});
    EXPECT_EQ(FileContent(kSwitchFile), DeviceFile("0", "0x4", "0x250", "0x50"));
    bus_->ClearTransfers();
    run = RunWalk({"--i2c_add"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(FileContent(kSwitchFile), DeviceFile("0", "0x4", "0x250", "0x50"));
    EXPECT_FALSE(PathExists(kSwitchFile + "_0x50-Vantis3"));
    EXPECT_FALSE(bus_->Transfers().empty());
}

// A device file is never written through a link planted at its path; the
// other devices are still found.
TEST_F(I2cDiscoveryTest, LinkAtTheFilePath)
{
    sandbox_.Tmpfs("/var/victim");
    sandbox_.WriteFile("/var/victim/file", "keep\n");
    ASSERT_EQ(symlink("/var/victim/file", kSwitchFile.c_str()), 0);
    auto run = RunWalk({"--i2c_add"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(FileContent("/var/victim/file"), "keep\n");
    EXPECT_TRUE(PathExists(kAdapterFile));
}

// A master that cannot be opened ends the discovery there, quietly: the
// masters listed after it are not visited.
TEST_F(I2cDiscoveryTest, FailingMasterEndsTheDiscoveryQuietly)
{
    sandbox_.WriteFile("/dev/dvk/dev-i2c-7", ""); // listed, but no master answers its node
    bool failingFirst = false;
    int count = 0;
    mdev_info* masters = mdev_list_info(0x202, &count, 1);
    for (int i = 0; i < count; ++i) {
        std::string name = masters[i].name;
        if (name == "/dev/dvk/dev-i2c-7" || name == "/dev/dvk/zqusb-1") {
            failingFirst = name == "/dev/dvk/dev-i2c-7";
            break;
        }
    }
    mdev_info_free(masters, count);

    auto run = RunWalk({"--i2c_add", "--devices", "/dev/dvk/dev-i2c-7,/dev/dvk/zqusb-1"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(PathExists(kAdapterFile), !failingFirst);
}

}  // namespace
