/*
 * Tests how device names are mapped to communication types and how the factory builds devices from
 * registered constructors. FindCommunicationType scans a name for markers and writes the lowest
 * matching type only when one is found. CreateDevice feeds that type into CreateDeviceByType,
 * which calls the constructor registered for it, or returns null when none is. RegisterDeviceClass
 * takes a list of types and a constructor, and a null constructor drops the registration. The
 * fixture mounts a tmpfs over /var/log and resets the shared logger after each test, because every
 * device construction makes a log directory and uses that logger.
 */
#include "ztk_core/device/DeviceFactory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "tests/support/MountSandbox.h"
#include "ztk_core/ztk_core_utils/Logger.h"
#include "ztk_core/tests/test_device/TestDevice.h"

namespace ztk_core {
namespace {

using testing::HasSubstr;

// The numbers are the access types of the device access library.
static_assert(COMM_SWITCH_OS == 2 && COMM_JTAG == 3 && COMM_INBAND == 64 && COMM_USB_ADAPTER == 512 &&
              COMM_USB_PATH == 513 && COMM_MAILBOX_FILE == 1024 && COMM_I2C == 4096 && COMM_GPU_RM == 0x800000 &&
              COMM_USB_BRIDGE == 0x1000000);

TEST(FindCommunicationTypeTest, LowestTypeOfTheNameFormsDecides)
{
    struct Case {
        const char* name;
        int32_t type;  // 0: no marker
    };
    // When several markers appear, the numerically lowest type wins, whatever their order. So
    // "gpu0-lid-1" gives in-band (64), not GPU (0x800000). Matching is case-sensitive and may hit
    // the directory part of a path. "invalid-x" shows that in-band markers must stand as whole
    // words.
    const Case cases[] = {
        {"dstxsw-0", COMM_SWITCH_OS},
        {"tqjtag0", COMM_JTAG},
        {"lid-5", COMM_INBAND},
        {"ibdr-0,1,4", COMM_INBAND},
        {"tql-3", COMM_INBAND},
        {"/dev/dvk/zqusb-1", COMM_USB_ADAPTER},
        {"/dev/bus/usb/001/004", COMM_USB_PATH},
        {"/dev/dvk/vorla", COMM_MAILBOX_FILE},
        {"/dev/dvk/dev-i2c-3", COMM_I2C},
        {"gpu0", COMM_GPU_RM},
        {"/dev/dvk/varel8960_3b.0.00_gpu0", COMM_GPU_RM},
        {"/dev/dvk/quix8960_3b.0.00_gpu1", COMM_GPU_RM},
        {"/dev/dvk/upb-0.1", COMM_USB_BRIDGE},
        // I2C device files carry their master's marker.
        {"/dev/dvk/dev-i2c-3_0x50-Vantis3", COMM_I2C},
        {"/dev/dvk/zqusb-1_0x48-TamselE", COMM_USB_ADAPTER},
        {"/dev/dvk/upb-0.1_0x50-Linqor4", COMM_USB_BRIDGE},
        // Two markers: the lower type wins, wherever its marker stands.
        {"lid-1_gpu0", COMM_INBAND},
        {"gpu0-lid-1", COMM_INBAND},
        {"/dev/bus/usb/zqusb-2", COMM_USB_ADAPTER},
        {"/dev/dvk/upb-0_dev-i2c-1", COMM_I2C},
        {"/dev/dvk/upb-gpu0", COMM_GPU_RM},
        // A marker counts anywhere, the directory part included; in-band
        // markers only as whole words.
        {"/dev/dvk/invalid-x", 0},
        {"/var/gpu_nodes/pci_cr0", COMM_GPU_RM},
        {"/home/upb-files/dev-i2c-0", COMM_I2C},
        {"/opt/vorla/mailbox", COMM_MAILBOX_FILE},
        // No marker; markers are case-sensitive.
        {"/dev/dvk/pci_cr0", 0},
        {"", 0},
        {"LID-1", 0},
        {"GPU0", 0},
        {"/dev/dvk/upb0", 0},
        {"/dev/bus/usb", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A value no type has, so the test can tell whether a failed search wrote anything.
        eCommunicationType type = static_cast<eCommunicationType>(-1);
        bool found = FindCommunicationType(c.name, type);
        EXPECT_EQ(found, c.type != 0);
        if (found) {
            EXPECT_EQ(type, c.type);
        } else {
            EXPECT_EQ(type, -1) << "the type is written only when found";
        }
    }
}

class DeviceFactoryTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Each device construction makes /var/log/ztk; keep it off the host.
        sandbox_.Tmpfs("/var/log");
    }
    void TearDown() override
    {
        // Unsetting the variable and destroying the logger lets the next test build a logger from
        // default settings.
        unsetenv("ZTK_PRINT_LOG");
        Logger::DestroyInstance();
    }

    ztk_test::MountSandbox sandbox_;
};

TEST_F(DeviceFactoryTest, CreatesTheRegisteredClassWithNameAndType)
{
    std::unique_ptr<Device> device = CreateDevice("/dev/dvk/dev-i2c-3_0x50-Vantis3");
    ASSERT_NE(device, nullptr);
    EXPECT_NE(dynamic_cast<ztk_test::TestDevice*>(device.get()), nullptr);
    EXPECT_EQ(device->GetName(), "/dev/dvk/dev-i2c-3_0x50-Vantis3");
    EXPECT_EQ(device->GetCommunicationType(), COMM_I2C);

    // Selecting by type skips name parsing, so any name is accepted.
    std::unique_ptr<Device> plain = CreateDeviceByType("anything", COMM_MAILBOX_FILE);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->GetCommunicationType(), COMM_MAILBOX_FILE);
}

