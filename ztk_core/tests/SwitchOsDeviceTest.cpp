// The switch operating-system device against the stand-ins of the switch's
// register and CR-space libraries, found through the library search path.

#include <gtest/gtest.h>

#include <byteswap.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/sim/device/DeviceModel.h"
#include "tests/sim/firmware/TlvFirmware.h"
#include "tests/sim/platform/ModelEndpoint.h"
#include "tests/sim/platform/StandIns.h"
#include "tests/sim/platform/platform_bus.h"
#include "tests/support/MountSandbox.h"
#include "ztk_core/device/DeviceWrapper.h"
#include "ztk_core/device/dastrion_os/DastrionOSDevice.h"
#include "ztk_core/ztk_core_utils/ZtkGeneralException.h"

namespace {

using ztk_core::DastrionOSDevice;
using ztk_sim::DeviceModel;
namespace platform = ztk_sim::platform;

// The register that SetUp fills with eight bytes and that the register tests read and overwrite.
constexpr uint16_t kRegister = 0x9001;

class SwitchOsDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clears earlier state, so the call counts and faults checked below belong to this test.
        platform::Reset();
        sandbox.Tmpfs("/var/log/ztk");
        // Places the switch libraries where the device will find and load them.
        platform::InstallSwitchLibraries(sandbox);
        // Two known CR words that the CR test must read back unchanged in host order.
        device->Poke(DeviceModel::kCrSpace, 0x100, 0x11223344);
        device->Poke(DeviceModel::kCrSpace, 0x104, 0x55667788);
        registers.SetRegister(kRegister, {1, 2, 3, 4, 5, 6, 7, 8});
        // Switch number 3, which the "dstxsw-3" names below parse to, answers CR accesses from
        // device and register accesses from registers.
        platform::Attach(ZTK_SIM_SWITCH, 3, platform::ModelEndpoint(device, &registers));
    }
    void TearDown() override { platform::Reset(); }

    ztk_test::MountSandbox sandbox;
    std::shared_ptr<DeviceModel> device = std::make_shared<DeviceModel>(0x2a0);
    ztk_sim::TlvFirmware registers;
};

TEST_F(SwitchOsDeviceTest, DeviceNumberIsTheDecimalAfterTheMarker)
{
    EXPECT_EQ(DastrionOSDevice("dstxsw-3", ztk_core::COMM_SWITCH_OS).GetDeviceNumber(), 3);
    // A leading path, a space before the digits and trailing text are all accepted; the number is
    // still 3.
    EXPECT_EQ(DastrionOSDevice("/dev/dvk/dstxsw- 3trailing", ztk_core::COMM_SWITCH_OS).GetDeviceNumber(), 3);
    EXPECT_EQ(DastrionOSDevice("dstxsw-255", ztk_core::COMM_SWITCH_OS).GetDeviceNumber(), 255);
    // Numbers the field cannot hold are refused, not taken modulo 256.
    for (const char* name : {"dstxsw-259", "dstxsw--1", "dstxsw-99999999999", "dstxsw-x"}) {
        // The out-of-range, negative, overflowing and non-numeric names all throw, so the range
        // kept is 0 to 255.
        EXPECT_THROW(DastrionOSDevice(name, ztk_core::COMM_SWITCH_OS), ztk_core::ZtkGeneralException) << name;
    }
}

TEST_F(SwitchOsDeviceTest, CrWordsArriveInHostOrderAndTheCallersWordsStay)
{
    DastrionOSDevice sw("dstxsw-3", ztk_core::COMM_SWITCH_OS);
    uint32_t words[2] = {};
    // Read returns the byte count. Each word equals the value poked, so any byte swap on the
    // library side is undone before the caller sees it.
    EXPECT_EQ(sw.Read(0x100, 8, words), 8);
    EXPECT_EQ(words[0], 0x11223344u);
    EXPECT_EQ(words[1], 0x55667788u);

    const uint32_t values[2] = {0xa1b2c3d4, 0x01020304};
    uint32_t copy[2] = {values[0], values[1]};
    EXPECT_EQ(sw.Write(0x200, 8, copy), 8);
    // Any swap needed for the library is done on a copy, never in the caller's buffer.
    EXPECT_EQ(copy[0], values[0]) << "the caller's buffer is not swapped in place";
    EXPECT_EQ(copy[1], values[1]);
    // The device model holds the values as given, one per four-byte address.
    EXPECT_EQ(device->Peek(DeviceModel::kCrSpace, 0x200), values[0]);
    EXPECT_EQ(device->Peek(DeviceModel::kCrSpace, 0x204), values[1]);
}

