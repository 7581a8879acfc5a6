// The library's I2C calls on every kind of I2C master, with the real device
// classes of i2c-dev and the USB-to-I2C adapter on their simulated masters,
// and the CR-space gateways of PCI devices on the simulated kernel module.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/sim/SimulatedMachine.h"
#include "tests/sim/device/I2cGateway.h"
#include "ztk_core/tests/I2cMasterTestSupport.h"
#include "zqcr/zqcr.h"

namespace {

using ztk_sim::DeviceModel;
using ztk_sim::I2cBus;
using ztk_sim::I2cTarget;
using Bytes = std::vector<uint8_t>;
using Wire = I2cBus::Wire;
constexpr auto kAck = I2cTarget::Answer::kAck;

// Byte i is i ^ (i >> 8) truncated, so pages differ and an offset can be checked from its data:
// offset 0x1234 holds 0x34 ^ 0x12 = 0x26.
Bytes Counting(size_t size)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i ^ (i >> 8));
    }
    return bytes;
}

// ---- i2c-dev and the USB-to-I2C adapter, through the open by name ----

class I2cMasterHandleTest : public ztk_test::I2cMasterTest {
protected:
    // Both buses get the same targets so tests can loop over the two masters: counting memory at
    // 0x50 with 2-byte addresses, zeroed memory at 0x51 with 1-byte addresses, zeroed memory at
    // 0x32 with 2-byte addresses, and the CR space of a 0x1f5 chip at 0x48.
    void SetUp() override
    {
        I2cMasterTest::SetUp();
        chip_ = std::make_shared<DeviceModel>(0x1f5);
        i2cDevBus_ = &i2cDev_.AddMaster("/dev/dvk/dev-i2c-3");
        adapter_ = &usbfs_.AddAdapter("/dev/dvk/zqusb-1");
        for (I2cBus* bus : {i2cDevBus_, &adapter_->Bus()}) {
            bus->AddTarget(0x50, Counting(0x2000), 2);
            bus->AddTarget(0x51, Bytes(256), 1);
            bus->AddTarget(0x32, Bytes(0x4000), 2);
            bus->AddDevice(0x48, std::make_shared<ztk_sim::I2cCrSpaceTarget>(chip_));
        }
    }
    void TearDown() override
    {
        for (mfile* mf : handles_) {
            mdev_close(mf);
        }
        // Resets the default secondary so a value set by one test cannot make later opens skip
        // choosing the secondary.
        mdev_set_default_i2c_secondary(-1);
        I2cMasterTest::TearDown();
    }
    // Failures are reported with errno's text; only successful handles are kept for TearDown to
    // close.
    mfile* Open(const std::string& name)
    {
        mfile* mf = mdev_open(name.c_str());
        EXPECT_NE(mf, nullptr) << name << ": " << std::strerror(errno);
        if (mf != nullptr) {
            handles_.push_back(mf);
        }
        return mf;
    }

    std::shared_ptr<DeviceModel> chip_;
    I2cBus* i2cDevBus_ = nullptr;
    ztk_sim::SimulatedZqusbAdapter* adapter_ = nullptr;
    std::vector<mfile*> handles_;
};

