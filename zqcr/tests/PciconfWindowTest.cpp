// CR space from user level through a function's configuration file: the
// vendor-specific capability's window with its semaphore and address
// spaces, and the older window at 0x58/0x5c.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "tests/sim/SimulatedMachine.h"
#include "zqcr/tests/Resources.h"
#include "zqcr/transports/pciconf_window.h"
#include "zqcr/zqcr.h"

namespace {

using ztk_sim::DeviceModel;
using ztk_sim::PciConfigSpace;
using ztk_sim::SysfsPciFunction;

// Drives a simulated PCI function's configuration file through the library's open, word, block and
// address-space calls, and checks both the results and the configuration accesses the simulation
// recorded. The fixture swaps the library's pause for a counter, so timeouts are measured in
// counted 1 ms pauses rather than elapsed time; SetUp installs the counter and TearDown closes the
// handle and restores the default. AddAdapter must run before Open, because Open starts the
// machine, opens the handle, then records and clears the open's own accesses, so later Accesses
// counts cover only the test's calls. Parameterised cases cover capability lists without a usable
// VSEC, and two tests fork a child that opens the same function to contend for the semaphore.
constexpr const char* kAddress = "0000:03:00.0";
constexpr const char* kConfigPath = "/sys/bus/pci/devices/0000:03:00.0/config";
// Offsets into configuration space measured from the VSEC, used only to filter recorded accesses:
// writes to kSemaphore are takes and releases and reads of it are polling attempts; each write to
// kFlag is one word that reached the device and reads of it are looks at the completion flag.
constexpr uint32_t kSemaphore = PciConfigSpace::kVsecOffset + 12;
constexpr uint32_t kFlag = PciConfigSpace::kVsecOffset + 16;

// Shared by every test; SetUp zeroes it, and a test that zeroes it part-way (as CompletionFlag
// does) counts only the pauses after that point.
std::atomic<int> sleeps{0};

void CountSleep(unsigned int microseconds)
{
    // Every pause the library asks for must be exactly 1000 microseconds; a pause of any other
    // length fails the running test while still being counted.
    EXPECT_EQ(microseconds, 1000u);
    ++sleeps;
}

class PciconfWindowTest : public ::testing::Test {
protected:
    // The 1 ms pauses of the semaphore and flag loops are counted, not slept.
    void SetUp() override
    {
        sleeps = 0;
        zqcr::SetPciconfSleep(CountSleep);
    }
    void TearDown() override
    {
        // Closes whatever handle the test left in mf, including one opened with mdev_open_pci
        // directly instead of through Open.
        mdev_close(mf);
        zqcr::SetPciconfSleep(nullptr);
    }

    // An adapter whose VSEC has the spaces the library needs (1, 2 and 10)
    // besides the semaphore and recovery spaces, and a CR block to read.
    std::shared_ptr<DeviceModel> AddAdapter(SysfsPciFunction function = {}, uint32_t crSize = 0x1000000)
    {
        // The function is always placed at 0000:03:00.0, whatever address the caller's function
        // held, so kAddress, kConfigPath and Config() all name it.
        function.address = {0, 3, 0, 0};
        // The id word 0x0001021e is what read_device_id later reports as id 0x21e with hw_rev 1.
        function.device = std::make_shared<DeviceModel>(0x0001021e, crSize);
        // Space 2 is not added here; reads and writes in space 2 land in the CR block of crSize
        // bytes, which is why shrinking crSize makes addresses out of range there.
        for (uint32_t space : {1u, 3u, 10u, 12u}) {
            function.device->AddSpace(space, 0x100000);
        }
        // Word i at 0x10000 + 4 * i holds 0xa0000000 + i, e.g. 0x10004 reads as 0xa0000001 and
        // 0x10008 as 0xa0000002, the values the read tests expect.
        for (uint32_t i = 0; i < 256; ++i) {
            function.device->Poke(2, 0x10000 + 4 * i, 0xa0000000 + i);
        }
        // The device model is returned so tests can Poke and Peek its spaces directly, bypassing
        // the configuration window.
        return machine.AddUserLevelFunction(function, 0);
    }

    void Open(const char* name = kAddress, int mode = 0)
    {
        machine.Start();
        // The mode is passed through unchanged; OpenCanFreeAStaleSemaphore shows mode 0 failing
        // with EBUSY on a held semaphore and mode 1 clearing it.
        mf = mdev_open_pci(name, mode);
        ASSERT_NE(mf, nullptr) << name << ": " << strerror(errno);
        // How many configuration accesses the open itself made is kept for the capability-walk
        // bound, then the log is cleared so Accesses sees only what the test does next.
        openAccesses = machine.sysfs().ConfigAccesses().size();
        machine.sysfs().ClearConfigAccesses();
    }