TEST_F(SwitchOsDeviceTest, CrResultsOfTheLibraryAreChecked)
{
    void* sw = nullptr;
    // The wrapper reports the device type it chose for the name.
    ASSERT_EQ(device_wrapper_create("dstxsw-3", &sw), ztk_core::COMM_SWITCH_OS);
    uint32_t words[2] = {};
    // The injected code is returned by the next call of that library function only. The wrapper
    // turns it into -1, and the successful read at the end shows the fault does not last.
    platform::InjectFault("tn_cr_access_read", 5);
    EXPECT_EQ(device_wrapper_read(0x100, 8, words, sw), -1);
    platform::InjectFault("tn_cr_access_write", 5);
    EXPECT_EQ(device_wrapper_write(0x100, 8, words, sw), -1);
    // A switch that refuses the address.
    EXPECT_EQ(device_wrapper_read(DeviceModel::kDefaultCrSpaceSize, 4, words, sw), -1);
    EXPECT_EQ(device_wrapper_read(0x100, 8, words, sw), 8);
    device_wrapper_destroy(sw);
}

TEST_F(SwitchOsDeviceTest, RegistersGoThroughTheRegisterLibrary)
{
    {
        DastrionOSDevice sw("dstxsw-3", ztk_core::COMM_SWITCH_OS);
        // The count is taken after construction, so only the inits made by the two accesses below
        // are counted.
        int initsAtStart = platform::Calls("tnd_access_reg_init");
        uint8_t image[8] = {};
        int32_t status = -5;
        // Register bytes come back in the order SetUp stored them, with no word swapping.
        EXPECT_EQ(sw.AccessRegisterGet(reinterpret_cast<uint32_t*>(image), 8, kRegister, status), 0);
        EXPECT_EQ(status, -5) << "left unchanged on success";
        EXPECT_EQ(std::vector<uint8_t>(image, image + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
        uint8_t set[8] = {9, 9, 9, 9, 8, 8, 8, 8};
        EXPECT_EQ(sw.AccessRegisterSend(reinterpret_cast<uint32_t*>(set), 8, 0x10000 | kRegister, status), 0);
        // An id of 0x10000 | kRegister writes kRegister, so bits above the low 16 are dropped.
        EXPECT_EQ(registers.Register(kRegister), std::vector<uint8_t>(set, set + 8)) << "the id's low 16 bits";
        EXPECT_EQ(platform::Calls("tnd_access_reg_init") - initsAtStart, 2) << "init again before every access";
        // Neither library is closed while the device lives; each is closed exactly once on
        // destruction.
        EXPECT_EQ(platform::Calls("tnd_access_reg_deinit"), 0);
    }
    EXPECT_EQ(platform::Calls("tnd_access_reg_deinit"), 1);
    EXPECT_EQ(platform::Calls("tn_cr_access_deinit"), 1);
}

TEST_F(SwitchOsDeviceTest, RefusedRegisterAccessesSetTheStatusAndThrow)
{
    DastrionOSDevice sw("dstxsw-3", ztk_core::COMM_SWITCH_OS);
    struct Case {
        int rc;
        int32_t status;
    };
    // Each library return code maps to a register status written into status: 4 gives 265, 11
    // gives 264 and 7 gives 268. The message joins the two with no separator.
    for (Case c : {Case{4, 265}, Case{11, 264}, Case{7, 268}}) {
        platform::InjectFault("tnd_access_reg_raw", c.rc);
        uint32_t image[2] = {};
        int32_t status = 0;
        try {
            sw.AccessRegisterGet(image, 8, kRegister, status);
            ADD_FAILURE() << "no exception for " << c.rc;
        } catch (const ztk_core::ZtkGeneralException& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Return value: " + std::to_string(c.rc) + "Register status: " + std::to_string(c.status) + "\n");
        }
        // status is set even though the call threw.
        EXPECT_EQ(status, c.status);
    }
    // A register the switch does not have: its firmware's status comes back
    // as the library's error number.
    uint32_t image[2] = {};
    int32_t status = 0;
    EXPECT_THROW(sw.AccessRegisterGet(image, 8, 0x1234, status), ztk_core::ZtkGeneralException);
    // An unknown register id fails with 265 as its status.
    EXPECT_EQ(status, 265);
    // Init failing before an access.
    platform::InjectFault("tnd_access_reg_init", 1);
    try {
        sw.AccessRegisterGet(image, 8, kRegister, status);
        ADD_FAILURE() << "no exception";
    } catch (const ztk_core::ZtkGeneralException& e) {
        EXPECT_STREQ(e.what(), "Failed to initialize the dastrion os reg access\n");
    }
}

TEST_F(SwitchOsDeviceTest, ConstructionFailsWhenALibraryDoesNotStart)
{
    platform::InjectFault("tnd_access_reg_init", 1);
    // Construction fails when the register library's init fails.
    EXPECT_THROW(DastrionOSDevice("dstxsw-3", ztk_core::COMM_SWITCH_OS), ztk_core::ZtkGeneralException);
    platform::InjectFault("tn_cr_access_init", 1);
    try {
        DastrionOSDevice sw("dstxsw-3", ztk_core::COMM_SWITCH_OS);
        ADD_FAILURE() << "no exception";
    } catch (const ztk_core::ZtkGeneralException& e) {
        // A CR library that fails to start gives a message of its own.
        EXPECT_STREQ(e.what(), "CR Space access is unsupported\n");
    }
    void* sw = nullptr;
    platform::InjectFault("tn_cr_access_init", 1);
    // Through the C wrapper the same failure is a -1 return, not an exception.
    EXPECT_EQ(device_wrapper_create("dstxsw-3", &sw), -1);
}

TEST_F(SwitchOsDeviceTest, MaximumRegisterSizeComesFromTheLibraryWhenItTells)
{
    void* sw = nullptr;
    ASSERT_EQ(device_wrapper_create("dstxsw-3", &sw), ztk_core::COMM_SWITCH_OS);
    // 256 is what the library's size function reports; when that call fails, 44 is used instead.
    EXPECT_EQ(device_wrapper_switch_os_max_register_size(sw), 256);
    platform::InjectFault("tnd_access_reg_max_size", 1);
    EXPECT_EQ(device_wrapper_switch_os_max_register_size(sw), 44);
    device_wrapper_destroy(sw);
}

TEST(SwitchOsLibrariesWithoutSizeFunction, MaximumRegisterSizeIs44)
{
    // Without the fixture, this test resets the platform and builds its own sandbox.
    platform::Reset();
    ztk_test::MountSandbox sandbox;
    sandbox.Tmpfs("/var/log/ztk");
    // false installs the libraries without the size function, and the 0 count below shows that no
    // call to it is attempted.
    platform::InstallSwitchLibraries(sandbox, false);
    DastrionOSDevice sw("dstxsw-0", ztk_core::COMM_SWITCH_OS);
    EXPECT_EQ(sw.GetRegisterMaximumSize(), 44);
    EXPECT_EQ(platform::Calls("tnd_access_reg_max_size"), 0);
}

TEST(SwitchOsLibrariesMissing, FailTheConstruction)
{
    ztk_test::MountSandbox sandbox;
    sandbox.Tmpfs("/var/log/ztk");
    // An empty library directory means the libraries cannot be found, so creation fails with -1.
    sandbox.Tmpfs(platform::kLibraryDirectory);
    void* sw = nullptr;
    EXPECT_EQ(device_wrapper_create("dstxsw-0", &sw), -1);
}

}  // namespace
