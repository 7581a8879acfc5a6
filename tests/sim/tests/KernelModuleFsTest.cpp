// The simulated kernel module seen through plain system calls.

#include <gtest/gtest.h>

#include <byteswap.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "tests/sim/SimulatedMachine.h"
#include "tests/support/FileContent.h"

namespace {

using ztk_sim::DeviceModel;
using ztk_sim::SimulatedMachine;

// The records the ioctls read and fill: space, address and data for words, and space, address,
// size and a 256-byte buffer for blocks.
struct Word {
    uint32_t space, address, data;
};
struct Block {
    uint32_t space, address, size;
    uint8_t data[256];
};

class KernelModuleFsTest : public ::testing::Test {
protected:
    // Adds one adapter at 0000:03:00.0 with ID word 0x0001021e and the name zq4123, which gives
    // the /dev/dvk node names used below, and adds space 3 before Start.
    void SetUp() override
    {
        ztk_sim::KernelModuleFs::Function options;
        options.barGatewayOffset = 0x40000;
        device = machine.AddAdapter({0, 3, 0, 0}, 0x0001021e, "zq4123", options);
        device->AddSpace(3, 0x1000);
        machine.Start();
    }

    SimulatedMachine machine;
    std::shared_ptr<DeviceModel> device;
};

TEST_F(KernelModuleFsTest, NodesReadAsText)
{
    // The cr0 node reads as text that includes the function's address and the gateway offset set
    // in SetUp.
    const std::string text = ztk_test::FileContent("/dev/dvk/zq4123_pci_cr0");
    EXPECT_NE(text.find("domain:bus:dev.fn=0000:03:00.0 "), std::string::npos) << text;
    EXPECT_NE(text.find("bar_gw_offset = 0x40000\n"), std::string::npos);
}

TEST_F(KernelModuleFsTest, WordRequestsReadTheCallersRecord)
{
    int fd = open("/dev/dvk/zq4123_pciconf0", O_RDWR);
    ASSERT_GE(fd, 0);
    Word word{2, 0xf0014, 0};
    // A word read returns 0 and fills data; space 2 at 0xf0014 holds the device's ID word.
    EXPECT_EQ(ioctl(fd, 0x800cd207, &word), 0);
    EXPECT_EQ(word.data, 0x0001021eu);
    word = {3, 0x10, 0xabcd};
    EXPECT_EQ(ioctl(fd, 0x400cd208, &word), 0);
    EXPECT_EQ(device->Peek(3, 0x10), 0xabcdu);
    word = {3, 0x1000, 0};
    // Refusals from the device come back as the return value 3, while a misaligned address makes
    // the call itself fail with EINVAL.
    EXPECT_EQ(ioctl(fd, 0x800cd207, &word), 3) << "outside the space";
    word = {7, 0, 0};
    EXPECT_EQ(ioctl(fd, 0x800cd207, &word), 3) << "a space the device lacks";
    word = {2, 2, 0};
    EXPECT_EQ(ioctl(fd, 0x800cd207, &word), -1);
    EXPECT_EQ(errno, EINVAL);
    close(fd);
}

TEST_F(KernelModuleFsTest, BlockRequestsAnswerTheBytesMoved)
{
    // Word i holds i in each of its bytes, so byte 4*7 of the block is 7 and byte 12 of the
    // 16-byte read is 3.
    for (uint32_t i = 0; i < 64; ++i) {
        device->Poke(2, 0x2000 + 4 * i, 0x01010101 * i);
    }
    int fd = open("/dev/dvk/zq4123_pciconf0", O_RDWR);
    ASSERT_GE(fd, 0);
    Block block{2, 0x2000, 256, {}};
    EXPECT_EQ(ioctl(fd, 0x810cd204, &block), 256);
    EXPECT_EQ(block.data[4 * 7], 7);
    // The older number carries the size of 8 bytes but fills the whole record.
    Block old{2, 0x2000, 16, {}};
    EXPECT_EQ(ioctl(fd, 0x8008d204, &old), 16);
    EXPECT_EQ(old.data[12], 3);
    // With shortBlockBytes set to 8, the module reports only 8 bytes moved.
    machine.module().faults().shortBlockBytes = 8;
    EXPECT_EQ(ioctl(fd, 0x810cd204, &block), 8);
    close(fd);
}

TEST_F(KernelModuleFsTest, CrNodeMapsTheBarWithBigEndianWords)
{
    device->Poke(2, 0x100, 0x11223344);
    device->Poke(2, 0x104, 0x55667788);
    int fd = open("/dev/dvk/zq4123_pci_cr0", O_RDWR);
    ASSERT_GE(fd, 0);
    // The node maps 0x1000000 bytes of the BAR, and each word appears byte-swapped, so bswap_32
    // turns it back into the device's value.
    auto* bar = static_cast<uint32_t*>(mmap(nullptr, 0x1000000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(bar, MAP_FAILED);
    EXPECT_EQ(bswap_32(bar[0xf0014 / 4]), 0x0001021eu);
    EXPECT_EQ(bswap_32(bar[0x100 / 4]), 0x11223344u);
    bar[0x100 / 4] = bswap_32(0xcafe);
    device->Poke(2, 0x104, 0x99); // changed by the device meanwhile
    close(fd); // writes back, outside the unmap (whose writeback would wait on this process's own server)
    munmap(bar, 0x1000000);
    EXPECT_EQ(device->Peek(2, 0x100), 0xcafeu) << "written back";
    EXPECT_EQ(device->Peek(2, 0x104), 0x99u) << "a word the program did not write is left alone";
}

}  // namespace