// Each width, on the wire byte by byte: most significant first on both
// masters; the adapter's packet carries the address word's bytes in memory
// order, least significant first.
TEST_F(I2cMasterHandleTest, BlockReadsAcrossAddressWidths)
{
    mfile* i2cDev = Open("/dev/dvk/dev-i2c-3");
    mfile* usb = Open("/dev/dvk/zqusb-1");
    ASSERT_TRUE(i2cDev && usb);
    EXPECT_EQ(i2cDev->access_type, ACCESS_I2C);
    EXPECT_EQ(usb->access_type, ACCESS_USB_ADAPTER);
    struct Case {
        uint8_t secondary;
        int width;
        unsigned offset;
        Bytes wire;
        Bytes packetAddress; // after the command, the width and the write address
    } cases[] = {
        {0x50, 2, 0x1234, {0x12, 0x34}, {0x12, 0x34}},
        {0x48, 4, 0xf0014, {0x00, 0x0f, 0x00, 0x14}, {0x00, 0x0f, 0x00, 0x14}},
        {0x51, 1, 0x7f, {0x7f}, {0x7f}},
        {0x51, 0, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        // Every case runs on both masters and must leave the same single transfer on each bus.
        for (auto [mf, bus] : {std::pair{i2cDev, i2cDevBus_}, std::pair{usb, &adapter_->Bus()}}) {
            uint8_t data[64];
            bus->ClearTransfers();
            ASSERT_EQ(mi2c_read_block(mf, c.secondary, c.width, c.offset, data, 6), 6);
            EXPECT_EQ(bus->Transfers(), (std::vector<Wire>{{c.secondary, c.wire, 6, kAck}}));
            uint8_t width = 0;
            ASSERT_EQ(mdev_get_address_width(mf, &width), 0);
            EXPECT_EQ(width, c.width) << "the width becomes the handle's";
            EXPECT_EQ(mdev_get_i2c_secondary(mf), c.secondary);
            if (c.secondary == 0x50) {
                EXPECT_EQ(data[0], static_cast<uint8_t>(0x1234 ^ 0x12));
            }
            if (c.secondary == 0x48) {
                // The chip's word at 0xf0014 is its id 0x1f5, returned most significant byte
                // first.
                EXPECT_EQ((Bytes{data[0], data[1], data[2], data[3]}), (Bytes{0x00, 0x00, 0x01, 0xf5}));
            }
        }
        // The expected adapter packet: 0x01, the width, then for a nonzero width the write address
        // and the offset bytes, then the read address and the length; for 0x50 this is 01 02 a0 12
        // 34 a1 06.
        Bytes packet{0x01, static_cast<uint8_t>(c.width)};
        if (c.width > 0) {
            packet.push_back(static_cast<uint8_t>(c.secondary << 1));
            packet.insert(packet.end(), c.packetAddress.begin(), c.packetAddress.end());
        }
        packet.push_back(static_cast<uint8_t>(c.secondary << 1 | 1));
        packet.push_back(6);
        EXPECT_EQ(adapter_->requests.back(), packet);
    }
}

TEST_F(I2cMasterHandleTest, CrSpaceOfAChipBehindTheMaster)
{
    // Preset before opening; each open must find the chip at 0x48 without being told.
    chip_->Poke(DeviceModel::kCrSpace, 0x1000, 0x11223344);
    chip_->Poke(DeviceModel::kCrSpace, 0x1004, 0x55667788);
    for (const char* name : {"/dev/dvk/dev-i2c-3", "/dev/dvk/zqusb-1"}) {
        SCOPED_TRACE(name);
        mfile* mf = Open(name);
        ASSERT_NE(mf, nullptr);
        EXPECT_EQ(mf->i2c_secondary, 0x48);
        uint32_t words[2] = {};
        ASSERT_EQ(mread4(mf, 0xf0014, words), 4);
        EXPECT_EQ(words[0], 0x1f5u);
        ASSERT_EQ(mread4_block(mf, 0x1000, words, 8), 8);
        EXPECT_EQ(words[0], 0x11223344u);
        EXPECT_EQ(words[1], 0x55667788u);
        const uint32_t written[2] = {0xcafe0001, 0xcafe0002};
        ASSERT_EQ(mwrite4_block(mf, 0x2000, written, 8), 8);
        // The second word of the block landing at 0x2004 shows the write advanced four bytes per
        // word.
        EXPECT_EQ(chip_->Peek(DeviceModel::kCrSpace, 0x2004), 0xcafe0002u);
    }
}

TEST_F(I2cMasterHandleTest, BlockWritesAndRefusals)
{
    mfile* i2cDev = Open("/dev/dvk/dev-i2c-3");
    mfile* usb = Open("/dev/dvk/zqusb-1");
    ASSERT_TRUE(i2cDev && usb);
    const uint8_t bytes[4] = {0xde, 0xad, 0xbe, 0xef};
    for (auto [mf, bus] : {std::pair{i2cDev, i2cDevBus_}, std::pair{usb, &adapter_->Bus()}}) {
        ASSERT_EQ(mi2c_write_block(mf, 0x51, 1, 0x20, bytes, 4), 4);
        EXPECT_EQ(bus->Transfers().back(), (Wire{0x51, {0x20, 0xde, 0xad, 0xbe, 0xef}, 0, kAck}));
        // Four bytes from offset 0x20 end at 0x23.
        EXPECT_EQ(bus->Memory(0x51)[0x23], 0xef);
        uint8_t data[65];
        // Refusals are checked against this count: none of the calls below may reach the bus.
        size_t before = bus->Transfers().size();
        errno = 0;
        EXPECT_EQ(mi2c_read_block(mf, 0x51, 1, 0, data, 65), -1);
        EXPECT_EQ(errno, EINVAL);
        // Widths 0, 1, 2 and 4 are the ones accepted above; these three are refused for reads and
        // writes alike.
        for (int width : {3, 5, -1}) {
            errno = 0;
            EXPECT_EQ(mi2c_read_block(mf, 0x51, width, 0, data, 4), -1);
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(mi2c_write_block(mf, 0x51, width, 0, data, 4), -1);
        }
        EXPECT_EQ(bus->Transfers().size(), before) << "refused before the wire";
        uint8_t width = 0;
        mdev_get_address_width(mf, &width);
        // The width 1 set by the write above must survive every refused call.
        EXPECT_EQ(width, 1) << "a refused width leaves the handle's";
        EXPECT_EQ(mi2c_read_block(mf, 0x52, 1, 0, data, 4), -1) << "nobody at 0x52";
    }
    // errno here is from the last loop pass, the USB adapter, while i2c-dev's own code is checked
    // next.
    EXPECT_EQ(errno, EIO);
    uint8_t data[4];
    errno = 0;
    EXPECT_EQ(mi2c_read_block(i2cDev, 0x52, 1, 0, data, 4), -1);
    EXPECT_EQ(errno, ENXIO) << "i2c-dev's own error passes through";
}

TEST_F(I2cMasterHandleTest, ScansFindWhatAnswersAndSkipReservedAddresses)
{
    // Addresses below 0x08 are never probed, so this target must not appear in the result.
    i2cDevBus_->AddTarget(0x05, Bytes(4)); // only a reserved-address probe would see it
    adapter_->Bus().AddTarget(0x05, Bytes(4));
    mfile* i2cDev = Open("/dev/dvk/dev-i2c-3");
    mfile* usb = Open("/dev/dvk/zqusb-1");
    ASSERT_TRUE(i2cDev && usb);
    i2cDevBus_->ClearTransfers();
    for (mfile* mf : {i2cDev, usb}) {
        // A secondary and width are set beforehand to check that the scan restores them.
        mdev_set_i2c_secondary(mf, 0x51);
        mdev_set_address_width(mf, 2);
        uint8_t present[128];
        ASSERT_EQ(mdev_scan_i2c_secondaries(mf, present), 0);
        for (int secondary = 0; secondary < 128; ++secondary) {
            bool there = secondary == 0x32 || secondary == 0x48 || secondary == 0x50 || secondary == 0x51;
            EXPECT_EQ(present[secondary], there ? 1 : 0) << secondary;
        }
        EXPECT_EQ(mdev_get_i2c_secondary(mf), 0x51) << "addressing as before";
        uint8_t width = 0;
        mdev_get_address_width(mf, &width);
        EXPECT_EQ(width, 2);
    }
    auto wires = i2cDevBus_->Transfers();
    // One probe for each address from 0x08 up to 0x77, 112 in all.
    ASSERT_EQ(wires.size(), 0x78u - 0x08u);
    for (const Wire& wire : wires) {
        // Addresses 0x30-0x37 and 0x50-0x5f are probed with a one-byte read, the others with a
        // write of no bytes.
        bool readProbe = (wire.secondary >= 0x30 && wire.secondary <= 0x37) ||
                         (wire.secondary >= 0x50 && wire.secondary <= 0x5f);
        EXPECT_EQ(wire.readLength, readProbe ? 1u : 0u) << int(wire.secondary);
        EXPECT_TRUE(wire.written.empty());
    }
}

TEST_F(I2cMasterHandleTest, SecondaryAtOpen)
{
    mfile* usb = Open("/dev/dvk/zqusb-1");
    ASSERT_NE(usb, nullptr);
    // With no default set, the open probes the bus and takes the id of the chip it finds.
    EXPECT_EQ(usb->i2c_secondary, 0x48) << "a known device answers at 0x48";
    EXPECT_EQ(usb->hw_dev_id, 0x1f5);

    adapter_->requests.clear();
    // A default secondary is taken as is at open, without any request to the adapter.
    mdev_set_default_i2c_secondary(0x50);
    mfile* chosen = Open("/dev/dvk/zqusb-1");
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->i2c_secondary, 0x50);
    EXPECT_TRUE(adapter_->requests.empty()) << "nothing read to choose it";
    // Cleared again so the following opens choose by probing.
    mdev_set_default_i2c_secondary(-1);

    // A device of the 0x47 list answers at 0x47 as well.
    auto twin = std::make_shared<DeviceModel>(0x21e);
    adapter_->Bus().AddDevice(0x48, std::make_shared<ztk_sim::I2cCrSpaceTarget>(twin));
    adapter_->Bus().AddDevice(0x47, std::make_shared<ztk_sim::I2cCrSpaceTarget>(twin));
    mfile* moved = Open("/dev/dvk/zqusb-1");
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->i2c_secondary, 0x47);

    // An unknown device at 0x48 and nothing at 0x47: the open fails.
    adapter_->Bus().AddDevice(0x48, std::make_shared<ztk_sim::I2cCrSpaceTarget>(std::make_shared<DeviceModel>(0x999)));
    usbfs_.AddAdapter("/dev/dvk/zqusb-2").Bus().AddDevice(
        0x48, std::make_shared<ztk_sim::I2cCrSpaceTarget>(std::make_shared<DeviceModel>(0x999)));
    EXPECT_EQ(mdev_open("/dev/dvk/zqusb-2"), nullptr);
}

