// Register access through the ICMD mailbox of a simulated firmware, over the
// kernel module's configuration node: the capability's ICMD space (kernel
// VSEC) and plain CR space at the database's addresses.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/sim/SimulatedMachine.h"
#include "tests/sim/firmware/SimulatedFirmware.h"
#include "tools_layouts/zqcr_error_codes.h"
#include "zqcr/reg_access/icmd.h"
#include "zqcr/tests/RegisterTestSupport.h"
#include "zqcr/zqcr.h"

namespace {

using ztk_sim::DeviceModel;
using ztk_sim::IcmdOptions;
using ztk_sim::KernelModuleFs;
using ztk_sim::SimulatedFirmware;
using zqcr_test::Pattern;
using zqcr_test::RecordedSleeps;
using zqcr_test::ScopedEnv;

// Configuration node that Start opens for the adapter, which it adds at 0:3.0 under the name
// "zq4123".
constexpr const char* kConfig = "/dev/dvk/zq4123_pciconf0";
// Hardware id word given to AddAdapter. NoIcmdInFlashRecovery also sets it as the sysfs PCI device
// id.
constexpr uint32_t kLinqor = 0x20b;
// Codes of requests recorded by the simulated kernel module. RequestsOf uses them as filters.
constexpr uint32_t kDmaTransfer = 0xc410d20a;
constexpr uint32_t kWrite4Block = 0x410cd205;
constexpr uint32_t kRead4 = 0x800cd207;

// kCapability leaves the handle's vendor capability usable and lets the firmware expose its
// capability spaces. kCrSpace turns both off, so the library must find the mailbox at CR-space
// addresses.
enum class Flavour { kCapability, kCrSpace };

class IcmdTest : public zqcr_test::RegisterAccessTest {
protected:
    // Start overwrites vsecUsable and capabilitySpaces from the flavour, so values a caller passes
    // for those two are ignored. The adapter and firmware must exist before machine.Start, and the
    // node is opened only after it. kRegister is seeded with a 16-byte pattern for Get to read.
    void Start(Flavour flavour = Flavour::kCapability, KernelModuleFs::Function options = {},
               IcmdOptions icmdOptions = {}, ztk_sim::SysfsPciFunction sysfs = {})
    {
        options.vsecUsable = flavour == Flavour::kCapability;
        icmdOptions.capabilitySpaces = flavour == Flavour::kCapability;
        device = machine.AddAdapter({0, 3, 0, 0}, kLinqor, "zq4123", options, sysfs);
        firmware = std::make_unique<SimulatedFirmware>(device, icmdOptions);
        firmware->registers().SetRegister(kRegister, Pattern(16, 0x40));
        machine.Start();
        mf = mdev_open(kConfig);
        ASSERT_NE(mf, nullptr) << strerror(errno);
        // Confirms the handle really took the flavour's path, not a fallback to the other one.
        ASSERT_EQ(mf->vsec_supported != 0, flavour == Flavour::kCapability);
    }

    // Count of ICMD commands the simulated firmware has run. Tests compare it before and after a
    // call to show the call was refused before reaching the mailbox.
    uint64_t Commands() { return firmware->icmd().Commands(); }

