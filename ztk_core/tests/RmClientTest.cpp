// Clients, devices and subdevices allocated, controlled and freed against
// the simulated driver; the busy repetition; errno values and statuses.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "ztk_core/tests/RmDriverFixture.h"

namespace ztk_test {
namespace {

using rm_driver::RmState;

// Adds nothing of its own; every test relies on the fixture's driver member and on helpers such as
// AllocGpu, TwoCards, RmControlDescriptor and FakeBusyClock.
class RmClientTest : public RmDriverTest {};

TEST_F(RmClientTest, AClientsGpuIsAllocatedControlledAndFreed)
{
    // The handler copies the low byte of the object handle it was called on into byte 0 and a
    // fixed marker into byte 1. The later checks can then tell that the reply came from this
    // handler for the subdevice handle. Returning 0 reports success.
    driver.ServeControl(0x20801234, [](const ztk_sim::SimControlCall& call, std::vector<uint8_t>& record) {
        // A register read of the subdevice: the GPU answers from its own state.
        record[0] = static_cast<uint8_t>(call.object & 0xFF);
        record[1] = 0x5C;
        return 0u;
    });
    // AllocGpu leaves the client with a device at kDevice and a subdevice at kSubdevice, as the
    // HasObject checks confirm.
    uint32_t client = AllocGpu();
    EXPECT_NE(client, 0u);
    EXPECT_TRUE(driver.HasObject(client, kDevice));
    EXPECT_TRUE(driver.HasObject(client, kSubdevice));

    // Opening the first client also creates the nodes: the control node at minor 255 with mode
    // 0666, and GPU 0's node at minor 0, both under the driver's major.
    struct stat st {};
    ASSERT_EQ(stat("/dev/tharvoctl", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(driver.Major(), 255));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    ASSERT_EQ(stat("/dev/tharvo0", &st), 0);
    EXPECT_EQ(st.st_rdev, makedev(driver.Major(), 0));
    char link[64] = {};
    // readlink does not terminate the string, so one byte of the zeroed buffer is held back to
    // serve as the terminator.
    ASSERT_GT(readlink(("/dev/char/" + std::to_string(driver.Major()) + ":255").c_str(), link, sizeof(link) - 1), 0);
    EXPECT_STREQ(link, "../tharvoctl");

    uint8_t record[8] = {};
    // The 8-byte record goes to the served handler, and its answer is copied back into the
    // caller's buffer.
    EXPECT_EQ(TqRmControl(client, kSubdevice, 0x20801234, record, sizeof(record)), TQ_OK);
    EXPECT_EQ(record[0], kSubdevice & 0xFF);
    EXPECT_EQ(record[1], 0x5C);
    // The driver's own refusal comes back as it is.
    EXPECT_EQ(TqRmControl(client, kSubdevice, 0x20805678, record, sizeof(record)), TQ_ERR_NOT_SUPPORTED);
    // An unknown object handle gets its own status, distinct from the status for an unserved
    // command.
    EXPECT_EQ(TqRmControl(client, 0xdead, 0x20801234, record, sizeof(record)), TQ_ERR_INVALID_OBJECT_HANDLE);

    // Freeing works from the leaves up: the subdevice under its device, then the device under the
    // client, which drops the last open of minor 0.
    EXPECT_EQ(TqRmFree(client, kDevice, kSubdevice), TQ_OK);
    EXPECT_FALSE(driver.HasObject(client, kSubdevice));
    EXPECT_EQ(TqRmFree(client, client, kDevice), TQ_OK);
    EXPECT_EQ(driver.OpenDescriptors(0), 0);
    // A client is freed by passing its handle as client, parent and object alike; afterwards the
    // driver holds no clients.
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
    EXPECT_EQ(driver.Clients(), 0);
}

TEST_F(RmClientTest, ANullHandlePointerOpensNothing)
{
    // A null out-pointer is refused before anything is opened: no descriptor (-1), no recorded
    // open and no node in /dev.
    EXPECT_EQ(TqRmAllocRoot(nullptr), TQ_ERR_INVALID_POINTER);
    EXPECT_EQ(RmControlDescriptor(), -1);
    EXPECT_TRUE(driver.Opens().empty());
    struct stat st {};
    EXPECT_NE(stat("/dev/tharvoctl", &st), 0);
}

TEST_F(RmClientTest, TheControlFileIsOpenedOnceAndHeldWhileAnyClientLives)
{
    uint32_t first = 0, second = 0;
    ASSERT_EQ(TqRmAllocRoot(&first), TQ_OK);
    ASSERT_EQ(TqRmAllocRoot(&second), TQ_OK);
    EXPECT_NE(first, second);
    // Opens lists the minors opened; a single 255 shows that the second client reused the first
    // client's control file.
    EXPECT_EQ(driver.Opens(), std::vector<int>{255});
    const int control = RmControlDescriptor();
    EXPECT_GE(control, 0);
    EXPECT_EQ(TqRmFree(first, first, first), TQ_OK);
    // The shared descriptor stays the same while the second client is alive.
    EXPECT_EQ(RmControlDescriptor(), control);
    EXPECT_TRUE(driver.HasObject(second, second));
    // A client freed twice is refused by the driver and drops nothing.
    EXPECT_EQ(TqRmFree(first, first, first), TQ_ERR_INVALID_CLIENT);
    EXPECT_EQ(RmControlDescriptor(), control);
    EXPECT_EQ(TqRmFree(second, second, second), TQ_OK);
    // Only when the last client goes is the descriptor closed, reported as -1, and the reference
    // count back at zero.
    EXPECT_EQ(RmControlDescriptor(), -1);
    EXPECT_EQ(RmState().refCount, 0);
}

TEST_F(RmClientTest, DevicesAndSubdevicesThatCannotBeMade)
{
    uint32_t client = 0;
    ASSERT_EQ(TqRmAllocRoot(&client), TQ_OK);
    uint32_t params[14] = {7, client};  // no GPU has instance 7
    // With no card at instance 7 the device cannot be made, and the outcome is
    // TQ_ERR_OPERATING_SYSTEM.
    EXPECT_EQ(TqRmAlloc(client, client, kDevice, 0x80, params), TQ_ERR_OPERATING_SYSTEM);
    params[0] = 0;
    // A handle of 0 is refused as not supported, even with valid parameters.
    EXPECT_EQ(TqRmAlloc(client, client, 0, 0x80, params), TQ_ERR_NOT_SUPPORTED);
    // Device and subdevice allocations need a parameter block; a null pointer gives
    // TQ_ERR_INVALID_ARGUMENT.
    EXPECT_EQ(TqRmAlloc(client, client, kDevice, 0x80, nullptr), TQ_ERR_INVALID_ARGUMENT);
    uint32_t instance = 0;
    // A subdevice under a device that does not exist yet is refused as having an invalid parent.
    EXPECT_EQ(TqRmAlloc(client, kDevice, kSubdevice, 0x2080, &instance), TQ_ERR_INVALID_OBJECT_PARENT);
    ASSERT_EQ(TqRmAlloc(client, client, kDevice, 0x80, params), TQ_OK);
    instance = 8;
    // Instance 8 yields TQ_ERR_INVALID_PARAMETER, a different status from the unmatched instance 1
    // below.
    EXPECT_EQ(TqRmAlloc(client, kDevice, kSubdevice, 0x2080, &instance), TQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(TqRmAlloc(client, kDevice, 0, 0x2080, &instance), TQ_ERR_NOT_SUPPORTED);
    EXPECT_EQ(TqRmAlloc(client, kDevice, kSubdevice, 0x2080, nullptr), TQ_ERR_INVALID_ARGUMENT);
    // Instance 1 is no subdevice of this GPU: no card matches it.
    instance = 1;
    EXPECT_EQ(TqRmAlloc(client, kDevice, kSubdevice, 0x2080, &instance), TQ_ERR_OPERATING_SYSTEM);
    EXPECT_EQ(driver.OpenDescriptors(0), 1);  // the device's own file alone
    // A second device with the same handle: the driver refuses, the entry goes.
    EXPECT_EQ(TqRmAlloc(client, client, kDevice, 0x80, params), TQ_ERR_INSERT_DUPLICATE_NAME);
    // The refused duplicate leaves no second open of minor 0 behind.
    EXPECT_EQ(driver.OpenDescriptors(0), 1);
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
}

TEST_F(RmClientTest, FreeingADeviceDropsItsSubdevicesAndFreeingTheClientClosesItsGpuFiles)
{
    uint32_t client = AllocGpu();
    // Instance 1 is the second card; the open counts below show that its file has minor 3.
    uint32_t params[14] = {1, client};
    // The two opens of minor 0 and the card-file count of 2 belong to AllocGpu's device and its
    // subdevice. The new device on instance 1 accounts for the single open of minor 3.
    ASSERT_EQ(TqRmAlloc(client, client, kDevice + 0x10, 0x80, params), TQ_OK);
    EXPECT_EQ(driver.OpenDescriptors(0), 2);
    EXPECT_EQ(driver.OpenDescriptors(3), 1);
    EXPECT_EQ(RmState().cardFiles[0].refCount, 2u);
    // Freeing the device also removes its subdevice entry and releases both references to GPU 0's
    // file. The other device keeps minor 3 open until the client is freed.
    EXPECT_EQ(TqRmFree(client, client, kDevice), TQ_OK);
    EXPECT_EQ(rm_driver::RmFindDeviceEntry(client, kSubdevice), nullptr);
    EXPECT_EQ(driver.OpenDescriptors(0), 0);
    EXPECT_EQ(RmState().cardFiles[0].refCount, 0u);
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
    EXPECT_EQ(driver.OpenDescriptors(3), 0);
    // Once the client is freed, the entry list is empty.
    EXPECT_EQ(RmState().entries, nullptr);
}

TEST_F(RmClientTest, BusyAnswersAreAskedAgainOnTheSchedule)
{
    // busy is how many busy answers request 0x2B gets before it goes through, with -1 meaning it
    // never stops; the counts are the expected sleeps of 100 ms, 1 s and 10 s. For busy 100, 40
    // sleeps of 100 ms (4 s) and 56 of 1 s reach 60 s, and the last 4 wait 10 s each: 40 + 56 + 4
    // = 100. The endless case gives up after 4 s + 56 s + 8634 × 10 s = 86400 s with
    // TQ_ERR_TIMEOUT.
    const struct {
        int busy;
        int tenths, seconds, tens;
        TqStatus status;
    } cases[] = {
        {0, 0, 0, 0, TQ_OK},
        {20, 20, 0, 0, TQ_OK},      // busy for 2 s: every 100 ms
        {45, 40, 5, 0, TQ_OK},      // past 3 s: every second
        {100, 40, 56, 4, TQ_OK},    // past 59 s: every 10 s
        {-1, 40, 56, 8634, TQ_ERR_TIMEOUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.busy);
        // sleeps collects the requested durations in milliseconds; clearing it keeps each case's
        // count separate.
        FakeBusyClock::sleeps.clear();
        driver.AnswerBusy(0x2B, c.busy);
        uint32_t client = 0;
        EXPECT_EQ(TqRmAllocRoot(&client), c.status);
        // Busy answers are switched off at once, so that the free below is not delayed.
        driver.AnswerBusy(0x2B, 0);
        int tenths = 0, seconds = 0, tens = 0;
        for (uint32_t sleep : FakeBusyClock::sleeps) {
            tenths += sleep == 100;
            seconds += sleep == 1000;
            tens += sleep == 10000;
        }
        EXPECT_EQ(tenths, c.tenths);
        EXPECT_EQ(seconds, c.seconds);
        EXPECT_EQ(tens, c.tens);
        // No sleep of any other length may appear.
        EXPECT_EQ(FakeBusyClock::sleeps.size(), static_cast<size_t>(c.tenths + c.seconds + c.tens));
        if (c.status == TQ_OK) {
            EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
        }
        // Whether the allocation succeeded or timed out, no control descriptor may remain open.
        EXPECT_EQ(RmControlDescriptor(), -1);
    }
}

TEST_F(RmClientTest, FailedRequestsBecomeStatuses)
{
    // count is how many times the request fails with error before the driver answers normally.
    const struct {
        unsigned number;
        int error;
        int count;
        TqStatus status;
    } cases[] = {
        {0x2B, EIO, 1, TQ_ERR_OPERATING_SYSTEM},
        {0x2B, EAGAIN, 3, TQ_OK},  // repeated until it goes through
        {0x2B, EINTR, 2, TQ_OK},
        {0xC8, EIO, 1, TQ_ERR_OPERATING_SYSTEM},
        {0xD6, EIO, 1, TQ_OK},  // the memory block size is a courtesy
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.number << " errno " << std::dec << c.error);
        driver.FailRequests(c.number, c.error, c.count);
        uint32_t client = 0;
        EXPECT_EQ(TqRmAllocRoot(&client), c.status);
        if (c.status == TQ_OK) {
            EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
        }
        // Failures are cleared before the checks, so that a leftover count cannot carry into the
        // next case.
        driver.FailRequests(c.number, 0, 0);
        EXPECT_EQ(RmControlDescriptor(), -1);
        // Success and failure alike must leave no descriptor open and the reference count at zero.
        EXPECT_EQ(driver.OpenDescriptors(), 0);
        EXPECT_EQ(RmState().refCount, 0);
    }
}

TEST_F(RmClientTest, ErrnoValuesMapToStatuses)
{
    const struct {
        int error;
        TqStatus status;
    } cases[] = {
        {EPERM, TQ_ERR_INSUFFICIENT_PERMISSIONS}, {EACCES, TQ_ERR_INSUFFICIENT_PERMISSIONS},
        {EINTR, TQ_ERR_TIMEOUT_RETRY},            {EAGAIN, TQ_ERR_TIMEOUT_RETRY},
        {ENXIO, TQ_ERR_INVALID_DEVICE},           {ENODEV, TQ_ERR_INVALID_DEVICE},
        {ENOMEM, TQ_ERR_INSUFFICIENT_RESOURCES},  {ENFILE, TQ_ERR_INSUFFICIENT_RESOURCES},
        {EINVAL, TQ_ERR_INVALID_ARGUMENT},        {0, TQ_ERR_OPERATING_SYSTEM},
        {EIO, TQ_ERR_OPERATING_SYSTEM},           {ETIME, TQ_ERR_OPERATING_SYSTEM},
    };
    for (const auto& c : cases) {
        // RmErrnoToStatus is checked directly; 0, EIO and ETIME all fall to
        // TQ_ERR_OPERATING_SYSTEM.
        EXPECT_EQ(rm_driver::RmErrnoToStatus(c.error), c.status) << c.error;
    }
}

TEST_F(RmClientTest, FailedOpensOfTheGpuFileBecomeStatusesAndLeaveNothingBehind)
{
    const struct {
        int error;
        uint32_t driverStatus;  // the driver's word on the GPU when the open fails with EIO
        TqStatus status;
    } cases[] = {
        {EACCES, 0, TQ_ERR_INSUFFICIENT_PERMISSIONS},
        {ENODEV, 0, TQ_ERR_INVALID_DEVICE},
        {ENOMEM, 0, TQ_ERR_INSUFFICIENT_RESOURCES},
        {EIO, 0xF, TQ_ERR_GPU_IS_LOST},
        {EIO, 0, TQ_ERR_OPERATING_SYSTEM},  // a failed open never reports success
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Each case rebuilds the cards so that the first card's openStatus can carry this case's
        // driver status.
        driver.Reset();
        auto cards = TwoCards();
        cards[0].openStatus = c.driverStatus;
        for (const auto& card : cards) {
            driver.AddCard(card);
        }
        uint32_t client = 0;
        ASSERT_EQ(TqRmAllocRoot(&client), TQ_OK);
        driver.FailOpens(0, c.error, -1);  // with and without close-on-exec
        uint32_t params[14] = {0, client};
        // An EIO open maps to TQ_ERR_GPU_IS_LOST when the card reports 0xF; with status 0 it stays
        // TQ_ERR_OPERATING_SYSTEM.
        EXPECT_EQ(TqRmAlloc(client, client, kDevice, 0x80, params), c.status);
        driver.FailOpens(0, 0, 0);
        // The failure must leave no half-made device entry and no card-file reference.
        EXPECT_EQ(rm_driver::RmFindDeviceEntry(client, kDevice), nullptr);
        EXPECT_EQ(RmState().cardFiles[0].refCount, 0u);
        EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
    }
    // EAGAIN and EINTR are repeated.
    uint32_t client = 0;
    ASSERT_EQ(TqRmAllocRoot(&client), TQ_OK);
    // The two EINTR failures are repeated, so the open after them succeeds and the allocation
    // returns TQ_OK.
    driver.FailOpens(0, EINTR, 2);
    uint32_t params[14] = {0, client};
    EXPECT_EQ(TqRmAlloc(client, client, kDevice, 0x80, params), TQ_OK);
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
}

TEST_F(RmClientTest, AGpuFileThatCannotBeRegisteredOrAskedForItsNodeIsClosedAndItsCountNeverWraps)
{
    const struct {
        unsigned number;
        int error;
        TqStatus status;
    } cases[] = {
        {0xC9, EINVAL, TQ_ERR_GENERIC},
        {0xD7, EIO, TQ_ERR_OPERATING_SYSTEM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.number);
        uint32_t client = 0;
        ASSERT_EQ(TqRmAllocRoot(&client), TQ_OK);
        // No count is given, and the allocation below succeeds without clearing it, so the failure
        // does not reach that second attempt.
        driver.FailRequests(c.number, c.error);
        uint32_t params[14] = {0, client};
        EXPECT_EQ(TqRmAlloc(client, client, kDevice, 0x80, params), c.status);
        // The file opened for the failed device is closed, and its count returns to 0 without
        // wrapping: the next success shows exactly 1.
        EXPECT_EQ(driver.OpenDescriptors(0), 0);
        EXPECT_EQ(RmState().cardFiles[0].refCount, 0u);
        ASSERT_EQ(TqRmAlloc(client, client, kDevice, 0x80, params), TQ_OK);
        EXPECT_EQ(RmState().cardFiles[0].refCount, 1u);
        EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
    }
}

TEST_F(RmClientTest, AGpuWithoutNodeInformationKeepsNodeMinusOne)
{
    uint32_t client = 0;
    ASSERT_EQ(TqRmAllocRoot(&client), TQ_OK);
    uint32_t params[14] = {1, client};  // the second GPU answers the NUMA request with EINVAL
    ASSERT_EQ(TqRmAlloc(client, client, kDevice, 0x80, params), TQ_OK);
    // numaKnown is set even though the node request was refused; numaNode keeps -1 and
    // cardWords01[0] stays 0.
    EXPECT_EQ(RmState().cardFiles[1].numaKnown, 1);
    EXPECT_EQ(RmState().cardFiles[1].numaNode, -1);
    EXPECT_EQ(RmState().cardFiles[1].cardWords01[0], 0u);
    params[0] = 0;
    // For GPU 0 the answers fill node 0 and cardWords01[0] with 0x1111, and its minor reads 0.
    ASSERT_EQ(TqRmAlloc(client, client, kDevice + 1, 0x80, params), TQ_OK);
    EXPECT_EQ(RmState().cardFiles[0].numaNode, 0);
    EXPECT_EQ(RmState().cardFiles[0].cardWords01[0], 0x1111u);
    EXPECT_EQ(RmState().cardFiles[0].minor, 0u);
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
}

TEST_F(RmClientTest, MessagesArePrintedOnlyWhenVerboseOutputIsOn)
{
    const struct {
        const char* value;
        bool printed;
    } cases[] = {{nullptr, false}, {"0", false}, {"", false}, {"1", true}, {"1yes", true}};
    // "1yes" prints just as "1" does, while unset, "0" and empty print nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        if (c.value == nullptr) {
            unsetenv("__RM_ENABLE_VERBOSE_OUTPUT");
        } else {
            setenv("__RM_ENABLE_VERBOSE_OUTPUT", c.value, 1);
        }
        // Making the control file's open fail with EACCES gives a message to print; the returned
        // status is the same whether or not it is printed.
        driver.FailOpens(255, EACCES, -1);
        testing::internal::CaptureStderr();
        uint32_t client = 0;
        EXPECT_EQ(TqRmAllocRoot(&client), TQ_ERR_INSUFFICIENT_PERMISSIONS);
        const std::string printed = testing::internal::GetCapturedStderr();
        driver.FailOpens(255, 0, 0);
        EXPECT_EQ(printed, c.printed ? "THARVO: could not open the device file /dev/tharvoctl (Permission denied).\n" : "");
    }
    // With printing on, an unrecognised value of __RM_NO_VERSION_CHECK is reported but does not
    // stop the allocation.
    setenv("__RM_ENABLE_VERBOSE_OUTPUT", "1", 1);
    setenv("__RM_NO_VERSION_CHECK", "x", 1);
    testing::internal::CaptureStderr();
    uint32_t client = 0;
    EXPECT_EQ(TqRmAllocRoot(&client), TQ_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "THARVO: Unknown '__RM_NO_VERSION_CHECK' override value 'x'\n");
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
    // Both variables are removed, so that later tests run with the defaults.
    unsetenv("__RM_NO_VERSION_CHECK");
    unsetenv("__RM_ENABLE_VERBOSE_OUTPUT");
}

TEST_F(RmClientTest, ClassesFiveAndSevenNineAreAnsweredWithoutTheDriver)
{
    uint32_t client = 0;
    ASSERT_EQ(TqRmAllocRoot(&client), TQ_OK);
    // The block's third 64-bit word must point to an int32 descriptor; a zero there is refused as
    // an invalid pointer.
    int32_t descriptor = 4;
    uint64_t params[3] = {0, 0, 0};
    EXPECT_EQ(TqRmAlloc(client, client, 0x77, 5, params), TQ_ERR_INVALID_POINTER);
    params[2] = reinterpret_cast<uint64_t>(&descriptor);
    // With descriptor 4, class 0x79 is refused as having an invalid parent. After that, descriptor
    // -1 with class 5 gives TQ_ERR_OPERATING_SYSTEM.
    EXPECT_EQ(TqRmAlloc(client, client, 0x77, 0x79, params), TQ_ERR_INVALID_OBJECT_PARENT);
    descriptor = -1;
    EXPECT_EQ(TqRmAlloc(client, client, 0x77, 5, params), TQ_ERR_OPERATING_SYSTEM);
    EXPECT_EQ(TqRmAlloc(client, client, 0x77, 5, nullptr), TQ_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(driver.Requests(0x2B), 1);  // the client's own allocation only
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
}

TEST_F(RmClientTest, TheDeviceModeIsCachedSafelyAcrossThreads)
{
    uint32_t client = AllocGpu();
    std::vector<std::thread> threads;
    std::atomic<int> twos{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                // Four threads make 200 calls in all, and every call must return false.
                twos += rm_driver::RmDeviceModeIsTwo(client, kSubdevice) ? 1 : 0;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(twos.load(), 0);
    int asked = 0;
    // Command 0x800289 counts how often the mode was asked of the driver. Caching keeps this far
    // below the 200 calls.
    for (const auto& call : driver.Controls()) {
        asked += call.command == 0x800289 ? 1 : 0;
    }
    EXPECT_GE(asked, 1);
    EXPECT_LE(asked, 4);  // at most once per thread that found it unknown
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
}

// What runs in place of the busy repetition's next sleep.
std::function<void()> gDuringSleep;

// A call that found the device keeps it, and the device's GPU file, until
// it ends, even when the device is freed in the middle of the call.
TEST_F(RmClientTest, ADeviceFreedDuringACallIsClosedWhenTheCallEnds)
{
    uint32_t client = AllocGpu();
    // open is the number of minor 0 opens while the device and the subdevice both exist.
    const int open = driver.OpenDescriptors(0);
    int openAfterFree = -1;
    // This runs in place of the first busy sleep and frees the subdevice while the control call is
    // still using it.
    gDuringSleep = [&] {
        EXPECT_EQ(TqRmFree(client, kDevice, kSubdevice), TQ_OK);
        EXPECT_EQ(rm_driver::RmFindDeviceEntry(client, kSubdevice), nullptr);
        openAfterFree = driver.OpenDescriptors(0);
    };
    // The hook is taken out with exchange before it runs, so at most one sleep runs the free.
    rm_driver::RmSetBusyClock({FakeBusyClock::Now, [](uint32_t) {
                                   auto run = std::exchange(gDuringSleep, nullptr);
                                   if (run) {
                                       run();
                                   }
                               }});
    driver.AnswerBusy(0xD5, 1);  // the device word, asked of the subdevice's GPU file
    uint32_t word = 0;
    EXPECT_EQ(TqRmControl(client, kSubdevice, 0x2080012E, &word, 4), TQ_OK);
    // Right after the free, the count is unchanged because the running call still holds the
    // subdevice. One file closes only when the call returns.
    EXPECT_EQ(openAfterFree, open);
    EXPECT_EQ(driver.OpenDescriptors(0), open - 1);
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
}

TEST_F(RmClientTest, ADeviceFreedByAnotherThreadStaysWholeForItsUser)
{
    uint32_t client = AllocGpu();
    std::atomic<bool> done{false};
    // The user thread repeats the control call while the main thread frees and recreates the
    // subdevice 100 times.
    std::thread user([&] {
        while (!done) {
            uint32_t word = 0;
            const TqStatus status = TqRmControl(client, kSubdevice, 0x2080012E, &word, 4);
            // A call that misses the subdevice gets TQ_ERR_INVALID_CLASS, and any other status
            // than these two fails the test.
            EXPECT_TRUE(status == TQ_OK || status == TQ_ERR_INVALID_CLASS) << status;
        }
    });
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(TqRmFree(client, kDevice, kSubdevice), TQ_OK);
        uint32_t subdeviceParams = 0;
        // A zero parameter word asks for instance 0, so each pass recreates the same subdevice.
        EXPECT_EQ(TqRmAlloc(client, kDevice, kSubdevice, 0x2080, &subdeviceParams), TQ_OK);
    }
    done = true;
    user.join();
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
}

}  // namespace
}  // namespace ztk_test