TEST_F(I2cMasterHandleTest, SettingTheSecondaryReachesTheDeviceObject)
{
    mfile* usb = Open("/dev/dvk/zqusb-1");
    ASSERT_NE(usb, nullptr);
    // The previous secondary is returned and the new one is stored as the handle's default, which
    // the next read then uses; a null handle gives 255 and reads as 0.
    EXPECT_EQ(mdev_set_i2c_secondary(usb, 0x50), 0x48);
    EXPECT_EQ(usb->default_i2c_secondary, 0x50);
    uint32_t word = 0;
    mdev_set_address_width(usb, 2);
    ASSERT_EQ(mread4(usb, 0x10, &word), 4);
    EXPECT_EQ(adapter_->Bus().Transfers().back().secondary, 0x50);
    EXPECT_EQ(mdev_set_i2c_secondary(nullptr, 0x50), 255);
    EXPECT_EQ(mdev_get_i2c_secondary(nullptr), 0);
}

TEST_F(I2cMasterHandleTest, TargetsDescribedByADeviceFile)
{
    // Each device file describes one target by address width, address, shift and id; opening one
    // gives a handle bound to that target.
    sandbox_.WriteFile("/dev/dvk/zqusb-1_0x48-chip",
                       R"({"Address width": "4", "i2c Address": "0x48", "Address shift": "0", "HW Device ID": "0x1f5"})");
    sandbox_.WriteFile("/dev/dvk/zqusb-1_0x50-eeprom",
                       R"({"Address width": "2", "i2c Address": "0x50", "Address shift": "2", "HW Device ID": "0x1f7"})");
    mfile* chip = Open("/dev/dvk/zqusb-1_0x48-chip");
    mfile* eeprom = Open("/dev/dvk/zqusb-1_0x50-eeprom");
    ASSERT_TRUE(chip && eeprom);
    EXPECT_EQ(chip->access_type, ACCESS_USB_I2C_TARGET);
    EXPECT_EQ(eeprom->hw_dev_id, 0x1f7);
    uint8_t data[4];
    ASSERT_EQ(mi2c_read_block(chip, 0x48, 4, 0xf0014, data, 4), 4);
    EXPECT_EQ(adapter_->Bus().Transfers().back(), (Wire{0x48, {0x00, 0x0f, 0x00, 0x14}, 4, kAck}))
        << "the file's shift 0 reverses the word, sent least significant first";
    ASSERT_EQ(mi2c_read_block(eeprom, 0x50, 2, 0x48d0, data, 2), 2);
    EXPECT_EQ(adapter_->Bus().Transfers().back(), (Wire{0x50, {0x12, 0x34}, 2, kAck})) << "shift 2: 0x48d0 >> 2";
    uint8_t present[128];
    // Scanning through a target handle reports only that target's address.
    ASSERT_EQ(mdev_scan_i2c_secondaries(eeprom, present), 0);
    EXPECT_EQ(present[0x50], 1);
    EXPECT_EQ(present[0x48] + present[0x32], 0) << "only the target itself";
}

