// The JTAG device against the stand-in SDK at the SDK's fixed path, through
// the flat function interface.

#include <gtest/gtest.h>

#include <memory>

#include "tests/sim/device/DeviceModel.h"
#include "tests/sim/platform/ModelEndpoint.h"
#include "tests/sim/platform/StandIns.h"
#include "tests/sim/platform/platform_bus.h"
#include "tests/support/MountSandbox.h"
#include "ztk_core/device/DeviceFactory.h"
#include "ztk_core/device/DeviceWrapper.h"
#include "ztk_core/device/tqjtag/TQJTAGDevice.h"
#include "ztk_core/ztk_core_utils/ZtkGeneralException.h"

namespace {

using ztk_sim::DeviceModel;
namespace platform = ztk_sim::platform;

class JtagDeviceTest : public ::testing::Test {
protected:
    // Each test starts with an empty platform bus and the simulated SDK at its fixed path.
    // Adapters 0, 2 and 16 get models whose words at 0x100 and 0x104 carry the adapter number in
    // their low bits, so a read shows which adapter answered. devices is indexed by adapter
    // number, hence its 17 slots.
    void SetUp() override
    {
        platform::Reset();
        sandbox.Tmpfs("/var/log/ztk");
        platform::InstallJtagSdk(sandbox);
        for (unsigned int adapter : {0u, 2u, 16u}) {
            auto device = std::make_shared<DeviceModel>(0x21e + adapter);
            device->Poke(DeviceModel::kCrSpace, 0x100, 0xabc00000 + adapter);
            device->Poke(DeviceModel::kCrSpace, 0x104, 0xdef00000 + adapter);
            devices[adapter] = device;
            platform::Attach(ZTK_SIM_JTAG, adapter, platform::ModelEndpoint(device));
        }
    }
    void TearDown() override { platform::Reset(); }

    ztk_test::MountSandbox sandbox;
    std::shared_ptr<DeviceModel> devices[17];
};

TEST_F(JtagDeviceTest, AdapterIndexFollowsTheFirstUnderscore)
{
    struct Case {
        const char* name;
        uint32_t adapter;
    };
    // The index is read after the first underscore, hex included (0x10 gives 16); a name with no
    // underscore, or no number after it, gives adapter 0.
    for (Case c : {Case{"tqjtag_2", 2}, Case{"tqjtag_0x10", 16}, Case{"tqjtag0", 0}, Case{"tqjtag_x", 0}}) {
        ztk_core::TQJTAGDevice device(c.name, ztk_core::COMM_JTAG);
        EXPECT_EQ(device.GetAdapterIndex(), c.adapter) << c.name;
        uint32_t word = 0;
        EXPECT_EQ(device.Read(0x100, 4, &word), 4) << c.name;
        EXPECT_EQ(word, 0xabc00000 + c.adapter) << c.name;
    }
    // There is one Init and one Delete per device built in the loop, each destroyed at the end of
    // its iteration.
    EXPECT_EQ(platform::Calls("TQJTAGInit"), 4);
    EXPECT_EQ(platform::Calls("TQJTAGDelete"), 4);
}

TEST_F(JtagDeviceTest, OneWordPerCallWhateverTheLength)
{
    void* device = nullptr;
    ASSERT_EQ(device_wrapper_create("tqjtag_2", &device), ztk_core::COMM_JTAG);
    uint32_t words[2] = {0, 0x5a5a5a5a};
    // A request for 8 bytes moves one word and returns 4, so the second buffer word keeps its
    // marker and the model's 0x204 stays 0.
    EXPECT_EQ(device_wrapper_read(0x100, 8, words, device), 4);
    EXPECT_EQ(words[0], 0xabc00002u);
    EXPECT_EQ(words[1], 0x5a5a5a5au) << "only the first word is read";

    const uint32_t values[2] = {0x11111111, 0x22222222};
    EXPECT_EQ(device_wrapper_write(0x200, 8, values, device), 4);
    EXPECT_EQ(devices[2]->Peek(DeviceModel::kCrSpace, 0x200), 0x11111111u);
    EXPECT_EQ(devices[2]->Peek(DeviceModel::kCrSpace, 0x204), 0u) << "only the first word is written";

    uint32_t image[4] = {};
    int status = 0;
    // Through the wrapper, register access returns -1 where the method itself throws, as the
    // refusal test below shows.
    EXPECT_EQ(device_wrapper_reg_access_get(image, sizeof(image), 0x9001, &status, device), -1);
    EXPECT_EQ(device_wrapper_reg_access_send(image, sizeof(image), 0x9001, &status, device), -1);
    device_wrapper_destroy(device);
}

TEST_F(JtagDeviceTest, TheSdksResultsArePassedOn)
{
    void* device = nullptr;
    ASSERT_EQ(device_wrapper_create("tqjtag_0", &device), ztk_core::COMM_JTAG);
    // Injected SDK return codes come back unchanged from read and write.
    platform::InjectFault("TQJTAGRead", -7);
    platform::InjectFault("TQJTAGWrite", -3);
    uint32_t word = 0x5a5a5a5a;
    EXPECT_EQ(device_wrapper_read(0x100, 4, &word, device), -7);
    EXPECT_EQ(device_wrapper_write(0x100, 4, &word, device), -3);
    // An adapter with no device behind it.
    void* absent = nullptr;
    // Creation succeeds for adapter 5 though nothing is attached, and only the read fails, with
    // -1.
    ASSERT_EQ(device_wrapper_create("tqjtag_5", &absent), ztk_core::COMM_JTAG);
    EXPECT_EQ(device_wrapper_read(0x100, 4, &word, absent), -1);
    device_wrapper_destroy(absent);
    device_wrapper_destroy(device);
}

TEST_F(JtagDeviceTest, RegisterAccessIsRefusedWithItsText)
{
    ztk_core::TQJTAGDevice device("tqjtag_0", ztk_core::COMM_JTAG);
    uint32_t image[1] = {};
    int32_t status = 0;
    try {
        device.AccessRegisterGet(image, 4, 0x9001, status);
        FAIL() << "no exception";
    } catch (const ztk_core::ZtkGeneralException& e) {
        EXPECT_STREQ(e.what(), "AccessRegister is not implemented for JTAG Device!\n");
    }
}

TEST(JtagDeviceWithoutSdk, FailsItsConstruction)
{
    // An empty tmpfs over the SDK's directory hides any installed SDK, so creation through the
    // wrapper fails with -1; a file at the SDK's path that is no library then makes the
    // constructor throw.
    ztk_test::MountSandbox sandbox;
    sandbox.Tmpfs("/var/log/ztk");
    sandbox.Tmpfs("/usr/lib64/ztk");
    void* device = reinterpret_cast<void*>(1);
    EXPECT_EQ(device_wrapper_create("tqjtag_0", &device), -1);
    // A file at the path that is no library.
    sandbox.WriteFile("/usr/lib64/ztk/python_tools/tqjtag/TQJTAGSDK.so", "not a library");
    EXPECT_THROW(ztk_core::TQJTAGDevice("tqjtag_0", ztk_core::COMM_JTAG), ztk_core::ZtkGeneralException);
}

}  // namespace