    // Keeps, in order, the requests with the given code that the module recorded since its last
    // ClearRequests.
    std::vector<KernelModuleFs::Request> RequestsOf(uint32_t command)
    {
        std::vector<KernelModuleFs::Request> found;
        for (const auto& request : machine.module().Requests()) {
            if (request.command == command) {
                found.push_back(request);
            }
        }
        return found;
    }
};

// Runs each TEST_P below once per Flavour, as instantiated further down.
class IcmdFlavourTest : public IcmdTest, public ::testing::WithParamInterface<Flavour> {};

TEST_P(IcmdFlavourTest, RegistersOfEverySizeUpToTheLimit)
{
    Start(GetParam());
    // 812 bytes is the largest method-1 image here. The loop's sizes run from one word up to
    // exactly this limit.
    EXPECT_EQ(mdev_max_reg_size(mf, 1), 812);
    // The pre-increment gives each size its own register, 0x9101 to 0x9106, so an image left by
    // one size cannot pass for another.
    uint16_t id = 0x9100;
    for (uint32_t size : {4u, 16u, 160u, 256u, 700u, 812u}) {
        SCOPED_TRACE(size);
        // The fill byte is the size cut to 8 bits, e.g. 700 gives 0xBC and 812 gives 0x2C, so
        // neighbouring registers hold different bytes.
        firmware->registers().SetRegister(++id, Pattern(size, static_cast<uint8_t>(size)));
        std::vector<uint8_t> image(size);
        EXPECT_EQ(Get(image, id), ME_SUCCESS);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(image, Pattern(size, static_cast<uint8_t>(size)));

        std::vector<uint8_t> written = Pattern(size, 0x77);
        image = written;
        // Method 2 writes. The firmware's stored copy must then equal the bytes sent.
        EXPECT_EQ(Access(2, image, id), ME_SUCCESS);
        EXPECT_EQ(firmware->registers().Register(id), written);
    }
    // Plain register access uses opcode 0x9001. With String TLV on,
    // StringTlvCarriesTheFirmwaresText sees 0x9003 instead.
    EXPECT_EQ(firmware->icmd().LastOpcode(), 0x9001);
    EXPECT_TRUE(firmware->icmd().SemaphoreFree());

    uint64_t before = Commands();
    std::vector<uint8_t> tooLarge(813);
    // id is now 0x9106, the 812-byte register. One byte over the limit is refused, and the command
    // count does not move.
    EXPECT_EQ(Get(tooLarge, id), ME_REG_ACCESS_SIZE_TOO_LARGE);
    EXPECT_EQ(Commands(), before) << "refused before anything is sent";
    EXPECT_EQ(mdev_close(mf), 0);
    mf = nullptr;
}

// An image that ends inside a word reaches the firmware byte for byte.
TEST_P(IcmdFlavourTest, ImagesThatEndInsideAWordKeepTheirBytes)
{
    Start(GetParam());
    std::vector<uint8_t> seen;
    // The handler records the first 8 bytes of the mailbox image, answers by reversing the first
    // 6, and returns status 0 for success.
    firmware->icmd().SetHandler([&seen](uint16_t, std::vector<uint8_t>& image, uint32_t&) {
        seen.assign(image.begin(), image.begin() + 8);
        std::reverse(image.begin(), image.begin() + 6);
        return uint8_t{0};
    });
    std::vector<uint8_t> image = {1, 2, 3, 4, 5, 6};
    // Write size 6 and read size 6: the image ends two bytes into its second 32-bit word.
    ASSERT_EQ(icmd_execute(mf, 0x1234, image.data(), 6, 6, 0), ME_SUCCESS);
    // The second word's last two bytes arrive as zeros.
    EXPECT_EQ(seen, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0, 0}));
    // Only the 6 requested bytes come back into the caller's 6-byte vector.
    EXPECT_EQ(image, (std::vector<uint8_t>{6, 5, 4, 3, 2, 1}));
}

TEST_P(IcmdFlavourTest, SemaphoreHeldByAnotherClientTimesOut)
{
    Start(GetParam());
    std::vector<uint8_t> image(16);
    // This first Get sets the mailbox up, so the timeout below measures only the semaphore tries.
    ASSERT_EQ(Get(image), ME_SUCCESS);
    firmware->icmd().HoldSemaphore();
    {
        // Collects each wait the library asks for while it is in scope, so the test can count and
        // size the waits.
        RecordedSleeps sleeps;
        EXPECT_EQ(Get(image), ME_ICMD_SEMAPHORE_TIMEOUT);
        EXPECT_EQ(sleeps.waits().size(), 255u) << "256 tries with a wait between two";
        // Every wait between tries is short, under 50 ms each.
        EXPECT_TRUE(std::all_of(sleeps.waits().begin(), sleeps.waits().end(), [](unsigned int ms) { return ms < 50; }));
    }
    // A timed-out client leaves a semaphore held by someone else untouched. Only its release lets
    // the next Get succeed.
    EXPECT_FALSE(firmware->icmd().SemaphoreFree()) << "the other client's semaphore is left alone";
    firmware->icmd().ReleaseSemaphore();
    EXPECT_EQ(Get(image), ME_SUCCESS);
}

