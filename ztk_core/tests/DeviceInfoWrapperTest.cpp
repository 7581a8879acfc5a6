/*
 * Tests the flat device info functions: create_device_info builds an object from a JSON entry in a
 * temporary database, the getters and is_* checks read fields from it, and destroy_device_info
 * releases it. SetUp mounts a tmpfs on /etc/ztk and writes a config whose prefix is the database
 * root and whose device_info is /db, so entries written by Add are the ones the wrapper finds. It
 * sets ZTK_PRINT_LOG to 3 and drops the Logger singleton so error lines reach stdout. Tests
 * capture that output to check what each failure logs, and TearDown destroys any object left in
 * object_.
 */
#include "ztk_core/device/device_info/wrapper/DeviceInfoWrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "tests/support/MountSandbox.h"
#include "ztk_core/device/device_info/DeviceInfo.h"
#include "ztk_core/tests/DeviceInfoFixture.h"
#include "ztk_core/ztk_core_utils/Logger.h"
#include "ztk_core/ztk_core_utils/OperatingSystemAPI.h"
#include "ztk_core/ztk_core_utils/ztk_config_parser/ZtkConfigParser.h"

namespace ztk_core {
namespace {

using testing::HasSubstr;
using testing_support::DatabaseDirectory;
using testing_support::Entry;

// The flat functions always read the configured database.
class DeviceInfoWrapperTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The config is written under /etc/ztk, so the tmpfs keeps that file inside the sandbox
        // rather than in the host directory.
        sandbox_.Tmpfs("/etc/ztk");
        // The wrapper joins device_info under the prefix, so it reads <root>/db/json/<hex
        // id>.json; the "not found" message checked in FailedCreationReleasesAndLogs shows this
        // exact path.
        sandbox_.WriteFile(kZtkConfigFilePath, "ztk_prefix_location=" + db_.Root() + "\ndevice_info=/db\n");
        setenv("ZTK_PRINT_LOG", "3", 1);
        // The Logger is rebuilt after the variable changes so the next log call sees the value 3;
        // without this a Logger left by an earlier test would keep its old setting.
        Logger::DestroyInstance();
    }
    void TearDown() override
    {
        // Destroy accepts a pointer that already holds null, so this runs whether or not the test
        // left an object.
        destroy_device_info(&object_);
        unsetenv("ZTK_PRINT_LOG");
        Logger::DestroyInstance();
    }

    void Add(int32_t id, const std::string& content)
    {
        // The file name is the id in lowercase hex with a 0x prefix, cast to unsigned so a
        // negative id prints as its 32-bit pattern: id 0x209 writes 0x209.json under db/json.
        db_.Write(FormatString("0x%x.json", static_cast<uint32_t>(id)), content, "db/json");
    }
    // The entry's key is the same hex string as the file name, with only the device type chosen by
    // the test.
    void AddOfType(int32_t id, const char* type) { Add(id, Entry(FormatString("0x%x", static_cast<uint32_t>(id)), type)); }

    // What fn prints (the log lines), and its result.
    static std::pair<int, std::string> Logged(const std::function<int()>& fn)
    {
        // Capture must start before fn runs so the log lines it prints are caught;
        // GetCapturedStdout ends the capture and returns the text.
        testing::internal::CaptureStdout();
        int result = fn();
        return {result, testing::internal::GetCapturedStdout()};
    }

    DatabaseDirectory db_;
    ztk_test::MountSandbox sandbox_;
    void* object_ = nullptr;
};

TEST_F(DeviceInfoWrapperTest, GettersReadTheObject)
{
    AddOfType(0x209, "NIC");
    ASSERT_EQ(create_device_info(&object_, 0x209), 0);
    ASSERT_NE(object_, nullptr);
    EXPECT_EQ(get_device_hw_id(object_), 0x209);
    EXPECT_EQ(get_cmd_ptr_address(object_), 0xf0000);
    EXPECT_EQ(get_cmd_ptr_bitlen(object_), 24);
    EXPECT_EQ(get_semaphore_address(object_), 0xf0380);
    EXPECT_EQ(get_static_cfg_not_done_address(object_), 0xb0004);
    EXPECT_EQ(get_static_cfg_not_done_offset(object_), 31);
    EXPECT_EQ(get_version_bit_offset(object_), 0);
    EXPECT_EQ(get_version_bitlen(object_), 32);
    EXPECT_EQ(get_version_address(object_), 0xf0008);
    EXPECT_EQ(is_lq3(object_), 0);
    EXPECT_EQ(is_cablon(object_), 0);
}

