/*
 * Checks the tool's shared strings, the file-open error report, the elapsed-time text and the
 * per-module log level against exact values. Each test drives one free function or the ToolStrings
 * singleton and compares what it returns or writes on standard error. The log-level test resets
 * the Logger singleton and the environment before and after, since both are process-wide and later
 * tests in the same program would see them.
 */
#include "tracers/krxptrace/ptrc_base_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <regex>

#include "ztk_core/ztk_core_utils/Logger.h"

namespace {

TEST(ToolStrings, OptionNamesAndModuleVariables)
{
    const ToolStrings& strings = ToolStrings::instance();
    // Two calls giving the same address is what shows instance() hands out one shared object.
    EXPECT_EQ(&strings, &ToolStrings::instance());
    EXPECT_EQ(strings.optionText("tool_desc"), "dastrion hw events collector/parser");
    EXPECT_EQ(strings.optionText("config_file_l"), "cfg");
    EXPECT_EQ(strings.optionText("config_file_s"), "c");
    EXPECT_EQ(strings.optionText("stream_mode_s"), "S");
    EXPECT_EQ(strings.optionText("timestamp_format_l"), "ts_format");
    // An option without a short letter yields an empty text rather than failing.
    EXPECT_EQ(strings.optionText("gvmi_s"), "");  // no letter
    EXPECT_EQ(strings.moduleVariable("ptrc_ui"), "KRXPTRACE_UI");
    EXPECT_EQ(strings.moduleVariable("ptrc_arg_parser"), "KRXPTRACE_ARGS");
    EXPECT_EQ(strings.moduleVariable("ptrc_collect"), "KRXPTRACE_COLLECT");
    EXPECT_EQ(strings.moduleVariable("ptrc_config"), "KRXPTRACE_CONFIG");
    EXPECT_EQ(strings.moduleVariable("ptrc_parse"), "KRXPTRACE_PARSE");
}

TEST(ReportFileOpenError, NamesKindPathAndReason)
{
    testing::internal::CaptureStderr();
    errno = ENOENT;
    // The status is 6 whatever errno holds, but the reason text is read from errno at the call, so
    // errno is set just before it.
    EXPECT_EQ(reportFileOpenError("trc", "/tmp/none.trc"), 6);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to open trc file \"/tmp/none.trc\", Reason: No such file or directory\n");

    // The rule's own reason follows on a line of its own.
    testing::internal::CaptureStderr();
    errno = EPERM;
    EXPECT_EQ(reportFileOpenError("trc", "x.trc", "x.trc: is a symbolic link"), 6);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to open trc file \"x.trc\", Reason: Operation not permitted\nx.trc: is a symbolic link\n");
}

// The text is bracketed by readings of the same clock taken around the
// restart and around the reading: right however long each step takes. The
// second round finds a clock that ran on since the first unless the restart
// started it again.
TEST(ElapsedSecondsText, SecondsSinceRestartToTheMicrosecond)
{
    using Clock = std::chrono::steady_clock;
    using std::chrono::microseconds;
    for (int round = 0; round < 2; ++round) {
        const Clock::time_point beforeRestart = Clock::now();
        // true restarts the clock and yields no text; false reads it without restarting.
        EXPECT_EQ(elapsedSecondsText(true), "");
        const Clock::time_point afterRestart = Clock::now();
        const Clock::time_point beforeReading = Clock::now();
        const std::string text = elapsedSecondsText(false);
        const Clock::time_point afterReading = Clock::now();

        std::smatch parts;
        ASSERT_TRUE(std::regex_match(text, parts, std::regex(R"((\d+)\.(\d{6}))"))) << text;
        // The text is turned into whole microseconds: "12.000345" gives 12 * 1000000 + 345 =
        // 12000345.
        const long long elapsed = std::stoll(parts[1]) * 1000000 + std::stoll(parts[2]);
        EXPECT_GE(elapsed, std::chrono::duration_cast<microseconds>(beforeReading - afterRestart).count()) << text;
        EXPECT_LE(elapsed, std::chrono::duration_cast<microseconds>(afterReading - beforeRestart).count()) << text;
    }
}

TEST(SetModuleLogLevel, TheModulesVariableGovernsLogging)
{
    // Destroyed first so that GetInstance builds a fresh logger from the environment set below
    // rather than reusing one from another test.
    ztk_core::Logger::DestroyInstance();
    setenv("KRXPTRACE_UI", "1", 1);
    unsetenv("KRXPTRACE_ARGS");
    ztk_core::Logger* logger = ztk_core::Logger::GetInstance("", "KRXPTRACE_UI");
    EXPECT_TRUE(logger->WouldPrint(ztk_core::kLogInfo));
    EXPECT_FALSE(logger->WouldPrint(ztk_core::kLogDebug));
    // With KRXPTRACE_ARGS unset, setting the level for ptrc_arg_parser leaves the shared logger
    // printing not even errors; once it is "0", debug gets through where "1" allowed only info.
    setModuleLogLevel("ptrc_arg_parser");
    EXPECT_FALSE(logger->WouldPrint(ztk_core::kLogError));
    setenv("KRXPTRACE_ARGS", "0", 1);
    setModuleLogLevel("ptrc_arg_parser");
    EXPECT_TRUE(logger->WouldPrint(ztk_core::kLogDebug));
    // Unset again so that later tests in this process start without them.
    unsetenv("KRXPTRACE_UI");
    unsetenv("KRXPTRACE_ARGS");
    ztk_core::Logger::DestroyInstance();
}

}  // namespace