TEST_P(IcmdFlavourTest, StaticConfigurationNotDoneFailsEveryCommand)
{
    Start(GetParam());
    firmware->icmd().SetStaticConfigDone(false);
    std::vector<uint8_t> image(16);
    EXPECT_EQ(Get(image), ME_ICMD_NOT_READY);
    EXPECT_EQ(Get(image), ME_ICMD_NOT_READY);
    // The handle records state 2, yet a later Get looks again: once the flag is set, the next call
    // succeeds.
    EXPECT_EQ(mf->static_cfg_state, 2);
    // Refused before the mailbox, and without leaving the semaphore taken.
    EXPECT_EQ(Commands(), 0u);
    EXPECT_TRUE(firmware->icmd().SemaphoreFree());
    firmware->icmd().SetStaticConfigDone(true);
    EXPECT_EQ(Get(image), ME_SUCCESS);
}

TEST_P(IcmdFlavourTest, GoBitAlreadySetByAnotherCommand)
{
    Start(GetParam());
    // Sets the go bit as if another command were in flight. The library gives up with a general
    // error and gives back the semaphore it took.
    firmware->icmd().StartForeignCommand();
    std::vector<uint8_t> image(16);
    EXPECT_EQ(Get(image), ME_GENERAL_ERROR);
    EXPECT_TRUE(firmware->icmd().SemaphoreFree());
}

// The name generator turns each parameter into the test-name suffix "Capability" or "CrSpace".
INSTANTIATE_TEST_SUITE_P(Flavours, IcmdFlavourTest, ::testing::Values(Flavour::kCapability, Flavour::kCrSpace),
                         [](const auto& info) { return info.param == Flavour::kCapability ? "Capability" : "CrSpace"; });

// Register status s comes back as its code: the table of the library's codes.
TEST_F(IcmdTest, EveryRegisterStatusBecomesItsCode)
{
    Start();
    // Statuses 1 to 9 map to 259 to 267, e.g. 4 gives 262. Six other statuses have their own
    // codes, and every remaining status falls to 268.
    auto expected = [](int s) {
        if (s >= 1 && s <= 9) {
            return 258 + s;
        }
        switch (s) {
        case 0x0e: return 275;
        case 0x20: return 272;
        case 0x21: return 273;
        case 0x22: return 270;
        case 0x24: return 271;
        case 0x70: return 274;
        default: return 268;
        }
    };
    // All 127 nonzero 7-bit statuses. The fixture's status field must keep the raw value next to
    // the mapped code.
    for (int s = 1; s <= 0x7f; ++s) {
        firmware->registers().InjectStatus(kRegister, static_cast<uint8_t>(s));
        std::vector<uint8_t> image(16);
        EXPECT_EQ(Get(image), expected(s)) << "status " << s;
        EXPECT_EQ(status, s);
    }
    std::vector<uint8_t> image(16);
    EXPECT_EQ(Get(image, 0x1234), ME_REG_ACCESS_REG_NOT_SUPPORTED) << "a register the firmware lacks";
}

TEST_F(IcmdTest, EveryIcmdStatusBecomesItsCodeAndKeepsItsSyndrome)
{
    Start();
    const struct {
        uint8_t status;
        int code;
    } cases[] = {{1, 513}, {2, 514}, {3, 515}, {4, 516}, {5, 517}, {6, 526}, {7, 527}, {8, 525}, {9, 525}, {0xff, 525}};
    for (const auto& c : cases) {
        // The syndrome carries 0xab in its top byte. For status 6 the firmware reports 0xab000006
        // and the handle keeps 6.
        firmware->icmd().FailNextCommand(c.status, 0xab000000u | c.status);
        std::vector<uint8_t> image(16);
        EXPECT_EQ(Get(image), c.code) << "status " << int{c.status};
        EXPECT_EQ(mf->syndrome, c.status) << "the low 24 bits of the syndrome";
    }
    EXPECT_TRUE(firmware->icmd().SemaphoreFree());
}

TEST_F(IcmdTest, GoBitThatNeverClearsEndsAfterTheLastPoll)
{
    const struct {
        const char* timeout;
        const char* firstSleep;
        std::vector<unsigned int> waits;
    } cases[] = {
        {"12", nullptr, {1, 2, 4, 8, 8, 8, 8}},
        {"7", "20", {20, 1, 2, 4, 8}},
        {"0", nullptr, {}},
        {"5", "x", {}},
    };
    Start();
    std::vector<uint8_t> image(16);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout);
        // The go bit never clears, so every case ends in the busy-bit timeout.
        firmware->icmd().NeverComplete();
        {
            ScopedEnv timeout("ZTK_ICMD_TIMEOUT", c.timeout);
            ScopedEnv firstSleep("ZTK_CMD_SLEEP", c.firstSleep);
            RecordedSleeps sleeps;
            EXPECT_EQ(Get(image), ME_ICMD_BUSY_BIT_TIMEOUT);
            EXPECT_EQ(sleeps.waits(), c.waits);
            // The semaphore is given back even when a command is abandoned.
            EXPECT_TRUE(firmware->icmd().SemaphoreFree());
        }
        // The firmware gets done with the abandoned command; the next one runs.
        firmware->icmd().SetCompletionDelay(0);
        EXPECT_EQ(Get(image), ME_SUCCESS);
    }
}

