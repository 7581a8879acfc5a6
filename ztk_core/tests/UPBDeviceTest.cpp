// The USB bridge's transaction protocol and device class against the
// simulated bridge on a pseudo-terminal.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/sim/OwnDescriptors.h"
#include "zqcr/tests/Resources.h"
#include "ztk_core/device/DeviceFactory.h"
#include "ztk_core/device/usb_devices/upb/UPBDevice.h"
#include "ztk_core/tests/UsbBridgeTestSupport.h"

namespace {

using testing::HasSubstr;
using ztk_core::UPBDevice;
using ztk_core::ZtkGeneralException;
using ztk_sim::I2cBus;
using ztk_sim::I2cTarget;
using ztk_sim::SimulatedUsbBridge;
using Bytes = std::vector<uint8_t>;
using Wire = I2cBus::Wire;
using State = SimulatedUsbBridge::State;

// Returns the what() text of any std::exception that body throws, or an empty string when body
// returns normally.
std::string MessageOf(const std::function<void()>& body)
{
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// How often the calling thread has gone to sleep in the system.
long VoluntarySwitches()
{
    rusage usage{};
    // RUSAGE_THREAD counts only this thread, so other threads' sleeps cannot make the count rise.
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

int Occurrences(const std::string& text, const std::string& part)
{
    int count = 0;
    // The search resumes after the end of each match, so matches never overlap: "aa" in "aaa"
    // counts once.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

class UPBDeviceTest : public ztk_test::UsbBridgeTest {
protected:
    void SetUp() override
    {
        UsbBridgeTest::SetUp();
        Bytes eeprom(0x2000);
        for (size_t i = 0; i < eeprom.size(); ++i) {
            // Each byte is i ^ (i >> 8) cut to eight bits, so reads from nearby addresses differ.
            // For example, address 0x1412 holds (0x1412 ^ 0x14) & 0xff = 0x06.
            eeprom[i] = static_cast<uint8_t>(i ^ (i >> 8));
        }
        // Port 1 carries the targets at 0x50 and 0x51. The target at 0x52 on port 2 shows whether
        // any transfer or scan strays off port 1.
        bridge_.Port(1).AddTarget(0x50, eeprom, 2);
        bridge_.Port(1).AddTarget(0x51, Bytes(256), 1);
        bridge_.Port(2).AddTarget(0x52, Bytes(16), 1);
    }
    std::unique_ptr<UPBDevice> Open(const std::string& name = kNode)
    {
        // kNode is the fixture's bridge node; other names test how the name is parsed and checked.
        return std::make_unique<UPBDevice>(name, ztk_core::COMM_USB_BRIDGE);
    }
    void Configure(const std::function<void(State&)>& change) { bridge_.With(change); }
};

// ---- the transaction protocol ----

TEST_F(UPBDeviceTest, RepliesArrivingInPiecesAreReadWhole)
{
    auto device = Open();
    device->SetSecondaryAddress(0x50);
    device->SetAddressWidth(2);
    // Each piece goes out once the product has read the one before: the
    // marker, the length and the data all arrive apart.
    for (size_t piece : {0, 1, 3, 61}) {
        SCOPED_TRACE(piece);
        // Setting pieceSize only changes how the bridge splits its reply; the reply's content is
        // unchanged.
        Configure([&](State& state) { state.pieceSize = piece; });
        uint8_t data[200] = {};
        ASSERT_EQ(device->Read(0x100, sizeof(data), reinterpret_cast<uint32_t*>(data)), 0);
        for (size_t i = 0; i < sizeof(data); ++i) {
            // The 0x100 read is sent as address bytes 0x00 and 0x01, which the EEPROM reads as
            // 0x0001. Addresses wrap at the EEPROM's 0x2000 bytes.
            ASSERT_EQ(data[i], static_cast<uint8_t>(((0x0001 + i) % 0x2000) ^ (((0x0001 + i) % 0x2000) >> 8)))
                << "the EEPROM takes the low address byte first: 0x0001";
        }
    }
    // Four reads produce four requests, so no split reply was taken as a failed transaction.
    EXPECT_EQ(bridge_.Requests().size(), 4u) << "no transaction needed a second attempt";
    // A count of 1 means the transaction gave its semaphore back.
    EXPECT_EQ(SemaphoreValue(), 1);
}

TEST_F(UPBDeviceTest, ErrorRepliesFailWithTheirTextsAndReleaseTheSemaphore)
{
    auto device = Open();
    struct Case {
        uint8_t code;
        const char* text;
    } cases[] = {
        {1, "The packet length of the sent binary packet is in-valid (either too big or too small).\n"},
        {2, "The Command Code sent, is in-valid (either not implemented or not defined).\n"},
        {3, "The Sub-Command Code sent, is in-valid (either not implemented or not defined).\n"},
        {4, "One of the parameters sent in the binary packet is invalid.\n"},
        {5, "The binary packet was not provided in its entirety in the allotted amount of time. (Allotted time is "
            "within 100ms)\n"},
        {6, "The binary header is less than the minimum required length (of 8 characters)\n"},
        {0, "Invalid error type\n"},
        {7, "Invalid error type\n"},
        {255, "Invalid error type\n"},
    };
    for (const Case& c : cases) {
        Configure([&](State& state) {
            // Only the next reply is an error reply; later replies are normal again.
            state.errorReplies = 1;
            state.errorCode = c.code;
        });
        // Codes 1 to 6 each have a text of their own; 0, 7 and 255 all get the same fallback text.
        EXPECT_EQ(MessageOf([&] { device->GetI2CFrequency(); }), c.text);
        EXPECT_EQ(SemaphoreValue(), 1);
    }
    // Byte 6 of 2 marks no error, whatever byte 7 holds.
    Configure([](State& state) {
        state.onReply = [](Bytes& reply) {
            reply[6] = 2;
            reply[7] = 5;
        };
    });
    // The call succeeds and returns the frequency code, so byte 7 is not read as an error code
    // here.
    EXPECT_EQ(device->GetI2CFrequency(), 0);
}

TEST_F(UPBDeviceTest, MalformedRepliesAreRefusedAndTheNextTransactionStartsClean)
{
    auto device = Open();
    // The timeout is read when a device is opened: device keeps the default, and quick, opened
    // after this line, waits 60000 µs (60 ms).
    setenv("UPB_TRANSACTION_TIMEOUT", "60000", 1);
    auto quick = Open(); // for the replies that never complete
    struct Case {
        const char* name;
        std::function<void(Bytes&)> garble;
        const char* text;
        bool neverComplete = false;
    } cases[] = {
        {"wrong marker", [](Bytes& reply) { reply[0] = 0x26; }, "Unexpected binary indicator\n"},
        {"length 0", [](Bytes& reply) { reply[1] = 0; }, "Invalid data length to read\n"},
        {"length 1", [](Bytes& reply) { reply[1] = 1; }, "Invalid data length to read\n"},
        {"length 2", [](Bytes& reply) { reply[1] = 2; }, "Failed to read all the response packet\n", true},
        {"cut short", [](Bytes& reply) { reply.resize(6); }, "Failed to read all the response packet\n", true},
        {"too short for the data", [](Bytes& reply) { reply.resize(reply[1] = 9); },
         "The bridge's reply of 9 bytes is shorter than the 11 bytes expected\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Configure([&](State& state) { state.onReply = c.garble; });
        // Replies that never complete end in a full wait, so those cases use quick and wait only
        // 60 ms.
        auto& asking = c.neverComplete ? quick : device;
        EXPECT_EQ(MessageOf([&] { asking->GetI2CFrequency(); }), c.text);
        EXPECT_EQ(SemaphoreValue(), 1);
        // What is left of the bad reply is not taken for the next one.
        Configure([](State& state) { state.onReply = nullptr; });
        // A normal transaction succeeds right after each garbled one, so bytes left from the bad
        // reply were not read as the new reply.
        EXPECT_EQ(device->GetI2CFrequency(), 0);
    }
}

TEST_F(UPBDeviceTest, SilenceEndsAtTheTimeoutWithoutSpinning)
{
    // 200000 µs is the 200 ms that the elapsed-time check below expects at the least.
    setenv("UPB_TRANSACTION_TIMEOUT", "200000", 1);
    // Level 0 makes the product print the "Retry number" lines counted below.
    setenv("ZTK_PRINT_LOG", "0", 1);
    auto device = Open();
    Configure([](State& state) { state.silentReplies = 1; });
    auto start = std::chrono::steady_clock::now();
    long switches = VoluntarySwitches();
    testing::internal::CaptureStdout();
    std::string failure = MessageOf([&] { device->GetI2CFrequency(); });
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(failure, "Failed to read all the response packet\n");
    // A bound no load can break: a slow machine only waits longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    // The whole wait is one look for the reply, spent asleep in the system:
    // a loop that polls would look again and again, or never sleep.
    EXPECT_EQ(Occurrences(log, "| Retry number: "), 1) << log;
    EXPECT_GE(VoluntarySwitches() - switches, 1) << "the wait is spent blocked";
    EXPECT_EQ(SemaphoreValue(), 1);
}

TEST_F(UPBDeviceTest, ALateReplyIsDrainedBeforeTheNextRequest)
{
    auto device = Open();
    setenv("UPB_TRANSACTION_TIMEOUT", "50000", 1);
    auto quick = Open();
    // The scan's reply comes only once the product has given up on it.
    Configure([](State& state) { state.holdReplies = true; });
    uint8_t flags[128];
    EXPECT_EQ(MessageOf([&] { quick->ScanI2CSecondary(flags); }), "Failed to read all the response packet\n");
    Configure([](State& state) { state.holdReplies = false; });
    // Waits until the held reply has actually been sent, so it is already waiting in the line when
    // the next request goes out.
    ASSERT_TRUE(bridge_.WaitForReplies(1)) << "the scan's reply comes after all";
    uint32_t serial = 0;
    device->GetSerialNumber(serial);
    // The serial number is correct, so the stale scan reply was drained and not taken as the
    // answer.
    EXPECT_EQ(serial, 0x4d2cu);
}

TEST_F(UPBDeviceTest, ABridgeThatStopsReadingCannotHangTheCaller)
{
    setenv("ZTK_PRINT_LOG", "2", 1);
    auto answered = Open(); // with a time-out the bridge meets
    // device gets a zero timeout; answered, opened before this line, keeps the default.
    setenv("UPB_TRANSACTION_TIMEOUT", "0", 1);
    auto device = Open();
    device->SetSecondaryAddress(0x50);
    // With four address bytes, 239 data bytes make the largest packet, 255 bytes (12 + 4 + 239).
    device->SetAddressWidth(4);
    Configure([](State& state) { state.deaf = true; });
    // Far more than the terminal holds: the writes find it full.
    uint8_t data[239] = {};
    testing::internal::CaptureStdout();
    for (int call = 0; call < 100; ++call) {
        // Every call fails, none hangs, and each call gives the semaphore back.
        EXPECT_THROW(device->Write(0, sizeof(data), reinterpret_cast<const uint32_t*>(data)), ZtkGeneralException);
    }
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_THAT(log, HasSubstr("[Warning] "));
    // With log level 2 the write failure is logged as a warning.
    EXPECT_THAT(log, HasSubstr("| /dev/dvk/upb-0.1 write error: Connection timed out\n"));
    EXPECT_EQ(SemaphoreValue(), 1);
    // Once the bridge hears again and the time for the request cut short is
    // over, the bridge has answered all it took and is back in step: the
    // next transaction gets its own answer.
    Configure([](State& state) { state.deaf = false; });
    bridge_.EndRequestWindow();
    // answered uses a timeout the bridge meets, so it checks that the reply is its own.
    EXPECT_EQ(answered->GetI2CFrequency(), 0);
}

TEST_F(UPBDeviceTest, TransactionTimeoutFromTheEnvironment)
{
    struct Case {
        const char* value;
        uint32_t timeout;
    } cases[] = {{nullptr, 250000}, {"0x3D090", 250000}, {"250000", 250000}, {"010", 8},
                 {"12abc", 12},     {"abc", 0},          {"0", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value != nullptr) {
            setenv("UPB_TRANSACTION_TIMEOUT", c.value, 1);
        } else {
            unsetenv("UPB_TRANSACTION_TIMEOUT");
        }
        EXPECT_EQ(Open()->GetTransactionTimeout(), c.timeout);
    }
    // No time at all: the request goes out, nothing is read.
    setenv("UPB_TRANSACTION_TIMEOUT", "0", 1);
    auto device = Open();
    // With zero time the transaction fails without waiting for the reply.
    EXPECT_EQ(MessageOf([&] { device->GetI2CFrequency(); }), "Failed to read all the response packet\n");
    ASSERT_TRUE(bridge_.WaitForReplies(1));
    // The bridge still answered, yet only one request went out, so a zero timeout gets no further
    // attempts.
    EXPECT_EQ(bridge_.Requests().size(), 1u);
}

TEST_F(UPBDeviceTest, RequestsAndRepliesAreTraced)
{
    setenv("ZTK_PRINT_LOG", "0", 1);
    auto device = Open();
    testing::internal::CaptureStdout();
    device->GetI2CFrequency();
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_THAT(log, HasSubstr("[Info] "));
    EXPECT_THAT(log, HasSubstr(" [ztk_core/device/usb_devices/upb/UPB_SendTransaction():"));
    // The request is nine bytes, and byte 1 holds the length, 9.
    EXPECT_THAT(log, HasSubstr("| Requeset packet: 0x26, 0x09, 0x01, 0x00, 0x00, 0x00, 0x05, 0x01, 0x01, \n"));
    EXPECT_THAT(log, HasSubstr("| Response packet: 0x40, 0x0b, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x90, "
                               "0x01, \n"));
    EXPECT_THAT(log, HasSubstr("| Packet serialization\n"));
}

TEST_F(UPBDeviceTest, OnlyTheBridgesCharacterDeviceIsOpened)
{
    sandbox_.WriteFile("/dev/dvk/upb-1.1", "");
    ASSERT_EQ(symlink("upb-1.1", "/dev/dvk/upb-3.1"), 0);
    ASSERT_EQ(mkfifo("/dev/dvk/upb-4.1", 0600), 0);
    for (const char* name : {"/dev/dvk/upb-9.1", "/dev/dvk/upb-1.1", "/dev/dvk/upb-3.1", "/dev/dvk/upb-4.1", ""}) {
        SCOPED_TRACE(name);
        // A missing node, a regular file, a link to that file, a FIFO and an empty name all fail
        // with the same message.
        EXPECT_EQ(MessageOf([&] { Open(name); }), "Failed to open ZQUSB device\n");
    }
    // Device managers name the bridge by links.
    ASSERT_EQ(symlink(bridge_.SlavePath().c_str(), "/dev/dvk/upb-2.1"), 0);
    // A link to the bridge's character device is followed and works.
    EXPECT_EQ(Open("/dev/dvk/upb-2.1")->GetI2CFrequency(), 0);
    // The file is the name up to its first '_'.
    auto device = Open("/dev/dvk/upb-0.1_not-a-file");
    // Text from the first '_' on is not part of the file path, so this opens /dev/dvk/upb-0.1.
    EXPECT_EQ(device->GetI2CFrequency(), 0);
    // GetName returns the name as given.
    EXPECT_EQ(Open("/dev/dvk/upb-0.1")->GetName(), "/dev/dvk/upb-0.1");
}

// The failure's message is the fixed one; the object and the reason come on
// a line of their own on stderr.
TEST_F(UPBDeviceTest, ASemaphoreThatCannotBeMadeFailsTheOpenUnlessSemaphoresAreOff)
{
    // A read-only /dev/shm makes creating the semaphore fail.
    sandbox_.ReadOnly("/dev/shm");
    testing::internal::CaptureStderr();
    EXPECT_EQ(MessageOf([&] { Open(); }), "Failed to init semaphore\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "/dev/shm/sem.upb_semaphore: cannot create: Read-only file system\n");
    // Any value turns semaphores off, and the open and transaction then succeed without one.
    setenv("DISABLE_LINUX_SEMAPHORE", "1", 1);
    std::string message = MessageOf([&] { EXPECT_EQ(Open()->GetI2CFrequency(), 0); });
    unsetenv("DISABLE_LINUX_SEMAPHORE");
    EXPECT_EQ(message, "");
}

// What the device opens it closes again, on every path: the bridge's file,
// and the semaphore's holder file of each transaction.
TEST_F(UPBDeviceTest, DescriptorsAreReleasedOnEveryPath)
{
#ifdef ZTK_SIM_SHARED_DESCRIPTORS
    GTEST_SKIP() << "the bridge serves from the shared descriptor table";
#endif
    // What the first use opens for good (the log) is open before counting.
    EXPECT_EQ(Open()->GetI2CFrequency(), 0);
    EXPECT_THROW(Open("/dev/dvk/upb-9.1"), ZtkGeneralException);
    const int descriptors = zqcr_test::OpenDescriptors();
    {
        auto device = Open();
        // While the device is open it adds exactly one descriptor, and transactions, whether they
        // succeed or fail, add none.
        EXPECT_EQ(zqcr_test::OpenDescriptors(), descriptors + 1) << "the bridge's file alone";
        EXPECT_EQ(device->GetI2CFrequency(), 0);
        Configure([](State& state) {
            state.errorReplies = 1;
            state.errorCode = 4;
        });
        EXPECT_THROW(device->GetI2CFrequency(), ZtkGeneralException);
        Configure([](State& state) { state.onReply = [](Bytes& reply) { reply[0] = 0x26; }; });
        EXPECT_EQ(MessageOf([&] { device->GetI2CFrequency(); }), "Unexpected binary indicator\n");
        Configure([](State& state) { state.onReply = nullptr; });
        EXPECT_EQ(zqcr_test::OpenDescriptors(), descriptors + 1);
    }
    // Destroying the device brings the count back to the baseline.
    EXPECT_EQ(zqcr_test::OpenDescriptors(), descriptors);

    // 1000 µs keeps the timed-out transaction short.
    setenv("UPB_TRANSACTION_TIMEOUT", "1000", 1);
    Configure([](State& state) { state.silentReplies = 1; });
    EXPECT_EQ(MessageOf([&] { Open()->GetI2CFrequency(); }), "Failed to read all the response packet\n");
    EXPECT_EQ(zqcr_test::OpenDescriptors(), descriptors) << "after a transaction that timed out";

    sandbox_.WriteFile("/dev/dvk/upb-1.1", "");
    for (const char* name : {"/dev/dvk/upb-9.1", "/dev/dvk/upb-1.1"}) {
        EXPECT_THROW(Open(name), ZtkGeneralException);
        // A failed open leaves nothing open, whether the node was missing or was not a character
        // device.
        EXPECT_EQ(zqcr_test::OpenDescriptors(), descriptors) << name;
    }
}

// ---- the bridge device ----

TEST_F(UPBDeviceTest, ThePortIsTheDigitAfterTheDotOfTheLastComponent)
{
    // The directory's own ".7" is ignored; the port is read from the last path component only.
    sandbox_.Tmpfs("/dev/dvk.7");
    sandbox_.Bind(bridge_.SlavePath(), "/dev/dvk.7/upb-0.3");
    sandbox_.Bind(bridge_.SlavePath(), "/dev/dvk.7/upb-0");
    sandbox_.Bind(bridge_.SlavePath(), "/dev/dvk.7/upb-0.x");
    sandbox_.Bind(bridge_.SlavePath(), "/dev/dvk.7/upb-0.");
    sandbox_.Bind(bridge_.SlavePath(), "/dev/dvk.7/upb-0.-");
    auto device = Open("/dev/dvk.7/upb-0.3");
    EXPECT_EQ(device->GetPort(), 3);
    device->GetI2CFrequency();
    // Byte 8 of the request carries the port.
    EXPECT_EQ(bridge_.Requests().back()[8], 3);
    EXPECT_EQ(MessageOf([&] { Open("/dev/dvk.7/upb-0"); }), "Missing UPB port.\n");
    for (const char* name : {"/dev/dvk.7/upb-0.x", "/dev/dvk.7/upb-0.", "/dev/dvk.7/upb-0.-"}) {
        // A missing dot has its own message; a dot followed by no digit throws
        // std::invalid_argument.
        EXPECT_THROW(Open(name), std::invalid_argument) << name;
    }
    // The factory makes the class for the name.
    auto made = ztk_core::CreateDevice(kNode);
    ASSERT_NE(dynamic_cast<UPBDevice*>(made.get()), nullptr);
    EXPECT_EQ(dynamic_cast<UPBDevice*>(made.get())->GetPort(), 1);
    EXPECT_EQ(SemaphoreValue(), 1);
}

TEST_F(UPBDeviceTest, ReadAndWritePackets)
{
    auto device = Open();
    device->SetSecondaryAddress(0x50);
    device->SetAddressWidth(2);
    uint8_t data[8] = {};
    ASSERT_EQ(device->Read(0x1234, 4, reinterpret_cast<uint32_t*>(data)), 0);
    // The read request holds, in order: the 0x26 marker, the total length, the port, the secondary
    // address, the width, the address bytes (low byte first) and the byte count. Bytes 6 and 7 are
    // 5, 5 for a read and 5, 4 for a write.
    EXPECT_EQ(bridge_.Requests().back(), (Bytes{0x26, 14, 1, 0, 0, 0, 5, 5, 1, 0x50, 2, 0x34, 0x12, 4}));
    EXPECT_EQ(bridge_.Port(1).Transfers().back(), (Wire{0x50, {0x34, 0x12}, 4, I2cTarget::Answer::kAck}))
        << "the bridge sends the address bytes in the packet's order";
    // 0x1234 goes out as 0x34 then 0x12, and the EEPROM reads that as 0x3412, which wraps to
    // 0x1412. The value there is (0x1412 ^ 0x14) & 0xff = 0x06.
    EXPECT_EQ(data[0], static_cast<uint8_t>(0x1412 ^ 0x14));

    device->SetSecondaryAddress(0x51);
    device->SetAddressWidth(0);
    ASSERT_EQ(device->Read(0, 2, reinterpret_cast<uint32_t*>(data)), 0);
    // Width 0 still sends a single zero byte where the address goes.
    EXPECT_EQ(bridge_.Requests().back(), (Bytes{0x26, 13, 1, 0, 0, 0, 5, 5, 1, 0x51, 0, 0, 2}));

    device->SetAddressWidth(1);
    const uint8_t values[2] = {0xab, 0xcd};
    ASSERT_EQ(device->Write(0x20, 2, reinterpret_cast<const uint32_t*>(values)), 0);
    EXPECT_EQ(bridge_.Requests().back(), (Bytes{0x26, 15, 1, 0, 0, 0, 5, 4, 1, 0x51, 1, 0x20, 2, 0xab, 0xcd}));
    // The write started at 0x20, so its second byte lands at 0x21.
    EXPECT_EQ(bridge_.Port(1).Memory(0x51)[0x21], 0xcd);
    ASSERT_EQ(device->Read(0x20, 2, reinterpret_cast<uint32_t*>(data)), 0);
    EXPECT_EQ((Bytes{data[0], data[1]}), (Bytes{0xab, 0xcd}));

    device->SetAddressWidth(4);
    ASSERT_EQ(device->Write(0x0a0b0c0d, 1, reinterpret_cast<const uint32_t*>(values)), 0);
    EXPECT_EQ(bridge_.Requests().back(),
              (Bytes{0x26, 17, 1, 0, 0, 0, 5, 4, 1, 0x51, 4, 0x0d, 0x0c, 0x0b, 0x0a, 1, 0xab}));
    // Every transfer went to port 1.
    EXPECT_EQ(bridge_.Port(2).Transfers().size(), 0u) << "port 1 only";
}

TEST_F(UPBDeviceTest, TransfersThatCannotBeSentAreRefusedUnsent)
{
    auto device = Open();
    device->SetSecondaryAddress(0x50);
    uint8_t data[256] = {};
    // Only widths 0, 1, 2 and 4 are accepted; 3, 5 and 8 are refused.
    for (int width : {3, 5, 8}) {
        device->SetAddressWidth(width);
        EXPECT_THAT(MessageOf([&] { device->Read(0, 4, reinterpret_cast<uint32_t*>(data)); }),
                    HasSubstr("address width"));
        EXPECT_THROW(device->Write(0, 4, reinterpret_cast<const uint32_t*>(data)), ZtkGeneralException);
    }
    device->SetAddressWidth(4);
    EXPECT_THROW(device->Read(0, 246, reinterpret_cast<uint32_t*>(data)), ZtkGeneralException);
    // At width 4 a 240-byte write would need 12 + 4 + 240 = 256 bytes, more than the length byte
    // holds, so it is refused.
    EXPECT_THROW(device->Write(0, 240, reinterpret_cast<const uint32_t*>(data)), ZtkGeneralException);
    // Each refusal happens before sending: the bridge received nothing.
    EXPECT_TRUE(bridge_.Requests().empty());
    // The largest of each fit their length bytes.
    ASSERT_EQ(device->Write(0, 239, reinterpret_cast<const uint32_t*>(data)), 0);
    // 12 + 4 + 239 = 255, so the length byte holds its largest value.
    EXPECT_EQ(bridge_.Requests().back().size(), 255u);
    EXPECT_EQ(bridge_.Requests().back()[1], 255);
    device->SetAddressWidth(2);
    ASSERT_EQ(device->Read(0, 245, reinterpret_cast<uint32_t*>(data)), 0);
}

TEST_F(UPBDeviceTest, I2cErrorsAreNotRetriedAndFailedTransactionsAreTriedTenTimes)
{
    setenv("ZTK_PRINT_LOG", "2", 1);
    auto device = Open();
    // Each device reads the timeout when opened: device has the default, quick 20 ms and retrying
    // 60 s.
    setenv("UPB_TRANSACTION_TIMEOUT", "20000", 1);
    auto quick = Open(); // for the transactions that go unanswered
    // Refused three times at once, then answered: no deadline is raced.
    setenv("UPB_TRANSACTION_TIMEOUT", "60000000", 1);
    auto retrying = Open();
    device->SetSecondaryAddress(0x60); // nobody there
    device->SetAddressWidth(1);
    uint8_t data[4] = {};
    EXPECT_EQ(MessageOf([&] { device->Read(0, 4, reinterpret_cast<uint32_t*>(data)); }), "I2C error\n");
    EXPECT_EQ(MessageOf([&] { device->Write(0, 4, reinterpret_cast<const uint32_t*>(data)); }), "I2C error\n");
    // Each I2C error produced one request and no second attempt.
    EXPECT_EQ(bridge_.Requests().size(), 2u);

    device->SetSecondaryAddress(0x51);
    quick->SetSecondaryAddress(0x51);
    quick->SetAddressWidth(1);
    // Ten silent replies leave every one of quick's attempts unanswered.
    Configure([](State& state) { state.silentReplies = 10; });
    testing::internal::CaptureStdout();
    std::string failure = MessageOf([&] { quick->Read(0, 4, reinterpret_cast<uint32_t*>(data)); });
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(failure, "Failed to read all the response packet\n");
    for (int attempt = 1; attempt <= 10; ++attempt) {
        EXPECT_THAT(log, HasSubstr("Failed to send UPB packet. Retrying attempt " + std::to_string(attempt) + "\n"));
    }
    EXPECT_THAT(log, testing::Not(HasSubstr("attempt 11")));
    // The 2 earlier requests plus 10 attempts make 12.
    EXPECT_EQ(bridge_.Requests().size(), 12u);

    // The count is shared, so every copy of the reply hook takes from the same three refusals.
    auto refusals = std::make_shared<int>(3);
    Configure([refusals](State& state) {
        state.onReply = [refusals](Bytes& reply) {
            if ((*refusals)-- > 0) {
                reply[0] = 0x26; // no reply marker
            }
        };
    });
    retrying->SetSecondaryAddress(0x51);
    retrying->SetAddressWidth(1);
    EXPECT_EQ(retrying->Write(0, 1, reinterpret_cast<const uint32_t*>(data)), 0) << "the fourth attempt goes through";
    // The 12 earlier requests plus 4 attempts make 16.
    EXPECT_EQ(bridge_.Requests().size(), 16u);
    EXPECT_EQ(SemaphoreValue(), 1);
}

TEST_F(UPBDeviceTest, Frequencies)
{
    auto device = Open();
    struct Case {
        int32_t code;
        uint8_t sent;
    } cases[] = {{1, 1}, {2, 3}, {0, 2}};
    for (const Case& c : cases) {
        ASSERT_EQ(device->SetI2CFrequency(static_cast<uint32_t>(c.code)), 0);
        EXPECT_EQ(bridge_.Requests().back(), (Bytes{0x26, 10, 1, 0, 0, 0, 5, 2, 1, c.sent}));
        EXPECT_EQ(device->GetI2CFrequency(), c.code) << "as the bridge reports it";
    }
    size_t sent = bridge_.Requests().size();
    EXPECT_EQ(MessageOf([&] { device->SetI2CFrequency(3); }), "Invalid i2c frequency: 3\n");
    // Code 3 is refused before anything is sent.
    EXPECT_EQ(bridge_.Requests().size(), sent);
    // Port 1 reports a frequency that maps to no code, so reading it fails.
    Configure([](State& state) { state.frequencyKhz[1] = 250; });
    EXPECT_EQ(MessageOf([&] { device->GetI2CFrequency(); }), "Invalid I2C frequency ID\n");
}

TEST_F(UPBDeviceTest, ScanSerialNumberAndFirmwareVersion)
{
    auto device = Open();
    uint8_t flags[128];
    // Every flag starts at 7, so each of the 128 must be written by the scan.
    std::memset(flags, 7, sizeof(flags));
    ASSERT_EQ(device->ScanI2CSecondary(flags), 0);
    EXPECT_EQ(bridge_.Requests().back(), (Bytes{0x26, 9, 1, 0, 0, 0, 5, 3, 1}));
    for (int secondary = 0; secondary < 128; ++secondary) {
        // 0x52 is on port 2 and is not reported, so the scan covers port 1 only.
        EXPECT_EQ(flags[secondary], secondary == 0x50 || secondary == 0x51 ? 1 : 0) << secondary;
    }
    Configure([](State& state) {
        state.onReply = [](Bytes& reply) {
            // Each bit of the reply's bitmap stands for one secondary: bit b of byte 9 + k is
            // secondary 8k + b. So 0x01 in byte 9 marks secondary 0, and 0x80 in byte 10 marks
            // secondary 15.
            std::fill(reply.begin() + 9, reply.end(), 0);
            reply[9] = 0x01;
            reply[10] = 0x80;
        };
    });
    ASSERT_EQ(device->ScanI2CSecondary(flags), 0);
    for (int secondary = 0; secondary < 128; ++secondary) {
        EXPECT_EQ(flags[secondary], secondary == 0 || secondary == 15 ? 1 : 0) << secondary;
    }
    Configure([](State& state) { state.onReply = nullptr; });

    uint32_t serial = 0;
    device->GetSerialNumber(serial);
    EXPECT_EQ(serial, 0x4d2cu);
    // The serial number request is eight bytes long, with no port byte.
    EXPECT_EQ(bridge_.Requests().back(), (Bytes{0x26, 8, 1, 0, 0, 0, 2, 3, 1}));
    int32_t major = -1;
    int32_t minor = -1;
    ASSERT_EQ(device->GetFWVersion(major, minor), 0);
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 7);
    EXPECT_EQ(bridge_.Requests().back(), (Bytes{0x26, 8, 1, 0, 0, 0, 2, 2}));

    int32_t status = 0;
    uint32_t word = 0;
    // Register access is not available on the bridge: both calls throw.
    EXPECT_THROW(device->AccessRegisterGet(&word, 4, 0x9001, status), ZtkGeneralException);
    EXPECT_THROW(device->AccessRegisterSend(&word, 4, 0x9001, status), ZtkGeneralException);
}

}  // namespace