TEST_F(DeviceInfoWrapperTest, TestsOfIdAndType)
{
    struct Case {
        int32_t id;
        const char* type;
        int lq3, lq3pro, sddv, cablon, retimer, cable;
    };
    const Case cases[] = {
        {501, "NIC", 1, 0, 0, 0, 0, 0},       {503, "NIC", 0, 1, 0, 0, 0, 0},
        {130, "Cablon", 0, 0, 1, 1, 0, 0},    {0x282, "Retimer", 0, 0, 0, 1, 1, 0},
        {0xd, "Cable", 0, 0, 0, 0, 0, 1},     {0x252, "Gearbox", 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        AddOfType(c.id, c.type);
        ASSERT_EQ(create_device_info(&object_, c.id), 0);
        EXPECT_EQ(is_lq3(object_), c.lq3);
        EXPECT_EQ(is_lq3pro(object_), c.lq3pro);
        EXPECT_EQ(is_tamsele_sddv(object_), c.sddv);
        EXPECT_EQ(is_cablon(object_), c.cablon);
        EXPECT_EQ(is_retimer(object_), c.retimer);
        // is_cable takes an id, not the object, so it reads the database entry itself;
        // FailedCreationReleasesAndLogs' table shows a missing id logs "not found" and gives 0.
        EXPECT_EQ(is_cable(c.id), c.cable);
        // Each row leaves object_ null so the next create starts from an empty handle.
        destroy_device_info(&object_);
    }
}

TEST_F(DeviceInfoWrapperTest, FailedCreationReleasesAndLogs)
{
    AddOfType(0x209, "NIC");
    ASSERT_EQ(create_device_info(&object_, 0x209), 0);
    // The pointer held an object: a failed creation releases it.
    auto [result, out] = Logged([this] { return create_device_info(&object_, 0x7777); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(object_, nullptr);
    EXPECT_THAT(out, HasSubstr("DeviceInfoWrapper_create_device_info():"));
    EXPECT_THAT(out, HasSubstr("-E- device info JSON not found at: " + db_.Root() + "/db/json/0x7777.json"));

    // A null out-pointer is refused with -1 before any lookup.
    EXPECT_EQ(create_device_info(nullptr, 0x209), -1);
}

TEST_F(DeviceInfoWrapperTest, GetterFailuresGiveZeroAndLog)
{
    // cmd_ptr_address here is an object rather than a number, device_type is an array, and
    // version_address is absent, so three getters fail in different ways while cmd_ptr_bitlen
    // stays readable.
    Add(0x209, R"({"0x209": {"general_info": {"device_name": "x", "device_type": [3]},
                             "zqcr_icmd_info": {"cmd_ptr_address": {"a": 1}, "cmd_ptr_bitlen": 24}}})");
    ASSERT_EQ(create_device_info(&object_, 0x209), 0);

    struct Case {
        const char* name;
        std::function<int()> call;
        const char* logged;
    };
    // Whether the handle is null, a field is missing or a value won't convert, each getter returns
    // 0 and logs an [Error] line naming its function.
    const Case cases[] = {
        {"get_cmd_ptr_address", [] { return get_cmd_ptr_address(nullptr); }, "device_info_ptr cannot be null"},
        {"is_retimer", [] { return is_retimer(nullptr); }, "device_info_ptr cannot be null"},
        {"get_version_address", [this] { return get_version_address(object_); },
         "-E- the following field is not available in device_info JSON: \"version_address\""},
        // The JSON library's conversion errors are caught too.
        {"get_cmd_ptr_address", [this] { return get_cmd_ptr_address(object_); }, "not convertible"},
        {"is_cablon", [this] { return is_cablon(object_); }, "not convertible"},
        {"is_cable", [] { return is_cable(0x7777); }, "-E- device info JSON not found at: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [result, out] = Logged(c.call);
        EXPECT_EQ(result, 0);
        EXPECT_THAT(out, HasSubstr(std::string("[Error]")));
        EXPECT_THAT(out, HasSubstr(std::string("wrapper/DeviceInfoWrapper_") + c.name + "():"));
        EXPECT_THAT(out, HasSubstr(c.logged));
    }
    // The earlier failures leave the object usable: a valid field still reads back 24.
    EXPECT_EQ(get_cmd_ptr_bitlen(object_), 24);
}

TEST_F(DeviceInfoWrapperTest, NothingIsPrintedWhenLoggingIsOff)
{
    // With the variable unset and the Logger rebuilt, the null-handle getter still returns 0 but
    // prints nothing at all.
    unsetenv("ZTK_PRINT_LOG");
    Logger::DestroyInstance();
    auto [result, out] = Logged([] { return get_cmd_ptr_address(nullptr); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "");
}

TEST_F(DeviceInfoWrapperTest, DestroyIsIdempotent)
{
    AddOfType(0x209, "NIC");
    ASSERT_EQ(create_device_info(&object_, 0x209), 0);
    // Destroy returns 0 and nulls the pointer; a second call on the null handle and a call with a
    // null pointer both also return 0.
    EXPECT_EQ(destroy_device_info(&object_), 0);
    EXPECT_EQ(object_, nullptr);
    EXPECT_EQ(destroy_device_info(&object_), 0);
    EXPECT_EQ(destroy_device_info(nullptr), 0);
}

}  // namespace
}  // namespace ztk_core