TEST_F(IcmdTest, ATimeoutThatIsNoNumberMeansTheDefault)
{
    Start();
    firmware->icmd().NeverComplete();
    // "12x" is not a whole number, so the default applies. By the timeout-minus-5 count, 5115
    // waits means a default of 5120, and the back-off has long since reached its cap of 8.
    ScopedEnv timeout("ZTK_ICMD_TIMEOUT", "12x");
    RecordedSleeps sleeps;
    std::vector<uint8_t> image(16);
    EXPECT_EQ(Get(image), ME_ICMD_BUSY_BIT_TIMEOUT);
    ASSERT_EQ(sleeps.waits().size(), 5120u - 5);
    EXPECT_EQ(sleeps.waits().back(), 8u);
}

// The first polls are back to back: a firmware that is done at once costs no
// sleep, a slower one is waited for with the back-off.
TEST_F(IcmdTest, NoSleepWhereTheFirmwareIsDone)
{
    const struct {
        // Polls 0 to 5 run back to back. Before poll 6 comes a wait of 1, then 2, then 4, then 8
        // before each later poll.
        unsigned polls; // the poll that finds the command done
        std::vector<unsigned int> waits;
    } cases[] = {
        {0, {}},
        {5, {}},
        {6, {1}},
        {7, {1, 2}},
        {11, {1, 2, 4, 8, 8, 8}},
    };
    Start();
    std::vector<uint8_t> image(16);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.polls);
        firmware->icmd().SetCompletionDelay(c.polls);
        RecordedSleeps sleeps;
        // Three Gets per case show the back-off starts anew for each command instead of carrying
        // over from the last one.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(Get(image), ME_SUCCESS);
            EXPECT_EQ(sleeps.waits(), c.waits);
            sleeps.clear();
        }
    }
}

TEST_F(IcmdTest, WrongMailboxVersionInCrSpace)
{
    Start(Flavour::kCrSpace);
    // A CR-space mailbox of version 2 is refused during set-up, before any command is sent.
    firmware->icmd().SetVersion(2);
    std::vector<uint8_t> image(16);
    EXPECT_EQ(Get(image), ME_ICMD_VERSION_NOT_SUPPORTED);
    EXPECT_EQ(Commands(), 0u);
    firmware->icmd().SetVersion(1);
    EXPECT_EQ(Get(image), ME_SUCCESS) << "a set-up that failed is tried again";
}

TEST_F(IcmdTest, TheCapabilityFlavourHasNoVersionWord)
{
    Start(Flavour::kCapability);
    // Version 2 is set here too, but the capability flavour never reads a version word, so the Get
    // still succeeds.
    firmware->icmd().SetVersion(2);
    std::vector<uint8_t> image(16);
    EXPECT_EQ(Get(image), ME_SUCCESS);
    // The capability flavour puts the command buffer at 0x100000.
    EXPECT_EQ(mf->icmd.cmd_addr, 0x100000u);
    EXPECT_EQ(mf->icmd.max_cmd_size, 832u) << "as the capability's size word says";
    EXPECT_EQ(mf->address_space, 2) << "back in CR space after the mailbox";
}

TEST_F(IcmdTest, CrSpaceAddressesComeFromTheDatabase)
{
    Start(Flavour::kCrSpace);
    std::vector<uint8_t> image(16);
    ASSERT_EQ(Get(image), ME_SUCCESS);
    // The control and syndrome words are the last two words of the 0x400-byte block at the command
    // address: 0x3f0000 + 0x3fc and 0x3f0000 + 0x3f8.
    EXPECT_EQ(mf->icmd.cmd_addr, 0x3f0000u) << "the pointer's 24 bits";
    EXPECT_EQ(mf->icmd.ctrl_addr, 0x3f03fcu);
    EXPECT_EQ(mf->icmd.syndrome_addr, 0x3f03f8u);
    EXPECT_EQ(mf->icmd.semaphore_addr, firmware->icmd().addresses().semaphoreAddress);
}

