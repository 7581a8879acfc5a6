// Register access through the tools HCR of the two device ids without ICMD,
// in block and in 8-byte-piece mode, on the CR node's paired configuration
// node.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/sim/SimulatedMachine.h"
#include "tests/sim/firmware/SimulatedFirmware.h"
#include "tools_layouts/zqcr_error_codes.h"
#include "zqcr/reg_access/tools_hcr.h"
#include "zqcr/tests/RegisterTestSupport.h"
#include "zqcr/zqcr.h"

namespace {

using ztk_sim::DeviceModel;
using ztk_sim::SimulatedFirmware;
using ztk_sim::ToolsHcrOptions;
using zqcr_test::Pattern;
using zqcr_test::RecordedSleeps;

// Start opens this CR node, and each test checks that after every HCR access, whether it succeeds
// or fails, the handle's access_type is back to ACCESS_PCI_MEMORY.
constexpr const char* kCrNode = "/dev/dvk/zq4123_pci_cr0";
// These opcodes are as recorded by hcr().Opcodes(); 0x70 and 0x71 appear only in piece mode, as
// CommandsOfOneRegister expects.
constexpr uint16_t kRegisterAccess = 0x3b;
constexpr uint16_t kWriteMailbox = 0x70;
constexpr uint16_t kReadMailbox = 0x71;

// Mode sets options.blockWritable in the simulated HCR; the handle records the outcome in
// tools_hcr_reg_access, 1 for kBlock and -1 for kPieces.
enum class Mode { kBlock, kPieces };

class ToolsHcrTest : public zqcr_test::RegisterAccessTest {
protected:
    // Every test calls Start first, because device, firmware and mf are unset until it runs;
    // kRegister is seeded with a 16-byte pattern of 0x40 that ConfigurationNodeHandleNeedsNoSwitch
    // reads back.
    void Start(Mode mode = Mode::kBlock, uint32_t hwId = 0x1f5)
    {
        device = machine.AddAdapter({0, 3, 0, 0}, hwId);
        ToolsHcrOptions options;
        options.blockWritable = mode == Mode::kBlock;
        firmware = std::make_unique<SimulatedFirmware>(device, ztk_sim::IcmdOptions{}, options);
        firmware->registers().SetRegister(kRegister, Pattern(16, 0x40));
        machine.Start();
        mf = mdev_open(kCrNode);
        ASSERT_NE(mf, nullptr) << strerror(errno);
        ASSERT_EQ(mf->access_type, ACCESS_PCI_MEMORY);
    }

    ztk_sim::ToolsHcrEngine& hcr() { return firmware->hcr(); }
};

class ToolsHcrModeTest : public ToolsHcrTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(ToolsHcrModeTest, RegistersOfEverySizeUpToTheLimit)
{
    Start(GetParam());
    EXPECT_EQ(mdev_icmd_supported(mf), 0);
    EXPECT_EQ(mdev_tools_hcr_supported(mf), 1);
    // 268 is the 288-byte mailbox less the 20 bytes ahead of the register, the same 20 as in the
    // 20 + 16 of CommandsOfOneRegister.
    EXPECT_EQ(mdev_max_reg_size(mf, 1), 268);
    // Each ++id gives each size its own register, 0x9101 to 0x9104, so the oversize Get at the end
    // is aimed at 0x9104.
    uint16_t id = 0x9100;
    for (uint32_t size : {4u, 16u, 100u, 268u}) {
        SCOPED_TRACE(size);
        firmware->registers().SetRegister(++id, Pattern(size, static_cast<uint8_t>(size)));
        std::vector<uint8_t> image(size);
        EXPECT_EQ(Get(image, id), ME_SUCCESS);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(image, Pattern(size, static_cast<uint8_t>(size)));
        std::vector<uint8_t> written = Pattern(size, 0x77);
        image = written;
        EXPECT_EQ(Access(2, image, id), ME_SUCCESS);
        EXPECT_EQ(firmware->registers().Register(id), written);
        EXPECT_EQ(mf->access_type, ACCESS_PCI_MEMORY) << "back on the handle's own node";
    }
    EXPECT_EQ(mf->tools_hcr_reg_access, GetParam() == Mode::kBlock ? 1 : -1);
    EXPECT_TRUE(hcr().SemaphoreFree());

