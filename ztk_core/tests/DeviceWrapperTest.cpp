/*
 * Tests the flat device_wrapper_* and mad_* functions, which take an opaque handle made by
 * device_wrapper_create from a device name. SetUp creates the handle from an I2C name, which must
 * report COMM_I2C, and casts it back to TestDevice so each test can set the device's results and
 * faults and inspect the calls it recorded. Transfers return the device's byte count, register
 * access passes the id and status through, class-specific calls reach the device's setters, and
 * anything thrown is turned into each function's failure value. AllFlatCalls lists every function
 * with that value so the fault and no-device tests can sweep them all. TearDown destroys the
 * handle and resets logging.
 */
#include "ztk_core/device/DeviceWrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "tests/support/MountSandbox.h"
#include "ztk_core/ztk_core_utils/Logger.h"
#include "ztk_core/tests/test_device/TestDevice.h"

namespace ztk_core {
namespace {

using testing::HasSubstr;
using ztk_test::Fault;
using ztk_test::TestDevice;

// A sentinel placed in the out-pointer before create, so a test can tell whether create wrote to
// it at all.
void* const kUntouched = reinterpret_cast<void*>(0x5a5a);

class DeviceWrapperTest : public testing::Test {
protected:
    void SetUp() override
    {
        sandbox_.Tmpfs("/var/log");
        ASSERT_EQ(device_wrapper_create("/dev/dvk/dev-i2c-2", &object_), COMM_I2C);
        // The handle is a Device* passed as void*, so it is cast back to Device before the
        // downcast; a null result means another class served the name.
        device_ = dynamic_cast<TestDevice*>(static_cast<Device*>(object_));
        ASSERT_NE(device_, nullptr);
    }
    void TearDown() override
    {
        // TearDown also unsets ZTK_PRINT_LOG and rebuilds the Logger for the tests that turn
        // logging on.
        EXPECT_EQ(device_wrapper_destroy(object_), 0);
        unsetenv("ZTK_PRINT_LOG");
        Logger::DestroyInstance();
    }

