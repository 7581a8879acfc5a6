// The I2C masters inside PCI devices, through the simulated kernel module.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/sim/SimulatedMachine.h"
#include "tests/sim/device/I2cGateway.h"
#include "zqcr/zqcr.h"

namespace {

using testing::HasSubstr;
using ztk_sim::DeviceModel;
using ztk_sim::I2cBus;
using ztk_sim::I2cTarget;
using Bytes = std::vector<uint8_t>;
using Wire = I2cBus::Wire;

// The configuration node: every CR word is a request the device answers
// (a mapped window would not run the gateway's engine).
constexpr const char* kNode = "/dev/dvk/zq4123_pciconf0";
// Address space given to Peek and Poke when the tests inspect or preset gateway and boot
// registers.
constexpr uint32_t kCr = DeviceModel::kCrSpace;
// Command code that Reads matches against the simulated module's recorded requests to count word
// reads at one address.
constexpr uint32_t kRead4 = 0x800cd207;

// Tests call Start first and then attach a gateway model to the returned device before the handle
// is used.
class GatewayTest : public testing::Test {
protected:
    void TearDown() override
    {
        if (mf != nullptr) {
            mdev_close(mf);
        }
        // The environment is process-wide, so each variable a test sets is removed here to keep
        // its gateway choice or byte order out of later tests.
        for (const char* variable : {"ZQCR_I2C_GW", "ZQCR_SMBUS_TO_BE", "ZQCR_SMBUS_READ_IN_SINGLE_TRANS",
                                     "ZQCR_I2C_ARM_GW"}) {
            unsetenv(variable);
        }
    }
    // A device whose I2C bus holds an EEPROM at 0x50 (1-byte addresses,
    // write cycle of writeCycle transfers) and a hung target at 0x30.
    void Start(uint32_t hwId, int writeCycle = 0)
    {
        // Targets are added before machine.Start, and the node is opened only after it.
        device = machine.AddAdapter({0, 3, 0, 0}, hwId);
        Bytes eeprom(64);
        for (size_t i = 0; i < eeprom.size(); ++i) {
            // Byte i holds 0x80 + i, so a value read back shows its offset: offset 0x10 holds
            // 0x90.
            eeprom[i] = static_cast<uint8_t>(0x80 + i);
        }
        device->I2c().AddTarget(0x50, eeprom, 1, writeCycle);
        device->I2c().AddDevice(0x30, std::make_shared<ztk_sim::I2cHungTarget>());
        machine.Start();
        mf = mdev_open(kNode);
        ASSERT_NE(mf, nullptr);
        mf->i2c_secondary = 0x50;
        mf->i2c_addr_width = 2; // one byte
    }
    std::vector<Wire> Wires() { return device->I2c().Transfers(); }
    // Each matching request adds 1 through the bool, giving the number of kRead4 requests at
    // exactly that address since the last ClearRequests.
    size_t Reads(uint32_t address)
    {
        size_t count = 0;
        for (const auto& request : machine.module().Requests()) {
            count += request.command == kRead4 && request.address == address;
        }
        return count;
    }

