// Gearbox names, and a gearbox lane behind a switch reached through the
// register-access tunnel plug-in, whose stand-in sends each request to the
// switch's firmware as a register access on the same handle.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/sim/SimulatedMachine.h"
#include "tests/sim/firmware/SimulatedFirmware.h"
#include "tests/sim/platform/PlatformBus.h"
#include "tests/sim/platform/StandIns.h"
#include "tests/sim/platform/TunnelledGearbox.h"
#include "tools_layouts/zqcr_error_codes.h"
#include "zqcr/zqcr.h"
#include "zqcr/zqcr_plugin.h"

namespace {

using ztk_sim::DeviceModel;
namespace platform = ztk_sim::platform;

// Register id that the lane's own chip serves; registers of the handle other than the tunnel's are
// sent to it.
constexpr uint16_t kChipRegister = 0x5001;
// A lane-3 gearbox name whose carrier is the switch's pciconf0 device.
constexpr const char* kLane = "switch_zq4123_pciconf0_gbox_ln3";

TEST(GearboxNamesTest, LanesManagersAndCarriers)
{
    struct Case {
        const char* name;
        uint32_t transport;
        int lane;
        int laneNumber;
        bool manager;
        uint8_t secondary;
        const char* managerName;
        uint32_t chipKind;
    };
    // Transport 1 is expected for zqusb names and 2 for dev-i2c names, with chipKind matching the
    // transport in each row. An unknown suffix such as "_gbox_x" gives lane -1 and the
    // "_gbox_mngr" manager name, yet still counts as a lane.
    const Case cases[] = {
        {"/dev/dvk/zqusb-1_gbox_ln3", 1, 3, 3, false, 0x48, "/dev/dvk/zqusb-1_gbox_lnmngr", 1},
        {"/dev/dvk/zqusb-1_gbox_mngr", 1, -1, 0, true, 0x33, "/dev/dvk/zqusb-1_gbox_mngr", 1},
        {"dev-i2c-3_ulmo_gbox_ln1", 2, 1, 1, false, 0x48, "dev-i2c-3_ulmo_gbox_lnmngr", 2},
        {"zqusb-1_gbox_x", 1, -1, 0, false, 0x48, "zqusb-1_gbox_mngr", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mfile mf{};
        char name[ZQCR_NAME_SIZE];
        // The name goes into a writable buffer of ZQCR_NAME_SIZE because the parser may rewrite it
        // in place, as the switch case below does.
        std::strcpy(name, c.name);
        ASSERT_EQ(parse_gearbox_name(name, sizeof(name), &mf), 0);
        EXPECT_STREQ(name, c.name) << "the name stays";
        EXPECT_EQ(mf.access_type, ACCESS_GEARBOX);
        EXPECT_EQ(mf.gbox.gearbox_transport, c.transport);
        EXPECT_EQ(mf.gbox.gearbox_lane, c.lane);
        EXPECT_EQ(mf.gbox.gearbox_lane_number, c.laneNumber);
        EXPECT_EQ(mf.gbox.is_gearbox_manager, c.manager ? 1u : 0u);
        EXPECT_EQ(mf.gbox.is_gearbox_lane, c.manager ? 0u : 1u);
        EXPECT_STREQ(mf.gbox.manager_name, c.managerName);
        EXPECT_EQ(mf.i2c_secondary, c.secondary);
        EXPECT_EQ(mf.i2c_addr_width, 1u) << "4-byte register addresses";
        EXPECT_EQ(mf.gbox.gearbox_chip_kind, c.chipKind);
    }
    mfile mf{};
    char name[ZQCR_NAME_SIZE] = "/dev/dvk/zq4123_pci_cr0";
    // A name that is not a gearbox name also returns 0 but sets nothing, so callers must check
    // gearbox_present or access_type, not the return value.
    EXPECT_EQ(parse_gearbox_name(name, sizeof(name), &mf), 0);
    EXPECT_EQ(mf.gbox.gearbox_present, 0u);
    EXPECT_EQ(mf.gbox.gearbox_lane, -1);
    EXPECT_EQ(mf.access_type, 0u);
}

TEST(GearboxNamesTest, BehindASwitchTheNameBecomesTheSwitchsPath)
{
    ztk_test::MountSandbox sandbox;
    platform::InstallTunnelPlugin(sandbox);
    mfile mf{};
    char name[ZQCR_NAME_SIZE] = "switch_sw1_gbox_ln2";
    ASSERT_EQ(parse_gearbox_name(name, sizeof(name), &mf), 0);
    // The caller's buffer now names the switch's device path, while open_name keeps the name as
    // given and the transport becomes 3.
    EXPECT_STREQ(name, "/dev/dvk/sw1");
    EXPECT_STREQ(mf.gbox.switch_path, "/dev/dvk/sw1");
    EXPECT_STREQ(mf.gbox.open_name, "switch_sw1_gbox_ln2");
    EXPECT_EQ(mf.gbox.gearbox_transport, 3u);
    ASSERT_NE(mf.gbox.plugin, nullptr);
    // A successful parse loads the tunnel plug-in into the handle, so each parse here is followed
    // by unload_plugin.
    unload_plugin(mf.gbox.plugin);

    // A remote switch keeps its name; a switch without its text gives an empty path.
    mfile remote{};
    char remoteName[ZQCR_NAME_SIZE] = "host:4000,switch_sw1_gbox_ln2";
    ASSERT_EQ(parse_gearbox_name(remoteName, sizeof(remoteName), &remote), 0);
    EXPECT_STREQ(remoteName, "host:4000,switch_sw1_gbox_ln2");
    unload_plugin(remote.gbox.plugin);
    mfile bare{};
    char bareName[ZQCR_NAME_SIZE] = "switch_gbox_ln2";
    ASSERT_EQ(parse_gearbox_name(bareName, sizeof(bareName), &bare), 0);
    // With no switch text between "switch_" and "_gbox", only the directory prefix remains.
    EXPECT_STREQ(bareName, "/dev/dvk/");
    unload_plugin(bare.gbox.plugin);

    // Without the plug-in the name opens nothing.
    sandbox.Tmpfs("/etc/ztk");
    mfile missing{};
    char missingName[ZQCR_NAME_SIZE] = "switch_sw1_gbox_ln2";
    EXPECT_EQ(parse_gearbox_name(missingName, sizeof(missingName), &missing), 1);
}

// The switch is an adapter of the kernel module whose firmware serves the
// tunnel register; lane 3 of the gearbox is a chip of its own.
class GearboxTunnelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::Reset();
        machine.sandbox().Tmpfs("/var/log/ztk");
        platform::InstallTunnelPlugin(machine.sandbox());
        switchDevice = machine.AddAdapter({0, 3, 0, 0}, 0x20b);
        firmware = std::make_unique<ztk_sim::SimulatedFirmware>(switchDevice);
        // The gearbox answers requests that reach the switch firmware's tunnel register.
        gearbox = std::make_unique<platform::TunnelledGearbox>(firmware->registers());
        for (uint32_t i = 0; i < 256; ++i) {
            // Word k of the chip's CR space from 0x1000 holds 0x6b000000 + k, so 0x1004 reads
            // 0x6b000001.
            chip->Poke(DeviceModel::kCrSpace, 0x1000 + 4 * i, 0x6b000000 + i);
        }
        chipRegisters->SetRegister(kChipRegister, {1, 2, 3, 4, 5, 6, 7, 8});
        // Lane 3 matches kLane, so the opened handle reaches this chip.
        gearbox->AddChip(3, chip, chipRegisters);
        // The machine starts only after the firmware, gearbox and chip are in place, and the open
        // comes last.
        machine.Start();
        mf = mdev_open(kLane);
        ASSERT_NE(mf, nullptr) << strerror(errno);
    }
    void TearDown() override
    {
        mdev_close(mf);
        platform::Reset();
    }

