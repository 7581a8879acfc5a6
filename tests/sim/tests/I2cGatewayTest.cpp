/*
 * Tests the two I2C gateways a DeviceModel serves in CR space, both reaching the device's I2cBus
 * and the EEPROM targets on it. The classic gateway at kG runs one step per write to its control
 * word, and Classic::Step polls that word the way a driver would. The SMBus gateway at kP runs a
 * whole transaction per command and works only while it is enabled and the CR-primary bit is set.
 * Each test checks the data moved, the status bits, the bus's log of transfers and the command
 * counts.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/sim/device/I2cGateway.h"

namespace {

using ztk_sim::ClassicI2cGateway;
using ztk_sim::DeviceModel;
using ztk_sim::I2cBus;
using ztk_sim::I2cTarget;
using ztk_sim::SmbusI2cGateway;

constexpr uint32_t kCr = DeviceModel::kCrSpace;
constexpr uint32_t kG = 0xf0180;

struct Classic {
    std::shared_ptr<DeviceModel> device = std::make_shared<DeviceModel>(0x1f5);
    ClassicI2cGateway gateway{device, kG};

    Classic()
    {
        device->I2c().AddTarget(0x50, {0x10, 0x11, 0x12, 0x13});
        // Without kPrimaryEnableBit at kG+12 the master is off, and steps then end with status 0.
        device->Poke(kCr, kG + 12, ClassicI2cGateway::kPrimaryEnableBit);
    }
    // Runs one step and waits for it as a driver would; the status.
    uint32_t Step(uint32_t control, int* reads = nullptr)
    {
        device->Write(kCr, kG, control);
        uint32_t value = 0;
        int count = 0;
        // Polls until the top three bits of control clear, giving up after 100 reads so that a
        // target that never lets go still ends the step.
        do {
            device->Read(kCr, kG, value);
        } while ((value & 0xe0000000) != 0 && ++count < 100);
        if (reads != nullptr) {
            *reads = count + 1;
        }
        // The status sits in bits 16-18.
        return (value >> 16) & 7;
    }
};

TEST(ClassicI2cGatewayTest, WritesAndReadsAnEepromStepByStep)
{
    Classic c;
    int reads = 0;
    c.device->Write(kCr, kG + 4, 0x02ab0000); // offset 2, then 0xab
    // The field at bit 22 holds the byte count minus one: 1 sends the two bytes 0x02 and 0xab, and
    // 2 in the read below fetches three.
    EXPECT_EQ(c.Step(0x50 | 0x40000000 | 1u << 22, &reads), 7u);
    EXPECT_EQ(reads, 2) << "busy for one read, then done";
    EXPECT_EQ(c.Step(0x50 | 0x60000000), 7u);
    EXPECT_EQ(c.device->I2c().Memory(0x50), (std::vector<uint8_t>{0x10, 0x11, 0xab, 0x13}));

    c.device->Write(kCr, kG + 4, 0x01000000);
    EXPECT_EQ(c.Step(0x50 | 0x40000000), 7u);
    EXPECT_EQ(c.Step(0x50 | 0x20000000 | 2u << 22), 7u);
    uint32_t data = 0;
    c.device->Read(kCr, kG + 4, data);
    // The pointer was set to 1, so the bytes come from offsets 1 to 3: 0x11, the 0xab written
    // earlier, and 0x13.
    EXPECT_EQ(data, 0x11ab1300u) << "three bytes from the top";
    EXPECT_EQ(c.Step(0x50 | 0x60000000), 7u);
    auto wires = c.device->I2c().Transfers();
    // Each transaction closed by the 0x60000000 step is logged as one wire, so the second one
    // holds one written byte and three read bytes.
    ASSERT_EQ(wires.size(), 2u);
    EXPECT_EQ(wires[0], (I2cBus::Wire{0x50, {0x02, 0xab}, 0, I2cTarget::Answer::kAck}));
    EXPECT_EQ(wires[1], (I2cBus::Wire{0x50, {0x01}, 3, I2cTarget::Answer::kAck}));
}

TEST(ClassicI2cGatewayTest, NaksHungTargetsAndAMasterSwitchedOff)
{
    Classic c;
    EXPECT_EQ(c.Step(0x51 | 0x20000000), ClassicI2cGateway::kStatusNak) << "nobody at 0x51";
    EXPECT_EQ(c.Step(0x51 | 0x60000000), 7u);

    // Clearing kG+12 switches the master off.
    c.device->Poke(kCr, kG + 12, 0);
    EXPECT_EQ(c.Step(0x50 | 0x20000000), 0u) << "the master is off";
    EXPECT_TRUE(c.device->I2c().Transfers().size() == 1) << "only the NAK went out";

    c.device->Poke(kCr, kG + 12, ClassicI2cGateway::kPrimaryEnableBit);
    // The hung target never releases the bus, so Step reaches its 100-read limit.
    c.device->I2c().AddDevice(0x30, std::make_shared<ztk_sim::I2cHungTarget>());
    int reads = 0;
    c.Step(0x30 | 0x20000000, &reads);
    EXPECT_GT(reads, 99) << "the command never ends";
}

TEST(SmbusI2cGatewayTest, RunsTransactionsWhenEnabledAndPrimary)
{
    auto device = std::make_shared<DeviceModel>(0x21c);
    constexpr uint32_t kP = 0xf4200;
    SmbusI2cGateway gateway(device, kP, kP);
    device->I2c().AddTarget(0x50, {0x10, 0x11, 0x12, 0x13, 0x14, 0x15});
    auto status = [&] {
        uint32_t value = 0;
        device->Read(kCr, kP + 4, value);
        return value;
    };
    auto nack = [&] {
        uint32_t value = 0;
        device->Read(kCr, kP + 0x108, value);
        return value;
    };
    uint32_t go = 1u << 3 | 1u << 28 | 1u << 30;
    device->Write(kCr, kP, 1u << 31); // enable

    // a read of 3 bytes at offset 1 in one transaction
    device->Write(kCr, kP + 0x80, 0x50u << 25 | 0x01u << 16);
    device->Write(kCr, kP, go | 0x50u << 12 | 1u << 19 | 2u << 4 | 1u << 21);
    EXPECT_EQ(nack() & 2, 2u) << "the CR-primary bit is clear: nothing moves";
    // Bit 7 at kP+0x324 is the CR-primary bit; once it is set, the same command runs.
    device->Poke(kCr, kP + 0x324, 1u << 7);
    device->Write(kCr, kP, go | 0x50u << 12 | 1u << 19 | 2u << 4 | 1u << 21);
    EXPECT_NE(status() & 1u << 30, 0u) << "busy for one read";
    EXPECT_EQ(status(), 1u << 31) << "done, still enabled";
    EXPECT_EQ(nack() & 2, 0u);
    uint32_t data = 0;
    device->Read(kCr, kP + 0x80, data);
    // The three bytes from offset 1 (0x11, 0x12 and 0x13) come back from the top of the data word.
    EXPECT_EQ(data, 0x11121300u);

    // a write of offset 4 and bytes 0xaa 0xbb
    device->Write(kCr, kP + 0x80, 0x50u << 25 | 0x04u << 16 | 0xaau << 8 | 0xbb);
    device->Write(kCr, kP, go | 0x50u << 12 | 3u << 21);
    status();
    EXPECT_EQ(device->I2c().Memory(0x50), (std::vector<uint8_t>{0x10, 0x11, 0x12, 0x13, 0xaa, 0xbb}));

    device->Write(kCr, kP, go | 0x51u << 12 | 1u << 21);
    status();
    EXPECT_EQ(nack() & 2, 2u) << "nobody at 0x51";
    // The count includes the command refused before the primary bit was set and the one NAKed at
    // 0x51.
    EXPECT_EQ(gateway.Commands(), 4u);
}

}  // namespace
