/*
 * Exercises the ZQUSB I2C adapter device class against a simulated adapter that the I2cMasterTest
 * fixture's usbfs provides. The adapter records every request, claim, release and bulk time-out,
 * and lets a test inject faults or rewrite answers. The bus behind it has an 8 KiB memory at 0x50,
 * a 16-byte memory at 0x51 and a hung device at 0x30. The tests check the packet layout, refusals
 * made before anything is sent, the retry count, how answers are judged, signal masking during a
 * transaction, which devices are taken, semaphore creation and device-description files. Most
 * tests end by checking that the semaphore count is back to 1, so no transaction leaves the
 * adapter held.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ScopedEnv.h"
#include "ztk_core/device/DeviceWrapper.h"
#include "ztk_core/device/usb_devices/zqusb/ZQUSBDevice.h"
#include "ztk_core/tests/I2cMasterTestSupport.h"

namespace {

using testing::HasSubstr;
using ztk_core::ZQUSBDevice;
using ztk_core::ZtkGeneralException;
using ztk_sim::I2cBus;
using ztk_sim::I2cTarget;
using ztk_sim::SimulatedZqusbAdapter;
using Bytes = std::vector<uint8_t>;
using Wire = I2cBus::Wire;

// The path that SetUp registers the adapter under; other paths have no adapter unless a test adds
// one.
constexpr const char* kNode = "/dev/dvk/zqusb-1";

// Returns an empty string when nothing is thrown, so comparing with "" asserts success; any
// exception other than ZtkGeneralException propagates.
std::string MessageOf(const std::function<void()>& body)
{
    try {
        body();
    } catch (const ZtkGeneralException& error) {
        return error.what();
    }
    return "";
}

class ZQUSBDeviceTest : public ztk_test::I2cMasterTest {
protected:
    void SetUp() override
    {
        I2cMasterTest::SetUp();
        adapter_ = &usbfs_.AddAdapter(kNode);
        // Each byte is i ^ (i >> 8): index 0x1412 holds 0x12 ^ 0x14 = 0x06, so a read shows which
        // address actually reached the memory.
        Bytes eeprom(0x2000);
        for (size_t i = 0; i < eeprom.size(); ++i) {
            eeprom[i] = static_cast<uint8_t>(i ^ (i >> 8));
        }
        adapter_->Bus().AddTarget(0x50, eeprom, 2);
        adapter_->Bus().AddTarget(0x51, Bytes(16), 1);
        adapter_->Bus().AddDevice(0x30, std::make_shared<ztk_sim::I2cHungTarget>());
    }
    std::unique_ptr<ZQUSBDevice> Open(const std::string& name = kNode)
    {
        return std::make_unique<ZQUSBDevice>(name, ztk_core::COMM_USB_ADAPTER);
    }
    // The adapter semaphore's count, as any process sees it.
    int SemaphoreValue()
    {
        // The name is tried with a leading slash and then without; the result is -1 if neither
        // opens.
        sem_t* semaphore = sem_open("/zqusb_semaphore", 0);
        if (semaphore == SEM_FAILED) {
            semaphore = sem_open("zqusb_semaphore", 0);
        }
        int value = -1;
        if (semaphore != SEM_FAILED) {
            sem_getvalue(semaphore, &value);
            sem_close(semaphore);
        }
        return value;
    }

    SimulatedZqusbAdapter* adapter_ = nullptr;
};

TEST_F(ZQUSBDeviceTest, PacketsCarryTheAddressLeastSignificantFirst)
{
    auto device = Open();
    device->SetSecondaryAddress(0x50);
    device->SetAddressWidth(2);
    uint8_t data[4] = {};
    ASSERT_EQ(device->Read(0x1234, 4, reinterpret_cast<uint32_t*>(data)), 0);
    // The byte 0xa0 is 0x50 shifted left for the address phase and 0xa1 is the read phase, then
    // the length 4; the two address bytes 0x34 and 0x12 come between them.
    EXPECT_EQ(adapter_->requests.back(), (Bytes{0x01, 0x02, 0xa0, 0x34, 0x12, 0xa1, 0x04}));
    EXPECT_EQ(adapter_->Bus().Transfers().back(), (Wire{0x50, {0x34, 0x12}, 4, I2cTarget::Answer::kAck}))
        << "the adapter sends the bytes in the packet's order";
    // The memory takes 0x3412 and wraps it to 0x1412, whose byte is 0x12 ^ 0x14 = 0x06, the same
    // as (0x1412 ^ 0x14) cut to eight bits.
    EXPECT_EQ(data[0], static_cast<uint8_t>((0x3412 % 0x2000) ^ 0x14)) << "an EEPROM takes 0x34 first";

    device->SetAddressWidth(0);
    ASSERT_EQ(device->Read(0, 2, reinterpret_cast<uint32_t*>(data)), 0);
    // At width 0 no address bytes are sent; only the read-phase byte and the length 2 remain.
    EXPECT_EQ(adapter_->requests.back(), (Bytes{0x01, 0x00, 0xa1, 0x02}));

    device->SetSecondaryAddress(0x51);
    device->SetAddressWidth(1);
    const uint8_t value = 0x7f;
    ASSERT_EQ(device->Write(0x10, 1, reinterpret_cast<const uint32_t*>(&value)), 0);
    EXPECT_EQ(adapter_->requests.back(), (Bytes{0x02, 0x01, 0xa2, 0x10, 0x01, 0x7f}));
    // 0x10 modulo the 16-byte memory is 0, so the value lands in byte 0.
    EXPECT_EQ(adapter_->Bus().Memory(0x51)[0], 0x7f) << "0x10 modulo the memory";

    device->SetAddressWidth(4);
    ASSERT_EQ(device->Write(0x0a0b0c0d, 1, reinterpret_cast<const uint32_t*>(&value)), 0);
    EXPECT_EQ(adapter_->requests.back(), (Bytes{0x02, 0x04, 0xa2, 0x0d, 0x0c, 0x0b, 0x0a, 0x01, 0x7f}));
    // Four transactions so far, each claiming and releasing the interface once.
    EXPECT_EQ(adapter_->claims, 4);
    EXPECT_EQ(adapter_->releases, 4);
    EXPECT_EQ(SemaphoreValue(), 1);
}

TEST_F(ZQUSBDeviceTest, WidthsOtherThan0124AndOversizedTransfersAreRefusedUnsent)
{
    auto device = Open();
    device->SetSecondaryAddress(0x50);
    uint8_t data[256] = {};
    // Each refused width must give the "address width" text on read and still throw on write.
    for (int width : {3, 5, 8, 32}) {
        device->SetAddressWidth(width);
        EXPECT_THAT(MessageOf([&] { device->Read(0x1234, 4, reinterpret_cast<uint32_t*>(data)); }),
                    HasSubstr("address width"));
        EXPECT_THROW(device->Write(0x1234, 4, reinterpret_cast<const uint32_t*>(data)), ZtkGeneralException);
    }
    device->SetAddressWidth(1);
    // 256 bytes is over the limit; requests staying empty shows none of the refusals reached the
    // adapter.
    EXPECT_THROW(device->Read(0, 256, reinterpret_cast<uint32_t*>(data)), ZtkGeneralException);
    EXPECT_TRUE(adapter_->requests.empty());
}

TEST_F(ZQUSBDeviceTest, FailedTransfersAreTriedTenTimes)
{
    // With this setting the retry lines reach stdout, where the test captures them.
    setenv("ZTK_PRINT_LOG", "2", 1);
    auto device = Open();
    device->SetSecondaryAddress(0x52); // nobody there: status 1
    device->SetAddressWidth(1);
    uint8_t data[4] = {};
    testing::internal::CaptureStdout();
    std::string readFailure = MessageOf([&] { device->Read(0, 4, reinterpret_cast<uint32_t*>(data)); });
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(readFailure, "Failed to send ZQUSB packet after 10 retries\n");
    for (int attempt = 1; attempt <= 10; ++attempt) {
        EXPECT_THAT(log, HasSubstr("Failed to send ZQUSB packet. Retrying attempt " + std::to_string(attempt) + "\n"));
    }
    EXPECT_THAT(log, HasSubstr("Failed to read using ZQUSB, error code:5, Input/output error"));
    // One request per attempt: ten for the read, then ten more for the write, which fails with a
    // different message.
    EXPECT_EQ(adapter_->requests.size(), 10u);
    EXPECT_EQ(MessageOf([&] { device->Write(0, 4, reinterpret_cast<const uint32_t*>(data)); }),
              "Failed to send ZQUSB transaction\n");
    EXPECT_EQ(adapter_->requests.size(), 20u);
    // Every attempt claims and releases separately, so 20 attempts give 20 of each.
    EXPECT_EQ(adapter_->claims, 20);
    EXPECT_EQ(adapter_->releases, 20);
    EXPECT_EQ(SemaphoreValue(), 1) << "free again";

    device->SetSecondaryAddress(0x50);
    // The first three transactions fail and the fourth succeeds, adding four requests to the 20
    // already sent.
    adapter_->faults.failTransactions = 3;
    adapter_->faults.failStatus = 9;
    EXPECT_EQ(device->Read(0, 4, reinterpret_cast<uint32_t*>(data)), 0) << "the fourth attempt goes through";
    EXPECT_EQ(adapter_->requests.size(), 24u);
}

TEST_F(ZQUSBDeviceTest, ShortMissingOrBadAnswersFailTheTransaction)
{
    auto device = Open();
    int32_t major = 0;
    int32_t minor = 0;
    struct Case {
        const char* what;
        std::function<void()> inject;
        const char* logged;
    } cases[] = {
        {"status byte", [&] { adapter_->faults.failTransactions = 1, adapter_->faults.failStatus = 5; }, nullptr},
        // the zero-filled last byte is never taken for the status
        {"short answer", [&] { adapter_->faults.truncateAnswerTo = 2; }, nullptr},
        {"no answer", [&] { adapter_->faults.dropAnswers = 1; }, nullptr},
        {"short request", [&] { adapter_->faults.acceptOnly = 0; }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.inject();
        // Each fault gives the same message, and the adapter must not stay claimed; the final call
        // succeeding shows that no fault outlives its case.
        EXPECT_EQ(MessageOf([&] { device->GetFWVersion(major, minor); }), "Failed to send ZQUSB transaction\n");
        EXPECT_FALSE(adapter_->claimed);
        EXPECT_EQ(SemaphoreValue(), 1);
    }
    ASSERT_EQ(device->GetFWVersion(major, minor), 0);
    EXPECT_EQ(major, 3);
    EXPECT_EQ(minor, 14);
}

TEST_F(ZQUSBDeviceTest, AdapterCommands)
{
    auto device = Open();
    uint32_t serial = 0;
    device->GetSerialNumber(serial);
    EXPECT_EQ(serial, 0x12345678u);
    // Only the low byte of 0x107 goes into the request, which is why 0x07 follows the command byte
    // and the read back gives 7.
    EXPECT_EQ(device->SetI2CFrequency(0x107), 0);
    EXPECT_EQ(adapter_->requests.back(), (Bytes{0x1b, 0x07}));
    EXPECT_EQ(device->GetI2CFrequency(), 7);
    EXPECT_EQ(adapter_->requests.back(), (Bytes{0x1c}));
    // One entry per bulk transfer made so far, all with the ordinary 100 time-out.
    EXPECT_EQ(adapter_->bulkTimeouts, (std::vector<unsigned>(6, 100)));

    uint8_t flags[128];
    // Entries are prefilled with 2, so the check below shows that the scan writes 1 only for
    // addresses found and leaves the rest untouched, the hung 0x30 included.
    std::memset(flags, 2, sizeof(flags));
    ASSERT_EQ(device->ScanI2CSecondary(flags), 0);
    EXPECT_EQ(adapter_->requests.back(), (Bytes{0x03}));
    EXPECT_EQ(adapter_->bulkTimeouts.back(), 1000u) << "the scan's answer may take a second";
    for (int secondary = 0; secondary < 128; ++secondary) {
        EXPECT_EQ(flags[secondary], secondary == 0x50 || secondary == 0x51 ? 1 : 2) << secondary;
    }
}

// The scan's answer is the addresses found and one more byte, as many bytes
// as came: that byte is no status, and only an answer that fills the whole
// area is judged by its last byte.
TEST_F(ZQUSBDeviceTest, ScanAnswersAreAsLongAsWhatCame)
{
    auto device = Open();
    Bytes full(128, 0xa0);
    struct Case {
        Bytes answer;
        std::vector<int> found;
        bool fails;
    } cases[] = {
        {{0xa0, 0xa2, 0x00}, {0x50, 0x51}, false},
        {{0xa0, 0x04}, {0x50}, false},
        {{0xa0, 0xa2}, {0x50}, false},
        {{0x00}, {}, false},
        {{}, {}, false},
        {full, {}, true}, // the area's last byte is not 0, ten times
    };
    for (const Case& c : cases) {
        // The hook replaces whatever the simulated adapter would have answered with the case's
        // bytes.
        adapter_->onAnswer = [&](Bytes& answer) { answer = c.answer; };
        uint8_t flags[128] = {};
        if (c.fails) {
            EXPECT_EQ(MessageOf([&] { device->ScanI2CSecondary(flags); }), "Failed to find ZQUSB devices\n");
            continue;
        }
        ASSERT_EQ(device->ScanI2CSecondary(flags), 0);
        std::vector<int> found;
        for (int secondary = 0; secondary < 128; ++secondary) {
            if (flags[secondary]) {
                found.push_back(secondary);
            }
        }
        EXPECT_EQ(found, c.found);
    }
}

// Written from the handler, so it is volatile sig_atomic_t.
volatile sig_atomic_t gSignals = 0;

TEST_F(ZQUSBDeviceTest, SignalsRaisedDuringATransactionArriveAfterIt)
{
    struct sigaction action {};
    // A lambda without captures converts to the plain function pointer that sa_handler needs.
    action.sa_handler = [](int) { gSignals = gSignals + 1; };
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    sigset_t held;
    sigemptyset(&held);
    // SIGUSR2 is blocked beforehand, and the whole mask is saved as the state that must hold again
    // after the transaction.
    sigaddset(&held, SIGUSR2);
    sigset_t before;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &held, &before), 0);
    sigset_t expected;
    pthread_sigmask(SIG_SETMASK, nullptr, &expected);

    auto device = Open();
    gSignals = 0;
    int seenDuring = -1;
    bool allBlockedDuring = false;
    // Runs while a request is being sent: SIGUSR1 raised here stays pending if it is blocked, so
    // the counter still reads 0 and SIGINT and SIGTERM must be in the mask.
    adapter_->onRequest = [&](const Bytes&) {
        raise(SIGUSR1);
        seenDuring = gSignals;
        sigset_t during;
        pthread_sigmask(SIG_SETMASK, nullptr, &during);
        allBlockedDuring = sigismember(&during, SIGINT) == 1 && sigismember(&during, SIGTERM) == 1;
    };
    int32_t major = 0;
    int32_t minor = 0;
    ASSERT_EQ(device->GetFWVersion(major, minor), 0);
    EXPECT_EQ(seenDuring, 0) << "held back while the packets were in flight";
    EXPECT_TRUE(allBlockedDuring);
    EXPECT_EQ(gSignals, 1) << "delivered once the transaction ended";
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    // Every signal's membership in the mask must match the mask saved before the transaction, not
    // just SIGUSR1's.
    for (int signal = 1; signal < NSIG; ++signal) {
        EXPECT_EQ(sigismember(&after, signal), sigismember(&expected, signal)) << signal;
    }
    EXPECT_EQ(sigismember(&after, SIGUSR2), 1) << "a signal blocked before stays blocked";

    // A refused claim never touches the mask.
    adapter_->onRequest = nullptr;
    // The claim fails with EBUSY (16) before any mask change, and the semaphore count is back to
    // 1.
    adapter_->faults.claimedElsewhere = true;
    EXPECT_EQ(MessageOf([&] { device->GetFWVersion(major, minor); }),
              "Claim interface ioctl failed: return code:16, Device or resource busy\n");
    EXPECT_EQ(SemaphoreValue(), 1);
    // The mask and the handler are restored so later tests see neither.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(ZQUSBDeviceTest, OnlyTheAdapterIsTaken)
{
    // The first two descriptor reads fail and the third succeeds, so the open still works.
    adapter_->faults.descriptorFailures = 2;
    EXPECT_NO_THROW(Open()) << "the third descriptor read counts";
    adapter_->productId = 0x3371;
    // A different product id is refused, and the opened file descriptor must be closed again.
    EXPECT_EQ(MessageOf([&] { Open(); }), "Failed to get descriptor number\n");
    EXPECT_EQ(usbfs_.OpenDescriptors(), 0) << "the file is closed again";
    EXPECT_EQ(MessageOf([&] { Open("/dev/dvk/zqusb-2"); }), "Failed to open ZQUSB device\n");

    void* object = nullptr;
    adapter_->productId = 0x3370;
    usbfs_.AddAdapter("/dev/bus/usb/001/004");
    // A bus path gives the path-based communication type, and the registered node gives the
    // adapter type.
    ASSERT_EQ(device_wrapper_create("/dev/bus/usb/001/004", &object), ztk_core::COMM_USB_PATH);
    device_wrapper_destroy(object);
    ASSERT_EQ(device_wrapper_create(kNode, &object), ztk_core::COMM_USB_ADAPTER);
    uint32_t register_ = 0;
    int status = 0;
    EXPECT_EQ(device_wrapper_reg_access_get(&register_, 4, 0x9001, &status, object), -1);
    // The cast to uint8_t cuts 0x150 to 0x50 before the call, which is the value read back.
    device_wrapper_usb_set_secondary_address(static_cast<uint8_t>(0x150), object);
    EXPECT_EQ(dynamic_cast<ZQUSBDevice*>(static_cast<ztk_core::Device*>(object))->GetSecondaryAddress(), 0x50u);
    device_wrapper_destroy(object);
    EXPECT_EQ(usbfs_.OpenDescriptors(), 0);
}

// The failure's message is the fixed one; the object and the reason come on
// a line of their own on stderr.
TEST_F(ZQUSBDeviceTest, ASemaphoreThatCannotBeMadeFailsTheOpenUnlessSemaphoresAreOff)
{
    // /dev/shm is made read-only, so creating the named semaphore fails; the failure must also
    // close the device file.
    sandbox_.ReadOnly("/dev/shm");
    testing::internal::CaptureStderr();
    EXPECT_EQ(MessageOf([&] { Open(); }), "Failed to init semaphore\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "/dev/shm/sem.zqusb_semaphore: cannot create: Read-only file system\n");
    EXPECT_EQ(usbfs_.OpenDescriptors(), 0);
    // With the variable set, opening succeeds without a semaphore.
    ztk_test::ScopedEnv semaphoresOff("DISABLE_LINUX_SEMAPHORE", "1");
    EXPECT_EQ(MessageOf([&] { Open(); }), "");
}

TEST_F(ZQUSBDeviceTest, DeviceFileFixesTheTargetAndShiftsItsAddresses)
{
    std::string file = std::string(kNode) + "_0x50-retimer";
    // The file named after the node plus a suffix fixes the target at 0x50 and the address width
    // at 2, whatever the test sets afterwards.
    sandbox_.WriteFile(file, R"({"Address width": "2", "i2c Address": "0x50", "Address shift": "0",
                                 "HW Device ID": "0x1f5"})");
    auto device = Open(file);
    device->SetAddressWidth(4);
    device->SetSecondaryAddress(0x51);
    uint8_t data[2];
    // Reversing the bytes of 0x34120000 gives 0x00001234. With the file's width of 2, its low
    // bytes go out as 0x34 then 0x12, addressed to 0xa0, that is to 0x50 and not the 0x51 set
    // above.
    ASSERT_EQ(device->Read(0x34120000, 2, reinterpret_cast<uint32_t*>(data)), 0);
    EXPECT_EQ(adapter_->requests.back(), (Bytes{0x01, 0x02, 0xa0, 0x34, 0x12, 0xa1, 0x02}))
        << "reversed to 0x1234, whose low two bytes go least significant first";
    uint32_t id = 0;
    uint8_t secondary = 0;
    // The id and the target come from the file's "HW Device ID" and "i2c Address" fields.
    ASSERT_TRUE(device->GetJsonInfo(id, secondary));
    EXPECT_EQ(id, 0x1f5u);
    EXPECT_EQ(secondary, 0x50);

    usbfs_.AddAdapter(std::string(kNode) + "_0x51-absent");
    auto undescribed = Open(std::string(kNode) + "_0x51-absent");
    // With no file for this suffixed name, the device is opened as a plain adapter node under its
    // full name.
    EXPECT_FALSE(undescribed->IsDescribedByFile()) << "no file: the whole name";
}

}  // namespace
