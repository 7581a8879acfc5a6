// Commands the client serves, prepares or finishes itself.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "tests/support/FileContent.h"
#include "ztk_core/tests/RmDriverFixture.h"

namespace ztk_test {
namespace {

using rm_driver::RmState;

// Shares the RmDriverTest fixture and adds one helper that reads the driver's record of control
// calls.
class RmCommandsTest : public RmDriverTest {
protected:
    // Counts the recorded driver control calls with this command. A command the client answers by
    // itself must count 0.
    int ControlsOf(uint32_t command) const
    {
        int count = 0;
        for (const auto& call : driver.Controls()) {
            count += call.command == command ? 1 : 0;
        }
        return count;
    }
};

TEST_F(RmCommandsTest, TheMinorOfAGpuIsAnsweredFromTheCardTable)
{
    uint32_t record[2] = {0x200, 0};
    // Before any client exists the command is refused, even with a valid record.
    EXPECT_EQ(TqRmControl(0, 0, 0x3D07, record, 8), TQ_ERR_INVALID_ARGUMENT);  // never initialised
    uint32_t client = 0;
    ASSERT_EQ(TqRmAllocRoot(&client), TQ_OK);
    // Word 0 holds a GPU id, 0x200, and word 1 receives that card's minor, 3.
    EXPECT_EQ(TqRmControl(client, client, 0x3D07, record, 8), TQ_OK);
    EXPECT_EQ(record[1], 3u);
    // Only a record of exactly 8 bytes is accepted; 12 bytes are refused.
    EXPECT_EQ(TqRmControl(client, client, 0x3D07, record, 12), TQ_ERR_INVALID_ARGUMENT);
    record[0] = 0x999;
    // An id that no card carries, 0x999, is refused the same way.
    EXPECT_EQ(TqRmControl(client, client, 0x3D07, record, 8), TQ_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ControlsOf(0x3D07), 0);
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
}

TEST_F(RmCommandsTest, TheControlDescriptorIsAnsweredWithoutTheDriver)
{
    uint32_t client = 0;
    ASSERT_EQ(TqRmAllocRoot(&client), TQ_OK);
    int32_t fd = -7;
    // The record receives the client's control descriptor; starting at -7 shows that the value was
    // written.
    EXPECT_EQ(TqRmControl(client, client, 0x3D04, &fd, sizeof(fd)), TQ_OK);
    EXPECT_EQ(fd, RmControlDescriptor());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
    // After the last client is freed, the same command still succeeds and reports -1.
    EXPECT_EQ(TqRmControl(client, client, 0x3D04, &fd, sizeof(fd)), TQ_OK);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(ControlsOf(0x3D04), 0);
}

TEST_F(RmCommandsTest, ABatchGoesToTheGpuFileAsOneRecord)
{
    uint32_t client = AllocGpu();
    // The caller's record is a 24-byte header followed by elements of 24 bytes: a 32-bit word at
    // offset 0 and 64-bit values at 8 and 16.
    std::vector<uint8_t> params(24 + 24 * 129, 0);
    auto put32 = [&](size_t at, uint32_t value) { std::memcpy(params.data() + at, &value, 4); };
    auto put64 = [&](size_t at, uint64_t value) { std::memcpy(params.data() + at, &value, 8); };
    put32(0, 0xA0);
    put32(4, 0xA1);
    put32(8, 129);
    put32(12, 0xA3);
    put64(16, 0xA4A4A4A4A4ull);
    for (uint32_t i = 0; i < 129; ++i) {
        put32(24 + 24 * i, 0x1000 + i);
        put64(24 + 24 * i + 8, 0x2000 + i);
        put64(24 + 24 * i + 16, 0x3000 + i);
    }
    // 129 elements are refused before anything reaches the driver; 128 is the count accepted
    // below.
    EXPECT_EQ(TqRmControl(client, kSubdevice, 0x20803A01, params.data(), params.size()), TQ_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(driver.LastBatch().empty());
    // 128 elements need 24 + 24 × 128 = 3096 bytes, so the 3072 bytes passed next are too few.
    put32(8, 128);
    // Fewer bytes than 128 elements need.
    EXPECT_EQ(TqRmControl(client, kSubdevice, 0x20803A01, params.data(), 24 + 24 * 127), TQ_ERR_INVALID_ARGUMENT);
    // An object that is no known subdevice gives TQ_ERR_INVALID_CLASS.
    EXPECT_EQ(TqRmControl(client, 0x1234, 0x20803A01, params.data(), params.size()), TQ_ERR_INVALID_CLASS);
    ASSERT_EQ(TqRmControl(client, kSubdevice, 0x20803A01, params.data(), params.size()), TQ_OK);
    const std::vector<uint8_t> batch = driver.LastBatch();
    // The driver receives one 2600-byte record. It holds the header words with the client inserted
    // at offset 4, then the elements split into three arrays: 128 words from 32, 128 values from
    // 544 (32 + 4 × 128) and 128 from 1568 (544 + 8 × 128).
    ASSERT_EQ(batch.size(), 2600u);
    auto get32 = [&](size_t at) { uint32_t v; std::memcpy(&v, batch.data() + at, 4); return v; };
    auto get64 = [&](size_t at) { uint64_t v; std::memcpy(&v, batch.data() + at, 8); return v; };
    EXPECT_EQ(get32(0), 0xA0u);
    EXPECT_EQ(get32(4), client);
    EXPECT_EQ(get32(8), 0xA1u);
    EXPECT_EQ(get32(12), 128u);
    EXPECT_EQ(get32(16), 0xA3u);
    EXPECT_EQ(get64(24), 0xA4A4A4A4A4ull);
    for (uint32_t i : {0u, 77u, 127u}) {
        EXPECT_EQ(get32(32 + 4 * i), 0x1000 + i);
        EXPECT_EQ(get64(544 + 8 * i), 0x2000 + i);
        EXPECT_EQ(get64(1568 + 8 * i), 0x3000 + i);
    }
    uint32_t answer;
    std::memcpy(&answer, params.data(), 4);
    EXPECT_EQ(answer, 128u);  // what the driver answered in word 0
    // An EINVAL failure of the batch request comes back as TQ_ERR_INVALID_ARGUMENT, matching the
    // errno table.
    driver.FailRequests(0xD9, EINVAL);
    EXPECT_EQ(TqRmControl(client, kSubdevice, 0x20803A01, params.data(), params.size()), TQ_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
}

TEST_F(RmCommandsTest, TheDeviceWordIsAskedOfTheGpuFileThroughBusyAnswers)
{
    // The cards are rebuilt so that GPU 0 has a recognisable device word.
    driver.Reset();
    auto cards = TwoCards();
    cards[0].deviceWord = 0xCAFE;
    for (const auto& card : cards) {
        driver.AddCard(card);
    }
    uint32_t client = AllocGpu();
    uint32_t word = 0x1234;
    // An object that is no subdevice is refused before the GPU file is asked.
    EXPECT_EQ(TqRmControl(client, 0x4321, 0x2080012E, &word, 4), TQ_ERR_INVALID_CLASS);
    driver.AnswerBusy(0xD5, 3);
    ASSERT_EQ(TqRmControl(client, kSubdevice, 0x2080012E, &word, 4), TQ_OK);
    EXPECT_EQ(word, 0xCAFEu);
    // Three busy answers give three 100 ms waits, the first step of the busy schedule, and the
    // fourth answer delivers 0xCAFE.
    EXPECT_EQ(FakeBusyClock::sleeps, (std::vector<uint32_t>{100, 100, 100}));
    driver.FailRequests(0xD5, EIO);
    EXPECT_EQ(TqRmControl(client, kSubdevice, 0x2080012E, &word, 4), TQ_ERR_OPERATING_SYSTEM);
    // A failed request leaves the caller's word zeroed rather than holding the earlier answer.
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
}

TEST_F(RmCommandsTest, SharedGpuFilesAreOpenedAndClosedForTheSelectedCards)
{
    uint32_t client = AllocGpu();
    const int before0 = driver.OpenDescriptors(0);
    const int before3 = driver.OpenDescriptors(3);
    // The record lists GPU ids up to 0xFFFFFFFF. An empty list opens nothing, 0x100 names GPU 0,
    // and 0xFFFF as the entry opens both cards' files here.
    uint32_t none[33] = {0xFFFFFFFF};
    ASSERT_EQ(TqRmControl(client, client, 0x215, none, sizeof(none)), TQ_OK);
    EXPECT_EQ(driver.OpenDescriptors(0), before0);
    EXPECT_EQ(driver.OpenDescriptors(3), before3);

    uint64_t fileOf[2] = {kDevice, 0};
    // Before the shared files are open, the request for a device's file is refused with
    // TQ_ERR_INVALID_DEVICE.
    EXPECT_EQ(TqRmControl(client, client, 0xFD0104, fileOf, sizeof(fileOf)), TQ_ERR_INVALID_DEVICE);

    uint32_t all[33] = {0xFFFF, 0xFFFFFFFF};
    ASSERT_EQ(TqRmControl(client, client, 0x215, all, sizeof(all)), TQ_OK);
    EXPECT_EQ(driver.OpenDescriptors(0), before0 + 1);
    EXPECT_EQ(driver.OpenDescriptors(3), before3 + 1);
    // Once the driver answers 0, the reply's second word carries GPU 0's shared descriptor.
    driver.ServeControl(0xFD0104, [](const ztk_sim::SimControlCall&, std::vector<uint8_t>&) { return 0u; });
    ASSERT_EQ(TqRmControl(client, client, 0xFD0104, fileOf, sizeof(fileOf)), TQ_OK);
    EXPECT_EQ(static_cast<int>(fileOf[1]), RmState().cardFiles[0].fd);
    // Already open: not opened again.
    ASSERT_EQ(TqRmControl(client, client, 0x215, all, sizeof(all)), TQ_OK);
    EXPECT_EQ(driver.OpenDescriptors(0), before0 + 1);

    uint32_t first[33] = {0x100, 0xFFFFFFFF};
    // Closing for GPU 0 alone leaves minor 3 open.
    ASSERT_EQ(TqRmControl(client, client, 0x216, first, sizeof(first)), TQ_OK);
    EXPECT_EQ(driver.OpenDescriptors(0), before0);
    EXPECT_EQ(driver.OpenDescriptors(3), before3 + 1);
    // Every card without device entries.
    ASSERT_EQ(TqRmControl(client, client, 0x216, all, sizeof(all)), TQ_OK);
    // Minor 3 closes, and minor 0 is already back at its earlier count.
    EXPECT_EQ(driver.OpenDescriptors(3), before3);
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
}

TEST_F(RmCommandsTest, AFailedAttachClosesOnlyTheFilesItOpenedItself)
{
    driver.Reset();
    auto cards = TwoCards();
    // A third card with id 0x300 and minor 5, so that its open can be made to fail alone.
    ztk_sim::SimGpuCard third;
    third.gpuId = 0x300;
    third.minor = 5;
    third.deviceInstance = 2;
    cards.push_back(third);
    for (const auto& card : cards) {
        driver.AddCard(card);
    }
    uint32_t client = 0;
    ASSERT_EQ(TqRmAllocRoot(&client), TQ_OK);
    uint32_t first[33] = {0x100, 0xFFFFFFFF};
    // GPU 0's shared file is opened by a separate call first, so the failing call below finds it
    // already open.
    ASSERT_EQ(TqRmControl(client, client, 0x215, first, sizeof(first)), TQ_OK);
    ASSERT_EQ(driver.OpenDescriptors(0), 1);
    driver.FailOpens(5, EACCES, -1);
    uint32_t all[33] = {0xFFFF, 0xFFFFFFFF};
    // The call stops at the card whose open fails with EACCES, and word 32, the record's last,
    // names that card.
    EXPECT_EQ(TqRmControl(client, client, 0x215, all, sizeof(all)), TQ_ERR_INSUFFICIENT_PERMISSIONS);
    EXPECT_EQ(all[32], 0x300u);  // the card that failed
    EXPECT_EQ(driver.OpenDescriptors(3), 0);  // opened by this call: closed again
    EXPECT_EQ(driver.OpenDescriptors(0), 1);  // opened before: its owner's still
    // GPU 0's shared descriptor is still recorded.
    EXPECT_GE(RmState().cardFiles[0].fd, 0);
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
}

TEST_F(RmCommandsTest, ExtraControlFilesAreAttachedToTheDevicesGpusAndClosedWhenRejected)
{
    uint32_t client = AllocGpu();
    const size_t opens = driver.Opens().size();
    // Word 0 set to 2 is refused as an invalid parameter, and no file is opened.
    uint32_t params[8] = {2, kDevice};
    EXPECT_EQ(TqRmControl(client, client, 0x3D05, params, sizeof(params)), TQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(driver.Opens().size(), opens);

    params[0] = 1;
    params[5] = 1;  // served without the driver
    // The client opens a new control file, attaches the device's GPU 0x100 to it and returns the
    // file in word 4.
    ASSERT_EQ(TqRmControl(client, client, 0x3D05, params, sizeof(params)), TQ_OK);
    const int extra = static_cast<int>(params[4]);
    EXPECT_NE(extra, RmControlDescriptor());
    EXPECT_EQ(driver.AttachedGpus(extra), std::vector<uint32_t>{0x100});
    EXPECT_EQ(ControlsOf(0x3D05), 0);
    // The returned descriptor belongs to the caller, which closes it.
    close(extra);

    // The driver refuses: the file the client opened for it is closed again.
    params[5] = 0;
    const int open = driver.OpenDescriptors();
    EXPECT_EQ(TqRmControl(client, client, 0x3D05, params, sizeof(params)), TQ_ERR_NOT_SUPPORTED);
    // On refusal word 4 is reset to 0xFFFFFFFF, and the open count returns to its earlier value.
    EXPECT_EQ(params[4], 0xFFFFFFFFu);
    EXPECT_EQ(driver.OpenDescriptors(), open);

    uint32_t other[19] = {kDevice};
    // The full record is 19 words; on refusal its last word is set to 0xFFFFFFFF, and a 40-byte
    // record is refused outright.
    EXPECT_EQ(TqRmControl(client, client, 0x3D0A, other, sizeof(other)), TQ_ERR_NOT_SUPPORTED);
    EXPECT_EQ(other[18], 0xFFFFFFFFu);
    EXPECT_EQ(TqRmControl(client, client, 0x3D0A, other, 40), TQ_ERR_INVALID_ARGUMENT);

    // Only an unset descriptor is filled in; a client-level file attaches nothing.
    uint32_t chosen[2] = {0xFFFFFFFF, 0};
    driver.ServeControl(0x3D0B, [](const ztk_sim::SimControlCall&, std::vector<uint8_t>&) { return 0u; });
    ASSERT_EQ(TqRmControl(client, client, 0x3D0B, chosen, sizeof(chosen)), TQ_OK);
    EXPECT_NE(chosen[0], 0xFFFFFFFFu);
    EXPECT_TRUE(driver.AttachedGpus(static_cast<int>(chosen[0])).empty());
    close(static_cast<int>(chosen[0]));
    // A descriptor already given, 7, is kept as it is, and no new open happens.
    uint32_t given[2] = {7, kDevice};
    const size_t before = driver.Opens().size();
    ASSERT_EQ(TqRmControl(client, client, 0x3D0B, given, sizeof(given)), TQ_OK);
    EXPECT_EQ(given[0], 7u);
    EXPECT_EQ(driver.Opens().size(), before);
    // The driver refuses to attach the GPUs: the new file is not left open.
    driver.FailRequests(0xD4, EIO);
    const int openBefore = driver.OpenDescriptors();
    uint32_t refused[8] = {1, kDevice, 0, 0, 0, 1};
    // The file opened for the refused attach is closed again, leaving the open count unchanged.
    EXPECT_EQ(TqRmControl(client, client, 0x3D05, refused, sizeof(refused)), TQ_ERR_OPERATING_SYSTEM);
    EXPECT_EQ(driver.OpenDescriptors(), openBefore);
    // A device the client has no entry for.
    uint32_t unknown[8] = {1, 0x999};
    EXPECT_EQ(TqRmControl(client, client, 0x3D05, unknown, sizeof(unknown)), TQ_ERR_INVALID_CLASS);
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
}

TEST_F(RmCommandsTest, TheCardTableIsReadAgainOnRequest)
{
    uint32_t record = 0;
    // Without an initialised client, the card table request is refused as an invalid state.
    EXPECT_EQ(TqRmControl(0, 0, 0x3D09, &record, 4), TQ_ERR_INVALID_STATE);
    uint32_t client = 0;
    ASSERT_EQ(TqRmAllocRoot(&client), TQ_OK);
    uint32_t all[33] = {0xFFFF, 0xFFFFFFFF};
    ASSERT_EQ(TqRmControl(client, client, 0x215, all, sizeof(all)), TQ_OK);
    // Three files are open: the control file and the two shared GPU files.
    EXPECT_EQ(driver.OpenDescriptors(), 3);
    const int reads = driver.Requests(0xC8);
    ASSERT_EQ(TqRmControl(client, client, 0x3D09, &record, 4), TQ_OK);
    // Each reread sends exactly one more 0xC8 request.
    EXPECT_EQ(driver.Requests(0xC8), reads + 1);
    EXPECT_EQ(driver.OpenDescriptors(), 1);  // the shared files are closed
    driver.FailRequests(0xC8, EIO);
    // A failing reread reports TQ_ERR_OPERATING_SYSTEM.
    EXPECT_EQ(TqRmControl(client, client, 0x3D09, &record, 4), TQ_ERR_OPERATING_SYSTEM);
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
}

class RmPciCommandsTest : public RmCommandsTest {
protected:
    // Builds a sysfs-like tree on tmpfs, with the GPU function 0000:17:00.0 below the bridge
    // 0000:00:1c.4. devices/ holds symlinks into tree/, as sysfs does.
    void SetUp() override
    {
        RmCommandsTest::SetUp();
        sandbox->Tmpfs("/sys/bus/pci");
        mkdir("/sys/bus/pci/devices", 0755);
        // The first GPU at 0000:17:00.0 behind the bridge 0000:00:1c.4, both with a link.
        std::string config = PciConfig(0x1d0b, 0x2330, 0x0302);
        config.resize(256, '\0');
        config[0x34] = 0x40;
        config[0x40] = 0x10;
        uint32_t linkCapabilities = 0;  // no link-active reporting
        std::memcpy(&config[0x4C], &linkCapabilities, 4);
        config[0x50] = 0x10;            // link disabled
        sandbox->WriteFile("/sys/bus/pci/tree/0000:00:1c.4/config", config);
        sandbox->WriteFile("/sys/bus/pci/tree/0000:00:1c.4/0000:17:00.0/config", config);
        sandbox->WriteFile("/sys/bus/pci/tree/0000:00:1c.4/0000:17:00.0/rescan", "");
        symlink("../tree/0000:00:1c.4/0000:17:00.0", "/sys/bus/pci/devices/0000:17:00.0");
        symlink("../tree/0000:00:1c.4", "/sys/bus/pci/devices/0000:00:1c.4");
    }

    // Reads the low byte of Link Control, at offset 0x50, from a config file.
    static uint8_t LinkControl(const std::string& path)
    {
        return static_cast<uint8_t>(FileContent(path).at(0x50));
    }
};

TEST_F(RmPciCommandsTest, ARescanEnablesTheFunctionsLinkFirst)
{
    uint32_t client = 0;
    ASSERT_EQ(TqRmAllocRoot(&client), TQ_OK);
    uint8_t address[8] = {0, 0, 0, 0, 0x17, 0, 0, 0};
    // The address record must be 8 bytes; byte 4 selects bus 0x17, the function's bus.
    EXPECT_EQ(TqRmControl(client, client, 0x27A, address, 12), TQ_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(TqRmControl(client, client, 0x27A, address, 8), TQ_OK);
    // Link Control is cleared to 0 in the function's own config, and "1" is written to its rescan
    // file.
    EXPECT_EQ(LinkControl("/sys/bus/pci/devices/0000:17:00.0/config"), 0x00);
    std::ifstream rescan("/sys/bus/pci/devices/0000:17:00.0/rescan");
    std::string written;
    std::getline(rescan, written);
    EXPECT_EQ(written, "1");
    address[4] = 0x18;  // nothing there
    EXPECT_EQ(TqRmControl(client, client, 0x27A, address, 8), TQ_ERR_INVALID_DEVICE);
    // No part of the rescan goes through the driver.
    EXPECT_EQ(ControlsOf(0x27A), 0);
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
}

TEST_F(RmPciCommandsTest, AGpusBridgeLinkIsDisabledAfterTheDriverLetItGo)
{
    uint32_t client = 0;
    ASSERT_EQ(TqRmAllocRoot(&client), TQ_OK);
    driver.ServeControl(0x278, [](const ztk_sim::SimControlCall&, std::vector<uint8_t>&) { return 0u; });
    const std::string bridge = "/sys/bus/pci/devices/0000:00:1c.4/config";
    uint32_t other[3] = {0x100, 2, 3};
    ASSERT_EQ(TqRmControl(client, client, 0x278, other, sizeof(other)), TQ_OK);
    EXPECT_EQ(LinkControl(bridge), 0x10);
    std::string config(256, '\0');
    {
        // Enabled, so that disabling shows.
        std::fstream file(bridge, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(0x50);
        file.put(0);
    }
    uint32_t unknown[3] = {0x999, 1, 3};
    // An unknown GPU id and an 8-byte record are both refused.
    EXPECT_EQ(TqRmControl(client, client, 0x278, unknown, sizeof(unknown)), TQ_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(TqRmControl(client, client, 0x278, other, 8), TQ_ERR_INVALID_ARGUMENT);
    uint32_t drop[3] = {0x100, 1, 3};
    // With 1 as the second word, the bridge link is disabled again (0x10) after the driver
    // accepted the request.
    ASSERT_EQ(TqRmControl(client, client, 0x278, drop, sizeof(drop)), TQ_OK);
    EXPECT_EQ(LinkControl(bridge), 0x10);
    // Only the two accepted requests reached the driver; the client stopped the refused ones
    // itself.
    EXPECT_EQ(ControlsOf(0x278), 2);
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
}

}  // namespace
}  // namespace ztk_test