    PciConfigSpace& Config() { return machine.sysfs().ConfigSpace({0, 3, 0, 0}); }

    // Returns the recorded accesses at one offset in one direction, in recorded order, counting
    // only since the last clear.
    std::vector<ztk_sim::SysfsPciTree::ConfigAccess> Accesses(uint32_t offset, bool write)
    {
        std::vector<ztk_sim::SysfsPciTree::ConfigAccess> found;
        for (const auto& access : machine.sysfs().ConfigAccesses()) {
            if (access.offset == offset && access.write == write) {
                found.push_back(access);
            }
        }
        return found;
    }

    ztk_sim::SimulatedMachine machine;
    mfile* mf = nullptr;
    size_t openAccesses = 0;
};

TEST_F(PciconfWindowTest, OpenProbesTheAddressSpaces)
{
    AddAdapter();
    Open();
    EXPECT_EQ(mf->access_type, ACCESS_PCI_CONFIG);
    EXPECT_EQ(mf->vsec_offset, PciConfigSpace::kVsecOffset);
    EXPECT_EQ(mf->vsec_type, 0);
    EXPECT_EQ(mf->vsec_supported, 1u);
    // Bit 0 always; spaces 1, 2, 3 their own bits; 10 bit 8; 12 bit 15.
    EXPECT_EQ(mf->vsec_spaces, 1u | 1u << 1 | 1u << 2 | 1u << 3 | 1u << 8 | 1u << 15);
    EXPECT_EQ(mf->pxir_vsec_supp, 0u);
    EXPECT_EQ(mf->address_space, 2);
    EXPECT_EQ(Config().Semaphore(), 0u) << "the open releases the semaphore";
    EXPECT_EQ(mdev_vsec_usable(mf), 1);
    EXPECT_EQ(mdev_vsec_or_resource(mf), 1);
}

TEST_F(PciconfWindowTest, WordsAndBlocksInEachAddressSpace)
{
    auto device = AddAdapter();
    Open();
    uint32_t id = 0;
    ASSERT_EQ(read_device_id(mf, &id), 4);
    EXPECT_EQ(id, 0x21eu);
    EXPECT_EQ(mf->hw_rev, 1);
    // The same offsets 0x40 and 0x44 hold a different value in each space, so a switch that did
    // not take effect would read or write the wrong space and fail the comparison.
    for (int space : {2, 1, 3, 10, 12}) {
        SCOPED_TRACE(space);
        ASSERT_EQ(mdev_set_address_space(mf, space), 0);
        uint32_t value = 0;
        EXPECT_EQ(mwrite4(mf, 0x40, 0x5000u + space), 4);
        EXPECT_EQ(device->Peek(space, 0x40), 0x5000u + space);
        device->Poke(space, 0x44, 0x6000u + space);
        EXPECT_EQ(mread4(mf, 0x44, &value), 4);
        EXPECT_EQ(value, 0x6000u + space);
    }
    EXPECT_EQ(mdev_set_address_space(mf, 7), -1) << "a space the device lacks";
    ASSERT_EQ(mdev_set_address_space(mf, 2), 0);

    // Cleared so the semaphore count below covers only the block read.
    machine.sysfs().ClearConfigAccesses();
    std::array<uint32_t, 75> words{};
    // 300 bytes is 75 whole words, i.e. words[0] through words[74].
    ASSERT_EQ(mread4_block(mf, 0x10000, words.data(), 300), 300);
    EXPECT_EQ(words[0], 0xa0000000u);
    EXPECT_EQ(words[74], 0xa0000000u + 74);
    EXPECT_EQ(Accesses(kSemaphore, true).size(), 2u) << "one take and one release for the whole block";
    for (auto& word : words) {
        word = ~word;
    }
    ASSERT_EQ(mwrite4_block(mf, 0x20000, words.data(), 300), 300);
    EXPECT_EQ(device->Peek(2, 0x20000 + 4 * 74), ~(0xa0000000u + 74));
    EXPECT_EQ(sleeps, 0) << "a device that is done at once costs no pause";
}

TEST_F(PciconfWindowTest, AddressBeyondThirtyBitsNeverReachesTheDevice)
{
    AddAdapter();
    Open();
    uint32_t value = 0;
    errno = 0;
    // 0x40000000 is the first address past 30 bits; it is refused with EINVAL before any flag
    // write and without leaving the semaphore taken.
    EXPECT_EQ(mread4(mf, 0x40000000, &value), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(Accesses(kFlag, true).size(), 0u);
    EXPECT_EQ(Config().Semaphore(), 0u);
}

TEST_F(PciconfWindowTest, BlocksOfWholeWordsStopAtTheFirstFailedWord)
{
    AddAdapter();
    Open();
    std::array<uint32_t, 4> words{};
    // 10 bytes is not a whole number of words, so the block fails outright instead of returning a
    // partial count.
    EXPECT_EQ(mread4_block(mf, 0x10000, words.data(), 10), -1);
    // Words 0x3ffffff4 to 0x3ffffffc reach the device; 0x40000000 does not.
    EXPECT_EQ(mread4_block(mf, 0x3ffffff4, words.data(), 16), 12);
    // One flag write for each of the three words that reached the device, so 12 bytes are reported
    // done.
    EXPECT_EQ(Accesses(kFlag, true).size(), 3u);
    EXPECT_EQ(Config().Semaphore(), 0u) << "released after the failed word";
}

// A device with the alternate spaces answers "address out of range" in
// space 2 for what lives in 258; the access is retried there once and the
// handle stays there.
TEST_F(PciconfWindowTest, OutOfRangeIsRetriedInThePairedSpace)
{
    // With a CR block of 0x100000, the address 0x200000 lies outside space 2, while space 258 at
    // 0x1000000 bytes holds it.
    auto device = AddAdapter({}, 0x100000);
    for (uint32_t space : {258u, 259u, 266u}) {
        device->AddSpace(space, 0x1000000);
    }
    device->Poke(258, 0x200000, 0x258258);
    device->Poke(258, 0x200004, 0x258259);
    Open();
    // Adding the spaces 258, 259 and 266 turns pxir_vsec_supp from 0, as in the first test, to 1.
    EXPECT_EQ(mf->pxir_vsec_supp, 1u);
    uint32_t value = 0;
    ASSERT_EQ(mread4(mf, 0x200000, &value), 4);
    EXPECT_EQ(value, 0x258258u);
    EXPECT_EQ(mf->address_space, 258);
    EXPECT_EQ(mread4(mf, 0x10000, &value), 4) << "258 holds the lower addresses too";

    // Set back to 2 by hand so the block read below again starts in space 2 and must be retried.
    mf->address_space = 2;
    std::array<uint32_t, 2> words{};
    ASSERT_EQ(mread4_block(mf, 0x200000, words.data(), 8), 8);
    EXPECT_EQ(words[1], 0x258259u);
    EXPECT_EQ(mf->address_space, 258);

    mf->address_space = 2;
    errno = 0;
    // 0x2000000 lies past both 0x100000 and 0x1000000, so the retry fails as well, yet the handle
    // has still moved to 258.
    EXPECT_EQ(mwrite4(mf, 0x2000000, 1), -1) << "out of range in both spaces";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(mf->address_space, 258);
    mf->address_space = 2;
    EXPECT_EQ(mread4_block(mf, 0x2000000, words.data(), 8), -1) << "a block of words that were not there";
}

TEST_F(PciconfWindowTest, BusySemaphoreGivesUpAfter2049Attempts)
{
    AddAdapter();
    Open();
    Config().SetSemaphore(0x77); // held by someone else
    uint32_t value = 0;
    errno = 0;
    // Each of the 2049 polls of the semaphore is followed by one pause before the access gives up
    // with EBUSY.
    EXPECT_EQ(mread4(mf, 0x10000, &value), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(sleeps, 2049);
    EXPECT_EQ(Accesses(kSemaphore, false).size(), 2049u);
    EXPECT_EQ(Accesses(kFlag, true).size(), 0u) << "nothing without the semaphore";
    EXPECT_EQ(Config().Semaphore(), 0x77u) << "someone else's semaphore is left alone";
    std::array<uint32_t, 2> words{};
    EXPECT_EQ(mread4_block(mf, 0x10000, words.data(), 8), -1);

    // Once the semaphore is free the next read succeeds on the same handle, so the failed attempts
    // left no state behind.
    Config().SetSemaphore(0);
    EXPECT_EQ(mread4(mf, 0x10000, &value), 4);
    EXPECT_EQ(value, 0xa0000000u);
}

TEST_F(PciconfWindowTest, OpenCanFreeAStaleSemaphore)
{
    AddAdapter();
    // The machine is started directly, not through Open, so the semaphore can be set before any
    // open.
    machine.Start();
    Config().SetSemaphore(0x55); // left behind by a tool that died
    errno = 0;
    // The full path of the configuration file is accepted as the name, just as the bare address
    // is.
    EXPECT_EQ(mdev_open_pci(kConfigPath, 0), nullptr);
    EXPECT_EQ(errno, EBUSY);
    mf = mdev_open_pci(kConfigPath, 1);
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(Config().Semaphore(), 0u);
    EXPECT_EQ(mf->vsec_supported, 1u);
}

TEST_F(PciconfWindowTest, CompletionFlag)
{
    auto device = AddAdapter();
    Open();
    // Done after 20 looks: one pause, after the sixteenth.
    Config().SetCompletionDelay(20);
    uint32_t value = 0;
    ASSERT_EQ(mread4(mf, 0x10004, &value), 4);
    EXPECT_EQ(value, 0xa0000001u);
    EXPECT_EQ(sleeps, 1);
    ASSERT_EQ(mwrite4(mf, 0x30000, 0x77), 4);
    EXPECT_EQ(device->Peek(2, 0x30000), 0x77u);

    sleeps = 0;
    machine.sysfs().ClearConfigAccesses();
    // With no completion ever, the read looks 2049 times and pauses after each sixteenth look:
    // 2049 / 16 = 128 pauses.
    Config().SetCompletionDelay(-1); // never done
    errno = 0;
    EXPECT_EQ(mread4(mf, 0x10004, &value), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(Accesses(kFlag, false).size(), 2049u);
    EXPECT_EQ(sleeps, 2049 / 16);
    EXPECT_EQ(Config().Semaphore(), 0u) << "released after the timeout";
}

// what names the instance and is what PrintTo prints; capabilities selects the shape of the
// simulated capability list; writeOnlyAddress makes the simulated window's address register
// write-only.
struct LegacyCase {
    const char* what;
    PciConfigSpace::Capabilities capabilities;
    bool writeOnlyAddress;
};

// Lets gtest print a case by its name instead of by its bytes.
void PrintTo(const LegacyCase& c, std::ostream* out)
{
    *out << c.what;
}

class LegacyWindowTest : public PciconfWindowTest, public ::testing::WithParamInterface<LegacyCase> {};

// Without a functional VSEC, CR space is reached through the older window.
TEST_P(LegacyWindowTest, WordsAndBlocks)
{
    SysfsPciFunction function;
    function.capabilities = GetParam().capabilities;
    function.writeOnlyAddress = GetParam().writeOnlyAddress;
    auto device = AddAdapter(function);
    Open();
    EXPECT_EQ(mf->access_type, ACCESS_PCI_CONFIG);
    EXPECT_EQ(mf->vsec_supported, 0u);
    // The access methods report whether the address register is write-only, matching how the
    // function was set up.
    EXPECT_EQ(mf->methods->write_only_address, GetParam().writeOnlyAddress ? 1 : 0);
    uint32_t id = 0;
    ASSERT_EQ(read_device_id(mf, &id), 4);
    EXPECT_EQ(id, 0x21eu);
    uint32_t value = 0;
    ASSERT_EQ(mread4(mf, 0x10008, &value), 4);
    EXPECT_EQ(value, 0xa0000002u);
    ASSERT_EQ(mwrite4(mf, 0x30000, 0x1234), 4);
    EXPECT_EQ(device->Peek(2, 0x30000), 0x1234u);
    std::array<uint32_t, 3> words{};
    ASSERT_EQ(mread4_block(mf, 0x10000, words.data(), 12), 12);
    EXPECT_EQ(words[2], 0xa0000002u);
    // 6 bytes is one and a half words and is refused with -1.
    EXPECT_EQ(mread4_block(mf, 0x10000, words.data(), 6), -1) << "whole words only";
    // Through the older window only the default space is reachable.
    EXPECT_EQ(mdev_set_address_space(mf, 3), -1);
    // The open's capability walk looks at each capability once.
    EXPECT_LE(openAccesses, 12u);
}

// Instance names come from what; the LoopingList case passes only if the walk ends, bounded by the
// check on openAccesses.
INSTANTIATE_TEST_SUITE_P(
    CapabilityLists, LegacyWindowTest,
    ::testing::Values(LegacyCase{"NoVsec", PciConfigSpace::Capabilities::kNoVsec, false},
                      LegacyCase{"NoCapabilities", PciConfigSpace::Capabilities::kNone, false},
                      LegacyCase{"VsecOfAnotherType", PciConfigSpace::Capabilities::kOtherVsec, false},
                      LegacyCase{"LoopingList", PciConfigSpace::Capabilities::kLoop, false},
                      LegacyCase{"WriteOnlyAddress", PciConfigSpace::Capabilities::kNoVsec, true}),
    [](const auto& info) { return std::string(info.param.what); });

// Each of two processes writes and reads back its own words; the device
// has one set of window registers, so only the semaphore keeps an access of
// one from taking the other's address or data.
TEST_F(PciconfWindowTest, TwoProcessesShareTheWindowThroughTheSemaphore)
{
    // Real pauses are restored for this test, so a wait for the other process to release the
    // semaphore takes real time.
    zqcr::SetPciconfSleep(nullptr);
    AddAdapter();
    Open();
    // Returns 0 when all 150 write-and-read-back pairs match, and 1 at the first failed call or
    // mismatch.
    auto exercise = [](mfile* handle, uint32_t base, uint32_t pattern) {
        for (uint32_t i = 0; i < 150; ++i) {
            uint32_t value = 0;
            if (mwrite4(handle, base + 4 * i, pattern + i) != 4 || mread4(handle, base + 4 * i, &value) != 4 ||
                value != pattern + i) {
                return 1;
            }
        }
        return 0;
    };
    // The child is forked while this process is quiet (a fork amid another
    // thread's allocation may leave the child a locked allocator), then both
    // go at once.
    int started[2];
    // The child writes one byte once it has opened its handle; the parent reads it before
    // starting, so both exercise the window at the same time.
    ASSERT_EQ(pipe(started), 0);
    int child = -1;
    std::thread other([&] {
        child = ztk_test::RunInChild([&] {
            char byte = 1;
            mfile* own = mdev_open_pci(kAddress, 0);
            // The byte is written even when the child's open failed, so the parent's read never
            // blocks forever; the child then returns 2.
            if (write(started[1], &byte, 1) != 1 || own == nullptr) {
                return 2;
            }
            // A different base and pattern from the parent's 0x50000 and 0xd0000000, so a crossed
            // address or data word shows up as a mismatch.
            int result = exercise(own, 0x40000, 0xc0000000);
            mdev_close(own);
            return result;
        });
    });
    char byte = 0;
    EXPECT_EQ(read(started[0], &byte, 1), 1);
    int mine = exercise(mf, 0x50000, 0xd0000000);
    other.join();
    close(started[0]);
    close(started[1]);
    EXPECT_EQ(mine, 0);
    EXPECT_EQ(child, 0);
    // Neither process leaves the semaphore held once both are done.
    EXPECT_EQ(Config().Semaphore(), 0u);
}

// While a second process holds the semaphore, this one's accesses wait and
// then give up; once it lets go they go through.
TEST_F(PciconfWindowTest, SemaphoreHeldByASecondProcess)
{
    AddAdapter();
    Open();
    // taken tells the parent the child holds the semaphore; release tells the child to let go.
    int taken[2], release[2];
    ASSERT_EQ(pipe(taken), 0);
    ASSERT_EQ(pipe(release), 0);
    int child = -1;
    std::thread other([&] {
        child = ztk_test::RunInChild([&] {
            mfile* own = mdev_open_pci(kAddress, 0);
            // The child takes the semaphore with pciconf_semaphore directly and holds it across
            // the pipes, returning 2 if the open or the take fails.
            if (own == nullptr || zqcr::pciconf_semaphore(own, true) != 0) {
                return 2;
            }
            char byte = 1;
            if (write(taken[1], &byte, 1) != 1 || read(release[0], &byte, 1) != 1) {
                return 3;
            }
            int released = zqcr::pciconf_semaphore(own, false);
            mdev_close(own);
            // The child's exit value is the release's result, so child == 0 means the release
            // succeeded.
            return released;
        });
    });
    char byte = 0;
    EXPECT_EQ(read(taken[0], &byte, 1), 1);
    uint32_t value = 0;
    errno = 0;
    // The counting pause is still installed here, so the parent's 2049 attempts pass at once and
    // end in EBUSY while the child still holds the semaphore.
    EXPECT_EQ(mread4(mf, 0x10000, &value), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_NE(Config().Semaphore(), 0u);
    EXPECT_EQ(write(release[1], &byte, 1), 1);
    other.join();
    EXPECT_EQ(child, 0);
    EXPECT_EQ(mread4(mf, 0x10000, &value), 4);
    EXPECT_EQ(value, 0xa0000000u);
    for (int fd : {taken[0], taken[1], release[0], release[1]}) {
        close(fd);
    }
}

}  // namespace