// A gearbox behind a master is opened by the master's node name followed by
// the lane or manager; it answers at that device's own address.
TEST_F(I2cMasterHandleTest, GearboxBehindTheMaster)
{
    // The manager at 0x33 and the lane chip at 0x48 hold different words at 0x1004, so each read
    // shows which device answered.
    auto manager = std::make_shared<DeviceModel>(0x252);
    manager->Poke(DeviceModel::kCrSpace, 0x1004, 0x3300cafe);
    chip_->Poke(DeviceModel::kCrSpace, 0x1004, 0x4800cafe);
    for (I2cBus* bus : {i2cDevBus_, &adapter_->Bus()}) {
        bus->AddDevice(0x33, std::make_shared<ztk_sim::I2cCrSpaceTarget>(manager));
    }
    struct Case {
        const char* name;
        uint8_t secondary;
        uint32_t word;
    };
    // The _gbox_ln2 suffix is expected to address the chip at 0x48 and _gbox_mngr the manager at
    // 0x33, on both masters.
    for (const Case& c : {Case{"/dev/dvk/zqusb-1_gbox_ln2", 0x48, 0x4800cafe},
                          Case{"/dev/dvk/zqusb-1_gbox_mngr", 0x33, 0x3300cafe},
                          Case{"/dev/dvk/dev-i2c-3_gbox_ln2", 0x48, 0x4800cafe},
                          Case{"/dev/dvk/dev-i2c-3_gbox_mngr", 0x33, 0x3300cafe}}) {
        SCOPED_TRACE(c.name);
        mfile* mf = Open(c.name);
        ASSERT_NE(mf, nullptr);
        EXPECT_EQ(mf->i2c_secondary, c.secondary);
        uint32_t word = 0;
        ASSERT_EQ(mread4(mf, 0x1004, &word), 4);
        EXPECT_EQ(word, c.word);
    }
}