TEST_F(DeviceFactoryTest, NoDeviceWithoutMarkerOrWithoutLinkedClass)
{
    EXPECT_EQ(CreateDevice("/dev/dvk/pci_cr0"), nullptr);
    // The in-band and GPU classes are not linked into this test.
    EXPECT_EQ(CreateDevice("lid-1"), nullptr);
    EXPECT_EQ(CreateDevice("/dev/dvk/varel8960_3b.0.00_gpu0"), nullptr);
    // A type no name can select has no class either.
    EXPECT_EQ(CreateDeviceByType("/dev/dvk/dev-i2c-1", COMM_PCI_CONFIG), nullptr);
}

TEST_F(DeviceFactoryTest, ConstructorFailuresReachTheCaller)
{
    // Whatever a constructor throws, framework, standard or allocation failure, must reach the
    // caller unchanged and not turn into a null result.
    EXPECT_THROW(CreateDevice("/dev/dvk/dev-i2c-ctor-framework"), ZtkGeneralException);
    EXPECT_THROW(CreateDevice("/dev/dvk/dev-i2c-ctor-standard"), std::runtime_error);
    EXPECT_THROW(CreateDevice("/dev/dvk/dev-i2c-ctor-allocation"), std::bad_alloc);
}

TEST_F(DeviceFactoryTest, RegistrationIsOnlyForTypesANameCanSelect)
{
    auto constructor = [](const std::string& name, eCommunicationType type) -> std::unique_ptr<Device> {
        return std::make_unique<ztk_test::PlainTestDevice>(name, type);
    };
    // Registering for a type no name can select is refused with false and leaves that type with no
    // constructor.
    EXPECT_FALSE(RegisterDeviceClass({COMM_PCI_CONFIG}, constructor));
    EXPECT_EQ(CreateDeviceByType("x", COMM_PCI_CONFIG), nullptr);

    // A class may serve several types; null takes a registration back.
    ASSERT_TRUE(RegisterDeviceClass({COMM_USB_ADAPTER, COMM_USB_PATH}, constructor));
    // One constructor serves both USB types, and each device gets the type its own name selected.
    EXPECT_EQ(CreateDevice("/dev/bus/usb/001/004")->GetCommunicationType(), COMM_USB_PATH);
    EXPECT_EQ(CreateDevice("/dev/dvk/zqusb-1")->GetCommunicationType(), COMM_USB_ADAPTER);
    // Passing null removes the constructor for both types and still reports success.
    ASSERT_TRUE(RegisterDeviceClass({COMM_USB_ADAPTER, COMM_USB_PATH}, nullptr));
    EXPECT_EQ(CreateDevice("/dev/dvk/zqusb-1"), nullptr);
}

TEST_F(DeviceFactoryTest, ConstructionMakesTheLogDirectory)
{
    auto device = CreateDevice("/dev/dvk/dev-i2c-0");
    ASSERT_NE(device, nullptr);
    struct stat st {};
    ASSERT_EQ(stat("/var/log/ztk", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The log directory is made with mode 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // A second device finds it there.
    EXPECT_NE(CreateDevice("/dev/dvk/dev-i2c-1"), nullptr);
}

TEST_F(DeviceFactoryTest, UncreatableLogDirectoryCostsOnlyTheLogFiles)
{
    // With /var/log read-only, making the log directory fails. The device must still be built,
    // with only a warning printed.
    sandbox_.ReadOnly("/var/log");
    setenv("ZTK_PRINT_LOG", "2", 1);
    // The logger reads ZTK_PRINT_LOG only when it is created, so it is destroyed here to pick up
    // the new value.
    Logger::DestroyInstance();
    testing::internal::CaptureStdout();
    auto device = CreateDevice("/dev/dvk/dev-i2c-0");
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->GetCommunicationType(), COMM_I2C);
    EXPECT_THAT(out, HasSubstr("[Warning]"));
    EXPECT_THAT(out, HasSubstr("Cannot create the directory: /var/log/ztk/"));
    struct stat st {};
    EXPECT_NE(stat("/var/log/ztk", &st), 0);
}

TEST_F(DeviceFactoryTest, DestroyingADeviceDeletesTheLogger)
{
    setenv("ZTK_PRINT_LOG", "0", 1);
    auto first = CreateDevice("/dev/dvk/dev-i2c-0");
    auto second = CreateDevice("/dev/dvk/dev-i2c-1");
    Logger* shared = Logger::GetInstance("", "ZTK_PRINT_LOG");
    // Raising the minimum level to errors on the shared instance makes debug lines invisible while
    // it lives.
    shared->Init(kLogError, "", false);
    EXPECT_FALSE(shared->WouldPrint(kLogDebug));

    first.reset();
    // The other device's next line makes a fresh logger, minimum level 0.
    testing::internal::CaptureStdout();
    // The line printing proves the raised level went with the deleted logger; the new one takes
    // ZTK_PRINT_LOG=0.
    ZTK_LOG_DEBUG("after the first device");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("after the first device"));
}

}  // namespace
}  // namespace ztk_core