TEST_F(IcmdTest, TheDeviceIdIsReadOncePerHandle)
{
    Start();
    std::vector<uint8_t> image(16);
    // The first Get reads and keeps the id. Clearing the requests afterwards means only the three
    // later Gets are checked.
    ASSERT_EQ(Get(image), ME_SUCCESS);
    machine.module().ClearRequests();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Get(image), ME_SUCCESS);
    }
    for (const auto& request : RequestsOf(kRead4)) {
        EXPECT_NE(request.address, DeviceModel::kHwIdAddress);
    }
}

TEST_F(IcmdTest, ArgumentsAreCheckedBeforeAnythingIsSent)
{
    Start();
    std::vector<uint8_t> image(16);
    int reg = 0;
    machine.module().ClearRequests();
    // A null handle, null image or null status pointer, and zero sizes, are each refused as bad
    // parameters.
    EXPECT_EQ(maccess_reg(nullptr, kRegister, 1, image.data(), 16, 16, 16, &reg), ME_BAD_PARAMETER);
    EXPECT_EQ(maccess_reg(mf, kRegister, 1, nullptr, 16, 16, 16, &reg), ME_BAD_PARAMETER);
    EXPECT_EQ(maccess_reg(mf, kRegister, 1, image.data(), 16, 16, 16, nullptr), ME_BAD_PARAMETER);
    EXPECT_EQ(maccess_reg(mf, kRegister, 1, image.data(), 0, 0, 0, &reg), ME_BAD_PARAMETER);
    // Methods outside the accepted set are refused, and the handle reports no register size for
    // them.
    for (int method : {-1, 4, 7, 1000}) {
        EXPECT_EQ(maccess_reg(mf, kRegister, method, image.data(), 16, 16, 16, &reg), ME_REG_ACCESS_BAD_METHOD)
            << method;
        EXPECT_EQ(mdev_max_reg_size(mf, method), 0);
    }
    // None of the refused calls above reached the kernel module.
    EXPECT_TRUE(machine.module().Requests().empty());
    // The read size of 2000 cannot fit, so the call is refused before any ICMD command is sent.
    EXPECT_EQ(maccess_reg(mf, kRegister, 1, image.data(), 16, 2000, 16, &reg), ME_REG_ACCESS_SIZE_TOO_LARGE)
        << "an answer that does not fit the packet";
    EXPECT_EQ(Commands(), 0u);
    // Method 3 gets past the library's checks; the refusal comes from the firmware.
    EXPECT_EQ(Access(3, image), ME_REG_ACCESS_METHOD_NOT_SUPPORTED) << "the firmware refuses method 3";
}

TEST_F(IcmdTest, StringTlvCarriesTheFirmwaresText)
{
    // "0x1" is read as a number, so String TLV is on.
    ScopedEnv on("USE_TLV_STRING_REG_ACCESS", "0x1");
    Start();
    firmware->registers().SetStringText("temperature too high");
    firmware->registers().AddRegister(0x9200, 680);
    // 680 is the plain limit of 812 minus the 132 bytes the String TLV takes.
    EXPECT_EQ(mdev_max_reg_size(mf, 1), 680) << "the String TLV takes 132 bytes of the mailbox";
    std::vector<uint8_t> image(680);
    EXPECT_EQ(Get(image, 0x9200), ME_SUCCESS);
    EXPECT_EQ(firmware->icmd().LastOpcode(), 0x9003);
    EXPECT_STREQ(mf->string_tlv_text, "temperature too high");
    ASSERT_FALSE(firmware->registers().Accesses().empty());
    EXPECT_TRUE(firmware->registers().Accesses().back().withStringTlv);
    std::vector<uint8_t> tooLarge(681);
    // One byte over the smaller limit is refused.
    EXPECT_EQ(Get(tooLarge, 0x9200), ME_REG_ACCESS_SIZE_TOO_LARGE);

    firmware->registers().SetStringText("");
    EXPECT_EQ(Get(image, 0x9200), ME_SUCCESS);
    EXPECT_STREQ(mf->string_tlv_text, "") << "an empty text clears the last one";
}