TEST_F(I2cMasterHandleTest, GearboxMuxIsSetOnlyWhenItDiffers)
{
    mfile* usb = Open("/dev/dvk/zqusb-1");
    ASSERT_NE(usb, nullptr);
    // stdout is captured because the refusal for a non-gearbox handle is printed there.
    testing::internal::CaptureStdout();
    EXPECT_EQ(configure_gearbox_mux(usb), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "-E- Device is not gearbox. No configuration is needed.\n");
    // The gearbox flags are set by hand to make this handle lane 2.
    usb->gbox.is_gearbox_lane = 1;
    usb->gbox.gearbox_lane = 2;
    ASSERT_EQ(configure_gearbox_mux(usb), 0);
    // The mux value for lane 2 lands in the 0x32 memory at 0x25dc and 0x25dd.
    EXPECT_EQ(adapter_->Bus().Memory(0x32)[0x25dc], 0x22);
    EXPECT_EQ(adapter_->Bus().Memory(0x32)[0x25dd], 0x00);
    // The call addresses the mux target and must give back the handle's secondary 0x48 and width
    // 4.
    EXPECT_EQ(usb->i2c_secondary, 0x48);
    uint8_t width = 0;
    mdev_get_address_width(usb, &width);
    EXPECT_EQ(width, 4) << "the handle's addressing is given back";
    adapter_->Bus().ClearTransfers();
    // On a second call the mux register is only read back; since it already matches, the next
    // transfer is the read of 0xf0014 at 0x48.
    ASSERT_EQ(configure_gearbox_mux(usb), 0);
    auto wires = adapter_->Bus().Transfers();
    ASSERT_EQ(wires.size(), 2u);
    EXPECT_EQ(wires[0], (Wire{0x32, {0x25, 0xdc}, 2, kAck})) << "read, and not written again";
    EXPECT_EQ(wires[1], (Wire{0x48, {0x00, 0x0f, 0x00, 0x14}, 4, kAck}));
}

