// Word and block access of CR space through the kernel module's nodes.

#include <gtest/gtest.h>

#include <byteswap.h>

#include <array>
#include <cstring>
#include <numeric>
#include <vector>

#include "tests/sim/SimulatedMachine.h"
#include "zqcr/zqcr.h"
#include "zqcr/zqcr_internal.h"

namespace {

using ztk_sim::DeviceModel;
using ztk_sim::KernelModuleFs;
using ztk_sim::SimulatedMachine;

// These are the node paths and command numbers that the simulated module reports in its request
// record.
constexpr const char* kCr = "/dev/dvk/zq4123_pci_cr0";
constexpr const char* kConfig = "/dev/dvk/zq4123_pciconf0";
constexpr uint32_t kRead4 = 0x800cd207;
constexpr uint32_t kRead4Block = 0x810cd204;
constexpr uint32_t kRead4BlockOld = 0x8008d204;
constexpr uint32_t kWrite4Block = 0x410cd205;

class CrAccessTest : public ::testing::Test {
protected:
    // A device with the ICMD and semaphore spaces, and with paired spaces.
    void Start(uint32_t hwIdWord = 0x0001021e, KernelModuleFs::Function options = {},
               ztk_sim::SysfsPciFunction sysfs = {})
    {
        // Spaces 3, 10, 12 and 258 are added at 2 MiB each. Space 2 gets 1024 words, 0xa0000000 +
        // i, at 0x10000 + 4i.
        device = machine.AddAdapter({0, 3, 0, 0}, hwIdWord, "zq4123", options, sysfs);
        for (uint32_t space : {3u, 10u, 12u, 258u}) {
            device->AddSpace(space, 0x200000);
        }
        for (uint32_t i = 0; i < 1024; ++i) {
            device->Poke(2, 0x10000 + 4 * i, 0xa0000000 + i);
        }
        machine.Start();
    }

    mfile* Open(const char* name)
    {
        // EXPECT rather than ASSERT, so a failed open returns null to the test. The request record
        // is cleared after the open, so tests count only their own requests.
        mfile* mf = mdev_open(name);
        EXPECT_NE(mf, nullptr) << name << ": " << strerror(errno);
        machine.module().ClearRequests();
        return mf;
    }

    // Returns the sizes of the recorded requests under one command, in order, showing how a block
    // was split into pieces.
    std::vector<uint32_t> BlockSizes(uint32_t command)
    {
        std::vector<uint32_t> sizes;
        for (const auto& request : machine.module().Requests()) {
            if (request.command == command) {
                sizes.push_back(request.size);
            }
        }
        return sizes;
    }

