/*
 * Drives I2CDevice against a simulated I2C master at /dev/dvk/dev-i2c-3 that has four targets: a
 * memory at 0x50, a small memory at 0x51, a chip model at 0x48 and a target at 0x30 that holds the
 * bus. Each test opens the device, sets the secondary address and address width, and then checks
 * the return value and errno against the transfers the bus recorded. Together these checks cover
 * the wire format: address bytes go first, most significant first, followed by the data. A device
 * file named after the node plus a suffix supplies addressing that overrides the setters. The C
 * wrapper is checked to create the same class and to release the node's descriptor on destroy.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/sim/device/DeviceModel.h"
#include "ztk_core/device/DeviceWrapper.h"
#include "ztk_core/tests/I2cMasterTestSupport.h"

namespace {

using ztk_core::I2CDevice;
using ztk_sim::I2cBus;
using ztk_sim::I2cTarget;
using Wire = I2cBus::Wire;
using Answer = I2cTarget::Answer;

constexpr const char* kNode = "/dev/dvk/dev-i2c-3";

class I2CDeviceTest : public ztk_test::I2cMasterTest {
protected:
    void SetUp() override
    {
        I2cMasterTest::SetUp();
        bus_ = &i2cDev_.AddMaster(kNode);
        // Byte i of the 0x400-byte memory at 0x50 holds i*7 modulo 256, so any address's content
        // can be worked out: 0x102 gives 0x70e, which is stored as 0x0e.
        std::vector<uint8_t> eeprom(0x400);
        for (size_t i = 0; i < eeprom.size(); ++i) {
            eeprom[i] = static_cast<uint8_t>(i * 7);
        }
        bus_->AddTarget(0x50, eeprom, 2);
        bus_->AddTarget(0x51, std::vector<uint8_t>(16), 1);
        // 0x48 answers from the model's CR space and 0x30 holds the bus, which gives the ETIMEDOUT
        // case below. No target sits at 0x52, which gives ENXIO.
        chip_ = std::make_shared<ztk_sim::DeviceModel>(0x2021e);
        bus_->AddDevice(0x48, std::make_shared<ztk_sim::I2cCrSpaceTarget>(chip_));
        bus_->AddDevice(0x30, std::make_shared<ztk_sim::I2cHungTarget>());
    }
    std::unique_ptr<I2CDevice> Open(const std::string& name = kNode)
    {
        return std::make_unique<I2CDevice>(name, ztk_core::COMM_I2C);
    }

    I2cBus* bus_ = nullptr;
    std::shared_ptr<ztk_sim::DeviceModel> chip_;
};

TEST_F(I2CDeviceTest, RegisterAddressGoesMostSignificantFirstBeforeTheRead)
{
    // Only the low width bytes of the address go on the wire. For example, 0x12340102 at width 2
    // sends 01 02 and reads 0x0e, 0x15, the memory bytes at 0x102 and 0x103.
    struct Case {
        uint8_t secondary;
        int width;
        uint32_t address;
        std::vector<uint8_t> wire;
        std::vector<uint8_t> data;
    } cases[] = {
        {0x48, 4, 0x000f0014, {0x00, 0x0f, 0x00, 0x14}, {0x00, 0x02, 0x02, 0x1e}},
        {0x50, 2, 0x12340102, {0x01, 0x02}, {0x0e, 0x15}},
        {0x51, 1, 0x12345603, {0x03}, {0x00, 0x00}},
    };
    auto device = Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        bus_->ClearTransfers();
        device->SetSecondaryAddress(c.secondary);
        device->SetAddressWidth(c.width);
        uint8_t data[8];
        std::memset(data, 0xee, sizeof(data));
        ASSERT_EQ(device->Read(c.address, static_cast<uint32_t>(c.data.size()), reinterpret_cast<uint32_t*>(data)),
                  static_cast<int>(c.data.size()));
        EXPECT_EQ(std::vector<uint8_t>(data, data + c.data.size()), c.data);
        EXPECT_EQ(data[c.data.size()], 0xee) << "nothing beyond the length";
        // Each read is a single recorded transfer to the secondary address: the address bytes
        // written, then the data length read, and the exchange acknowledged.
        EXPECT_EQ(bus_->Transfers(), (std::vector<Wire>{{c.secondary, c.wire, c.data.size(), Answer::kAck}}));
    }
}

TEST_F(I2CDeviceTest, ReadWithoutAddressBytesReadsExactlyTheLengthAsked)
{
    auto device = Open();
    device->SetSecondaryAddress(0x50);
    device->SetAddressWidth(2);
    uint8_t data[8];
    // The two-byte-address read of 0x10 leaves the target's pointer at 0x11. The read with no
    // address bytes therefore returns 0x11*7 and 0x12*7, that is 0x77 and 0x7e.
    ASSERT_EQ(device->Read(0x0010, 1, reinterpret_cast<uint32_t*>(data)), 1);
    device->SetAddressWidth(0);
    std::memset(data, 0xee, sizeof(data));
    ASSERT_EQ(device->Read(0, 2, reinterpret_cast<uint32_t*>(data)), 2);
    EXPECT_EQ(data[0], static_cast<uint8_t>(0x11 * 7)) << "the pointer goes on";
    EXPECT_EQ(data[1], static_cast<uint8_t>(0x12 * 7));
    EXPECT_EQ(data[2], 0xee);
    EXPECT_EQ(bus_->Transfers().back(), (Wire{0x50, {}, 2, Answer::kAck}));
}

TEST_F(I2CDeviceTest, WritesAreOneMessageOfAddressAndData)
{
    auto device = Open();
    device->SetSecondaryAddress(0x51);
    device->SetAddressWidth(1);
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The address byte and the data go in one message, so the eight bytes land at offsets 4
    // through 11 of the target's memory.
    ASSERT_EQ(device->Write(0x04, 8, reinterpret_cast<const uint32_t*>(bytes)), 8);
    EXPECT_EQ(bus_->Transfers().back(), (Wire{0x51, {0x04, 1, 2, 3, 4, 5, 6, 7, 8}, 0, Answer::kAck}));
    EXPECT_EQ(bus_->Memory(0x51)[4], 1);
    EXPECT_EQ(bus_->Memory(0x51)[11], 8);

    device->SetSecondaryAddress(0x48);
    device->SetAddressWidth(4);
    uint8_t big[68] = {0xca, 0xfe};
    EXPECT_EQ(device->Write(0x1000, 64, reinterpret_cast<const uint32_t*>(big)), 64) << "68 bytes in all fit";
    // The chip takes ca fe 00 00 at 0x1000 most significant first, which gives the word
    // 0xcafe0000.
    EXPECT_EQ(chip_->Peek(ztk_sim::DeviceModel::kCrSpace, 0x1000), 0xcafe0000u);
    // At width 4, a 65-byte write makes 69 bytes with its address, and it is refused with EINVAL
    // before any transfer is recorded.
    size_t before = bus_->Transfers().size();
    errno = 0;
    EXPECT_EQ(device->Write(0x1000, 65, reinterpret_cast<const uint32_t*>(big)), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(bus_->Transfers().size(), before) << "refused before anything moved";
}

TEST_F(I2CDeviceTest, FailuresGiveMinusOneWithTheKernelsError)
{
    auto device = Open();
    uint8_t data[4];
    struct Case {
        uint8_t secondary;
        int width;
        int error;
    } cases[] = {
        {0x52, 1, ENXIO},     // nobody acknowledges
        {0x30, 1, ETIMEDOUT}, // the target holds the bus
        {0x50, 3, EINVAL},    // no such address width: refused before the wire
        {0x50, 8, EINVAL},
    };
    // Each case runs a read and then a write. Only the first two cases reach the bus, which
    // accounts for the four transfers counted at the end.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        device->SetSecondaryAddress(c.secondary);
        device->SetAddressWidth(c.width);
        errno = 0;
        EXPECT_EQ(device->Read(0, 4, reinterpret_cast<uint32_t*>(data)), -1);
        EXPECT_EQ(errno, c.error);
        errno = 0;
        EXPECT_EQ(device->Write(0, 4, reinterpret_cast<const uint32_t*>(data)), -1);
        EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(bus_->Transfers().size(), 4u) << "the refused widths never reached the bus";
}

TEST_F(I2CDeviceTest, RegisterAccessIsRefused)
{
    auto device = Open();
    uint32_t word = 0;
    int32_t status = 0;
    try {
        // Both register calls throw ZtkGeneralException instead of touching the bus.
        device->AccessRegisterGet(&word, 4, 0x9001, status);
        FAIL();
    } catch (const ztk_core::ZtkGeneralException& error) {
        EXPECT_STREQ(error.what(), "AccessRegister is not implemented for I2C Device!\n");
    }
    EXPECT_THROW(device->AccessRegisterSend(&word, 4, 0x9001, status), ztk_core::ZtkGeneralException);
}

TEST_F(I2CDeviceTest, DeviceFileGivesTheAddressingAndNamesTheMaster)
{
    // The suffix after the node name names a device file whose JSON addressing (secondary 0x50,
    // width 2) overrides the secondary address and width set through the setters afterwards.
    std::string file = std::string(kNode) + "_0x50-eeprom";
    sandbox_.WriteFile(file, R"({"Address width": "2", "i2c Address": "0x50", "Address shift": "0",
                                 "HW Device ID": "0x21e"})");
    auto device = Open(file);
    device->SetSecondaryAddress(0x51);
    device->SetAddressWidth(1);
    uint32_t id = 0;
    uint8_t secondary = 0;
    ASSERT_TRUE(device->GetJsonInfo(id, secondary));
    EXPECT_EQ(id, 0x21eu);
    EXPECT_EQ(secondary, 0x50);
    uint8_t data[2];
    ASSERT_EQ(device->Read(0x0003, 2, reinterpret_cast<uint32_t*>(data)), 2);
    EXPECT_EQ(bus_->Transfers().back(), (Wire{0x50, {0x00, 0x03}, 2, Answer::kAck})) << "the file's addressing";

    auto plain = Open();
    // A bare node name has no device file, so GetJsonInfo reports false.
    EXPECT_FALSE(plain->GetJsonInfo(id, secondary));
    EXPECT_THROW(Open(std::string(kNode) + "_0x51-absent"), ztk_core::ZtkGeneralException)
        << "without a device file the whole name is the node";
    try {
        // No simulated master exists at dev-i2c-9, so the constructor throws with a fixed message.
        Open("/dev/dvk/dev-i2c-9");
        FAIL();
    } catch (const ztk_core::ZtkGeneralException& error) {
        EXPECT_STREQ(error.what(), "Failed to open I2C device\n");
    }
}

TEST_F(I2CDeviceTest, TheFactoryMakesItAndTheCloseReleasesTheNode)
{
    void* device = nullptr;
    // The wrapper returns the kind it made, and its opaque handle is a Device underneath, which
    // the dynamic_cast checks.
    ASSERT_EQ(device_wrapper_create(kNode, &device), ztk_core::COMM_I2C);
    EXPECT_NE(dynamic_cast<I2CDevice*>(static_cast<ztk_core::Device*>(device)), nullptr);
    EXPECT_EQ(i2cDev_.OpenDescriptors(), 1);
    device_wrapper_i2c_set_secondary_address(0x48, device);
    device_wrapper_i2c_set_address_width(4, device);
    uint32_t word = 0;
    EXPECT_EQ(device_wrapper_read(0xf0014, 4, &word, device), 4);
    // Read copies the wire bytes 00 02 02 1e into the word in order, so the test expects
    // 0x1e020200.
    EXPECT_EQ(word, 0x1e020200u) << "the id word, big-endian on the wire";
    // Destroying the handle closes the one descriptor that the open took.
    device_wrapper_destroy(device);
    EXPECT_EQ(i2cDev_.OpenDescriptors(), 0);
}

}  // namespace