    std::shared_ptr<DeviceModel> switchDevice;
    std::unique_ptr<ztk_sim::SimulatedFirmware> firmware;
    std::unique_ptr<platform::TunnelledGearbox> gearbox;
    std::shared_ptr<DeviceModel> chip = std::make_shared<DeviceModel>(0x250);
    std::shared_ptr<ztk_sim::TlvFirmware> chipRegisters = std::make_shared<ztk_sim::TlvFirmware>();
    ztk_sim::SimulatedMachine machine; // goes first: no request reaches a firmware being torn down
    mfile* mf = nullptr;
};

TEST_F(GearboxTunnelTest, OpensOverTheSwitch)
{
    EXPECT_EQ(mf->access_type, ACCESS_GEARBOX);
    // dev_name is the switch's path: the handle is opened on the switch, and the gearbox is
    // reached through it.
    EXPECT_STREQ(mf->dev_name, "/dev/dvk/zq4123_pciconf0");
    EXPECT_EQ(mf->gbox.gearbox_transport, 3u);
    EXPECT_EQ(mf->gbox.gearbox_lane, 3);
    EXPECT_EQ(mf->hw_dev_id, 0x20b) << "the handle's mailbox is the switch's";
    EXPECT_EQ(mdev_block_chunk_size(mf), 256);
}