    ztk_test::MountSandbox sandbox_;
    void* object_ = nullptr;
    TestDevice* device_ = nullptr;
};

TEST_F(DeviceWrapperTest, CreateReportsTypeOrZeroOrFailure)
{
    struct Case {
        const char* name;
        int result;
        bool objectMade;
    };
    // Create returns the communication type when it makes an object, 0 with a null object when no
    // class here serves the name, and -1 for each of the three ctor names.
    const Case cases[] = {
        {"/dev/dvk/vorla", COMM_MAILBOX_FILE, true},
        {"/dev/dvk/pci_cr0", 0, false},
        {"lid-1", 0, false},  // the in-band class is not linked here
        {"/dev/dvk/dev-i2c-ctor-framework", -1, false},
        {"/dev/dvk/dev-i2c-ctor-standard", -1, false},
        {"/dev/dvk/dev-i2c-ctor-allocation", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* object = kUntouched;
        EXPECT_EQ(device_wrapper_create(c.name, &object), c.result);
        // On -1 the out-pointer still holds the sentinel, so a caller's old value survives a
        // failed creation.
        if (c.result == -1) {
            EXPECT_EQ(object, kUntouched) << "a failed creation writes nothing";
        } else if (!c.objectMade) {
            EXPECT_EQ(object, nullptr);
        } else {
            EXPECT_NE(object, nullptr);
            device_wrapper_destroy(object);
        }
    }
    void* object = kUntouched;
    // A null name gives -1 without writing the out-pointer, a null out-pointer gives -1, and
    // destroying null gives 0.
    EXPECT_EQ(device_wrapper_create(nullptr, &object), -1);
    EXPECT_EQ(object, kUntouched);
    EXPECT_EQ(device_wrapper_create("/dev/dvk/dev-i2c-0", nullptr), -1);
    EXPECT_EQ(device_wrapper_destroy(nullptr), 0);
}

TEST_F(DeviceWrapperTest, TransfersGiveTheDevicesCount)
{
    uint32_t words[4] = {};
    // 16 bytes are 4 words, and the test device fills each word with its own address: words[0] is
    // 0xf0014 and words[3] is 0xf0014 + 12 = 0xf0020.
    EXPECT_EQ(device_wrapper_read(0xf0014, 16, words, object_), 16);
    EXPECT_EQ(words[0], 0xf0014u);
    EXPECT_EQ(words[3], 0xf0020u);
    const uint32_t out[2] = {0x11, 0x22};
    EXPECT_EQ(device_wrapper_write(0x100, 8, out, object_), 8);
    EXPECT_EQ(device_->writtenWords, (std::vector<uint32_t>{0x11, 0x22}));

    // A short transfer is reported as it is; only the status variants hide it.
    device_->shortBy = 4;
    EXPECT_EQ(device_wrapper_read(0, 16, words, object_), 12);
    EXPECT_EQ(device_wrapper_write(0, 8, out, object_), 4);
    EXPECT_EQ(device_wrapper_read_status(0, 16, words, object_), 0);
    EXPECT_EQ(device_wrapper_write_status(0, 8, out, object_), 0);
}

TEST_F(DeviceWrapperTest, RegisterAccessPassesTheIdAndTheDevicesStatus)
{
    uint32_t image[4] = {};
    int status = -7;
    // registerResult comes back as the return value and registerStatusOut is written to the
    // caller's status.
    device_->registerResult = 3;
    device_->registerStatusOut = 9;
    EXPECT_EQ(device_wrapper_reg_access_get(image, 16, 0x9004, &status, object_), 3);
    EXPECT_EQ(status, 9);
    EXPECT_EQ(device_wrapper_reg_access_send(image, 12, 0xffff, &status, object_), 3);
    // Each access is recorded with its id, length and direction: the get has set false and the
    // send has set true.
    ASSERT_EQ(device_->registerCalls.size(), 2u);
    EXPECT_EQ(device_->registerCalls[0].registerId, 0x9004u);
    EXPECT_EQ(device_->registerCalls[0].length, 16u);
    EXPECT_FALSE(device_->registerCalls[0].set);
    EXPECT_EQ(device_->registerCalls[1].registerId, 0xffffu);
    EXPECT_TRUE(device_->registerCalls[1].set);

    // A failing access leaves the status the device wrote before failing.
    device_->fault = Fault::kFramework;
    device_->registerStatusOut = 4;
    status = 0;
    // The framework fault gives -1, yet status holds the 4 the device wrote before failing; a null
    // status pointer also gives -1.
    EXPECT_EQ(device_wrapper_reg_access_get(image, 16, 0x9004, &status, object_), -1);
    EXPECT_EQ(status, 4);
    EXPECT_EQ(device_wrapper_reg_access_get(image, 16, 0x9004, nullptr, object_), -1);
}

TEST_F(DeviceWrapperTest, RegisterIdsAbove16BitsAreRefusedWithoutAnyAccess)
{
    // Cut to 16 bits, 0x19004 would be register 0x9004: another register.
    uint32_t image[4] = {};
    // Each id above 0xffff returns 3 with no device call and no write to status, which stays -7.
    for (uint32_t id : {0x10000u, 0x19004u, 0xffff9004u}) {
        int status = -7;
        EXPECT_EQ(device_wrapper_reg_access_get(image, 16, id, &status, object_), 3) << std::hex << id;
        EXPECT_EQ(device_wrapper_reg_access_send(image, 16, id, &status, object_), 3) << std::hex << id;
        EXPECT_EQ(status, -7);
    }
    EXPECT_TRUE(device_->registerCalls.empty());
}

TEST_F(DeviceWrapperTest, ClassSpecificCallsReachTheDevice)
{
    // On this device the I2C and USB setters write the same two fields, so the USB calls overwrite
    // the I2C values.
    device_wrapper_i2c_set_address_width(2, object_);
    device_wrapper_i2c_set_secondary_address(0x48, object_);
    EXPECT_EQ(device_->addressWidth, 2);
    EXPECT_EQ(device_->secondaryAddress, 0x48);
    device_wrapper_usb_set_address_width(4, object_);
    device_wrapper_usb_set_secondary_address(0x50, object_);
    EXPECT_EQ(device_->addressWidth, 4);
    EXPECT_EQ(device_->secondaryAddress, 0x50);

    // Without a device file the outputs stay as they were.
    uint32_t hwId = 0xdead;
    uint8_t secondary = 0x7f;
    // With no device file described both calls return 0 and leave the outputs alone; once
    // described is set they return 1 and fill both.
    EXPECT_EQ(device_wrapper_i2c_get_json_info(&hwId, &secondary, object_), 0);
    EXPECT_EQ(device_wrapper_usb_get_json_info(&hwId, &secondary, object_), 0);
    EXPECT_EQ(hwId, 0xdeadu);
    EXPECT_EQ(secondary, 0x7f);
    device_->described = true;
    device_->describedHwId = 0x250;
    device_->describedSecondary = 0x50;
    EXPECT_EQ(device_wrapper_i2c_get_json_info(&hwId, &secondary, object_), 1);
    EXPECT_EQ(hwId, 0x250u);
    EXPECT_EQ(secondary, 0x50);

    uint8_t present[128] = {};
    // The scan returns 0 and marks each responding secondary address with 1 at its index in the
    // 128-entry array.
    EXPECT_EQ(device_wrapper_scan_i2c_secondaries(present, object_), 0);
    EXPECT_EQ(present[0x50], 1);
    EXPECT_EQ(present[0x52], 0);

    EXPECT_EQ(device_wrapper_is_gmp_supported(1, object_), 1);
    EXPECT_EQ(device_wrapper_is_gmp_supported(2, object_), 0);
    EXPECT_EQ(device_wrapper_is_class_a_supported(2, object_), 1);
    EXPECT_EQ(device_wrapper_get_max_block_size(object_), 224);
    EXPECT_EQ(device_wrapper_switch_os_max_register_size(object_), 1024);

    uint8_t payload[64] = {};
    device_->registerResult = 5;
    // Both MAD calls return the device's registerResult; set records method 2 and get method 1,
    // along with the attribute id and modifier.
    EXPECT_EQ(mad_set(payload, 0xff52, 0x10, object_), 5);
    EXPECT_EQ(device_->madMethod, 2);
    EXPECT_EQ(mad_get(payload, 0xff50, 0x20, object_), 5);
    EXPECT_EQ(device_->madMethod, 1);
    EXPECT_EQ(device_->madAttributeId, 0xff50u);
    EXPECT_EQ(device_->madAttributeModifier, 0x20u);
}

// Every flat function with its failure value (or, for those without one, the
// neutral value), called on the fixture's device or on the given object.
struct FlatCall {
    const char* name;
    // The value a failing call returns: -1 for transfers, register access and MADs, 1 for the
    // status variants and the scan, 0 for the rest.
    int failure;
    std::function<int(void*)> call;
};

std::vector<FlatCall> AllFlatCalls()
{
    // The lambdas capture nothing, so their buffers are function statics that outlive the returned
    // vector.
    static uint32_t words[64];
    static uint8_t bytes[256];
    static int status;
    static uint32_t hwId;
    static uint8_t secondary;
    // Wraps a void setter so it returns 0, the neutral value its row expects.
    auto none = [](auto f) { return [f](void* d) { f(d); return 0; }; };
    return {
        {"read", -1, [](void* d) { return device_wrapper_read(0, 16, words, d); }},
        {"write", -1, [](void* d) { return device_wrapper_write(0, 16, words, d); }},
        {"read_status", 1, [](void* d) { return device_wrapper_read_status(0, 16, words, d); }},
        {"write_status", 1, [](void* d) { return device_wrapper_write_status(0, 16, words, d); }},
        {"reg_access_send", -1, [](void* d) { return device_wrapper_reg_access_send(words, 16, 1, &status, d); }},
        {"reg_access_get", -1, [](void* d) { return device_wrapper_reg_access_get(words, 16, 1, &status, d); }},
        {"i2c_set_address_width", 0, none([](void* d) { device_wrapper_i2c_set_address_width(2, d); })},
        {"i2c_set_secondary_address", 0, none([](void* d) { device_wrapper_i2c_set_secondary_address(1, d); })},
        {"i2c_get_json_info", 0, [](void* d) { return device_wrapper_i2c_get_json_info(&hwId, &secondary, d); }},
        {"usb_set_address_width", 0, none([](void* d) { device_wrapper_usb_set_address_width(2, d); })},
        {"usb_set_secondary_address", 0, none([](void* d) { device_wrapper_usb_set_secondary_address(1, d); })},
        {"usb_get_json_info", 0, [](void* d) { return device_wrapper_usb_get_json_info(&hwId, &secondary, d); }},
        {"scan_i2c_secondaries", 1, [](void* d) { return device_wrapper_scan_i2c_secondaries(bytes, d); }},
        {"is_gmp_supported", 0, [](void* d) { return device_wrapper_is_gmp_supported(1, d); }},
        {"is_class_a_supported", 0, [](void* d) { return device_wrapper_is_class_a_supported(1, d); }},
        {"get_max_block_size", 0, [](void* d) { return device_wrapper_get_max_block_size(d); }},
        {"mad_set", -1, [](void* d) { return mad_set(bytes, 0xff52, 0, d); }},
        {"mad_get", -1, [](void* d) { return mad_get(bytes, 0xff52, 0, d); }},
        {"switch_os_max_register_size", 0, [](void* d) { return device_wrapper_switch_os_max_register_size(d); }},
    };
}

TEST_F(DeviceWrapperTest, NothingThrownEscapes)
{
    // described is set so the json info calls reach the device and meet the fault instead of
    // returning 0 early.
    device_->described = true;
    // The four faults include a throw of a value that is not an exception; every call must still
    // return its failure value rather than let the throw escape.
    for (Fault fault : {Fault::kFramework, Fault::kStandard, Fault::kAllocation, Fault::kNotAnException}) {
        device_->fault = fault;
        for (const FlatCall& flat : AllFlatCalls()) {
            SCOPED_TRACE(std::string(flat.name) + " with fault " + std::to_string(static_cast<int>(fault)));
            EXPECT_EQ(flat.call(object_), flat.failure);
        }
    }
    // Setters that fail change nothing.
    EXPECT_EQ(device_->addressWidth, 0);
    EXPECT_EQ(device_->secondaryAddress, -1);
}

TEST_F(DeviceWrapperTest, DevicesWithoutTheOperationOrNoDeviceGiveTheFailureValue)
{
    void* plain = nullptr;
    ASSERT_EQ(device_wrapper_create("/dev/dvk/vorla", &plain), COMM_MAILBOX_FILE);
    // The mailbox device is not an I2C device, so every call outside these six gives its failure
    // value on it; the six are only checked with a null handle.
    const char* common[] = {"read", "write", "read_status", "write_status", "reg_access_send", "reg_access_get"};
    for (const FlatCall& flat : AllFlatCalls()) {
        SCOPED_TRACE(flat.name);
        EXPECT_EQ(flat.call(nullptr), flat.failure);
        bool isCommon = std::find_if(std::begin(common), std::end(common), [&](const char* name) {
                            return std::string(name) == flat.name;
                        }) != std::end(common);
        if (!isCommon) {
            EXPECT_EQ(flat.call(plain), flat.failure);
        }
    }
    device_wrapper_destroy(plain);
}

TEST_F(DeviceWrapperTest, SmpMadsAreLoggedAtDebug)
{
    // The value 0 with a rebuilt Logger lets debug lines through; TearDown resets both afterwards.
    setenv("ZTK_PRINT_LOG", "0", 1);
    Logger::DestroyInstance();
    uint8_t payload[64] = {};
    testing::internal::CaptureStdout();
    mad_get(payload, 0xff52, 0x1a, object_);
    // A null handle still produces the SMP MAD debug lines checked below.
    mad_set(payload, 0xff50, 0, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("[ztk_core/device/ib/IBDeviceWrapperC_mad_get():"));
    EXPECT_THAT(out, HasSubstr("| Sending SMP MAD:\n"));
    EXPECT_THAT(out, HasSubstr("| Method: GET\n"));
    EXPECT_THAT(out, HasSubstr("| Attribute ID: 0xff52\n"));
    EXPECT_THAT(out, HasSubstr("| Attribute Mode: 0x1a\n"));
    // Logged before the device is looked at, even when there is none.
    EXPECT_THAT(out, HasSubstr("[ztk_core/device/ib/IBDeviceWrapperC_mad_set():"));
    EXPECT_THAT(out, HasSubstr("| Method: SET\n"));
    EXPECT_THAT(out, HasSubstr("| Attribute ID: 0xff50\n"));
}

}  // namespace
}  // namespace ztk_core
