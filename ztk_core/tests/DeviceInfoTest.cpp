/*
 * Tests how a device-information object loads one database entry and answers from it. The
 * constructor finds the entry's file from an id and a directory, where "default" means the
 * directory named in /etc/ztk/ztk.conf, or the copy beside the program when that is unusable. It
 * reads the file once. Getters then take typed values from the stored entry. A missing field
 * throws the framework exception, while a value of the wrong kind lets the JSON library's
 * LogicError through. The parser and its factory are tested directly as well. Each test gets a
 * fresh temporary directory, and the configured tests also mount a tmpfs over /etc/ztk.
 */
#include "ztk_core/device/device_info/DeviceInfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <json/json.h>

#include <filesystem>

#include "tests/support/MountSandbox.h"
#include "ztk_core/device/device_info/parsers/DeviceInfoJsonParser.h"
#include "ztk_core/device/device_info/parsers/DeviceInfoParserFactory.h"
#include "ztk_core/tests/DeviceInfoFixture.h"
#include "ztk_core/ztk_core_utils/OperatingSystemAPI.h"
#include "ztk_core/ztk_core_utils/ztk_config_parser/ZtkConfigParser.h"

namespace ztk_core {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testing_support::DatabaseDirectory;
using testing_support::Entry;
using testing_support::FrameworkError;

class DeviceInfoTest : public testing::Test {
protected:
    DatabaseDirectory db_;
};

TEST_F(DeviceInfoTest, ServesTheEntryOfItsId)
{
    std::string dir = db_.Write("0x209.json", Entry("0x209", "NIC"));
    DeviceInfo info(0x209, dir);
    EXPECT_EQ(info.GetHwDeviceId(), 0x209);
    EXPECT_EQ(info.GetHwDeviceIdText(), "0x209");
    EXPECT_EQ(info.GetDeviceName(), "Test0x209");
    EXPECT_EQ(info.GetDeviceType(), DEVICE_TYPE_NIC);

    // The entry's decimal numbers come back as the same values, for example 983040 as 0xf0000.
    EXPECT_EQ(info.GetCmdPtrAddress(), 0xf0000);
    EXPECT_EQ(info.GetCmdPtrBitlen(), 24);
    EXPECT_EQ(info.GetSemaphoreAddress(), 0xf0380);
    EXPECT_EQ(info.GetStaticCfgNotDoneAddress(), 0xb0004);
    EXPECT_EQ(info.GetStaticCfgNotDoneOffset(), 31);
    EXPECT_EQ(info.GetVersionBitOffset(), 0);
    EXPECT_EQ(info.GetVersionBitlen(), 32);
    EXPECT_EQ(info.GetVersionAddress(), 0xf0008);

    EXPECT_EQ(info.GetPtrChunkSize(), 4096);
    EXPECT_EQ(info.GetTsId(), 255);
    EXPECT_EQ(info.GetEventTsOffs(), 8);
    EXPECT_EQ(info.GetEventTsSize(), 7);
    EXPECT_EQ(info.GetEventLostBitOffs(), 63);
    EXPECT_EQ(info.GetEventDataOffs(), 16);
    EXPECT_EQ(info.GetEventDataSize(), 46);
    EXPECT_EQ(info.GetEventIdOffs(), 0);
    EXPECT_EQ(info.GetEventIdSize(), 8);
    EXPECT_EQ(info.GetEventUnrelBitOffs(), 62);

    // The file is read once: the entry outlives it.
    std::filesystem::remove(dir + "/0x209.json");
    EXPECT_EQ(info.GetCmdPtrAddress(), 0xf0000);
}

TEST_F(DeviceInfoTest, DeviceTypeTextIsComparedExactly)
{
    struct Case {
        const char* text;
        eDeviceType type;
        bool nic, switchType, cable, cablon, retimer;
    };
    // The type text must match exactly; anything else, including "gearbox", "" and "Switch " with
    // a trailing blank, gives NIC. A retimer also counts as a Cablon.
    const Case cases[] = {
        {"NIC", DEVICE_TYPE_NIC, true, false, false, false, false},
        {"Switch", DEVICE_TYPE_SWITCH, false, true, false, false, false},
        {"Gearbox", DEVICE_TYPE_GEARBOX, false, false, false, false, false},
        {"gearbox", DEVICE_TYPE_NIC, true, false, false, false, false},
        {"Cable", DEVICE_TYPE_CABLE, false, false, true, false, false},
        {"Cablon", DEVICE_TYPE_CABLON, false, false, false, true, false},
        {"Retimer", DEVICE_TYPE_RETIMER, false, false, false, true, true},
        {"", DEVICE_TYPE_NIC, true, false, false, false, false},
        {"Switch ", DEVICE_TYPE_NIC, true, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        // The same file is rewritten for each case, and every object reads it afresh.
        DeviceInfo info(0x250, db_.Write("0x250.json", Entry("0x250", c.text)));
        EXPECT_EQ(info.GetDeviceType(), c.type);
        EXPECT_EQ(info.IsNic(), c.nic);
        EXPECT_EQ(info.IsNicNotLinqor3(), c.nic);
        EXPECT_EQ(info.IsSwitch(), c.switchType);
        EXPECT_EQ(info.IsCable(), c.cable);
        EXPECT_EQ(info.IsCablon(), c.cablon);
        EXPECT_EQ(info.IsRetimer(), c.retimer);
    }
}

TEST_F(DeviceInfoTest, IdTestsReadNoField)
{
    struct Case {
        int32_t id;
        bool linqor3, linqor3Pro, tamseleSddv;
    };
    // The family tests use only the id: 501 is Linqor3, 503 Linqor3 Pro, 130 Tamsele SDDV, and 502
    // none of them.
    const Case cases[] = {
        {501, true, false, false},
        {503, false, true, false},
        {130, false, false, true},
        {502, false, false, false},
    };
    for (const Case& c : cases) {
        std::string text = FormatString("0x%x", c.id);
        SCOPED_TRACE(text);
        // An entry with no groups at all.
        DeviceInfo info(c.id, db_.Write(text + ".json", "{\"" + text + "\": {\"other\": 1}}"));
        EXPECT_EQ(info.IsLinqor3(), c.linqor3);
        EXPECT_EQ(info.IsLinqor3Pro(), c.linqor3Pro);
        EXPECT_EQ(info.IsLinqor3Family(), c.linqor3 || c.linqor3Pro);
        EXPECT_EQ(info.IsTamseleSddv(), c.tamseleSddv);
        // This one reads the device type as well, which the entry lacks, so it throws.
        EXPECT_THROW(info.IsNicNotLinqor3(), ZtkGeneralException);
    }
    // A NIC of the Linqor3 family is not a "NIC other than Linqor3".
    DeviceInfo linqor3(501, db_.Write("0x1f5.json", Entry("0x1f5", "NIC")));
    EXPECT_TRUE(linqor3.IsNic());
    EXPECT_FALSE(linqor3.IsNicNotLinqor3());
}

TEST_F(DeviceInfoTest, IdsAboveTheSignedRangeDoNotConvertBack)
{
    DeviceInfo info(static_cast<int32_t>(0x80000000u), db_.Write("0x80000000.json", Entry("0x80000000", "NIC")));
    EXPECT_EQ(info.GetHwDeviceIdText(), "0x80000000");
    // The id is kept as text; 0x80000000 cannot be turned back into a signed 32-bit value, so only
    // the numeric getter fails.
    EXPECT_THROW(info.GetHwDeviceId(), std::out_of_range);
    EXPECT_EQ(info.GetDeviceName(), "Test0x80000000");
}

TEST_F(DeviceInfoTest, DatabaseFailuresAreFrameworkErrors)
{
    const std::string path = db_.Root() + "/0x1f5.json";
    struct Case {
        const char* content;  // null: no file
        std::string message;
    };
    // An id missing from the file, a null entry and a top-level array all report an unsupported
    // id. An empty file and a truncated object report the reader's own parse error.
    const Case cases[] = {
        {nullptr, "-E- device info JSON not found at: " + path + "\n"},
        {R"({"0x1f6": {}})", "-E- Unsupported Device ID 0x1f5\n"},
        {R"({"0x1f5": null})", "-E- Unsupported Device ID 0x1f5\n"},
        {R"([{"0x1f5": {}}])", "-E- Unsupported Device ID 0x1f5\n"},
        {"", ""},  // checked below: the reader's error
        {R"({"0x1f5": {"general_info": {"device_type": "NIC"}})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content == nullptr ? "no file" : c.content);
        std::filesystem::remove(path);
        if (c.content != nullptr) {
            db_.Write("0x1f5.json", c.content);
        }
        // Constructing alone must throw, since the file is read there.
        std::string error = FrameworkError([&] { DeviceInfo(0x1f5, db_.Root()); });
        if (!c.message.empty()) {
            EXPECT_EQ(error, c.message);
        } else {
            EXPECT_THAT(error, StartsWith("-E- Failed to parse " + path + ": "));
            EXPECT_THAT(error, HasSubstr("Line 1"));
        }
    }
}

TEST_F(DeviceInfoTest, MissingFieldsAreFrameworkErrorsWrongKindsTheLibrarys)
{
    // Null values and missing keys are "not available"; strings, arrays, nested objects and
    // numbers beyond int range are conversion errors. JSON comments are accepted.
    DeviceInfo info(0x1f5, db_.Write("0x1f5.json", R"({"0x1f5": {
        // comments are allowed
        "general_info": {"device_name": null, "device_type": {"nested": 1}},
        "zqcr_icmd_info": {"cmd_ptr_address": "0xf0000", "cmd_ptr_bitlen": [24], "version_address": 4294967295},
        "tracers_info": 7
    }})"));
    EXPECT_EQ(FrameworkError([&] { info.GetDeviceName(); }),
              "-E- the following field is not available in device_info JSON: \"device_name\"\n");
    EXPECT_EQ(FrameworkError([&] { info.GetSemaphoreAddress(); }),
              "-E- the following field is not available in device_info JSON: \"semaphore_address\"\n");
    // A group that is not an object has no fields.
    EXPECT_EQ(FrameworkError([&] { info.GetTsId(); }),
              "-E- the following field is not available in device_info JSON: \"ts_id\"\n");

    EXPECT_THROW(info.GetDeviceType(), Json::LogicError);
    EXPECT_THROW(info.GetCmdPtrAddress(), Json::LogicError);
    EXPECT_THROW(info.GetCmdPtrBitlen(), Json::LogicError);
    EXPECT_THROW(info.GetVersionAddress(), Json::LogicError);
    // A LogicError must not derive from the framework exception, or callers could not tell a bad
    // database from a missing field.
    try {
        info.GetCmdPtrAddress();
    } catch (const ZtkGeneralException&) {
        ADD_FAILURE() << "a conversion error is not the framework exception";
    } catch (const std::exception&) {
    }
}

TEST_F(DeviceInfoTest, ParserReadsEveryKind)
{
    // A file may hold several entries; only the one named to the parser is read.
    std::string dir = db_.Write("0x24d.json", R"({"0x24d": {"general_info": {
        "device_name": "Corvel", "ports_num": 64, "supports_ib": true, "pci_device_id_list": [4121, 4122, 41682],
        "series": "x", "fw_major": [1, "two"]}}, "0x24e": {"general_info": {"device_name": "other"}}})");
    DeviceInfoJsonParser parser("0x24d", dir);
    EXPECT_EQ(parser.GetStringValue("device_name", "general_info"), "Corvel");
    EXPECT_EQ(parser.GetIntValue("ports_num", "general_info"), 64);
    EXPECT_TRUE(parser.GetBoolValue("supports_ib", "general_info"));
    EXPECT_EQ(parser.GetIntArrayValue("pci_device_id_list", "general_info"),
              (std::vector<int32_t>{4121, 4122, 41682}));
    EXPECT_THROW(parser.GetIntArrayValue("series", "general_info"), Json::LogicError);
    // An int array must hold ints only; one string element makes the read throw.
    EXPECT_THROW(parser.GetIntArrayValue("fw_major", "general_info"), Json::LogicError);
    EXPECT_THAT(FrameworkError([&] { parser.GetIntValue("ports_num", "tracers_info"); }),
                HasSubstr("\"ports_num\""));
}