// ---- the I2C gateway inside a PCI device ----

class PciGatewayI2cTest : public testing::Test {
protected:
    // Unsets the permission variables so a test that forces I2C leaves later tests refused by
    // default.
    void TearDown() override
    {
        if (mf != nullptr) {
            mdev_close(mf);
        }
        unsetenv("FORCE_I2C");
        unsetenv("FORCE_SMBUS");
    }
    // Builds an adapter with counting memory at 0x50 and a 0x1f5 chip at 0x48, and attaches both
    // gateway models before machine.Start; the fixture keeps them alive while the handle uses
    // them.
    void Start(uint32_t id, uint32_t classicGateway = 0xf0180)
    {
        device = machine.AddAdapter({0, 3, 0, 0}, id);
        device->I2c().AddTarget(0x50, Counting(256));
        device->I2c().AddDevice(0x48, std::make_shared<ztk_sim::I2cCrSpaceTarget>(std::make_shared<DeviceModel>(0x1f5)));
        classic = std::make_unique<ztk_sim::ClassicI2cGateway>(device, classicGateway);
        smbus = std::make_unique<ztk_sim::SmbusI2cGateway>(device, 0xf4200, 0xf4200);
        machine.Start();
        mf = mdev_open("/dev/dvk/zq4123_pciconf0");
        ASSERT_NE(mf, nullptr);
    }

    ztk_sim::SimulatedMachine machine;
    std::shared_ptr<DeviceModel> device;
    std::unique_ptr<ztk_sim::ClassicI2cGateway> classic;
    std::unique_ptr<ztk_sim::SmbusI2cGateway> smbus;
    mfile* mf = nullptr;
};