    // The 269-byte request is refused before any command reaches the HCR, so the command count
    // must not move.
    const uint64_t before = hcr().Commands();
    std::vector<uint8_t> tooLarge(269);
    EXPECT_EQ(Get(tooLarge, id), ME_REG_ACCESS_SIZE_TOO_LARGE);
    EXPECT_EQ(hcr().Commands(), before);
}

// One register GET: in block mode a single command; in pieces the whole
// mailbox goes in through 36 writes of 8 bytes and the answer comes out in
// pieces of 8.
TEST_P(ToolsHcrModeTest, CommandsOfOneRegister)
{
    Start(GetParam());
    std::vector<uint8_t> image(16);
    // This first Get absorbs commands issued only once per handle, such as the support query, so
    // only one register access is counted.
    ASSERT_EQ(Get(image), ME_SUCCESS);
    const size_t before = hcr().Opcodes().size();
    ASSERT_EQ(Get(image), ME_SUCCESS);
    std::vector<uint16_t> opcodes = hcr().Opcodes();
    opcodes.erase(opcodes.begin(), opcodes.begin() + static_cast<ptrdiff_t>(before));
    std::vector<uint16_t> expected;
    if (GetParam() == Mode::kBlock) {
        expected = {kRegisterAccess};
    } else {
        // 36 writes of 8 bytes fill the whole 288-byte mailbox; the answer of 36 bytes is read as
        // 5 pieces.
        expected.assign(36, kWriteMailbox);
        expected.push_back(kRegisterAccess);
        expected.insert(expected.end(), 5, kReadMailbox); // 20 + 16 bytes, padded to 40
    }
    EXPECT_EQ(opcodes, expected);
}

TEST_P(ToolsHcrModeTest, EveryCommandStatusBecomesItsCode)
{
    Start(GetParam());
    std::vector<uint8_t> image(16);
    // A successful Get first, so each injected status hits a register command rather than the
    // query.
    ASSERT_EQ(Get(image), ME_SUCCESS);
    const struct {
        uint8_t status;
        int code;
    } cases[] = {{1, 768}, {2, 771}, {3, 774}, {4, 773}, {5, 776}, {6, 776}, {7, 776},
                 {8, 776}, {9, 775}, {10, 776}, {12, 776}, {0xff, 776}};
    for (const auto& c : cases) {
        hcr().FailNextCommand(c.status);
        EXPECT_EQ(Get(image), c.code) << "status " << int{c.status};
        EXPECT_TRUE(hcr().SemaphoreFree());
        EXPECT_EQ(mf->access_type, ACCESS_PCI_MEMORY);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ToolsHcrModeTest, ::testing::Values(Mode::kBlock, Mode::kPieces),
                         [](const auto& info) { return info.param == Mode::kBlock ? "Block" : "Pieces"; });

TEST_F(ToolsHcrTest, RegisterStatusesAsThroughIcmd)
{
    Start();
    std::vector<uint8_t> image(16);
    // The register-level status comes from the firmware's register table, apart from the HCR
    // status, and maps to the same codes as over ICMD.
    firmware->registers().InjectStatus(kRegister, 0x70);
    EXPECT_EQ(Get(image), ME_REG_ACCESS_FW_INTERNAL_ERROR);
    EXPECT_EQ(Get(image, 0x1234), ME_REG_ACCESS_REG_NOT_SUPPORTED);
}

TEST_F(ToolsHcrTest, StringTlvTakesItsPlaceInTheMailbox)
{
    zqcr_test::ScopedEnv on("USE_TLV_STRING_REG_ACCESS", "1");
    Start();
    firmware->registers().SetRegister(0x9300, Pattern(136, 1));
    firmware->registers().SetStringText("ok");
    // With the string TLV on, the limit drops to 136, and a 137-byte Get is refused; the text "ok"
    // is copied into string_tlv_text.
    EXPECT_EQ(mdev_max_reg_size(mf, 1), 136) << "288 bytes less 152 of TLV headers";
    std::vector<uint8_t> image(136);
    EXPECT_EQ(Get(image, 0x9300), ME_SUCCESS);
    EXPECT_EQ(image, Pattern(136, 1));
    EXPECT_STREQ(mf->string_tlv_text, "ok");
    image.resize(137);
    EXPECT_EQ(Get(image, 0x9300), ME_REG_ACCESS_SIZE_TOO_LARGE);
}

TEST_F(ToolsHcrTest, SemaphoreHeldByAnotherClientTimesOut)
{
    Start();
    std::vector<uint8_t> image(16);
    ASSERT_EQ(Get(image), ME_SUCCESS);
    // With the semaphore held, 1024 polls are made with 1023 waits, each under 5 ms, before
    // ME_SEMAPHORE_LOCKED is returned.
    hcr().HoldSemaphore();
    RecordedSleeps sleeps;
    EXPECT_EQ(Get(image), ME_SEMAPHORE_LOCKED);
    EXPECT_EQ(sleeps.waits().size(), 1023u) << "1024 reads with a wait between two";
    EXPECT_TRUE(std::all_of(sleeps.waits().begin(), sleeps.waits().end(), [](unsigned int ms) { return ms < 5; }));
    EXPECT_EQ(mf->access_type, ACCESS_PCI_MEMORY);
}

TEST_F(ToolsHcrTest, GoBitThatNeverClears)
{
    Start();
    std::vector<uint8_t> image(16);
    ASSERT_EQ(Get(image), ME_SUCCESS);
    hcr().NeverComplete();
    RecordedSleeps sleeps;
    EXPECT_EQ(Get(image), ME_TOOLS_HCR_TIMEOUT);
    // 2000 status reads, the first seven without a wait, give 1993 waits; the first five double
    // from 1 ms to 8 ms and stay there. After the timeout the semaphore is released.
    ASSERT_EQ(sleeps.waits().size(), 2000u - 7) << "2000 reads, the first seven back to back";
    EXPECT_EQ(std::vector<unsigned int>(sleeps.waits().begin(), sleeps.waits().begin() + 5),
              (std::vector<unsigned int>{1, 2, 4, 8, 8}));
    EXPECT_TRUE(hcr().SemaphoreFree());
}

TEST_F(ToolsHcrTest, GoBitOfAnotherCommandStillSet)
{
    Start();
    std::vector<uint8_t> image(16);
    ASSERT_EQ(Get(image), ME_SUCCESS);
    // A go bit already set by another command yields ME_TOOLS_HCR_BUSY.
    hcr().StartForeignCommand();
    RecordedSleeps sleeps;
    EXPECT_EQ(Get(image), ME_TOOLS_HCR_BUSY);
}

// A device whose HCR refuses the query has no register transport: limit 0.
TEST_F(ToolsHcrTest, RefusedQueryMeansNoRegisterAccess)
{
    Start();
    // No Get precedes this, so status 2 refuses the support query itself; every size is then too
    // large, and Commands stays 1 because the refusal is not asked again.
    hcr().FailNextCommand(2);
    std::vector<uint8_t> image(16);
    EXPECT_EQ(mdev_max_reg_size(mf, 1), 0);
    EXPECT_EQ(Get(image), ME_REG_ACCESS_SIZE_TOO_LARGE);
    EXPECT_EQ(hcr().Commands(), 1u) << "the refusal is kept";
}

TEST_F(ToolsHcrTest, QueryIsAskedAgainWhileTheSemaphoreIsHeld)
{
    Start();
    // Unlike a refusal, a held semaphore is not kept as the answer: once 0 is written to the
    // semaphore address, the query is repeated and succeeds.
    hcr().HoldSemaphore();
    {
        RecordedSleeps sleeps;
        EXPECT_EQ(mdev_tools_hcr_supported(mf), 0);
    }
    device->Write(DeviceModel::kCrSpace, ztk_sim::ToolsHcrEngine::kSemaphoreAddress, 0);
    EXPECT_EQ(mdev_tools_hcr_supported(mf), 1);
    std::vector<uint8_t> image(16);
    EXPECT_EQ(Get(image), ME_SUCCESS);
}

TEST_F(ToolsHcrTest, MailboxBounds)
{
    Start();
    std::vector<uint8_t> buffer(300);
    // As these calls show, the fifth argument must be a non-negative multiple of 8, and the sizes,
    // padded to 8, must fit 288 bytes: 283 pads to 288 and passes, while 284 at offset 8 and a
    // 289-byte write do not.
    EXPECT_EQ(tools_hcr_mailbox_command(mf, 1, 0x71, 0, 0, buffer.data(), 0, 283, 1, 1), ME_SUCCESS)
        << "283 bytes pad to 288";
    EXPECT_EQ(tools_hcr_mailbox_command(mf, 1, 0x71, 0, 8, buffer.data(), 0, 284, 1, 1), ME_BAD_PARAMETER);
    EXPECT_EQ(tools_hcr_mailbox_command(mf, 1, 0x71, 0, 4, buffer.data(), 0, 8, 1, 1), ME_BAD_PARAMETER);
    EXPECT_EQ(tools_hcr_mailbox_command(mf, 1, 0x71, 0, -8, buffer.data(), 0, 8, 1, 1), ME_BAD_PARAMETER);
    EXPECT_EQ(tools_hcr_mailbox_command(mf, 1, 0x70, 0, 0, buffer.data(), 289, 0, 0, 1), ME_BAD_PARAMETER);
    EXPECT_EQ(mf->access_type, ACCESS_PCI_MEMORY);
}

TEST_F(ToolsHcrTest, ConfigurationNodeHandleNeedsNoSwitch)
{
    Start();
    mdev_close(mf);
    // A handle opened on the configuration node uses it directly, so access_type stays
    // ACCESS_PCI_CONFIG.
    mf = mdev_open("/dev/dvk/zq4123_pciconf0");
    ASSERT_NE(mf, nullptr);
    std::vector<uint8_t> image(16);
    EXPECT_EQ(Get(image), ME_SUCCESS);
    EXPECT_EQ(image, Pattern(16, 0x40));
    EXPECT_EQ(mf->access_type, ACCESS_PCI_CONFIG);
}

}  // namespace