TEST_F(DeviceInfoTest, FactoryMakesOnlyJsonParsers)
{
    std::string dir = db_.Write("0x209.json", Entry("0x209", "Switch"));
    std::unique_ptr<DeviceInfoParser> parser;
    DeviceInfoParserFactory::CreateInstance(parser, "0x209", dir, DEVICE_INFO_PARSER_JSON);
    ASSERT_NE(parser, nullptr);
    EXPECT_EQ(parser->GetStringValue("device_type", "general_info"), "Switch");

    std::unique_ptr<DeviceInfoParser> none;
    // Type 1 is not a known parser kind; the output pointer stays null.
    EXPECT_EQ(FrameworkError([&] { DeviceInfoParserFactory::CreateInstance(none, "0x209", dir, 1); }),
              "Unknown DeviceInfoParser object\n");
    EXPECT_EQ(none, nullptr);
}

TEST_F(DeviceInfoTest, BlanksAfterProgramFilesAreDropped)
{
    // Blanks that follow "Program Files" in the path are dropped: "Program Files/ztk db" is looked
    // up as "Program Files/ztkdb", while the blank inside "Program Files" stays.
    std::string dir = db_.Write("0x209.json", Entry("0x209", "NIC"), "Program Files/ztk db");
    EXPECT_THAT(FrameworkError([&] { DeviceInfo(0x209, dir); }),
                HasSubstr("Program Files/ztkdb/0x209.json"));
    db_.Write("0x209.json", Entry("0x209", "NIC"), "Program Files/ztkdb");
    EXPECT_EQ(DeviceInfo(0x209, dir).GetDeviceName(), "Test0x209");
}

