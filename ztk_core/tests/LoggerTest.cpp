#include "ztk_core/ztk_core_utils/Logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/MountSandbox.h"

namespace ztk_core {
namespace {

using testing::HasSubstr;

class LoggerTest : public testing::Test {
protected:
    void SetUp() override { Logger::DestroyInstance(); }
    void TearDown() override
    {
        Logger::DestroyInstance();
        unsetenv("ZTK_PRINT_LOG");
        unsetenv("ZTK_TEST_OTHER_LOG");
    }

    // Logs one line at every level and returns the level names that printed.
    static std::string LevelsPrinted()
    {
        testing::internal::CaptureStdout();
        Logger* logger = Logger::GetInstance(" [here]", "ZTK_PRINT_LOG");
        logger->Debug("d");
        logger->Info("i");
        logger->Warning("w");
        logger->Error("e");
        std::string out = testing::internal::GetCapturedStdout();
        std::string levels;
        for (const char* name : {"Debug", "Info", "Warning", "Error"}) {
            if (out.find(std::string("[") + name + "]") != std::string::npos) {
                levels += levels.empty() ? name : std::string(",") + name;
            }
        }
        return levels;
    }
};

struct ThresholdCase {
    const char* value;  // null: the variable is unset
    const char* printed;
};

TEST_F(LoggerTest, ThresholdFollowsTheEnablingVariable)
{
    const ThresholdCase cases[] = {
        {nullptr, ""},
        {"", "Debug,Info,Warning,Error"},
        {"verbose", "Debug,Info,Warning,Error"},
        {"-1", "Debug,Info,Warning,Error"},
        {"0", "Debug,Info,Warning,Error"},
        {"2", "Warning,Error"},
        {" 3abc", "Error"},
        {"4", ""},
        {"5", "Debug,Info,Warning,Error"},
        {"7", "Debug,Info,Warning,Error"},
        {"99999999999", "Debug,Info,Warning,Error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) {
            setenv("ZTK_PRINT_LOG", c.value, 1);
        } else {
            unsetenv("ZTK_PRINT_LOG");
        }
        Logger::DestroyInstance();
        EXPECT_EQ(LevelsPrinted(), c.printed);
    }
}

TEST_F(LoggerTest, SetLevelFromEnvTakesSwitchAndThresholdFromAnotherVariable)
{
    setenv("ZTK_PRINT_LOG", "0", 1);
    Logger* logger = Logger::GetInstance("", "ZTK_PRINT_LOG");
    const ThresholdCase cases[] = {
        {"2", "Warning,Error"},
        {"7", "Debug,Info,Warning,Error"},
        {"-1", "Debug,Info,Warning,Error"},
        {"abc", "Debug,Info,Warning,Error"},
        {"3", "Error"},
        {nullptr, ""},  // off from now on, though the instance was made with logging on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) {
            setenv("ZTK_TEST_OTHER_LOG", c.value, 1);
        } else {
            unsetenv("ZTK_TEST_OTHER_LOG");
        }
        logger->SetLevelFromEnv("ZTK_TEST_OTHER_LOG");
        EXPECT_EQ(LevelsPrinted(), c.printed);
    }
}

TEST_F(LoggerTest, SetLevelFromEnvWhileAnotherThreadLogs)
{
    setenv("ZTK_PRINT_LOG", "0", 1);
    setenv("ZTK_TEST_OTHER_LOG", "3", 1);
    Logger* logger = Logger::GetInstance("", "ZTK_PRINT_LOG");
    testing::internal::CaptureStdout();
    std::atomic<bool> done{false};
    std::thread collector([&] {
        while (!done.load()) {
            Logger::GetInstance(" [collector]", "ZTK_PRINT_LOG")->Error("event");
        }
    });
    for (int i = 0; i < 2000; ++i) {
        logger->SetLevelFromEnv(i % 2 ? "ZTK_PRINT_LOG" : "ZTK_TEST_OTHER_LOG");
    }
    done = true;
    collector.join();
    std::istringstream out(testing::internal::GetCapturedStdout());
    for (std::string line; std::getline(out, line);) {
        ASSERT_TRUE(std::regex_match(line, std::regex(R"(\[Error\] \S+ \[collector\] \| event)"))) << line;
    }
}

TEST_F(LoggerTest, LineHasLevelTimeLocationAndMessage)
{
    setenv("ZTK_PRINT_LOG", "0", 1);
    testing::internal::CaptureStdout();
    Logger::GetInstance(" [ztk_core/x/Y_Fn():12]", "ZTK_PRINT_LOG")->Warning("careful");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(
        out, std::regex(R"(\[Warning\] \d{4}-\d{2}-\d{2}_\d{2}:\d{2}:\d{2} \[ztk_core/x/Y_Fn\(\):12\] \| careful\n)")))
        << out;
}

