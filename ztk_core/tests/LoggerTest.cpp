/*
 * These tests cover the process-wide logger, whose instance is made on the first GetInstance,
 * takes its threshold from the environment variable named there, and lasts until DestroyInstance.
 * Each test starts and ends with no instance and both variables unset, so no state carries over
 * between tests. Output is captured from stdout and reduced to the level names it contains, which
 * is how thresholds, Init minimums, SetLevelFromEnv and the log macros are compared. Further tests
 * pin the line format, the location each line carries, the directory Init creates, ZTK_THROW, and
 * whole lines under concurrent logging.
 */
#include "ztk_core/ztk_core_utils/Logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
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
        // Every call passes ZTK_PRINT_LOG, but an existing instance keeps the variable it was made
        // with.
        testing::internal::CaptureStdout();
        Logger* logger = Logger::GetInstance(" [here]", "ZTK_PRINT_LOG");
        logger->Debug("d");
        logger->Info("i");
        logger->Warning("w");
        logger->Error("e");
        return LevelsIn(testing::internal::GetCapturedStdout());
    }

    // The level names of the lines in the output, in level order.
    static std::string LevelsIn(const std::string& out)
    {
        // Only bracketed names such as "[Debug]" count, and each level appears at most once.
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
    // Unset prints nothing. An empty or non-numeric value, a negative, 0, anything above 4 or an
    // overflowing number prints everything. 2 starts at Warning, 3 tolerates a leading space and
    // trailing text, and 4 prints nothing.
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
        // The instance is destroyed each round so that LevelsPrinted re-creates it and rereads the
        // variable.
        Logger::DestroyInstance();
        EXPECT_EQ(LevelsPrinted(), c.printed);
    }
}

TEST_F(LoggerTest, SetLevelFromEnvTakesSwitchAndThresholdFromAnotherVariable)
{
    setenv("ZTK_PRINT_LOG", "0", 1);
    Logger* logger = Logger::GetInstance("", "ZTK_PRINT_LOG");
    // The instance made at 0 takes each case's threshold from the other variable, and a
    // non-numeric value acts as it does at creation.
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
    // The collector logs at Error with its own location while the main thread switches between
    // variables at 0 and 3, both of which print Error, so every captured line must be whole and
    // carry the collector's location.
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

// The log macros test a cached level before they reach the instance: every
// change of the levels (creation, Init, another variable, a destroyed and
// re-created instance) must reach that cache, and a line that does not print
// never has its message composed.
TEST_F(LoggerTest, LogMacrosFollowEveryChangeOfTheLevels)
{
    // composed counts how often a message argument is evaluated, to show that lines which will not
    // print are never composed.
    int composed = 0;
    auto message = [&composed](const char* text) {
        ++composed;
        return std::string(text);
    };
    auto macroLevels = [&] {
        testing::internal::CaptureStdout();
        ZTK_LOG_DEBUG(message("d"));
        ZTK_LOG_INFO(message("i"));
        ZTK_LOG_WARNING(message("w"));
        ZTK_LOG_ERROR(message("e"));
        return LevelsIn(testing::internal::GetCapturedStdout());
    };
    // The steps run in order on one shared state. The expectations show that the stricter of the
    // variable and the Init minimum governs: with the variable at 1, Init 0 still prints from
    // Info, and Init 2 from Warning.
    const struct {
        const char* what;
        std::function<void()> change;
        const char* printed;
    } steps[] = {
        {"no instance, variable unset", [] { unsetenv("ZTK_PRINT_LOG"); }, ""},
        {"re-created with the variable at 1",
         [] {
             setenv("ZTK_PRINT_LOG", "1", 1);
             Logger::DestroyInstance();
         },
         "Info,Warning,Error"},
        {"Init raises the minimum to 2",
         [] { Logger::GetInstance("", "ZTK_PRINT_LOG")->Init(2, "/nonexistent-ztk-dir", false); },
         "Warning,Error"},
        {"Init lowers the minimum to 0",
         [] { Logger::GetInstance("", "ZTK_PRINT_LOG")->Init(0, "/nonexistent-ztk-dir", false); },
         "Info,Warning,Error"},
        {"another variable at 3",
         [] {
             setenv("ZTK_TEST_OTHER_LOG", "3", 1);
             Logger::GetInstance("", "ZTK_PRINT_LOG")->SetLevelFromEnv("ZTK_TEST_OTHER_LOG");
         },
         "Error"},
        {"another variable unset",
         [] {
             unsetenv("ZTK_TEST_OTHER_LOG");
             Logger::GetInstance("", "ZTK_PRINT_LOG")->SetLevelFromEnv("ZTK_TEST_OTHER_LOG");
         },
         ""},
        {"destroyed, re-created at 0",
         [] {
             setenv("ZTK_PRINT_LOG", "0", 1);
             Logger::DestroyInstance();
         },
         "Debug,Info,Warning,Error"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        composed = 0;
        const std::string printed = macroLevels();
        EXPECT_EQ(printed, step.printed);
        EXPECT_EQ(printed, LevelsPrinted());
        // There is one line per printed level, so "Warning,Error" has one comma and two lines.
        const int lines = printed.empty() ? 0 : static_cast<int>(std::count(printed.begin(), printed.end(), ',')) + 1;
        EXPECT_EQ(composed, lines);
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
    // The line number is taken before the macro, so the expected location names the macro's own
    // line.
    int line = __LINE__ + 1;
    ZTK_LOG_INFO("from a site");
    std::string out = testing::internal::GetCapturedStdout();
    // The location is the source path from the repository root without .cpp, followed by gtest's
    // TestBody function.
    std::string expected = " [ztk_core/tests/LoggerTest_TestBody():" + std::to_string(line) + "] | from a site\n";
    EXPECT_THAT(out, testing::EndsWith(expected));
}

TEST_F(LoggerTest, LineCarriesTheLatestLocation)
{
    setenv("ZTK_PRINT_LOG", "0", 1);
    testing::internal::CaptureStdout();
    // The instance keeps the location from the latest GetInstance, so the first one never appears.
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
    // The first creation fixes ZTK_TEST_OTHER_LOG, set to 3, as the instance's variable.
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
    // Each line gets its own break after the message, so a trailing break in the message adds an
    // empty line.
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
    // /var/log is a fresh tmpfs, so ztk must be created, and an empty directory argument yields
    // /var/log/ztk/ with its trailing slash. A second Init finds the directory present, and a path
    // whose parent is missing fails, so only the last level is ever created.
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
    // Digits are lowercase without padding, and -1 comes out as its 32-bit two's complement.
    EXPECT_EQ(logger->ToHexString(255), "0xff");
    EXPECT_EQ(logger->ToHexString(0), "0x0");
    EXPECT_EQ(logger->ToHexString(-1), "0xffffffff");
}

TEST_F(LoggerTest, ThrowLogsAtErrorAndThrowsWithLineBreak)
{
    // At 3 only Error prints, so the captured line shows that ZTK_THROW logs at Error. The
    // exception text gains a line break and code 0, and that break in the logged message ends the
    // output with an empty line.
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
    // Each thread passes its own location on every call, so a line whose location and message name
    // different threads would show a location crossing threads. Exactly 4000 lines means none was
    // lost or merged.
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
