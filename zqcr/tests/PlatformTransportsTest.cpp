// The devices of the platform's own libraries, opened by name through the
// device access library and reached through the public calls, with the real
// device classes against the libraries' stand-ins.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/sim/SimulatedMachine.h"
#include "tests/sim/device/DeviceModel.h"
#include "tests/sim/firmware/TlvFirmware.h"
#include "tests/sim/platform/MailboxPeer.h"
#include "tests/sim/platform/ModelEndpoint.h"
#include "tests/sim/platform/StandIns.h"
#include "tests/sim/platform/platform_bus.h"
#include "tools_layouts/zqcr_error_codes.h"
#include "zqcr/zqcr.h"

namespace {

using ztk_sim::DeviceModel;
namespace platform = ztk_sim::platform;

constexpr uint32_t kIdWord = 0x0002024b;
constexpr uint16_t kRegister = 0x9001;

class PlatformFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Resetting first makes the call counts start at zero, which the close checks that expect
        // exactly one deinit rely on.
        platform::Reset();
        machine.sandbox().Tmpfs("/var/log/ztk");
        device->Poke(DeviceModel::kCrSpace, 0x100, 0x11223344);
        device->Poke(DeviceModel::kCrSpace, 0x104, 0x55667788);
        device->Poke(DeviceModel::kCrSpace, 0x108, 0x99aabbcc);
        device->Poke(DeviceModel::kCrSpace, 0x10c, 0xddeeff00);
        machine.Start();
    }
    void TearDown() override { platform::Reset(); }

    ztk_sim::SimulatedMachine machine;
    // Created with the fixture, so SetUp can Poke it before the machine starts.
    std::shared_ptr<DeviceModel> device = std::make_shared<DeviceModel>(kIdWord);
    ztk_sim::TlvFirmware registers;
};

class SwitchOsTransportTest : public PlatformFixture {
protected:
    void SetUp() override
    {
        PlatformFixture::SetUp();
        platform::InstallSwitchLibraries(machine.sandbox());
        registers.SetRegister(kRegister, {1, 2, 3, 4, 5, 6, 7, 8});
        // Index 3 is what the name "dstxsw-3" opens; the endpoint also answers registers from the
        // TLV firmware's table.
        platform::Attach(ZTK_SIM_SWITCH, 3, platform::ModelEndpoint(device, &registers));
    }
};

TEST_F(SwitchOsTransportTest, WordsBlocksAndIdThroughTheSwitchLibraries)
{
    mfile* mf = mdev_open("dstxsw-3");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, ACCESS_SWITCH_OS);
    EXPECT_EQ(mf->kind, KIND_SWITCH_OS);
    uint32_t id = 0;
    EXPECT_EQ(read_device_id(mf, &id), 4);
    // From kIdWord 0x0002024b: device id 0x24b and revision 2.
    EXPECT_EQ(mf->hw_dev_id, 0x24b);
    EXPECT_EQ(mf->hw_rev, 2);

    uint32_t word = 0;
    EXPECT_EQ(mread4(mf, 0x104, &word), 4);
    EXPECT_EQ(word, 0x55667788u);
    EXPECT_EQ(mwrite4(mf, 0x200, 0xcafe0001), 4);
    EXPECT_EQ(device->Peek(DeviceModel::kCrSpace, 0x200), 0xcafe0001u);

    uint32_t block[4] = {};
    EXPECT_EQ(mread4_block(mf, 0x100, block, sizeof(block)), 16);
    EXPECT_EQ(block[0], 0x11223344u);
    EXPECT_EQ(block[3], 0xddeeff00u);
    const uint32_t values[3] = {7, 8, 9};
    uint32_t written[3] = {7, 8, 9};
    // A separate buffer is written, then compared with values, to show the block write leaves the
    // caller's words unchanged.
    EXPECT_EQ(mwrite4_block(mf, 0x300, written, sizeof(written)), 12);
    EXPECT_EQ(std::memcmp(written, values, sizeof(values)), 0) << "the caller's block stays as it was";
    EXPECT_EQ(device->Peek(DeviceModel::kCrSpace, 0x308), 9u);

    // A transfer the CR library refuses ends the block with what was done.
    platform::InjectFault("tn_cr_access_read", 1);
    EXPECT_EQ(mread4(mf, 0x100, &word), -1);
    platform::InjectFault("tn_cr_access_read", 1, 1);
    // The block's return counts only the bytes done before the refused transfer, here none.
    EXPECT_EQ(mread4_block(mf, 0x100, block, sizeof(block)), 0);
    EXPECT_EQ(mdev_close(mf), 0);
    // Closing calls each library's deinit exactly once.
    EXPECT_EQ(platform::Calls("tn_cr_access_deinit"), 1);
    EXPECT_EQ(platform::Calls("tnd_access_reg_deinit"), 1);
}