TEST_F(IcmdTest, StringTlvSettingThatIsNoNumberIsOff)
{
    ScopedEnv off("USE_TLV_STRING_REG_ACCESS", "abc");
    Start();
    std::vector<uint8_t> image(16);
    EXPECT_EQ(Get(image), ME_SUCCESS);
    EXPECT_EQ(firmware->icmd().LastOpcode(), 0x9001);
    // A value that is not a number leaves the setting at -1, and both methods keep the full
    // 812-byte limit.
    EXPECT_EQ(mf->string_tlv_enabled, -1);
    EXPECT_EQ(mdev_max_reg_size(mf, 2), 812);
}

// "Register not supported" on a device with the alternate spaces: one more
// try there, and the handle is back in its own space afterwards.
TEST_F(IcmdTest, AlternateSpaceRetryRestoresTheAddressSpace)
{
    Start();
    // Adds space 258 to the device and marks the handle as able to use it, so the retry has
    // somewhere to go.
    device->AddSpace(258, DeviceModel::kDefaultCrSpaceSize);
    mf->pxir_vsec_supp = 1;
    std::vector<uint8_t> image(16);
    // Status 4 on one access: the retry in space 258 succeeds, making two accesses for one Get.
    firmware->registers().InjectStatus(kRegister, 4);
    EXPECT_EQ(Get(image), ME_SUCCESS);
    EXPECT_EQ(firmware->registers().Accesses().size(), 2u);
    EXPECT_EQ(mf->address_space, 2);

    // Status 4 on the next two accesses, so the retry fails too and the not-supported code is
    // returned.
    firmware->registers().InjectStatus(kRegister, 4, 2);
    EXPECT_EQ(Get(image), ME_REG_ACCESS_REG_NOT_SUPPORTED);
    EXPECT_EQ(firmware->registers().Accesses().size(), 4u) << "exactly one second attempt";
    EXPECT_EQ(mf->address_space, 2);

    // Status 5 is not retried, so only one access is added.
    firmware->registers().InjectStatus(kRegister, 5);
    EXPECT_EQ(Get(image), ME_REG_ACCESS_CLASS_NOT_SUPPORTED);
    EXPECT_EQ(firmware->registers().Accesses().size(), 5u) << "other statuses are not retried";
}

TEST_F(IcmdTest, AlternateSpaceRetryThatFailsStillRestoresTheSpace)
{
    Start();
    mf->pxir_vsec_supp = 1;
    std::vector<uint8_t> image(16);
    firmware->registers().InjectStatus(kRegister, 4);
    // The retry cannot switch to the missing space. The handle is still put back into space 2, and
    // the injected status is used up by then, so the next Get succeeds.
    EXPECT_EQ(Get(image), ME_ICMD_CRSPACE_FAILURE) << "the device has no space 258";
    EXPECT_EQ(mf->address_space, 2);
    EXPECT_EQ(Get(image), ME_SUCCESS);
}

TEST_F(IcmdTest, ImagesThroughTheDmaPage)
{
    // DMA needs all three: this variable, a DMA page on the module, and a firmware that can fetch
    // images.
    ScopedEnv dma("ENABLE_DMA_ICMD", "1");
    KernelModuleFs::Function options;
    options.dmaPageAddress = 0x7f1200000000;
    IcmdOptions icmdOptions;
    icmdOptions.dmaCapable = true;
    Start(Flavour::kCapability, options, icmdOptions);
    std::vector<uint8_t> written = Pattern(200, 9);
    firmware->registers().AddRegister(0x9300, 200);
    std::vector<uint8_t> image(16);
    ASSERT_EQ(Get(image), ME_SUCCESS) << "sets the mailbox up and asks the firmware about DMA";
    machine.module().ClearRequests();
    image = written;
    // The 200-byte write goes through the DMA page, as dma_mode and the firmware both confirm.
    ASSERT_EQ(Access(2, image, 0x9300), ME_SUCCESS);
    EXPECT_EQ(mf->dma_mode, 1);
    EXPECT_TRUE(firmware->icmd().LastCommandUsedDma());
    EXPECT_EQ(firmware->registers().Register(0x9300), written);
    image.assign(200, 0);
    ASSERT_EQ(Get(image, 0x9300), ME_SUCCESS);
    EXPECT_EQ(image, written);
    EXPECT_TRUE(RequestsOf(kWrite4Block).empty()) << "no image through the ICMD space";

    // The image written is the write size, the one read the read size.
    machine.module().ClearRequests();
    firmware->icmd().SetHandler([](uint16_t, std::vector<uint8_t>&, uint32_t&) { return uint8_t{0}; });
    std::vector<uint8_t> buffer(64);
    // Write size 8, read size 64. Exactly two transfers are made: 8 bytes into the page (space 1),
    // then 64 bytes back out (space 0).
    ASSERT_EQ(icmd_execute(mf, 0x1234, buffer.data(), 8, 64, 0), ME_SUCCESS);
    auto transfers = RequestsOf(kDmaTransfer);
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_EQ(transfers[0].space, 1u) << "to the page";
    EXPECT_EQ(transfers[0].size, 8u);
    EXPECT_EQ(transfers[1].space, 0u);
    EXPECT_EQ(transfers[1].size, 64u);
}

