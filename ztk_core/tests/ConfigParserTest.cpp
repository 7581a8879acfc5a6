/*
 * Checks how the configuration lookup picks a value from /etc/ztk/ztk.conf and how it fails. Each
 * case writes the whole file into a tmpfs mounted over /etc/ztk, then builds a fresh parser with
 * '=' as the separator and asks for one key. The table fixes the rules: the first line that
 * contains the key anywhere decides; its value is everything after the first separator, kept
 * untouched; and a line with no separator yields the whole line. A missing file, a missing key and
 * an unreadable path each throw the framework exception.
 */
#include "ztk_core/ztk_core_utils/ztk_config_parser/ZtkConfigParser.h"

#include <gtest/gtest.h>

#include "tests/support/MountSandbox.h"
#include "ztk_core/ztk_core_utils/Logger.h"

namespace ztk_core {
namespace {

// Every lookup reads the real /etc/ztk/ztk.conf, covered by a tmpfs.
class ConfigParserTest : public testing::Test {
protected:
    // Each test starts with an empty /etc/ztk, so no case sees the host's file or another case's
    // file.
    void SetUp() override { sandbox_.Tmpfs("/etc/ztk"); }

    std::string Lookup(const std::string& content, const std::string& key)
    {
        sandbox_.WriteFile(kZtkConfigFilePath, content);
        // A new parser for each lookup, so nothing read for an earlier case can carry over.
        return ZtkConfigParser(kZtkConfigFilePath, '=').GetFieldValue(key);
    }

    ztk_test::MountSandbox sandbox_;
};

TEST_F(ConfigParserTest, FirstLineHoldingTheKeyDecides)
{
    struct Case {
        const char* content;
        const char* key;
        const char* value;
    };
    // Substring matching is why "my_device_info_dir=/a" wins over the later exact key, and why a
    // "#" line still counts. Only the first '=' splits, so "/opt/x=y" survives whole. Blanks and a
    // trailing "\r" are kept.
    const Case cases[] = {
        {"ztk_prefix_location=/usr\ndevice_info=/share/ztk\n", "device_info", "/share/ztk"},
        {"my_device_info_dir=/a\ndevice_info=/b\n", "device_info", "/a"},
        {"device_info=/opt/x=y\n", "device_info", "/opt/x=y"},
        {"device_info\n", "device_info", "device_info"},
        {"device_info=/win\r\n", "device_info", "/win\r"},
        {"  device_info = spaced  \n", "device_info", " spaced  "},
        {"device_info=/first\ndevice_info=/second\n", "device_info", "/first"},
        {"device_info=/no-final-newline", "device_info", "/no-final-newline"},
        {"# device_info=/commented\n", "device_info", "/commented"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(Lookup(c.content, c.key), c.value);
    }
}

TEST_F(ConfigParserTest, MissingFileIsAFrameworkError)
{
    try {
        ZtkConfigParser(kZtkConfigFilePath, '=').GetFieldValue("device_info");
        FAIL() << "expected a throw";
    } catch (const ZtkGeneralException& error) {
        EXPECT_STREQ(error.what(), "Failed to open ZTK configuration file: /etc/ztk/ztk.conf\n");
        // Code 0 marks the framework's own error, as opposed to a device status.
        EXPECT_EQ(error.GetCode(), 0);
    }
}

TEST_F(ConfigParserTest, MissingKeyIsAFrameworkError)
{
    try {
        Lookup("ztk_prefix_location=/usr\n", "device_info");
        FAIL() << "expected a throw";
    } catch (const ZtkGeneralException& error) {
        EXPECT_STREQ(error.what(), "Following field not found in ZTK configuration file: device_info\n");
    }
}

TEST_F(ConfigParserTest, UnreadablePathIsAFrameworkError)
{
    // A directory opens as a stream but fails on the first read: that is a
    // failure to read, not an absent key.
    sandbox_.Tmpfs("/etc/ztk/ztk.conf");
    // Replacing the file with a mounted directory makes the open succeed and the read fail.
    EXPECT_THROW(ZtkConfigParser(kZtkConfigFilePath, '=').GetFieldValue("device_info"), ZtkGeneralException);
}

}  // namespace
}  // namespace ztk_core
