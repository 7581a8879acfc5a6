#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/MountSandbox.h"

namespace {

using ztk_test::MountSandbox;
using ztk_test::ProgramResult;
using ztk_test::RunProgram;

constexpr const char* kPrefix = "/opt/ztk-jtag";
constexpr const char* kScript = "/opt/ztk-jtag/adapters";

// jtag_discovery as an administrator runs it: the configuration names the
// installation prefix, under which the (stand-in) D2XX library sits.
class JtagDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ztk_test::EnterPrivateMountNamespace();
        sandbox_.Tmpfs("/etc/ztk");
        sandbox_.WriteFile("/etc/ztk/ztk.conf", std::string("ztk_prefix_location=") + kPrefix + "\n");
        sandbox_.Tmpfs(kPrefix);
    }

    void InstallLibrary(const char* library = FTD2XX_STAND_IN)
    {
        const std::filesystem::path target = std::string(kPrefix) + "/lib64/ztk/ext_libs/libftd2xx.so";
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::copy_file(library, target);
    }

    ProgramResult Run(const std::string& script, bool logging = false)
    {
        sandbox_.WriteFile(kScript, script);
        std::vector<std::string> environment = {std::string("ZTK_SIM_FTD2XX_SCRIPT=") + kScript};
        environment.push_back(logging ? "ZTK_PRINT_LOG=1" : "ZTK_PRINT_LOG");
        return RunProgram({JTAG_DISCOVERY_PROGRAM}, environment);
    }

    MountSandbox sandbox_;
};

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
    ProgramResult result = Run("adapter\t8\t0x403\t0x1A2b\tFT123\tDual RS232-HS A\n", true);
    EXPECT_EQ(result.exitStatus, 0);
    for (const char* line : {"found 1 TQJTAG devices", "TQJTAG Dev Index: 0", " Type=0x8\n", " ID=0x403\n",
                             " LocId=0x1a2b\n", " Description=Dual RS232-HS A", " SerialNumber=FT123"}) {
        EXPECT_NE(result.out.find(line), std::string::npos) << line << " missing from:\n" << result.out;
    }
    ASSERT_FALSE(result.out.empty());
    EXPECT_EQ(result.out.back(), '1');

    ProgramResult none = Run("", true);
    EXPECT_NE(none.out.find("found 0 TQJTAG devices"), std::string::npos) << none.out;
    EXPECT_EQ(none.out.back(), '0');
}

TEST_F(JtagDiscoveryTest, FailuresPrintZeroAndEndWith255)
{
    ProgramResult noLibrary = Run("adapter\t8\t1\t1\tA\tx\n", true);
    EXPECT_EQ(noLibrary.exitStatus, 255);
    EXPECT_NE(noLibrary.out.find("Failed to load the shared library: /opt/ztk-jtag/lib64/ztk/ext_libs/libftd2xx.so"),
              std::string::npos)
        << noLibrary.out;
    EXPECT_EQ(noLibrary.out.back(), '0');

    InstallLibrary(NOT_FTD2XX_LIBRARY);
    ProgramResult noFunctions = Run("adapter\t8\t1\t1\tA\tx\n");
    EXPECT_EQ(noFunctions.out, "0");
    EXPECT_EQ(noFunctions.exitStatus, 255);

    sandbox_.WriteFile("/etc/ztk/ztk.conf", "device_info=/share/ztk\n");
    ProgramResult noPrefix = Run("");
    EXPECT_EQ(noPrefix.out, "0");
    EXPECT_EQ(noPrefix.exitStatus, 255);
}

}  // namespace
