// The simulated firmware as a tool sees it on the device's words: the ICMD
// and tools-HCR engines and the TLV register store.

#include <gtest/gtest.h>

#include <vector>

#include "tests/sim/device/DeviceModel.h"
#include "tests/sim/firmware/IcmdEngine.h"
#include "tests/sim/firmware/TlvFirmware.h"
#include "tests/sim/firmware/ToolsHcrEngine.h"

namespace {

using ztk_sim::DeviceModel;
using ztk_sim::IcmdEngine;
using ztk_sim::TlvFirmware;
using ztk_sim::ToolsHcrEngine;

constexpr uint32_t kCr = DeviceModel::kCrSpace;

// A status other than kOk is recorded as a test failure without stopping the test, and the value
// is then whatever the read left, starting from 0.
uint32_t ReadWord(DeviceModel& device, uint32_t space, uint32_t address)
{
    uint32_t value = 0;
    EXPECT_EQ(device.Read(space, address, value), DeviceModel::Status::kOk);
    return value;
}

TEST(IcmdEngineTest, DatabaseWordsAndTheirBehaviour)
{
    auto device = std::make_shared<DeviceModel>(0x20b);
    IcmdEngine icmd(device);
    const auto& at = icmd.addresses();
    EXPECT_EQ(at.cmdPtrAddress, 0xf0000u) << "from the shipped database";
    // The low 24 bits are the command pointer; the CR-space command later in this test file writes
    // at 0x3f03fc, inside that area.
    EXPECT_EQ(ReadWord(*device, kCr, at.cmdPtrAddress) & 0xffffff, 0x3f0000u);
    EXPECT_NE(ReadWord(*device, kCr, at.cmdPtrAddress) >> 24, 0u) << "other bits above the pointer";
    device->Write(kCr, at.versionAddress, 7);
    EXPECT_EQ(ReadWord(*device, kCr, at.versionAddress), 1u) << "read-only";
    // SetStaticConfigDone(false) sets the not-done bit at the word and bit position the database
    // gives.
    icmd.SetStaticConfigDone(false);
    EXPECT_NE(ReadWord(*device, kCr, at.staticCfgNotDoneAddress) & (1u << at.staticCfgNotDoneOffset), 0u);

    // The semaphore is taken by the read that sees it free.
    EXPECT_EQ(ReadWord(*device, kCr, at.semaphoreAddress), 0u);
    // The read before this saw 0 and took the semaphore, so this read finds it held.
    EXPECT_NE(ReadWord(*device, kCr, at.semaphoreAddress), 0u);
    EXPECT_FALSE(icmd.SemaphoreFree());
    device->Write(kCr, at.semaphoreAddress, 0);
    EXPECT_TRUE(icmd.SemaphoreFree());

    // In the capability's semaphore space a ticket is written, then compared.
    device->Write(10, 0, 1234);
    // A second ticket while the first holds the semaphore is ignored, so reading back returns
    // 1234, not 99.
    device->Write(10, 0, 99);
    EXPECT_EQ(ReadWord(*device, 10, 0), 1234u) << "the first ticket holds it";
    EXPECT_NE(ReadWord(*device, kCr, at.semaphoreAddress) & 0x80000000u, 0u) << "held in CR space too";
    // Writing 0 as the ticket in space 10 releases the semaphore as CR space sees it too.
    device->Write(10, 0, 0);
    EXPECT_TRUE(icmd.SemaphoreFree());
}

TEST(IcmdEngineTest, GoBitClearsWhenTheCommandIsDone)
{
    auto device = std::make_shared<DeviceModel>(0x20b);
    IcmdEngine icmd(device);
    std::vector<uint16_t> opcodes;
    // The handler's return value becomes the command's status; status 4 marks a failure, so the
    // 0xee it writes into image[0] is never copied back to the mailbox.
    icmd.SetHandler([&opcodes](uint16_t opcode, std::vector<uint8_t>& image, uint32_t& syndrome) {
        opcodes.push_back(opcode);
        image[0] = 0xee;
        syndrome = 0x77;
        return uint8_t{4};
    });
    // With NeverComplete the go bit stays set, so the command can be watched while it runs.
    icmd.NeverComplete();
    // In space 3 the control word is at 0 and the mailbox at 0x100000; 0x12340001 puts opcode
    // 0x1234 in the top half and the go bit in bit 0, as the checks after completion show.
    device->Write(3, 0x100000, 0x11223344);
    device->Write(3, 0, 0x12340001);
    EXPECT_EQ(ReadWord(*device, 3, 0) & 1, 1u) << "still working";
    device->Write(3, 0x100000, 0);
    EXPECT_EQ(ReadWord(*device, 3, 0x100000), 0x11223344u) << "the mailbox is the firmware's while it works";
    // With a delay of 0 the pending command completes on the next read.
    icmd.SetCompletionDelay(0);
    uint32_t control = ReadWord(*device, 3, 0);
    EXPECT_EQ(control & 1, 0u);
    EXPECT_EQ((control >> 8) & 0xff, 4u) << "the status";
    EXPECT_EQ(control >> 16, 0x1234u);
    // Space 3 offset 0x1008 holds the syndrome the handler set.
    EXPECT_EQ(ReadWord(*device, 3, 0x1008), 0x77u);
    EXPECT_EQ(ReadWord(*device, 3, 0x100000), 0x11223344u) << "a failed command leaves the mailbox";
    EXPECT_EQ(opcodes, std::vector<uint16_t>{0x1234});

    // The same firmware in CR space, at the pointer's command area.
    device->Write(kCr, 0x3f03fc, 0x99990001);
    // The same handler answers status 4 again: the mask 0xff01 keeps the status in bits 8-15 and
    // the go bit, which is clear.
    EXPECT_EQ(ReadWord(*device, kCr, 0x3f03fc) & 0xff01, 0x0400u);
    // Both commands count, the one in space 3 and the one in CR space.
    EXPECT_EQ(icmd.Commands(), 2u);

    // A slower firmware is done on the third read after the go bit,
    // whichever of its words is read.
    icmd.SetCompletionDelay(3);
    device->Write(3, 0, 0x12340001);
    EXPECT_EQ(ReadWord(*device, 3, 0) & 1, 1u);
    // The mailbox read counts as the second read, and the failed command still leaves the mailbox
    // unchanged.
    EXPECT_EQ(ReadWord(*device, 3, 0x100000), 0x11223344u);
    EXPECT_EQ(ReadWord(*device, 3, 0) & 1, 0u) << "the third read";
    EXPECT_EQ(icmd.Commands(), 3u);
}

TEST(IcmdEngineTest, CommandsADeviceServerRuns)
{
    auto device = std::make_shared<DeviceModel>(0x20b);
    IcmdEngine icmd(device);
    icmd.SetHandler([](uint16_t opcode, std::vector<uint8_t>& image, uint32_t&) {
        image[0] = static_cast<uint8_t>(opcode);
        return uint8_t{0};
    });
    std::vector<uint8_t> image = {1, 2, 3, 4};
    // RunForServer runs the opcode on the given image and writes the result back into it; code 0
    // means success, and image[0] becomes the opcode.
    EXPECT_EQ(icmd.RunForServer(0x42, image, false).code, 0u);
    EXPECT_EQ(image, (std::vector<uint8_t>{0x42, 2, 3, 4}));
    image = {9, 9, 9, 9};
    // The {9, 9, 9, 9} passed in is not used: the handler works on the mailbox {0x42, 2, 3, 4}
    // left by the previous command and turns it into {0x43, 2, 3, 4}.
    EXPECT_EQ(icmd.RunForServer(0x43, image, true).code, 0u);
    EXPECT_EQ(image, (std::vector<uint8_t>{0x43, 2, 3, 4})) << "read only: on the mailbox as it was";

    // The injected status 2 comes back as code 514 (0x202), and the syndrome 0x1abcdef keeps only
    // its low 24 bits, 0xabcdef.
    icmd.FailNextCommand(2, 0x1abcdef);
    auto failed = icmd.RunForServer(0x42, image, false);
    EXPECT_EQ(failed.code, 514u);
    EXPECT_EQ(failed.syndrome, 0xabcdefu);
    // While the semaphore is held the command is refused with 520; an image of 833 bytes gets 528,
    // and a command that never completes gets 521.
    icmd.HoldSemaphore();
    EXPECT_EQ(icmd.RunForServer(0x42, image, false).code, 520u);
    icmd.ReleaseSemaphore();
    std::vector<uint8_t> tooLarge(833);
    EXPECT_EQ(icmd.RunForServer(0x42, tooLarge, false).code, 528u);
    icmd.NeverComplete();
    EXPECT_EQ(icmd.RunForServer(0x42, image, false).code, 521u);
}

TEST(ToolsHcrEngineTest, MailboxPiecesThroughTheCommandWords)
{
    auto device = std::make_shared<DeviceModel>(0x1f5);
    ToolsHcrEngine hcr(device, ztk_sim::ToolsHcrOptions{false});
    const uint32_t words = ToolsHcrEngine::kHcrAddress;
    // Opcode 0x70 at mailbox offset 8: bytes 0-3 from the low word.
    device->Write(kCr, words, 0x55667788);
    // The pair lands in the mailbox with the word from words+4 first, and the 2 written to words+8
    // places it at mailbox offset 8.
    device->Write(kCr, words + 4, 0x11223344);
    device->Write(kCr, words + 8, 2);
    // Bit 23 of words+24 is the go bit; the command runs as part of this write, so the next read
    // already finds it clear.
    device->Write(kCr, words + 24, 0x70 | (1u << 23));
    EXPECT_EQ(ReadWord(*device, kCr, words + 24) >> 23, 0u) << "done, status 0";
    EXPECT_EQ(ReadWord(*device, kCr, ToolsHcrEngine::kMailboxAddress + 8), 0x11223344u);
    EXPECT_EQ(ReadWord(*device, kCr, ToolsHcrEngine::kMailboxAddress + 12), 0x55667788u);
    device->Write(kCr, ToolsHcrEngine::kMailboxAddress + 8, 0);
    EXPECT_EQ(ReadWord(*device, kCr, ToolsHcrEngine::kMailboxAddress + 8), 0x11223344u)
        << "this mailbox takes no block writes";
    // Opcode 0x71 gives them back in out_param.
    device->Write(kCr, words + 24, 0x71 | (1u << 23));
    // Opcode 0x71 reads the same mailbox offset back into the out words, the word from offset 8 at
    // words+16 and the one from offset 12 at words+12.
    EXPECT_EQ(ReadWord(*device, kCr, words + 16), 0x11223344u);
    EXPECT_EQ(ReadWord(*device, kCr, words + 12), 0x55667788u);
    device->Write(kCr, words + 24, 0x99 | (1u << 23));
    EXPECT_EQ(ReadWord(*device, kCr, words + 24) >> 24, 2u) << "an opcode it does not know";
    // Opcodes() logs every opcode run, in order, including the one the engine does not know.
    EXPECT_EQ(hcr.Opcodes(), (std::vector<uint16_t>{0x70, 0x71, 0x99}));

    // The first read finds the semaphore free and takes it, and the second sees it held.
    EXPECT_EQ(ReadWord(*device, kCr, ToolsHcrEngine::kSemaphoreAddress), 0u);
    EXPECT_EQ(ReadWord(*device, kCr, ToolsHcrEngine::kSemaphoreAddress), 1u);
    device->Write(kCr, ToolsHcrEngine::kSemaphoreAddress, 0);
    EXPECT_TRUE(hcr.SemaphoreFree());
}

// A request packet built byte by byte: Operation TLV, optional String TLV,
// Reg TLV with the image.
std::vector<uint8_t> Packet(uint16_t id, uint8_t method, uint32_t imageBytes, bool withText = false,
                            uint8_t opClass = 1)
{
    // The buffer is 1024 zero bytes, so every field not set here stays 0.
    std::vector<uint8_t> packet(1024);
    packet[0] = 0x08; // type 1
    // The Operation TLV is 4 words long, so the next TLV starts at byte 16; the register id is
    // stored big-endian in bytes 4-5, then the method and the class.
    packet[1] = 4;
    packet[4] = static_cast<uint8_t>(id >> 8);
    packet[5] = static_cast<uint8_t>(id);
    packet[6] = method;
    packet[7] = opClass;
    size_t at = 16;
    if (withText) {
        packet[at] = 0x10; // type 2, 33 words
        packet[at + 1] = 33;
        // 33 words are 132 bytes, so the image TLV follows at byte 148 and its data at 152.
        at += 132;
    }
    // The length counts 4-byte words including the TLV's 4-byte header: 8 image bytes give (8 + 4)
    // / 4 = 3; bits above the low 8 go into byte 0 beside the type.
    uint32_t words = (imageBytes + 4) / 4;
    packet[at] = static_cast<uint8_t>(0x18 | (words >> 8));
    packet[at + 1] = static_cast<uint8_t>(words);
    for (uint32_t i = 0; i < imageBytes; ++i) {
        // The image bytes are 0xa0, 0xa1 and so on, so a register set from this packet reads back
        // recognisably, with byte 7 equal to 0xa7.
        packet[at + 4 + i] = static_cast<uint8_t>(0xa0 + i);
    }
    return packet;
}

TEST(TlvFirmwareTest, AnswersInThePacket)
{
    TlvFirmware firmware;
    firmware.SetRegister(0x9020, {1, 2, 3, 4, 5, 6, 7, 8});
    firmware.SetStringText("hello");

    auto get = Packet(0x9020, 1, 8, true);
    firmware.Answer(get);
    EXPECT_EQ(get[2], 0x80) << "response bit, status 0";
    // With the String TLV the image data starts at 16 + 132 + 4 = 152, and the text at 16 + 4 =
    // 20.
    EXPECT_EQ(std::vector<uint8_t>(get.begin() + 152, get.begin() + 160), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&get[20])), "hello");

    auto set = Packet(0x9020, 2, 8);
    firmware.Answer(set);
    EXPECT_EQ(firmware.Register(0x9020)[7], 0xa7);

    const struct {
        std::vector<uint8_t> packet;
        uint8_t status;
    } refusals[] = {
        {Packet(0x1111, 1, 8), 4},
        {Packet(0x9020, 1, 8, false, 2), 5},
        {Packet(0x9020, 3, 8), 6},
        {std::vector<uint8_t>(64), 3},
    };
    // Expected statuses: unknown register 0x1111 gets 4, class 2 gets 5, method 3 gets 6, and a
    // bare 64-byte buffer gets 3; the low 7 bits of byte 2 hold the status.
    for (auto c : refusals) {
        firmware.Answer(c.packet);
        EXPECT_EQ(c.packet[2] & 0x7f, c.status);
    }
    // The next two requests for 0x9020 are answered with 0x22, and the third gets the normal
    // status 0.
    firmware.InjectStatus(0x9020, 0x22, 2);
    for (uint8_t expected : {0x22, 0x22, 0x00}) {
        auto packet = Packet(0x9020, 1, 8);
        firmware.Answer(packet);
        EXPECT_EQ(packet[2] & 0x7f, expected);
    }
}

}  // namespace
