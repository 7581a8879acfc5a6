/*
 * Runs the jtag_discovery program in a private mount namespace where /etc/ztk and the installation
 * prefix are fresh tmpfs mounts, so each test starts with a configuration naming kPrefix and an
 * empty prefix. InstallLibrary copies a library to the path the program loads under that prefix.
 * Run writes the adapter script and starts the program with the script's path in
 * ZTK_SIM_FTD2XX_SCRIPT. The listing cases run with logging off and compare the whole stdout, the
 * exit status and stderr; the other tests turn logging on and search the log, which shares stdout
 * with the count.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/MountSandbox.h"

namespace {

using ztk_test::MountSandbox;
using ztk_test::ProgramResult;
using ztk_test::RunProgram;

// Must match the path in the expected load-failure message below, which is this prefix followed by
// the library's place under it.
constexpr const char* kPrefix = "/opt/ztk-jtag";
constexpr const char* kScript = "/opt/ztk-jtag/adapters";

// jtag_discovery as an administrator runs it: the configuration names the
// installation prefix, under which the (stand-in) D2XX library sits.
class JtagDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Entered before the first mount, so the tmpfs mounts over /etc/ztk and the prefix stay in
        // this process's namespace.
        ztk_test::EnterPrivateMountNamespace();
        sandbox_.Tmpfs("/etc/ztk");
        sandbox_.WriteFile("/etc/ztk/ztk.conf", std::string("ztk_prefix_location=") + kPrefix + "\n");
        // The prefix starts empty, so a test that skips InstallLibrary leaves the program with no
        // library to load, and it ends with 255.
        sandbox_.Tmpfs(kPrefix);
    }

    void InstallLibrary(const char* library = FTD2XX_STAND_IN)
    {
        const std::filesystem::path target = std::string(kPrefix) + "/lib64/ztk/ext_libs/libftd2xx.so";
        std::filesystem::create_directories(target.parent_path());
        // Overwriting lets one test install several libraries in turn, as the loop over cases
        // does.
        std::filesystem::copy_file(library, target, std::filesystem::copy_options::overwrite_existing);
    }

    ProgramResult Run(const std::string& script, bool logging = false)
    {
        // kScript lies under the prefix tmpfs mounted in SetUp, so the script exists only in this
        // sandbox and is replaced on every call.
        sandbox_.WriteFile(kScript, script);
        std::vector<std::string> environment = {std::string("ZTK_SIM_FTD2XX_SCRIPT=") + kScript};
        // With logging off the entry is the bare name without "=", and the tests that run so
        // expect stdout to hold nothing but the count.
        environment.push_back(logging ? "ZTK_PRINT_LOG=1" : "ZTK_PRINT_LOG");
        return RunProgram({JTAG_DISCOVERY_PROGRAM}, environment);
    }

    MountSandbox sandbox_;
};

// The lines of a log that hold the text.
std::vector<std::string> LinesWith(const std::string& log, const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(log);
    // Splits on '\n' and keeps each line that contains the text anywhere, so the size of the
    // result tells how often a message was logged.
    for (std::string line; std::getline(stream, line);) {
        if (line.find(text) != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

struct ListingCase {
    const char* name;
    const char* script;
    const char* out;
    int status;
};

class JtagListingTest : public JtagDiscoveryTest, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(JtagListingTest, PrintsTheCountOfDistinctSerialNumbers)
{
    InstallLibrary();
    ProgramResult result = Run(GetParam().script);
    EXPECT_EQ(result.out, GetParam().out);
    EXPECT_EQ(result.exitStatus, GetParam().status);
    EXPECT_EQ(result.err, "");
}

// The lambda makes each case's name its test name, so names must be unique and use only letters,
// digits and underscores. For TwoOfThreeShareASerial the serials A1, A1 and B7 leave two distinct
// ones, so the output is "2". In OverLongSerialsAreBounded both long serials are cut to the
// field's 16 bytes, "0123456789ABCDEF", and the third differs, so the output is again "2". The
// claim cases sit on either side of the 128-device limit.
INSTANTIATE_TEST_SUITE_P(
    Adapters, JtagListingTest,
    ::testing::Values(
        ListingCase{"NoAdapter", "", "0", 0},
        ListingCase{"TwoOfThreeShareASerial",
                    "adapter\t8\t0x6010\t0x11\tA1\tJTAG A\n"
                    "adapter\t8\t0x6010\t0x12\tA1\tJTAG A (second port)\n"
                    "adapter\t8\t0x6014\t0x21\tB7\tJTAG B\n",
                    "2", 0},
        ListingCase{"EmptySerialsAreOneSerial",
                    "adapter\t8\t1\t1\t\tx\nadapter\t8\t1\t2\t\ty\nadapter\t8\t1\t3\tC\tz\n", "2", 0},
        // Serials that fill their field to the brim are read up to its end:
        // two that differ only beyond it are the same adapter.
        ListingCase{"OverLongSerialsAreBounded",
                    "adapter\t8\t1\t1\t0123456789ABCDEF-one\tx\n"
                    "adapter\t8\t1\t2\t0123456789ABCDEF-two\ty\n"
                    "adapter\t8\t1\t3\t0123456789ABCDE\tz\n",
                    "2", 0},
        // A library that reports more devices than it was given room for is
        // read only within the room.
        ListingCase{"CountBeyondTheListIsNotRead", "adapter\t8\t1\t1\tA\tx\nadapter\t8\t1\t2\tB\ty\nextra 40\n",
                    "2", 0},
        ListingCase{"FailedListIsNoAdapter", "adapter\t8\t1\t1\tA\tx\nfail-list\n", "0", 0},
        ListingCase{"FailedCountIsAFailure", "adapter\t8\t1\t1\tA\tx\nfail-create\n", "0", 255},
        // The count sizes the list only up to 128 (far above any host's):
        // a larger one is a failure, not gigabytes taken.
        ListingCase{"CountAtTheCapIsRead", "adapter\t8\t1\t1\tA\tx\nclaim 128\n", "1", 0},
        ListingCase{"CountPastTheCapIsAFailure", "adapter\t8\t1\t1\tA\tx\nclaim 129\n", "0", 255},
        ListingCase{"HugeCountIsAFailure", "adapter\t8\t1\t1\tA\tx\nclaim 20000000\n", "0", 255}),
    [](const ::testing::TestParamInfo<ListingCase>& info) { return info.param.name; });

TEST_F(JtagDiscoveryTest, LogsEachAdapterAheadOfTheCount)
{
    InstallLibrary();
    ProgramResult result = Run("adapter\t8\t0x403\t0x1A2b\tFT123\tDual JTAG port A\n", true);
    EXPECT_EQ(result.exitStatus, 0);
    // Type 8 and location 0x1A2b are logged in lowercase hex without padding, as "0x8" and
    // "0x1a2b"; the trailing "\n" on some entries pins the end of the value.
    for (const char* line : {"found 1 TQJTAG devices", "TQJTAG Dev Index: 0", " Type=0x8\n", " ID=0x403\n",
                             " LocId=0x1a2b\n", " Description=Dual JTAG port A", " SerialNumber=FT123"}) {
        EXPECT_NE(result.out.find(line), std::string::npos) << line << " missing from:\n" << result.out;
    }
    EXPECT_TRUE(LinesWith(result.out, "[Error]").empty()) << result.out;
    ASSERT_FALSE(result.out.empty());
    // The count is printed after the log with no newline, so it is the last character.
    EXPECT_EQ(result.out.back(), '1');

    ProgramResult none = Run("", true);
    EXPECT_NE(none.out.find("found 0 TQJTAG devices"), std::string::npos) << none.out;
    EXPECT_EQ(none.out.back(), '0');
}

TEST_F(JtagDiscoveryTest, FailuresPrintZeroAndEndWith255)
{
    ProgramResult noLibrary = Run("adapter\t8\t1\t1\tA\tx\n", true);
    EXPECT_EQ(noLibrary.exitStatus, 255);
    // Logged once, where it was raised.
    EXPECT_EQ(
        LinesWith(noLibrary.out, "Failed to load the shared library: /opt/ztk-jtag/lib64/ztk/ext_libs/libftd2xx.so")
            .size(),
        1u)
        << noLibrary.out;
    EXPECT_EQ(noLibrary.out.back(), '0');

    // Replacing the configuration drops ztk_prefix_location, so the program has no prefix and
    // still prints 0.
    sandbox_.WriteFile("/etc/ztk/ztk.conf", "device_info=/share/ztk\n");
    ProgramResult noPrefix = Run("");
    EXPECT_EQ(noPrefix.out, "0");
    EXPECT_EQ(noPrefix.exitStatus, 255);
}

// A library without one of the two functions fails the run like any other
// failure, and the log says which function it lacks.
TEST_F(JtagDiscoveryTest, ALibraryLackingAFunctionIsAFailureTheLogNames)
{
    const struct {
        const char* library;
        const char* missing;
    } cases[] = {{NOT_FTD2XX_LIBRARY, "FT_CreateDeviceInfoList"}, {FTD2XX_PARTIAL, "FT_GetDeviceInfoList"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.missing);
        InstallLibrary(c.library);
        ProgramResult silent = Run("adapter\t8\t1\t1\tA\tx\n");
        EXPECT_EQ(silent.out, "0");
        EXPECT_EQ(silent.exitStatus, 255);
        // With or without logging nothing reaches stderr, because the log goes to stdout.
        EXPECT_EQ(silent.err, "");

        ProgramResult logged = Run("adapter\t8\t1\t1\tA\tx\n", true);
        EXPECT_EQ(logged.exitStatus, 255);
        EXPECT_EQ(logged.err, "");
        const std::vector<std::string> reason =
            LinesWith(logged.out, std::string("Failed to get the function address: ") + c.missing);
        EXPECT_EQ(reason.size(), 1u) << logged.out;
        for (const std::string& line : reason) {
            // rfind at position 0 matches only at the start, so this checks that the line begins
            // with the error tag.
            EXPECT_EQ(line.rfind("[Error] ", 0), 0u) << line;
        }
        ASSERT_FALSE(logged.out.empty());
        EXPECT_EQ(logged.out.back(), '0');
    }
}

}  // namespace