TEST_F(GearboxTunnelTest, CrWordsAndBlocksOfTheChip)
{
    uint32_t word = 0;
    EXPECT_EQ(mread4(mf, 0x1004, &word), 4);
    EXPECT_EQ(word, 0x6b000001u);
    EXPECT_EQ(mwrite4(mf, 0x2000, 0xabcdef01), 4);
    EXPECT_EQ(chip->Peek(DeviceModel::kCrSpace, 0x2000), 0xabcdef01u);
    // The write lands in the chip's CR space, and the switch's word at the same address stays 0.
    EXPECT_EQ(switchDevice->Peek(DeviceModel::kCrSpace, 0x2000), 0u) << "not the switch's";

    int before = gearbox->Requests();
    std::vector<uint32_t> block(150);
    EXPECT_EQ(mread4_block(mf, 0x1000, block.data(), 600), 600);
    EXPECT_EQ(gearbox->Requests() - before, 3) << "256, 256 and 88 bytes";
    EXPECT_EQ(block[149], 0x6b000000u + 149);
    std::vector<uint32_t> values(70, 0x11);
    values[69] = 0x77;
    // 70 words make 280 bytes; the last, 0x77, lands at 0x3000 + 69 * 4 = 0x3114.
    EXPECT_EQ(mwrite4_block(mf, 0x3000, values.data(), 280), 280);
    EXPECT_EQ(values[69], 0x77u) << "the caller's block stays";
    EXPECT_EQ(chip->Peek(DeviceModel::kCrSpace, 0x3000 + 69 * 4), 0x77u);
    EXPECT_EQ(mf->gbox.gearbox_transport, 3u);
}