    ztk_sim::SimulatedMachine machine;
    std::shared_ptr<DeviceModel> device;
    mfile* mf = nullptr;
};

TEST_F(GatewayTest, ClassicGatewayMovesBytesMostSignificantFirst)
{
    Start(0x1f5);
    // The gateway model at 0xf0180 must stay alive while the library drives the gateway registers.
    ztk_sim::ClassicI2cGateway gateway(device, 0xf0180);
    ASSERT_EQ(i2c_gateway_write(mf, 0x1234, 4, 2), 2);
    EXPECT_NE(device->Peek(kCr, 0xf0180 + 12) & 1u << 22, 0u) << "the primary was switched on";
    // 0x1234 at offset 4 goes on the wire as 0x04, 0x12, 0x34, the most significant byte first.
    EXPECT_EQ(Wires().back(), (Wire{0x50, {0x04, 0x12, 0x34}, 0, I2cTarget::Answer::kAck}));
    uint32_t value = 0;
    ASSERT_EQ(i2c_gateway_read(mf, &value, 3, 4), 4);
    // Bytes 3 to 6 are 0x83, then 0x12 and 0x34 from the write above, then 0x86, giving
    // 0x83123486.
    EXPECT_EQ(value, 0x83123486u);
    EXPECT_EQ(Wires().back(), (Wire{0x50, {0x03}, 4, I2cTarget::Answer::kAck}));
    ASSERT_EQ(i2c_gateway_read(mf, &value, 0x10, 1), 1);
    EXPECT_EQ(value, 0x90u);

    mf->i2c_addr_width = 3; // no offset: the read goes on at the pointer
    // The last read left the EEPROM pointer at 0x11, so the offset 0xdead is ignored and 0x91 and
    // 0x92 come back.
    ASSERT_EQ(i2c_gateway_read(mf, &value, 0xdead, 2), 2);
    EXPECT_EQ(value, 0x9192u);
    EXPECT_EQ(Wires().back(), (Wire{0x50, {}, 2, I2cTarget::Answer::kAck}));
    EXPECT_EQ(i2c_gateway_read(mf, &value, 0, 3), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(GatewayTest, ClassicGatewayRetriesWhatIsNotAcknowledged)
{
    // The EEPROM stops acknowledging for three transfers after each write, so the read that
    // follows must be retried through them.
    Start(0x1f5, 3);
    ztk_sim::ClassicI2cGateway gateway(device, 0xf0180);
    ASSERT_EQ(i2c_gateway_write(mf, 0x5a, 7, 1), 1);
    uint32_t value = 0;
    ASSERT_EQ(i2c_gateway_read(mf, &value, 7, 1), 1) << "polled through the write cycle";
    EXPECT_EQ(value, 0x5au);

    // No target answers at 0x52, so every attempt fails.
    mf->i2c_secondary = 0x52;
    uint64_t before = gateway.Commands();
    EXPECT_EQ(i2c_gateway_read(mf, &value, 0, 1), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(gateway.Commands() - before, 200u) << "100 attempts of an offset and an end";
    EXPECT_EQ(i2c_gateway_write(mf, 1, 0, 1), -1);
    EXPECT_EQ(errno, EIO);
}

TEST_F(GatewayTest, ClassicGatewayGivesUpOnAHungBus)
{
    Start(0x1f5);
    ztk_sim::ClassicI2cGateway gateway(device, 0xf0180);
    mf->i2c_secondary = 0x30;
    // Clearing first makes Reads count only this call's polls of the gateway word at 0xf0180
    // before it gives up with EBUSY.
    machine.module().ClearRequests();
    uint32_t value = 0;
    EXPECT_EQ(i2c_gateway_read(mf, &value, 0, 1), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(Reads(0xf0180), 5012u);
}

TEST_F(GatewayTest, ClassicGatewayAddressByIdAndIndex)
{
    // Each case gives a device id, the ZQCR_I2C_GW text, the gateway address the handle must end
    // with and the exact stderr expected: 0x1f5 rejects index 3 and stays at 0xf0180, and a
    // non-numeric index is ignored with a warning, leaving 0x209 at 0xf0800.
    struct Case {
        uint32_t id;
        const char* index;
        uint32_t address;
        const char* warning;
    } cases[] = {
        {0x1f5, "3", 0xf0180, "-W- Bad ZQCR_I2C_GW value (3) for this device. Ignoring.\n"},
        {0x209, "3", 0xf0880, ""},
        {0x1ff, "1", 0xf0820, ""},
        {0x250, "2", 0xf0180, ""},
        {0x209, "x1", 0xf0800,
         "-W- Bad format for ZQCR_I2C_GW env variable (x1). Expecting a numerical value. Ignoring.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // A fresh machine per case, so each id gets its own device and module.
        ztk_sim::SimulatedMachine own;
        auto model = own.AddAdapter({0, 3, 0, 0}, c.id);
        model->I2c().AddTarget(0x50, {0x42});
        ztk_sim::ClassicI2cGateway gateway(model, c.address);
        own.Start();
        mfile* handle = mdev_open(kNode);
        ASSERT_NE(handle, nullptr);
        handle->i2c_secondary = 0x50;
        // Width 3 sends no offset, so the read returns the single stored byte 0x42.
        handle->i2c_addr_width = 3;
        // Set after the open and before the first gateway call, where the index is expected to
        // take effect, as gw_addr then shows.
        setenv("ZQCR_I2C_GW", c.index, 1);
        uint32_t value = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(i2c_gateway_read(handle, &value, 0, 1), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
        EXPECT_EQ(handle->i2c_gw.gw_addr, c.address);
        EXPECT_EQ(value, 0x42u);
        // Closed inside the loop, before this case's machine is destroyed at the end of the
        // iteration.
        mdev_close(handle);
    }
}

TEST_F(GatewayTest, SmbusGatewayWritesAndReads)
{
    Start(0x250);
    constexpr uint32_t kP = 0xf4200;
    ztk_sim::SmbusI2cGateway gateway(device, kP, kP);
    // Both bits are preset so the checks below can see the write clear them.
    device->Poke(kCr, 0xf0208, 1u << 23);
    device->Poke(kCr, kP + 0x310, 1u << 31);
    ASSERT_EQ(smbus_gateway_write(mf, 0x1234, 4, 2), 2);
    // By default 0x1234 goes out as 0x34, 0x12; once ZQCR_SMBUS_TO_BE is set the next write sends
    // 0x12, 0x34.
    EXPECT_EQ(Wires().back(), (Wire{0x50, {0x04, 0x34, 0x12}, 0, I2cTarget::Answer::kAck})) << "host order";
    EXPECT_EQ(device->Peek(kCr, 0xf0208), 0u) << "boot record bit 23 cleared";
    EXPECT_EQ(device->Peek(kCr, kP + 0x324), 1u << 7) << "CR primary";
    EXPECT_EQ(device->Peek(kCr, kP + 0x310), 0u);
    setenv("ZQCR_SMBUS_TO_BE", "1", 1);
    ASSERT_EQ(smbus_gateway_write(mf, 0x1234, 6, 2), 2);
    EXPECT_EQ(Wires().back(), (Wire{0x50, {0x06, 0x12, 0x34}, 0, I2cTarget::Answer::kAck}));

    uint32_t value = 0;
    device->I2c().ClearTransfers();
    ASSERT_EQ(smbus_gateway_read(mf, &value, 4, 4), 4);
    // Offsets 4 to 7 now hold 0x34, 0x12 from the first write and 0x12, 0x34 from the second, read
    // as 0x34121234.
    EXPECT_EQ(value, 0x34121234u);
    EXPECT_EQ(Wires(), (std::vector<Wire>{{0x50, {0x04}, 0, I2cTarget::Answer::kAck},
                                          {0x50, {}, 4, I2cTarget::Answer::kAck}}))
        << "the offset, then the read";
    setenv("ZQCR_SMBUS_READ_IN_SINGLE_TRANS", "1", 1);
    ASSERT_EQ(smbus_gateway_read(mf, &value, 5, 3), 3);
    // Offsets 5 to 7 give 0x12, 0x12, 0x34, so 0x121234.
    EXPECT_EQ(value, 0x121234u);
    EXPECT_EQ(Wires().back(), (Wire{0x50, {0x05}, 3, I2cTarget::Answer::kAck})) << "one transfer";

    mf->i2c_secondary = 0x52;
    EXPECT_EQ(smbus_gateway_read(mf, &value, 0, 1), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(smbus_gateway_write(mf, 1, 0, 1), -1);
    EXPECT_EQ(errno, EIO);
    uint32_t status = 0;
    ASSERT_EQ(mread4(mf, kP + 4, &status), 4);
    EXPECT_EQ(status & 1u << 31, 0u) << "left disabled";
    // The hung target makes the SMBus write fail with EBUSY rather than EIO.
    mf->i2c_secondary = 0x30;
    EXPECT_EQ(smbus_gateway_write(mf, 1, 0, 1), -1);
    EXPECT_EQ(errno, EBUSY);
}

TEST_F(GatewayTest, SmbusGatewayOfId21eUsesItsParametersAndPins)
{
    // Set before Start and the open, so the first gateway call already uses index 1 with the Id21e
    // parameters and the model's second block at kP + 0x1000.
    setenv("ZQCR_I2C_GW", "1", 1);
    Start(0x21e);
    constexpr uint32_t kP = 0x8a5400;
    ztk_sim::SmbusI2cGateway gateway(device, kP, kP + 0x1000, ztk_sim::SmbusGatewayParams::Id21e());
    ASSERT_EQ(smbus_gateway_write(mf, 0x77, 9, 1), 1);
    EXPECT_EQ(device->I2c().Memory(0x50)[9], 0x77);
    // Both registers are expected to hold bit 17 after the write to index 1.
    EXPECT_EQ(device->Peek(kCr, 0x8a21c0), 1u << 17);
    EXPECT_EQ(device->Peek(kCr, 0x8a21d0), 1u << 17);
    uint32_t value = 0;
    ASSERT_EQ(smbus_gateway_read(mf, &value, 9, 1), 1);
    EXPECT_EQ(value, 0x77u);

    setenv("ZQCR_I2C_GW", "14", 1);
    // Clearing the stored gateway address makes the next write choose again and read the new
    // index.
    mf->i2c_gw.gw_addr = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(smbus_gateway_write(mf, 0x77, 9, 1), -1) << "no GPIO pins for index 14";
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Failed to config gpio GW\n"));
}

}  // namespace