    SimulatedMachine machine;
    std::shared_ptr<DeviceModel> device;
};

TEST_F(CrAccessTest, WordsThroughTheConfigurationNode)
{
    Start();
    mfile* mf = Open(kConfig);
    uint32_t value = 0;
    // The word at 0x10004 is word 1, so it holds 0xa0000001.
    EXPECT_EQ(mread4(mf, 0x10004, &value), 4);
    EXPECT_EQ(value, 0xa0000001u);
    EXPECT_EQ(mwrite4(mf, 0x20000, 0x12345678), 4);
    EXPECT_EQ(device->Peek(2, 0x20000), 0x12345678u);
    errno = 0;
    // The address 0xf0013 is not word-aligned and is refused with EINVAL; the write to 0x20002
    // below is refused for the same reason.
    EXPECT_EQ(mread4(mf, 0xf0013, &value), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(mwrite4(mf, 0x20002, 1), -1);
    EXPECT_EQ(machine.module().Requests().size(), 2u) << "unaligned words never reach the device";
    mdev_close(mf);
}

TEST_F(CrAccessTest, WordsThroughTheMappedWindow)
{
    Start();
    mfile* mf = Open(kCr);
    uint32_t value = 0;
    EXPECT_EQ(mread4(mf, 0x10008, &value), 4);
    EXPECT_EQ(value, 0xa0000002u);
    EXPECT_EQ(mwrite4(mf, 0x20000, 0xfeedbeef), 4);
    EXPECT_EQ(mread4(mf, 0x20000, &value), 4);
    EXPECT_EQ(value, 0xfeedbeefu);
    // The last whole word, at bar_size - 4, is readable. At bar_size and at 0xfffffffc the access
    // would end past the window.
    EXPECT_EQ(mread4(mf, mf->bar_size - 4, &value), 4);
    errno = 0;
    EXPECT_EQ(mread4(mf, mf->bar_size, &value), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(mwrite4(mf, 0xfffffffc, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(mdev_close(mf), 0);
    // The write is checked in the device after the close, so it must have gone through the window
    // rather than stayed in a copy.
    EXPECT_EQ(device->Peek(2, 0x20000), 0xfeedbeefu) << "the write reached the device";
}

TEST(WindowWithoutMappingTest, RefusedWithEfault)
{
    mfile handle{};
    // A memory transport with no mapped window fails each word access with EFAULT. With no
    // transport at all, words fail with EOPNOTSUPP, and a block returns 0 with EPERM.
    zqcr::UseTransport(&handle, zqcr::TransportFor(ACCESS_PCI_MEMORY));
    handle.big_endian_window = 1;
    errno = 0;
    EXPECT_EQ(mwrite4(&handle, 0x10, 1), -1);
    EXPECT_EQ(errno, EFAULT);
    uint32_t value = 0;
    EXPECT_EQ(mread4(&handle, 0x10, &value), -1);
    EXPECT_EQ(errno, EFAULT);
    handle.transport = nullptr;
    EXPECT_EQ(mread4(&handle, 0x10, &value), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(mread4_block(&handle, 0x10, &value, 4), 0);
    EXPECT_EQ(errno, EPERM);
}

TEST_F(CrAccessTest, BlocksMoveInTheTransportsPieces)
{
    Start();
    mfile* mf = Open(kConfig);
    // With vsec, the configuration node moves 256 bytes per request, so 300 bytes go as 256 and
    // 44.
    EXPECT_EQ(mdev_block_chunk_size(mf), 256);
    std::vector<uint32_t> words(75);
    ASSERT_EQ(mread4_block(mf, 0x10000, words.data(), 300), 300);
    EXPECT_EQ(BlockSizes(kRead4Block), (std::vector<uint32_t>{256, 44}));
    for (uint32_t i = 0; i < words.size(); ++i) {
        ASSERT_EQ(words[i], 0xa0000000 + i);
    }
    // The written words run from 7 upward, so the last of 75 is 7 + 74.
    std::iota(words.begin(), words.end(), 7u);
    ASSERT_EQ(mwrite4_block(mf, 0x30000, words.data(), 300), 300);
    EXPECT_EQ(BlockSizes(kWrite4Block), (std::vector<uint32_t>{256, 44}));
    EXPECT_EQ(device->Peek(2, 0x30000 + 4 * 74), 7u + 74);
    mdev_close(mf);
}

TEST_F(CrAccessTest, WithoutVsecBlocksAreWords)
{
    KernelModuleFs::Function options;
    // Without a usable vsec the piece size drops to 4, and the same 300 bytes take 75 word reads.
    options.vsecUsable = false;
    Start(0x0001021e, options);
    mfile* mf = Open(kConfig);
    EXPECT_EQ(mdev_block_chunk_size(mf), 4);
    std::vector<uint32_t> words(75);
    ASSERT_EQ(mread4_block(mf, 0x10000, words.data(), 300), 300);
    EXPECT_EQ(BlockSizes(kRead4).size(), 75u);
    EXPECT_TRUE(BlockSizes(kRead4Block).empty());
    EXPECT_EQ(words[74], 0xa0000000u + 74);
    mdev_close(mf);
}

TEST_F(CrAccessTest, WindowBlocksAreTheDevicesWords)
{
    Start();
    mfile* mf = Open(kCr);
    std::vector<uint32_t> words(1024);
    // Through the window, a whole 4 KiB block matches the device word for word.
    ASSERT_EQ(mread4_block(mf, 0x10000, words.data(), 4096), 4096);
    for (uint32_t i = 0; i < words.size(); ++i) {
        ASSERT_EQ(words[i], 0xa0000000 + i);
    }
    // A length that is not whole words moves nothing.
    EXPECT_EQ(mread4_block(mf, 0x10000, words.data(), 6), 0);
    mdev_close(mf);
}

TEST_F(CrAccessTest, PartialWordsStayInsideTheCallersBuffer)
{
    Start();
    mfile* mf = Open(kConfig);
    std::array<uint8_t, 12> buffer;
    buffer.fill(0xee);
    // Six bytes are word 0 and then the low two bytes of word 1, read in host order. Bytes 6 to 11
    // keep their 0xee fill.
    ASSERT_EQ(mread4_block(mf, 0x10000, buffer.data(), 6), 6);
    EXPECT_EQ(buffer[4], 0x01); // low byte of 0xa0000001
    EXPECT_EQ(buffer[6], 0xee);
    EXPECT_EQ(buffer[11], 0xee);
    mdev_close(mf);
}

TEST_F(CrAccessTest, SwappedBlockWritesLeaveTheCallersImage)
{
    Start();
    mfile* mf = Open(kConfig);
    const std::array<uint32_t, 3> image = {0x11223344, 0x55667788, 0x99aabbcc};
    std::array<uint32_t, 3> copy = image;
    // A swapped write sends byte-swapped words to the device but leaves the caller's array as it
    // was. A swapped read then restores the original order.
    ASSERT_EQ(mwrite4_block_swapped(mf, 0x40000, copy.data(), 12), 12);
    EXPECT_EQ(copy, image);
    EXPECT_EQ(device->Peek(2, 0x40000), bswap_32(0x11223344));
    std::array<uint32_t, 3> back{};
    ASSERT_EQ(mread4_block_swapped(mf, 0x40000, back.data(), 12), 12);
    EXPECT_EQ(back, image);
    mdev_close(mf);
}

TEST_F(CrAccessTest, OutOfRangeIsRetriedInThePairedSpaceOnDevicesWithPairs)
{
    // With id word 0x224, an out-of-range answer in space 2 is tried again in space 258.
    Start(0x224);
    mfile* mf = Open(kConfig);
    device->Poke(258, 0x100, 0x258258);
    // One out-of-range answer: the first request, in space 2, fails, and the retry in 258 returns
    // the word poked there.
    machine.module().faults().outOfRangeAnswers = 1;
    uint32_t value = 0;
    EXPECT_EQ(mread4(mf, 0x100, &value), 4);
    EXPECT_EQ(value, 0x258258u);
    EXPECT_EQ(mf->address_space, 258) << "the paired space stays selected";
    auto requests = machine.module().Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].space, 2u);
    EXPECT_EQ(requests[1].space, 258u);
    // A second answer out of range fails the read.
    machine.module().faults().outOfRangeAnswers = 2;
    EXPECT_EQ(mread4(mf, 0x100, &value), -1);
    EXPECT_EQ(mf->address_space, 2);
    mdev_close(mf);
}

TEST_F(CrAccessTest, OutOfRangeFailsOnOtherDevices)
{
    // With id word 0x1013 there is no retry. Each call makes one request and fails, and the read
    // leaves the caller's value untouched.
    Start(0x1013);
    mfile* mf = Open(kConfig);
    uint32_t value = 0x5555;
    machine.module().faults().outOfRangeAnswers = 1;
    errno = 0;
    EXPECT_EQ(mread4(mf, 0x100, &value), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(value, 0x5555u);
    machine.module().faults().outOfRangeAnswers = 1;
    EXPECT_EQ(mwrite4(mf, 0x100, 1), -1);
    machine.module().faults().outOfRangeAnswers = 1;
    // The module answers 3 bytes on an out-of-range request, and that answer must not count as a
    // 3-byte transfer.
    EXPECT_EQ(mwrite4_chunk(mf, 0x100, &value, 3), -1) << "an answer of 3 is no count of 3 bytes";
    EXPECT_EQ(machine.module().Requests().size(), 3u);
    mdev_close(mf);
}

TEST_F(CrAccessTest, ShortTransfersAreFailures)
{
    // A function of an id that user-level access does not serve.
    ztk_sim::SysfsPciFunction unserved;
    unserved.deviceId = 0x1000;
    Start(0x0001021e, {}, unserved);
    mfile* mf = Open(kConfig);
    std::array<uint8_t, 300> buffer;
    buffer.fill(0xee);
    // The module moves only 100 of the bytes asked for in a block.
    machine.module().faults().shortBlockBytes = 100;
    // A failed block of a configuration node is retried from user space,
    // which does not serve this function.
    EXPECT_EQ(mread4_block(mf, 0x10000, buffer.data(), 256), -EINVAL);
    EXPECT_EQ(BlockSizes(kRead4BlockOld), (std::vector<uint32_t>{256}));
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xee; }))
        << "nothing of a failed transfer reaches the caller";
    // The failed write reports 0 bytes.
    EXPECT_EQ(mwrite4_block(mf, 0x10000, buffer.data(), 300), 0);
    mdev_close(mf);
}

TEST_F(CrAccessTest, OlderModulesAnswerBlocksUnderTheOlderNumber)
{
    Start();
    mfile* mf = Open(kConfig);
    // A module that answers block reads only under the older command still serves the read, with a
    // single 256-byte request under that number.
    machine.module().faults().blockReadOnlyUnderOldNumber = true;
    std::vector<uint32_t> words(64);
    ASSERT_EQ(mread4_block(mf, 0x10000, words.data(), 256), 256);
    EXPECT_EQ(words[63], 0xa0000000u + 63);
    EXPECT_EQ(BlockSizes(kRead4BlockOld), (std::vector<uint32_t>{256}));
    mdev_close(mf);
}

TEST_F(CrAccessTest, AddressSpaces)
{
    Start();
    mfile* mf = Open(kConfig);
    // Space 300 and space 7 are both refused, and the selected space stays 2.
    EXPECT_EQ(mdev_set_address_space(mf, 300), -1);
    EXPECT_EQ(mdev_set_address_space(mf, 7), -1) << "a space the device lacks";
    EXPECT_EQ(mf->address_space, 2);
    ASSERT_EQ(mdev_set_address_space(mf, 3), 0);
    // After selecting space 3, the write lands in space 3 only; space 2 at 0x40 stays 0.
    EXPECT_EQ(mwrite4(mf, 0x40, 0x33), 4);
    EXPECT_EQ(device->Peek(3, 0x40), 0x33u);
    EXPECT_EQ(device->Peek(2, 0x40), 0u);
    // Space 2 is selected again before the close.
    ASSERT_EQ(mdev_set_address_space(mf, 2), 0);
    mdev_close(mf);
}

TEST_F(CrAccessTest, LegacyModulesServeWordsWithoutSpaces)
{
    KernelModuleFs::Function options;
    // Without vsec information the open warns, marks legacy_config_ioctls, and still reads the id
    // 0x21e from the low half of 0x0001021e. Words work, but selecting a space fails.
    options.vsecInformation = false;
    Start(0x0001021e, options);
    testing::internal::CaptureStderr();
    mfile* mf = Open(kConfig);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("-W- Found an out-of-sync DVK kernel module."),
              std::string::npos);
    ASSERT_NE(mf, nullptr);
    EXPECT_EQ(mf->legacy_config_ioctls, 1u);
    EXPECT_EQ(mf->hw_dev_id, 0x21e);
    uint32_t value = 0;
    EXPECT_EQ(mread4(mf, 0x10004, &value), 4);
    EXPECT_EQ(value, 0xa0000001u);
    EXPECT_EQ(mdev_set_address_space(mf, 3), -1);
    mdev_close(mf);
}

TEST_F(CrAccessTest, ModuleParameters)
{
    KernelModuleFs::Function options;
    // A module that is not up to date also warns. The open still succeeds, with module_params_ok
    // left at 0.
    options.upToDate = false;
    Start(0x0001021e, options);
    testing::internal::CaptureStderr();
    mfile* mf = Open(kConfig);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("out-of-sync"), std::string::npos);
    ASSERT_NE(mf, nullptr) << "the open goes on";
    EXPECT_EQ(mf->module_params_ok, 0);
    mdev_close(mf);
}