// The configured database: /etc/ztk/ztk.conf at its real path.
class ConfiguredDeviceInfoTest : public DeviceInfoTest {
protected:
    void SetUp() override { sandbox_.Tmpfs("/etc/ztk"); }
    // Writes the configuration at its real path, which the tmpfs from SetUp covers.
    void Configure(const std::string& content) { sandbox_.WriteFile(kZtkConfigFilePath, content); }

    static std::string ExecutableDirectory()
    {
        std::unique_ptr<OperatingSystemAPI> os;
        CreateOperatingSystemAPI(os);
        return os->GetExecutableDirectory();
    }

    ztk_test::MountSandbox sandbox_;
};

TEST_F(ConfiguredDeviceInfoTest, DirectoryIsPrefixThenDeviceInfoThenJson)
{
    db_.Write("0x1f5.json", Entry("0x1f5", "NIC"), "share/db/json");
    // "default" makes the path prefix + device_info + "/json/" + id text. Here that is root +
    // "/share/db" + "/json/0x1f5.json".
    Configure("ztk_prefix_location=" + db_.Root() + "\ndevice_info=/share/db\n");
    EXPECT_EQ(DeviceInfo(501, "default").GetDeviceName(), "Test0x1f5");

    // No separator is put between the two values, and nothing is trimmed.
    Configure("ztk_prefix_location=/usr  \ndevice_info=/share/db\n");
    EXPECT_EQ(FrameworkError([] { DeviceInfo(501, "default"); }),
              "-E- device info JSON not found at: /usr  /share/db/json/0x1f5.json\n");
    Configure("ztk_prefix_location=/usr\ndevice_info=share/db\n");
    EXPECT_EQ(FrameworkError([] { DeviceInfo(501, "default"); }),
              "-E- device info JSON not found at: /usrshare/db/json/0x1f5.json\n");
}