TEST_F(GearboxTunnelTest, RegistersOfTheLaneThroughTheTunnel)
{
    std::vector<uint8_t> image(8);
    int status = -1;
    EXPECT_EQ(maccess_reg(mf, kChipRegister, 1, image.data(), 8, 8, 8, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(image, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    std::vector<uint8_t> set = {9, 8, 7, 6, 5, 4, 3, 2};
    // The bytes written are kept apart, so the check compares the chip's register with what was
    // sent even if the call writes back into set.
    std::vector<uint8_t> sent = set;
    EXPECT_EQ(maccess_reg(mf, kChipRegister, 2, set.data(), 8, 8, 8, &status), 0);
    EXPECT_EQ(chipRegisters->Register(kChipRegister), sent);
    EXPECT_EQ(mf->gbox.gearbox_transport, 3u);

    // The chip's register statuses come back as the library's codes.
    struct Case {
        uint8_t chipStatus;
        int code;
    };
    // Each raw chip status is injected in turn and must come back as the library code paired with
    // it.
    for (Case c : {Case{1, ME_REG_ACCESS_DEVICE_BUSY}, Case{7, ME_REG_ACCESS_BAD_PARAMETER},
                   Case{0x70, ME_REG_ACCESS_FW_INTERNAL_ERROR}, Case{5, ME_REG_ACCESS_UNKNOWN_ERROR}}) {
        chipRegisters->InjectStatus(kChipRegister, c.chipStatus);
        EXPECT_EQ(maccess_reg(mf, kChipRegister, 1, image.data(), 8, 8, 8, &status), c.code) << int{c.chipStatus};
    }
    EXPECT_EQ(maccess_reg(mf, 0x5999, 1, image.data(), 8, 8, 8, &status), ME_REG_ACCESS_NOT_SUPPORTED)
        << "a register the chip lacks";

    // Too large for the tunnel; the handle stays a tunnelled one.
    std::vector<uint8_t> large(260);
    int before = gearbox->Requests();
    // A 260-byte image is refused as too large before any request reaches the gearbox, as the
    // unchanged count shows.
    EXPECT_EQ(maccess_reg(mf, kChipRegister, 1, large.data(), 260, 260, 260, &status),
              ME_REG_ACCESS_SIZE_TOO_LARGE);
    EXPECT_EQ(gearbox->Requests(), before);
    EXPECT_EQ(mf->gbox.gearbox_transport, 3u);
}

TEST_F(GearboxTunnelTest, TheTunnelRegisterItselfGoesToTheSwitch)
{
    // A request of the tunnel's own form, sent as a register of the handle:
    // the switch's firmware carries it, not the tunnel once more.
    std::vector<uint8_t> request(MDDT_REQUEST_SIZE);
    // Fills the request's fields and its address at offset 8; the answer's data word comes back at
    // offset 12.
    request[0] = 3;
    request[2] = 2;
    request[4] = 1;
    uint32_t address = 0x1008;
    std::memcpy(&request[8], &address, 4);
    int status = -1;
    int tunnelCalls = platform::Calls("reg_access_mddt");
    EXPECT_EQ(maccess_reg(mf, MDDT_REGISTER_ID, 1, request.data(), MDDT_REQUEST_SIZE, MDDT_REQUEST_SIZE,
                          MDDT_REQUEST_SIZE, &status),
              0);
    // An unchanged plug-in call count shows that the switch's firmware served this request itself.
    EXPECT_EQ(platform::Calls("reg_access_mddt"), tunnelCalls);
    uint32_t word;
    std::memcpy(&word, &request[12], 4);
    // Address 0x1008 is chip word 2, 0x6b000002.
    EXPECT_EQ(word, 0x6b000002u);
}

TEST_F(GearboxTunnelTest, FaultsOfThePlugIn)
{
    // The tunnel plug-in is made to fail, and maccess_reg below hands back its result 5 unchanged.
    platform::InjectFault("reg_access_mddt", 5, 4);
    uint32_t word = 0x5a5a5a5a;
    EXPECT_EQ(mread4(mf, 0x1000, &word), 0) << "a gearbox word that fails gives 0";
    EXPECT_EQ(mwrite4(mf, 0x1000, 1), 0);
    std::vector<uint32_t> block(8);
    testing::internal::CaptureStderr();
    EXPECT_EQ(mread4_block(mf, 0x1000, block.data(), 32), 0);
    // A failed block read returns 0 bytes and prints exactly this one line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "-E- Failed to write data block over MDDT.\n");
    std::vector<uint8_t> image(8);
    int status = 0;
    EXPECT_EQ(maccess_reg(mf, kChipRegister, 1, image.data(), 8, 8, 8, &status), 5) << "the plug-in's result";
    // The chip's word at 0x1000 is still the seeded one, so the failed write reached nothing.
    EXPECT_EQ(chip->Peek(DeviceModel::kCrSpace, 0x1000), 0x6b000000u);
}

TEST(GearboxOpenTest, ALaneBehindASwitchNeedsItsPlugIn)
{
    ztk_sim::SimulatedMachine machine;
    machine.AddAdapter({0, 3, 0, 0}, 0x20b);
    // An empty /etc/ztk leaves the tunnel plug-in out, so the lane's open must fail with ENOENT.
    machine.sandbox().Tmpfs("/etc/ztk");
    machine.sandbox().Tmpfs("/var/log/ztk");
    machine.Start();
    errno = 0;
    EXPECT_EQ(mdev_open(kLane), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // A gearbox name that names no carrier.
    errno = 0;
    EXPECT_EQ(mdev_open("/dev/dvk/plain_gbox_ln1"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
