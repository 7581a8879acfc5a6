// The rows of the second kernel driver's nodes, and of a window the open
// mapped itself.

#include <gtest/gtest.h>

#include <byteswap.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "tests/sim/SimulatedMachine.h"
#include "zqcr/transports/access_methods.h"
#include "zqcr/transports/pciconf_window.h"
#include "zqcr/zqcr.h"

namespace {

using ztk_sim::DeviceModel;

// These are the command numbers the simulated module records for each request; the tests select
// requests by them.
constexpr uint32_t kDriverRead4 = 0x800cd101;
constexpr uint32_t kDriverWrite4 = 0x400cd102;
constexpr uint32_t kDriverRead4Block = 0x810cd203;
constexpr uint32_t kDriverRead4BlockOld = 0x800cd203;

// Two hundred words, 0xc0000000 + i at 0x1000 + 4i in space 2, are served through a driver
// function at 0:3:0.0. The handle is wired by hand: the config-node transport, space 2 and a
// methods table owned by the fixture.
class DriverMethodsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        device = std::make_shared<DeviceModel>(0x21e);
        for (uint32_t i = 0; i < 200; ++i) {
            device->Poke(2, 0x1000 + 4 * i, 0xc0000000 + i);
        }
        machine.module().AddDriverFunction({0, 3, 0, 0}, device, 1);
        machine.Start();
        // The node path follows from the function address given to AddDriverFunction.
        handle.fd = open("/dev/dvk/0000:03:00.0_dvkconf", O_RDWR);
        ASSERT_GE(handle.fd, 0);
        handle.alt_fd = -1;
        zqcr::UseTransport(&handle, &zqcr::kDriverConfigNodeTransport);
        handle.address_space = 2;
        handle.methods = &methods;
    }
    void TearDown() override { zqcr::UserLevelClose(&handle); }

    // Returns the sizes of the recorded requests that carry the given command, in order, so a test
    // can see how a block was split.
    std::vector<uint32_t> Sizes(uint32_t command)
    {
        std::vector<uint32_t> sizes;
        for (const auto& request : machine.module().Requests()) {
            if (request.command == command) {
                sizes.push_back(request.size);
            }
        }
        return sizes;
    }

    ztk_sim::SimulatedMachine machine;
    std::shared_ptr<DeviceModel> device;
    mfile handle{};
    zqcr_access_methods methods{};
};

TEST_F(DriverMethodsTest, WordsFlushAfterAWrite)
{
    // The transport is switched to the CR node, while the descriptor opened by the fixture stays
    // in place.
    zqcr::UseTransport(&handle, &zqcr::kDriverCrNodeTransport);
    handle.access_type = ACCESS_PCI_CONFIG; // the node the test opened
    methods.flush_enabled = 1;
    handle.flush_addr = 0xf0388;
    uint32_t value = 0;
    EXPECT_EQ(mread4(&handle, 0x1004, &value), 4);
    EXPECT_EQ(value, 0xc0000001u);
    // The write marks a flush as pending, so the next read must flush first.
    EXPECT_EQ(mwrite4(&handle, 0x2000, 0x42), 4);
    EXPECT_EQ(methods.methods_flush_pending, 1);
    // Clearing the record leaves only the requests caused by the read that follows.
    machine.module().ClearRequests();
    EXPECT_EQ(mread4(&handle, 0x2000, &value), 4);
    EXPECT_EQ(value, 0x42u);
    auto requests = machine.module().Requests();
    // The flush writes to flush_addr and reads back before the real read. After that the pending
    // mark is cleared.
    ASSERT_EQ(requests.size(), 3u) << "flush write, flush read, the read";
    EXPECT_EQ(requests[0].command, kDriverWrite4);
    EXPECT_EQ(requests[0].address, 0xf0388u);
    EXPECT_EQ(requests[1].command, kDriverRead4);
    EXPECT_EQ(methods.methods_flush_pending, 0);
}

