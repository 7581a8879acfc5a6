// The library's handles on I2C targets behind the USB bridge, with the
// bridge's device class on the simulated bridge: opened by name, the
// secondary chosen at open, CR space and I2C blocks through the bridge's
// port, and targets an I2C device file describes.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/sim/device/DeviceModel.h"
#include "ztk_core/tests/UsbBridgeTestSupport.h"
#include "zqcr/zqcr.h"

namespace {

using ztk_sim::DeviceModel;
using ztk_sim::I2cBus;
using ztk_sim::I2cTarget;
using Bytes = std::vector<uint8_t>;
using Wire = I2cBus::Wire;
constexpr auto kAck = I2cTarget::Answer::kAck;

// Each test starts from the base fixture's simulated bridge and sandbox. Port 1 carries a CR-space
// chip at 0x48 with id 0x1f5 and a 256-byte target at 0x50. Port 2 carries a second chip at 0x48
// with id 0x209, and the name upb-0.2 is bound so that it can be opened.
class UsbBridgeHandleTest : public ztk_test::UsbBridgeTest {
protected:
    void SetUp() override
    {
        UsbBridgeTest::SetUp();
        // Kept as a member so that tests can Poke values into the chip's CR space before a read
        // and Peek them after a write.
        chip_ = std::make_shared<DeviceModel>(0x1f5);
        bridge_.Port(1).AddDevice(0x48, std::make_shared<ztk_sim::I2cCrSpaceTarget>(chip_));
        // Byte i holds 0xff - i, so the bytes a read returns show which offset they came from. For
        // example, offset 0x10 holds 0xef.
        Bytes eeprom(256);
        for (size_t i = 0; i < eeprom.size(); ++i) {
            eeprom[i] = static_cast<uint8_t>(0xff - i);
        }
        // The I2C tests address this target with a one-byte offset width. It sits beside the chip
        // on port 1, so a scan of port 1 sees both 0x48 and 0x50.
        bridge_.Port(1).AddTarget(0x50, eeprom, 1);
        // Another chip on another port of the same bridge.
        bridge_.Port(2).AddDevice(0x48, std::make_shared<ztk_sim::I2cCrSpaceTarget>(std::make_shared<DeviceModel>(0x209)));
        // The same bridge device under a second name. The test that opens it gets hw id 0x209, the
        // chip on port 2.
        sandbox_.Bind(bridge_.SlavePath(), "/dev/dvk/upb-0.2");
    }
    void TearDown() override
    {
        // Every handle Open recorded is closed here, before the base fixture's TearDown runs.
        for (mfile* mf : handles_) {
            mdev_close(mf);
        }
        UsbBridgeTest::TearDown();
    }
    // Records each successful handle so that TearDown closes it even when an ASSERT ends the test
    // early. On failure, the message carries errno's text.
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
    std::vector<mfile*> handles_;
};

TEST_F(UsbBridgeHandleTest, ABridgeNameOpensAndReachesTheChipOnItsPort)
{
    chip_->Poke(DeviceModel::kCrSpace, 0x1000, 0x11223344);
    mfile* mf = Open(kNode);
    ASSERT_NE(mf, nullptr);
    EXPECT_EQ(mf->access_type, ACCESS_USB_BRIDGE);
    EXPECT_EQ(mf->i2c_secondary, 0x48) << "a known device answers at 0x48";
    EXPECT_EQ(mf->hw_dev_id, 0x1f5);
    uint32_t word = 0;
    // The word at 0xf0014 comes back as the chip's id 0x1f5, the same value open stored in
    // hw_dev_id.
    ASSERT_EQ(mread4(mf, 0xf0014, &word), 4);
    EXPECT_EQ(word, 0x1f5u);
    // The expected record is target 0x48, the four address bytes of 0x000f0014, a 4-byte read, and
    // an acknowledgement.
    EXPECT_EQ(bridge_.Port(1).Transfers().back(), (Wire{0x48, {0x00, 0x0f, 0x00, 0x14}, 4, kAck}))
        << "the register address goes out most significant first";
    // Byte 8 of the last request sent to the bridge carries the port number the name selected.
    EXPECT_EQ(bridge_.Requests().back()[8], 1) << "the port of the name";

    // Blocks move 120 bytes per bridge transaction.
    std::vector<uint32_t> words(64);
    for (uint32_t i = 0; i < words.size(); ++i) {
        chip_->Poke(DeviceModel::kCrSpace, 0x2000 + 4 * i, 0xa0000000 + i);
    }
    // This first small read makes the handle ask for its block size. Recording the request count
    // only after it keeps that query out of the count below.
    ASSERT_EQ(mread4_block(mf, 0x2000, words.data(), 8), 8); // the handle asks its block size once
    size_t before = bridge_.Requests().size();
    ASSERT_EQ(mread4_block(mf, 0x2000, words.data(), 256), 256);
    for (uint32_t i = 0; i < words.size(); ++i) {
        ASSERT_EQ(words[i], 0xa0000000 + i) << i;
    }
    auto requests = bridge_.Requests();
    // 256 bytes in chunks of at most 120 bytes take 120 + 120 + 16, which is three requests. The
    // last byte of the final request is that chunk's length, 16.
    EXPECT_EQ(requests.size() - before, 3u);
    EXPECT_EQ(requests.back().back(), 16) << "120, 120, 16";

    const uint32_t written[2] = {0xcafe0001, 0xcafe0002};
    ASSERT_EQ(mwrite4_block(mf, 0x3000, written, 8), 8);
    EXPECT_EQ(chip_->Peek(DeviceModel::kCrSpace, 0x3004), 0xcafe0002u);
    ASSERT_EQ(mwrite4(mf, 0x3008, 0x55aa55aa), 4);
    EXPECT_EQ(chip_->Peek(DeviceModel::kCrSpace, 0x3008), 0x55aa55aau);

    // A second handle on the same bridge reaches the other port's chip.
    mfile* other = Open("/dev/dvk/upb-0.2");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->hw_dev_id, 0x209) << "port 2's chip";
}