TEST_F(SwitchOsTransportTest, RegistersThroughTheRegisterLibrary)
{
    mfile* mf = mdev_open("dstxsw-3");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    // Method 1 allows at most 256 bytes per register on the switch.
    EXPECT_EQ(mdev_max_reg_size(mf, 1), 256);

    uint8_t image[8] = {};
    int status = -1;
    EXPECT_EQ(maccess_reg(mf, kRegister, 1, image, sizeof(image), sizeof(image), sizeof(image), &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::vector<uint8_t>(image, image + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    uint8_t set[8] = {0xa, 0xb, 0xc, 0xd, 0, 0, 0, 1};
    EXPECT_EQ(maccess_reg(mf, kRegister, 2, set, sizeof(set), sizeof(set), sizeof(set), &status), 0);
    EXPECT_EQ(registers.Register(kRegister), std::vector<uint8_t>(set, set + 8));

    // Too large for the switch: refused before the library sees it.
    std::vector<uint8_t> large(260);
    int rawCalls = platform::Calls("tnd_access_reg_raw");
    // 260 bytes exceeds the 256 allowed, so the size error comes back and the raw register call
    // count does not move.
    EXPECT_EQ(maccess_reg(mf, kRegister, 1, large.data(), 260, 260, 260, &status), ME_REG_ACCESS_SIZE_TOO_LARGE);
    EXPECT_EQ(platform::Calls("tnd_access_reg_raw"), rawCalls);

    // The library refusing an access: its error number as the register status.
    platform::InjectFault("tnd_access_reg_raw", 4);
    status = 0;
    EXPECT_NE(maccess_reg(mf, kRegister, 1, image, sizeof(image), sizeof(image), sizeof(image), &status), 0);
    EXPECT_EQ(status, ME_REG_ACCESS_BAD_PARAMETER);
    // A register the switch lacks.
    status = 0;
    EXPECT_NE(maccess_reg(mf, 0x1234, 1, image, sizeof(image), sizeof(image), sizeof(image), &status), 0);
    EXPECT_EQ(status, ME_REG_ACCESS_BAD_PARAMETER);
    mdev_close(mf);
}

TEST_F(SwitchOsTransportTest, ASwitchNumberOutsideAByteOpensNothing)
{
    errno = 0;
    // 259 does not fit in a byte (0 to 255), so the open fails with ENODEV before any library is
    // started.
    EXPECT_EQ(mdev_open("dstxsw-259"), nullptr);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(platform::Calls("tnd_access_reg_init"), 0) << "no library was started for it";
}

TEST_F(PlatformFixture, SwitchWithoutItsLibrariesDoesNotOpen)
{
    // An empty filesystem over the library directory hides every library, so the open finds none
    // and fails with ENODEV.
    machine.sandbox().Tmpfs(platform::kLibraryDirectory);
    errno = 0;
    EXPECT_EQ(mdev_open("dstxsw-0"), nullptr);
    EXPECT_EQ(errno, ENODEV);
}

class JtagTransportTest : public PlatformFixture {
protected:
    void SetUp() override
    {
        PlatformFixture::SetUp();
        platform::InstallJtagSdk(machine.sandbox());
        // Index 2 is what the name "tqjtag_2" opens.
        platform::Attach(ZTK_SIM_JTAG, 2, platform::ModelEndpoint(device));
    }
};

TEST_F(JtagTransportTest, WordsThroughTheSdk)
{
    mfile* mf = mdev_open("tqjtag_2");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, ACCESS_JTAG);
    uint32_t id = 0;
    EXPECT_EQ(read_device_id(mf, &id), 4);
    EXPECT_EQ(mf->hw_dev_id, 0x24b);
    uint32_t word = 0;
    EXPECT_EQ(mread4(mf, 0x108, &word), 4);
    EXPECT_EQ(word, 0x99aabbccu);
    EXPECT_EQ(mwrite4(mf, 0x400, 0x12345678), 4);
    EXPECT_EQ(device->Peek(DeviceModel::kCrSpace, 0x400), 0x12345678u);
    // A block through the words it is made of.
    uint32_t block[4] = {};
    // 16 bytes are moved as four single-word transfers; block[1] is the word at 0x104.
    EXPECT_EQ(mread4_words(mf, 0x100, block, sizeof(block)), 16);
    EXPECT_EQ(block[1], 0x55667788u);

    // The SDK's failures are the transfers' failures.
    platform::InjectFault("TQJTAGRead", -1);
    EXPECT_EQ(mread4(mf, 0x108, &word), -1);
    platform::InjectFault("TQJTAGWrite", -1);
    EXPECT_EQ(mwrite4(mf, 0x400, 1), -1);
    // The refused write leaves the value written earlier at 0x400.
    EXPECT_EQ(device->Peek(DeviceModel::kCrSpace, 0x400), 0x12345678u);
    mdev_close(mf);
    EXPECT_EQ(platform::Calls("TQJTAGDelete"), 1);
}

TEST_F(PlatformFixture, JtagWithoutItsSdkDoesNotOpen)
{
    // As for the switch, hiding the SDK's directory makes the open fail with ENODEV.
    machine.sandbox().Tmpfs("/usr/lib64/ztk");
    errno = 0;
    EXPECT_EQ(mdev_open("tqjtag_2"), nullptr);
    EXPECT_EQ(errno, ENODEV);
}

// The mailbox lies directly in "/": the test runs in a root of its own.
class MailboxTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        machine.sandbox().PrivateRoot();
        machine.sandbox().Tmpfs("/var/log/ztk");
        device->Poke(DeviceModel::kCrSpace, 0x100, 0x11223344);
        device->Poke(DeviceModel::kCrSpace, 0x104, 0x55667788);
        machine.Start();
        // The peer is started only after the machine, and serves the mailbox for the device model.
        peer.Start();
    }

    ztk_sim::SimulatedMachine machine;
    std::shared_ptr<DeviceModel> device = std::make_shared<DeviceModel>(kIdWord);
    ztk_sim::platform::MailboxPeer peer{device};
};