TEST_F(PciGatewayI2cTest, ClassicGatewayMovesOneBytePerTransfer)
{
    Start(0x1f5);
    uint8_t data[6];
    ASSERT_EQ(mi2c_read_block(mf, 0x50, 1, 0x10, data, 6), 6);
    // Counting(256) holds i at offset i, so offset 0x10 gives 0x10 to 0x15.
    EXPECT_EQ((Bytes(data, data + 6)), (Bytes{0x10, 0x11, 0x12, 0x13, 0x14, 0x15}));
    auto wires = device->I2c().Transfers();
    // One byte per transfer: six bytes take six transfers, the last at offset 0x15.
    ASSERT_EQ(wires.size(), 6u);
    EXPECT_EQ(wires[5], (Wire{0x50, {0x15}, 1, kAck}));
    const uint8_t bytes[2] = {0xaa, 0xbb};
    ASSERT_EQ(mi2c_write_block(mf, 0x50, 1, 0x20, bytes, 2), 2);
    // The two bytes go out separately, so the last transfer is offset 0x21 with 0xbb.
    EXPECT_EQ(device->I2c().Transfers().back(), (Wire{0x50, {0x21, 0xbb}, 0, kAck}));
    EXPECT_EQ(device->I2c().Memory(0x50)[0x20], 0xaa);

    uint8_t present[128];
    // Nothing answers at 0x33; the scan must still leave it as the handle's secondary.
    mf->i2c_secondary = 0x33;
    ASSERT_EQ(mdev_scan_i2c_secondaries(mf, present), 0);
    EXPECT_EQ(present[0x48] + present[0x50], 2);
    int found = 0;
    for (uint8_t flag : present) {
        found += flag;
    }
    EXPECT_EQ(found, 2);
    EXPECT_EQ(mf->i2c_secondary, 0x33);
}

TEST_F(PciGatewayI2cTest, SmbusGatewayNeedsPermissionAndMovesFourBytes)
{
    Start(0x250);
    uint8_t data[6];
    errno = 0;
    // Without FORCE_I2C this device refuses both calls with EPERM before anything reaches the bus.
    EXPECT_EQ(mi2c_read_block(mf, 0x50, 1, 0x10, data, 6), -1);
    EXPECT_EQ(errno, EPERM);
    uint8_t present[128];
    EXPECT_EQ(mdev_scan_i2c_secondaries(mf, present), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(device->I2c().Transfers().empty());

    setenv("FORCE_I2C", "1", 1);
    // With FORCE_I2C the six bytes move as a four-byte and a two-byte read, each after its own
    // offset write.
    ASSERT_EQ(mi2c_read_block(mf, 0x50, 1, 0x10, data, 6), 6);
    EXPECT_EQ((Bytes(data, data + 6)), (Bytes{0x10, 0x11, 0x12, 0x13, 0x14, 0x15}));
    auto wires = device->I2c().Transfers();
    ASSERT_EQ(wires.size(), 4u) << "offset and four bytes, offset and two";
    EXPECT_EQ(wires[1], (Wire{0x50, {}, 4, kAck}));
    EXPECT_EQ(wires[3], (Wire{0x50, {}, 2, kAck}));
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    // Five bytes are written as four at 0x40 and then one at 0x44.
    ASSERT_EQ(mi2c_write_block(mf, 0x50, 1, 0x40, bytes, 5), 5);
    EXPECT_EQ(device->I2c().Transfers().back(), (Wire{0x50, {0x44, 5}, 0, kAck}));
    EXPECT_EQ(device->I2c().Transfers()[device->I2c().Transfers().size() - 2],
              (Wire{0x50, {0x40, 1, 2, 3, 4}, 0, kAck}));
}

TEST_F(PciGatewayI2cTest, ClassicDevicesThatNeedPermission)
{
    // 0x209 has its classic gateway at 0xf0800 and also needs FORCE_I2C, yet still moves one byte
    // per transfer.
    Start(0x209, 0xf0800);
    uint8_t data[2];
    EXPECT_EQ(mi2c_read_block(mf, 0x50, 1, 0x10, data, 2), -1);
    setenv("FORCE_I2C", "1", 1);
    ASSERT_EQ(mi2c_read_block(mf, 0x50, 1, 0x10, data, 2), 2);
    EXPECT_EQ(mf->i2c_gw.smbus_mode, 0u) << "one byte per transfer";
    EXPECT_EQ(device->I2c().Transfers().size(), 2u);
}

}  // namespace