TEST_F(CrAccessTest, NodeSwitchMovesToTheConfigurationNodeAndBack)
{
    Start();
    mfile* mf = Open(kCr);
    // mdev_switch_node returns the access type it leaves, and flips between the window and the
    // configuration node.
    EXPECT_EQ(mdev_switch_node(mf), ACCESS_PCI_MEMORY);
    EXPECT_EQ(mf->access_type, ACCESS_PCI_CONFIG);
    uint32_t value = 0;
    EXPECT_EQ(mread4(mf, 0x10000, &value), 4);
    // After the switch, reads go out as configuration-node word requests.
    EXPECT_EQ(machine.module().Requests().back().command, kRead4);
    EXPECT_EQ(mdev_switch_node(mf), ACCESS_PCI_CONFIG);
    EXPECT_EQ(mf->access_type, ACCESS_PCI_MEMORY);
    EXPECT_EQ(mdev_close(mf), 0);
}

TEST_F(CrAccessTest, FlushWorkaroundOfMappedWindows)
{
    KernelModuleFs::Function options;
    // A function of index 1 with id word 0x1f7 gets flush address 0xf0388, and the open itself
    // flushes once.
    options.functionIndex = 1;
    Start(0x1f7, options);
    mfile* mf = Open(kCr);
    EXPECT_EQ(mf->flush_addr, 0xf0388u);
    EXPECT_EQ(mf->flush_count, 1u) << "one flush during the open";
    uint32_t value = 0;
    EXPECT_EQ(mwrite4(mf, 0x100, 5), 4);
    // A read after a write flushes, raising the count to 2. A read with no write in between does
    // not flush.
    EXPECT_EQ(mread4(mf, 0x100, &value), 4);
    EXPECT_EQ(mf->flush_count, 2u);
    EXPECT_EQ(mread4(mf, 0x100, &value), 4);
    EXPECT_EQ(mf->flush_count, 2u) << "no write since the last flush";
    mdev_close(mf);

    // Setting ZQCR_LINQOR_WA to "0" for the open leaves the flush address and the count at 0. It
    // is unset right afterwards, so later opens get the default.
    setenv("ZQCR_LINQOR_WA", "0", 1);
    mf = Open(kCr);
    unsetenv("ZQCR_LINQOR_WA");
    EXPECT_EQ(mf->flush_addr, 0u);
    EXPECT_EQ(mf->flush_count, 0u);
    mdev_close(mf);
}

}  // namespace