TEST_F(MailboxTransportTest, WordsAndBlocksThroughThePeer)
{
    mfile* mf = mdev_open("/ztk_vorla_com");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, ACCESS_MAILBOX_FILE);
    uint32_t word = 0;
    EXPECT_EQ(mread4(mf, 0x104, &word), 4);
    EXPECT_EQ(word, 0x55667788u);
    EXPECT_EQ(mwrite4(mf, 0x200, 0xfeedf00d), 4);
    uint32_t block[3] = {};
    const uint32_t values[3] = {1, 2, 3};
    uint32_t written[3] = {1, 2, 3};
    EXPECT_EQ(mwrite4_block(mf, 0x204, written, sizeof(written)), 12);
    EXPECT_EQ(std::memcmp(written, values, sizeof(values)), 0);
    // Reads back the single word written at 0x200 followed by the first two words of the block
    // written at 0x204.
    EXPECT_EQ(mread4_block(mf, 0x200, block, sizeof(block)), 12);
    EXPECT_EQ(block[0], 0xfeedf00du);
    EXPECT_EQ(block[1], 1u);
    EXPECT_EQ(block[2], 2u);

    // A peer that stops answering fails the transfer; no request stays posted.
    peer.Stall(true);
    EXPECT_EQ(mread4(mf, 0x100, &word), -1);
    // Once the peer answers again the next read succeeds with the right word, so the stalled
    // request left nothing posted.
    peer.Stall(false);
    EXPECT_EQ(mread4(mf, 0x100, &word), 4);
    EXPECT_EQ(word, 0x11223344u);

    // No register reaches a device behind the mailbox: the device class
    // refuses them, and no firmware answers a command mailbox there.
    uint8_t image[8] = {};
    int status = 0;
    EXPECT_NE(maccess_reg(mf, kRegister, 1, image, sizeof(image), sizeof(image), sizeof(image), &status), 0);
    EXPECT_EQ(mdev_close(mf), 0);
}

}  // namespace