TEST_F(LoggerTest, SiteLocationNamesSourceFromRepositoryRootWithoutExtension)
{
    setenv("ZTK_PRINT_LOG", "0", 1);
    testing::internal::CaptureStdout();
    int line = __LINE__ + 1;
    ZTK_LOG_INFO("from a site");
    std::string out = testing::internal::GetCapturedStdout();
    std::string expected = " [ztk_core/tests/LoggerTest_TestBody():" + std::to_string(line) + "] | from a site\n";
    EXPECT_THAT(out, testing::EndsWith(expected));
}

TEST_F(LoggerTest, LineCarriesTheLatestLocation)
{
    setenv("ZTK_PRINT_LOG", "0", 1);
    testing::internal::CaptureStdout();
    Logger::GetInstance(" [first]", "ZTK_PRINT_LOG");
    Logger::GetInstance(" [second]", "ZTK_PRINT_LOG")->Error("boom");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr(" [second] | boom"));
    EXPECT_THAT(out, testing::Not(HasSubstr("first")));
}

TEST_F(LoggerTest, FirstCreationDecidesTheVariableUntilDestroyed)
{
    setenv("ZTK_TEST_OTHER_LOG", "3", 1);
    unsetenv("ZTK_PRINT_LOG");
    Logger::GetInstance("", "ZTK_TEST_OTHER_LOG");
    EXPECT_EQ(LevelsPrinted(), "Error");  // named ZTK_PRINT_LOG, but the instance exists
    Logger::DestroyInstance();
    EXPECT_EQ(LevelsPrinted(), "");  // re-created from ZTK_PRINT_LOG, which is unset
}

TEST_F(LoggerTest, MessageEndingInLineBreakLeavesAnEmptyLine)
{
    setenv("ZTK_PRINT_LOG", "0", 1);
    testing::internal::CaptureStdout();
    Logger::GetInstance(" [l]", "ZTK_PRINT_LOG")->Error("text\n");
    EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::EndsWith(" [l] | text\n\n"));
}

TEST_F(LoggerTest, InitMinimumLevelSilencesLowerLevels)
{
    setenv("ZTK_PRINT_LOG", "0", 1);
    Logger::GetInstance("", "ZTK_PRINT_LOG")->Init(2, "/nonexistent-ztk-dir", false);
    EXPECT_EQ(LevelsPrinted(), "Warning,Error");
}

TEST_F(LoggerTest, InitCreatesTheLogDirectory)
{
    ztk_test::MountSandbox sandbox;
    sandbox.Tmpfs("/var/log");
    Logger* logger = Logger::GetInstance("", "ZTK_PRINT_LOG");
    logger->Init(0, "", true);
    EXPECT_EQ(logger->GetLogDirectory(), "/var/log/ztk/");
    struct stat st {};
    ASSERT_EQ(stat("/var/log/ztk", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_NO_THROW(logger->Init(0, "", true));  // already there

    try {
        logger->Init(0, "/var/log/missing/parent", true);
        FAIL() << "expected a runtime error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Cannot create the directory: /var/log/missing/parent");
    }
}

TEST_F(LoggerTest, ToHexString)
{
    Logger* logger = Logger::GetInstance("", "ZTK_PRINT_LOG");
    EXPECT_EQ(logger->ToHexString(255), "0xff");
    EXPECT_EQ(logger->ToHexString(0), "0x0");
    EXPECT_EQ(logger->ToHexString(-1), "0xffffffff");
}

TEST_F(LoggerTest, ThrowLogsAtErrorAndThrowsWithLineBreak)
{
    setenv("ZTK_PRINT_LOG", "3", 1);
    testing::internal::CaptureStdout();
    try {
        ZTK_THROW("it failed");
        FAIL() << "expected a throw";
    } catch (const ZtkGeneralException& error) {
        EXPECT_STREQ(error.what(), "it failed\n");
        EXPECT_EQ(error.GetCode(), 0);
    }
    EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::EndsWith(" | it failed\n\n"));
}

TEST_F(LoggerTest, ThreadsKeepTheirOwnLocationsAndWholeLines)
{
    setenv("ZTK_PRINT_LOG", "0", 1);
    constexpr int kLines = 2000;
    testing::internal::CaptureStdout();
    auto writer = [](const std::string& location, const std::string& message) {
        for (int i = 0; i < kLines; ++i) {
            Logger::GetInstance(location, "ZTK_PRINT_LOG")->Info(message);
        }
    };
    std::thread a(writer, " [collector]", "from-collector");
    std::thread b(writer, " [parser]", "from-parser");
    a.join();
    b.join();
    std::istringstream out(testing::internal::GetCapturedStdout());
    std::regex whole(R"(\[Info\] \S+ \[(collector|parser)\] \| from-(collector|parser))");
    int lines = 0;
    for (std::string line; std::getline(out, line); ++lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
        EXPECT_EQ(match[1], match[2]) << line;
    }
    EXPECT_EQ(lines, 2 * kLines);
}

}  // namespace
}  // namespace ztk_core