TEST_F(UsbBridgeHandleTest, I2cBlocksAndScanThroughTheBridge)
{
    mfile* mf = Open(kNode);
    ASSERT_NE(mf, nullptr);
    uint8_t data[64] = {};
    // The read uses a one-byte offset 0x10 and 64 bytes, so data[0] = 0xff - 0x10 = 0xef and
    // data[63] = 0xff - 0x4f.
    ASSERT_EQ(mi2c_read_block(mf, 0x50, 1, 0x10, data, 64), 64);
    EXPECT_EQ(data[0], 0xef);
    EXPECT_EQ(data[63], 0xff - 0x4f);
    const uint8_t bytes[3] = {1, 2, 3};
    // Three bytes written from offset 0x80 put the last one, 3, at offset 0x82 of the target's
    // memory.
    ASSERT_EQ(mi2c_write_block(mf, 0x50, 1, 0x80, bytes, 3), 3);
    EXPECT_EQ(bridge_.Port(1).Memory(0x50)[0x82], 3);
    errno = 0;
    // A read from an address where no target acknowledges returns -1 and sets errno to EIO.
    EXPECT_EQ(mi2c_read_block(mf, 0x51, 1, 0, data, 4), -1) << "nobody at 0x51";
    EXPECT_EQ(errno, EIO);

    uint8_t present[128];
    // The scan fills one flag per 7-bit address, 128 in all. Only the two targets on the handle's
    // port are marked.
    ASSERT_EQ(mdev_scan_i2c_secondaries(mf, present), 0);
    for (int secondary = 0; secondary < 128; ++secondary) {
        EXPECT_EQ(present[secondary], secondary == 0x48 || secondary == 0x50 ? 1 : 0) << secondary;
    }
}

TEST_F(UsbBridgeHandleTest, NamesThatOpenNothing)
{
    // A silent bridge, a name without a port, a file that is no device.
    setenv("UPB_TRANSACTION_TIMEOUT", "20000", 1);
    // With a short transaction timeout and 1000 unanswered replies, the bridge never answers
    // during the open, so the open fails.
    bridge_.With([](ztk_sim::SimulatedUsbBridge::State& state) { state.silentReplies = 1000; });
    EXPECT_EQ(mdev_open(kNode), nullptr);
    // An empty regular file named like a bridge node is not a device, so its open fails.
    sandbox_.WriteFile("/dev/dvk/upb-3.1", "");
    EXPECT_EQ(mdev_open("/dev/dvk/upb-3.1"), nullptr);
    // This name has no ".port" part and fails even though it reaches the real bridge.
    sandbox_.Bind(bridge_.SlavePath(), "/dev/dvk/upb-4");
    EXPECT_EQ(mdev_open("/dev/dvk/upb-4"), nullptr);
}

TEST_F(UsbBridgeHandleTest, ATargetAnI2cDeviceFileDescribes)
{
    // The JSON file names the target: address 0x48, a 4-byte address width, shift 0 and hw id
    // 0x1f5. The open takes the access type and hw id from it.
    sandbox_.WriteFile("/dev/dvk/upb-0.1_0x48-chip",
                       R"({"Address width": "4", "i2c Address": "0x48", "Address shift": "0", "HW Device ID": "0x1f5"})");
    mfile* mf = Open("/dev/dvk/upb-0.1_0x48-chip");
    ASSERT_NE(mf, nullptr);
    EXPECT_EQ(mf->access_type, ACCESS_USB_I2C_TARGET);
    EXPECT_EQ(mf->hw_dev_id, 0x1f5);
    uint8_t data[4];
    // With a 4-byte address width, offset 0xf0014 goes out as 00 0f 00 14. The returned bytes 00
    // 00 01 f5 spell the chip's id 0x1f5.
    ASSERT_EQ(mi2c_read_block(mf, 0x48, 4, 0xf0014, data, 4), 4);
    EXPECT_EQ(bridge_.Port(1).Transfers().back(), (Wire{0x48, {0x00, 0x0f, 0x00, 0x14}, 4, kAck}))
        << "the file's shift 0 reverses the word, sent least significant first";
    EXPECT_EQ((Bytes(data, data + 4)), (Bytes{0x00, 0x00, 0x01, 0xf5}));
}

}  // namespace