TEST_F(IcmdTest, NoDmaUnlessAskedFor)
{
    KernelModuleFs::Function options;
    options.dmaPageAddress = 0x7f1200000000;
    IcmdOptions icmdOptions;
    icmdOptions.dmaCapable = true;
    Start(Flavour::kCapability, options, icmdOptions);
    std::vector<uint8_t> image(16);
    ASSERT_EQ(Get(image), ME_SUCCESS);
    // The firmware and module could do DMA, but without ENABLE_DMA_ICMD the handle stays off it.
    EXPECT_EQ(mf->dma_mode, 0);
    EXPECT_FALSE(firmware->icmd().LastCommandUsedDma());
    EXPECT_TRUE(RequestsOf(kDmaTransfer).empty());
}

TEST_F(IcmdTest, NoDmaWhenTheFirmwareDoesNotFetchImages)
{
    ScopedEnv dma("ENABLE_DMA_ICMD", "1");
    KernelModuleFs::Function options;
    options.dmaPageAddress = 0x7f1200000000;
    Start(Flavour::kCapability, options);
    std::vector<uint8_t> image(16);
    ASSERT_EQ(Get(image), ME_SUCCESS);
    EXPECT_EQ(mf->dma_mode, 0);
    // The firmware answers the DMA question without fetching images, so DMA stays off and only the
    // question and the register access are sent.
    EXPECT_EQ(firmware->icmd().Commands(), 2u) << "the question, then the register";
    EXPECT_TRUE(RequestsOf(kDmaTransfer).empty());
}

TEST_F(IcmdTest, TimeoutShowsTheCallStackWhenAsked)
{
    // A krxlink_service file named with this process's id turns on the call-stack print when a
    // timeout happens.
    machine.module().AddFile("krxlink_service_" + std::to_string(getpid()), "");
    Start();
    firmware->icmd().NeverComplete();
    ScopedEnv timeout("ZTK_ICMD_TIMEOUT", "1");
    std::vector<uint8_t> image(16);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Get(image), ME_ICMD_BUSY_BIT_TIMEOUT);
    std::string printed = testing::internal::GetCapturedStdout();
    // The printed output must begin with "Obtained ".
    EXPECT_EQ(printed.rfind("Obtained ", 0), 0u) << printed;
    EXPECT_NE(printed.find("----------Current callstack---------\n"), std::string::npos);
}

// A device in flash recovery presents its hardware id as PCI device id; its
// firmware takes no commands.
TEST_F(IcmdTest, NoIcmdInFlashRecovery)
{
    ztk_sim::SysfsPciFunction sysfs;
    // Presenting the hardware id as the PCI device id marks the device as being in flash recovery.
    sysfs.deviceId = kLinqor;
    Start(Flavour::kCapability, {}, {}, sysfs);
    std::vector<uint8_t> image(16);
    EXPECT_EQ(Get(image), ME_ICMD_NOT_SUPPORTED);
    // Not supported is decided before any command is sent.
    EXPECT_EQ(Commands(), 0u);
}

TEST_F(IcmdTest, CloseGivesBackAHeldSemaphore)
{
    Start();
    // icmd_lock takes the mailbox semaphore without sending any command.
    ASSERT_EQ(icmd_lock(mf), ME_SUCCESS);
    EXPECT_FALSE(firmware->icmd().SemaphoreFree());
    EXPECT_EQ(mdev_close(mf), 0);
    mf = nullptr;
    // mdev_close hands the held semaphore back to the firmware.
    EXPECT_TRUE(firmware->icmd().SemaphoreFree());
}

}  // namespace