TEST_F(DriverMethodsTest, BlocksInPiecesOf256)
{
    handle.vsec_supported = 1;
    std::vector<uint32_t> words(150);
    ASSERT_EQ(mread4_block(&handle, 0x1000, words.data(), 600), 600);
    // 600 bytes (150 words) go as two pieces of 256 bytes and one of 88.
    EXPECT_EQ(Sizes(kDriverRead4Block), (std::vector<uint32_t>{256, 256, 88}));
    EXPECT_EQ(words[149], 0xc0000000u + 149);
    // The write target is outside the poked range, so the Peek can only see the block write.
    ASSERT_EQ(mwrite4_block(&handle, 0x3000, words.data(), 600), 600);
    EXPECT_EQ(device->Peek(2, 0x3000 + 4 * 149), 0xc0000000u + 149);
}

TEST_F(DriverMethodsTest, RefusedBlockReadIsTriedAgainThenUnderTheOlderNumber)
{
    handle.vsec_supported = 1;
    // Every request under the newer block command fails. The expected record shows two tries under
    // it, then one 16-byte request under the older command that succeeds.
    machine.module().faults().failCommand = kDriverRead4Block;
    std::vector<uint32_t> words(4);
    ASSERT_EQ(mread4_block(&handle, 0x1000, words.data(), 16), 16);
    EXPECT_EQ(Sizes(kDriverRead4Block).size(), 2u);
    EXPECT_EQ(Sizes(kDriverRead4BlockOld), (std::vector<uint32_t>{16}));
    EXPECT_EQ(words[3], 0xc0000003u);
    machine.module().faults().failCommand = 0;
}

TEST_F(DriverMethodsTest, WithoutVsecBlocksAreWords)
{
    // Without vsec_supported, a 12-byte block read becomes three word reads, and a block write is
    // refused with -1.
    std::vector<uint32_t> words(3);
    ASSERT_EQ(mread4_block(&handle, 0x1000, words.data(), 12), 12);
    EXPECT_TRUE(Sizes(kDriverRead4Block).empty());
    EXPECT_EQ(Sizes(kDriverRead4).size(), 3u);
    EXPECT_EQ(mwrite4_block(&handle, 0x1000, words.data(), 6), -1) << "words only";
}

TEST(WindowMethodsTest, WordsInsideTheWindowOnly)
{
    constexpr size_t kSize = 0x100000;
    // An anonymous private mapping serves as the window, but bar_size limits the Window functions
    // to its first 4 KiB.
    void* window = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(window, MAP_FAILED);
    zqcr_access_methods methods{};
    methods.flush_enabled = 1;
    mfile handle{};
    handle.bar = window;
    handle.bar_size = 0x1000;
    handle.methods = &methods;
    EXPECT_EQ(zqcr::WindowWrite4(&handle, 0x10, 0x11223344), 4);
    // By default the window holds words byte-swapped, and the read swaps them back. With
    // bar_little_endian, the raw bytes are returned, so the same memory reads as the swapped
    // value.
    EXPECT_EQ(static_cast<uint32_t*>(window)[4], bswap_32(0x11223344));
    uint32_t value = 0;
    EXPECT_EQ(zqcr::WindowRead4(&handle, 0x10, &value), 4);
    EXPECT_EQ(value, 0x11223344u);
    handle.bar_little_endian = 1;
    EXPECT_EQ(zqcr::WindowRead4(&handle, 0x10, &value), 4);
    EXPECT_EQ(value, bswap_32(0x11223344));
    errno = 0;
    // A word at 0xffe would end at 0x1002, past the 0x1000 window, so it is refused with EINVAL.
    EXPECT_EQ(zqcr::WindowRead4(&handle, 0xffe, &value), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(zqcr::WindowWrite4(&handle, 0x1000, 0), -1);

    // mapped_bar_write4 checks against 1 MiB, not bar_size: 0xffffc + 4 ends exactly at 0x100000
    // and is accepted. Refusals return 0, not -1, and an accepted write marks a flush as pending.
    EXPECT_EQ(zqcr::mapped_bar_write4(&handle, 0xffffc, 7), 4);
    EXPECT_EQ(methods.methods_flush_pending, 1);
    EXPECT_EQ(zqcr::mapped_bar_write4(&handle, 0xffffe, 7), 0) << "would end past the 1 MiB window";
    EXPECT_EQ(zqcr::mapped_bar_write4(&handle, 0x100000, 7), 0);
    // bar_size is widened to the whole mapping before the close, which clears bar.
    handle.bar_size = kSize;
    EXPECT_EQ(zqcr::UserLevelClose(&handle), 0);
    EXPECT_EQ(handle.bar, nullptr);
}

}  // namespace
