/*
 * Checks how I2CDeviceUtils reads an I2C device file's JSON members (address width, i2c address,
 * address shift and hardware device id), each parsed as hexadecimal text. It also checks how the
 * read fails on missing members, an address wider than 7 bits, or text that is no number.
 * GetJsonData fills the caller's four variables and the object's own getters, and IsLoaded turns
 * true only after a complete, valid file. AddressShift then turns a register address into another
 * form, selected by the loaded shift value.
 */
#include "ztk_core/ztk_core_utils/i2c_device_utils/I2CDeviceUtils.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "ztk_core/tests/DeviceInfoFixture.h"
#include "ztk_core/ztk_core_utils/ZtkGeneralException.h"

namespace ztk_core {
namespace {

// I2C device files as dvk_tool names them, in a directory of their own.
class I2CDeviceUtilsTest : public testing::Test {
protected:
    // Writes the content under one fixed name in the fixture's directory and returns that file's
    // full path. Every call uses the same name.
    std::string DeviceFile(const std::string& content)
    {
        return directory_.Write("dev-i2c-3_0x50-Vantis3", content) + "/dev-i2c-3_0x50-Vantis3";
    }

    struct Values {
        // -1 marks an output that GetJsonData never set.
        int32_t width = -1, secondary = -1, shift = -1, hwId = -1;
    };
    Values Read(I2CDeviceUtils& utils, const std::string& name)
    {
        Values v;
        utils.GetJsonData(name, v.width, v.secondary, v.shift, v.hwId);
        return v;
    }

    testing_support::DatabaseDirectory directory_;
};

TEST_F(I2CDeviceUtilsTest, ReadsTheMembersAsHexadecimal)
{
    struct Case {
        const char* content;
        int32_t width, secondary, shift, hwId;
    };
    // Every member is read as hexadecimal whether or not it has a prefix: "10" gives 0x10, "50"
    // gives 0x50 and "0X3A" gives 0x3a. 0xffffffff fits the 32 bits and comes back in the int32 as
    // -1.
    const Case cases[] = {
        // As dvk_tool writes them.
        {R"({"Address shift": "0", "Address width": "0x4", "Device ID": "0x250", "HW Device ID": "0x250",
             "i2c Address": "0x50"})",
         4, 0x50, 0, 0x250},
        {R"({"Address shift": "2", "Address width": "0x2", "HW Device ID": "0x82", "i2c Address": "0x48"})", 2, 0x48,
         2, 0x82},
        // A JSON number gives its decimal digits, read as hexadecimal.
        {R"({"Address shift": 2, "Address width": 10, "HW Device ID": "1f5", "i2c Address": "0X3A"})", 0x10, 0x3a, 2,
         0x1f5},
        {R"({"Address shift": "0", "Address width": "0x4", "HW Device ID": "0xffffffff", "i2c Address": "50"})", 4,
         0x50, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        I2CDeviceUtils utils;
        Values v = Read(utils, DeviceFile(c.content));
        EXPECT_EQ(v.width, c.width);
        EXPECT_EQ(v.secondary, c.secondary);
        EXPECT_EQ(v.shift, c.shift);
        EXPECT_EQ(v.hwId, c.hwId);
        EXPECT_TRUE(utils.IsLoaded());
        EXPECT_EQ(utils.GetAddressWidth(), c.width);
        EXPECT_EQ(utils.GetSecondaryAddress(), c.secondary);
        EXPECT_EQ(utils.GetAddressShift(), c.shift);
        EXPECT_EQ(utils.GetHwDeviceId(), c.hwId);
    }
}

TEST_F(I2CDeviceUtilsTest, NamesWithoutAReadableFileLeaveTheDeviceUndescribed)
{
    const std::string names[] = {
        "/dev/dvk/dev-i2c-3",                                      // no '_': not a device file
        directory_.Root() + "/dev-i2c-3_0x51-Absent",              // no such file
        DeviceFile(R"({"Address shift": "0", "Address width")"),  // not JSON
    };
    // Each name leaves the device undescribed: the outputs stay -1, IsLoaded stays false, and
    // AddressShift hands the address back unchanged.
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        I2CDeviceUtils utils;
        Values v = Read(utils, name);
        EXPECT_EQ(v.width, -1);
        EXPECT_EQ(v.hwId, -1);
        EXPECT_FALSE(utils.IsLoaded());
        EXPECT_EQ(utils.AddressShift(0x12345678), 0x12345678u);
    }
}