TEST_F(ConfiguredDeviceInfoTest, OtherLocationsIgnoreTheConfiguration)
{
    // An explicit directory is used as given, even with a configuration in place.
    Configure("ztk_prefix_location=/nowhere\ndevice_info=/at/all\n");
    std::string dir = db_.Write("0x1f5.json", Entry("0x1f5", "Cable"));
    EXPECT_TRUE(DeviceInfo(501, dir).IsCable());
}

TEST_F(ConfiguredDeviceInfoTest, WithoutAUsableConfigurationTheCopyBesideTheProgramIsRead)
{
    const std::string fallback = ExecutableDirectory() + "/device_info/json";
    // A missing file, or a file missing either key, falls back to <executable
    // directory>/device_info/json.
    for (const char* configuration : {static_cast<const char*>(nullptr), "ztk_prefix_location=/usr\n",
                                      "device_info=/share/ztk/device_info\n"}) {
        SCOPED_TRACE(configuration == nullptr ? "no file" : configuration);
        std::filesystem::remove(kZtkConfigFilePath);
        if (configuration != nullptr) {
            Configure(configuration);
        }
        // The build puts the shipped database beside every test program.
        EXPECT_EQ(DeviceInfo(0x209, "default").GetDeviceName(), "Linqor4");
        // The error names the fallback path, which shows which directory was searched.
        EXPECT_EQ(FrameworkError([] { DeviceInfo(0x7777, "default"); }),
                  "-E- device info JSON not found at: " + fallback + "/0x7777.json\n");
    }
}

}  // namespace
}  // namespace ztk_core