TEST_F(I2CDeviceUtilsTest, AMissingMemberOrAnAddressBeyond7BitsFailsTheDevice)
{
    struct Case {
        const char* content;
        const char* message;
        int32_t widthRead;  // members before the missing one are already out
    };
    // Address width is taken before the other members. Where width is missing nothing is set;
    // where a later member is missing, width has already been set to 4. A JSON array has no
    // members, so the first lookup fails. An i2c Address of 0x150 needs more than 7 bits and is
    // reported as Bad.
    const Case cases[] = {
        {R"({"Address shift": "0", "HW Device ID": "0x250", "i2c Address": "0x50"})",
         "Missing 'Address width' in JSON file.\n", -1},
        {R"({"Address shift": "0", "Address width": "0x4", "HW Device ID": "0x250"})",
         "Missing 'i2c Address' in JSON file.\n", 4},
        {R"({"Address width": "0x4", "HW Device ID": "0x250", "i2c Address": "0x50"})",
         "Missing 'Address shift' in JSON file.\n", 4},
        {R"({"Address shift": "0", "Address width": "0x4", "Device ID": "0x250", "i2c Address": "0x50"})",
         "Missing 'HW Device ID' in JSON file.\n", 4},
        {R"([1, 2])", "Missing 'Address width' in JSON file.\n", -1},
        {R"({"Address shift": "0", "Address width": "0x4", "HW Device ID": "0x250", "i2c Address": "0x150"})",
         "Bad 'i2c Address' in JSON file.\n", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        I2CDeviceUtils utils;
        Values v;
        try {
            utils.GetJsonData(DeviceFile(c.content), v.width, v.secondary, v.shift, v.hwId);
            ADD_FAILURE() << "expected a throw";
        } catch (const ZtkGeneralException& error) {
            EXPECT_STREQ(error.what(), c.message);
            // Each of these failures carries code 0.
            EXPECT_EQ(error.GetCode(), 0);
        }
        EXPECT_EQ(v.width, c.widthRead);
        EXPECT_FALSE(utils.IsLoaded());
    }
}

// Conversion failures escape as the standard exceptions rather than ZtkGeneralException: "zz"
// gives invalid_argument, while 0x100000250 and "-1" give out_of_range. The device stays unloaded
// after all three.
TEST_F(I2CDeviceUtilsTest, MembersThatAreNoNumberRaiseTheConversionError)
{
    I2CDeviceUtils utils;
    std::string file = DeviceFile(R"({"Address shift": "0", "Address width": "zz", "HW Device ID": "0x250",
                                      "i2c Address": "0x50"})");
    EXPECT_THROW(Read(utils, file), std::invalid_argument);
    file = DeviceFile(R"({"Address shift": "0", "Address width": "0x4", "HW Device ID": "0x100000250",
                          "i2c Address": "0x50"})");
    EXPECT_THROW(Read(utils, file), std::out_of_range);
    file = DeviceFile(R"({"Address shift": "0", "Address width": "-1", "HW Device ID": "0x250",
                          "i2c Address": "0x50"})");
    EXPECT_THROW(Read(utils, file), std::out_of_range);
    EXPECT_FALSE(utils.IsLoaded());
}

TEST_F(I2CDeviceUtilsTest, AddressShiftTransformsRegisterAddresses)
{
    struct Case {
        const char* shift;
        uint32_t address;
        uint32_t shifted;
    };
    // Shift 0 reverses the four bytes, so 0x12345678 gives 0x78563412. Shift 2 moves the address
    // right by two bits, keeps the low 16 bits and swaps their bytes. For example, 0x12345678 >> 2
    // is 0x048d159e, whose low half 0x159e becomes 0x9e15, and 0x14 becomes 0x5 and then 0x0500.
    const Case cases[] = {
        {"0", 0x12345678, 0x78563412},
        {"0", 0x000f0014, 0x14000f00},
        {"2", 0x12345678, 0x9e15},
        {"2", 0x14, 0x0500},
        {"2", 0xffffffff, 0xffff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.shift) + " " + std::to_string(c.address));
        I2CDeviceUtils utils;
        Read(utils, DeviceFile(std::string(R"({"Address shift": ")") + c.shift +
                               R"(", "Address width": "0x4", "HW Device ID": "0x250", "i2c Address": "0x50"})"));
        EXPECT_EQ(utils.AddressShift(c.address), c.shifted);
    }
    // Shifts 1, 3 and 10 load without complaint, yet AddressShift throws for each of them.
    for (const char* unknown : {"1", "3", "10"}) {
        I2CDeviceUtils utils;
        Read(utils, DeviceFile(std::string(R"({"Address shift": ")") + unknown +
                               R"(", "Address width": "0x4", "HW Device ID": "0x250", "i2c Address": "0x50"})"));
        try {
            utils.AddressShift(0x14);
            ADD_FAILURE() << "expected a throw for shift " << unknown;
        } catch (const ZtkGeneralException& error) {
            EXPECT_STREQ(error.what(), "Unknown address shift.\n");
        }
    }
}

}  // namespace
}  // namespace ztk_core
