// The trace configuration file, read for a device family without a device
// (as parse mode reads it): the header, comments and empty lines, event
// lines with their enable values, and the ids the events receive.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>

#include "tests/support/MountSandbox.h"
#include "tracers/krxptrace/config/tests/TracedDevice.h"
#include "tracers/krxptrace/config/ptrc_configurator.h"

namespace {

using Configured = std::map<uint32_t, std::string>;

// Without a device the hardware has 32 event ids, so events without a unit
// are numbered from 32; units keep their database ids (ITRACE1 is 1 and
// Main_PhyUC 9 for this family).
struct CfgCase {
    const char* name;
    std::string text;
    int status;
    std::string out;
    std::string err;  // the path of the file stands for "@"
    Configured configured;
};

// gtest finds this PrintTo overload by argument-dependent lookup and uses it wherever it prints a
// CfgCase, such as a failing case's parameter, so only the case's name appears and its file text
// does not.
void PrintTo(const CfgCase& c, std::ostream* out)
{
    *out << c.name;
}

class CfgFileTest : public ::testing::TestWithParam<CfgCase> {
protected:
    // One sandbox serves every test of the suite: it is made before the first test, with a tmpfs
    // at /etc/ztk, and deleted after the last.
    static void SetUpTestSuite()
    {
        sandbox_ = new ztk_test::MountSandbox();
        sandbox_->Tmpfs("/etc/ztk");
    }
    static void TearDownTestSuite()
    {
        delete sandbox_;
        sandbox_ = nullptr;
    }

    void SetUp() override
    {
        // hwEventIdCount is process-wide and would otherwise keep a count from an earlier test; at
        // -1, with no device open, the count falls back to 32, which is why events without a unit
        // start at 32.
        hwEventIdCount = -1;
        session.deviceName = "Linqor8";
        // initDB's own output is captured and thrown away, so each case's expected stdout holds
        // only what parseCfgFile prints. The capture is ended before the test body starts its own.
        testing::internal::CaptureStdout();
        ASSERT_EQ(session.initDB(), 0);
        testing::internal::GetCapturedStdout();
        // Every test uses this one scratch path; Write creates the file and TearDown removes it.
        params.cfg = krxptrace_test::ScratchPath("cfg_file_test.cfg");
    }

    void TearDown() override { std::remove(params.cfg.c_str()); }

    // Binary mode keeps "\r\n" exactly as given, and trunc drops the previous case's text. The
    // temporary stream is flushed and closed at the end of the statement, before parseCfgFile
    // opens the file.
    void Write(const std::string& text) { std::ofstream(params.cfg, std::ios::binary | std::ios::trunc) << text; }

    std::string WithPath(std::string text)
    {
        // Each '@' is replaced by the path, and the next search starts after the inserted text, so
        // an '@' inside the path itself is not replaced again. With "a@b@" and a 10-character
        // path, the first '@' is at 1 and the next search starts at 11.
        for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + params.cfg.size())) {
            text.replace(at, 1, params.cfg);
        }
        return text;
    }

    static ztk_test::MountSandbox* sandbox_;
    CmdLineParserParams params;
    SessionData session;
    PtrcConfigure configurator;
};

ztk_test::MountSandbox* CfgFileTest::sandbox_ = nullptr;

TEST_P(CfgFileTest, Reads)
{
    const CfgCase& c = GetParam();
    Write(c.text);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = configurator.parseCfgFile(params, session);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, WithPath(c.err));
    EXPECT_EQ(session.eventDb.configuredEvents, c.configured);
    // Besides the id map, each configured name must be flagged as configured in the database; at()
    // throws for a name that is not there, which fails the test.
    for (const auto& [id, name] : c.configured) {
        EXPECT_TRUE(session.eventDb.events.at(name).configured) << name;
    }
}

// The header names Linqor8, the device SetUp gives the session, so it passes verifyCfgDeviceType.
const std::string kHeader = "OP1 Linqor8\n";
const std::string kWrongFormat = "cfg file is in wrong format\n";

// Cases are named Case0, Case1 and so on by index, and PrintTo shows the description. Units keep
// their database ids, and other events take 32, 33 and so on in line order. A bad line stops the
// read with status 6, keeping the events of earlier lines but none after. "0", "000" and
// "4294967296" leave an event unconfigured without an error, "2abc" configures it, and a value
// beyond 64 bits is rejected. A header without a device name gives 3.
INSTANTIATE_TEST_SUITE_P(
    Configurator, CfgFileTest,
    testing::Values(
        CfgCase{"events of units and others, comments and empty lines",
                kHeader + "# ITRACE2 would be 2\n\nOP4 ITRACE1 1\n\tOP4   SXP_DOORBELL   1  b0_3  extra\n"
                          "OP4 Main_PhyUC 5\nOP4 RXT_CQE_WRITE 1",
                0, "", "", Configured{{1, "ITRACE1"}, {9, "Main_PhyUC"}, {32, "SXP_DOORBELL"}, {33, "RXT_CQE_WRITE"}}},
        CfgCase{"ids in the order of the lines; a repeated event gets another",
                kHeader + "OP4 RXT_CQE_WRITE 1\nOP4 SXP_DOORBELL 1\nOP4 RXT_CQE_WRITE 1\n", 0, "", "",
                Configured{{32, "RXT_CQE_WRITE"}, {33, "SXP_DOORBELL"}, {34, "RXT_CQE_WRITE"}}},
        CfgCase{"carriage returns are blanks between tokens", "OP1 Linqor8\r\nOP4 SXP_DOORBELL 1\r\n", 0, "", "",
                Configured{{32, "SXP_DOORBELL"}}},
        CfgCase{"enable values", kHeader + "OP4 ITRACE0 0\nOP4 ITRACE1 000\nOP4 ITRACE2 4294967296\nOP4 ITRACE3 2abc\n",
                0, "", "", Configured{{3, "ITRACE3"}}},
        CfgCase{"an unknown event is only a warning",
                kHeader + "OP4 NO_SUCH_EVENT 1\nOP4 ITRACE4 1\n", 0,
                "Warning - Event NO_SUCH_EVENT does not exist in DB, event will be ignored\n", "",
                Configured{{4, "ITRACE4"}}},
        CfgCase{"an enable value that is no number", kHeader + "OP4 ITRACE1 1\nOP4 ITRACE2 x\nOP4 ITRACE3 1\n", 6, "",
                "cfg file is in wrong format, event enable value = x , expected a number.\n",
                Configured{{1, "ITRACE1"}}},
        CfgCase{"an event line without its value", kHeader + "OP4 ITRACE2\n", 6, "",
                "cfg file is in wrong format, event enable value =  , expected a number.\n", Configured{}},
        CfgCase{"an unknown event needs no value", kHeader + "OP4 NO_SUCH_EVENT\n", 0,
                "Warning - Event NO_SUCH_EVENT does not exist in DB, event will be ignored\n", "", Configured{}},
        CfgCase{"a value beyond 64 bits", kHeader + "OP4 ITRACE2 18446744073709551616\n", 6, "",
                "cfg file is in wrong format, event enable value = 18446744073709551616 , expected a number.\n",
                Configured{}},
        CfgCase{"a line of blanks is not empty", kHeader + "OP4 ITRACE1 1\n   \nOP4 ITRACE2 1\n", 6, "", kWrongFormat,
                Configured{{1, "ITRACE1"}}},
        CfgCase{"a lone carriage return", kHeader + "\r\n", 6, "", kWrongFormat, Configured{}},
        CfgCase{"a comment after blanks is no comment", kHeader + "  # note\n", 6, "", kWrongFormat, Configured{}},
        CfgCase{"another tag", kHeader + "op4 ITRACE1 1\n", 6, "", kWrongFormat, Configured{}},
        CfgCase{"a comment before the header", "# trace\n" + kHeader, 6, "",
                kWrongFormat + "Failed to read cfg file \"@\"\n", Configured{}},
        CfgCase{"an empty file", "", 6, "", kWrongFormat + "Failed to read cfg file \"@\"\n", Configured{}},
        CfgCase{"a header without a device", "OP1\nOP4 ITRACE1 1\n", 3, "",
                "Failed to read device name from cfg file header line [OP1]\nFailed to read cfg file \"@\"\n",
                Configured{}},
        CfgCase{"a header for another device", "OP1 Linqor7\nOP4 ITRACE1 1\n", 6, "",
                "cfg file for [Linqor7] does not match current device [Linqor8]\nFailed to read cfg file \"@\"\n",
                Configured{}},
        CfgCase{"the device's name must match in case", "OP1 linqor8\n", 6, "",
                "cfg file for [linqor8] does not match current device [Linqor8]\nFailed to read cfg file \"@\"\n",
                Configured{}}),
    [](const testing::TestParamInfo<CfgCase>& info) { return "Case" + std::to_string(info.index); });

TEST_F(CfgFileTest, FileThatDoesNotOpen)
{
    // The directory does not exist, so both readers fail at open with ENOENT's text and return 6.
    params.cfg = krxptrace_test::ScratchPath("no_such_dir/trace.cfg");
    std::string name = "kept";
    testing::internal::CaptureStderr();
    EXPECT_EQ(configurator.parseCfgFile(params, session), 6);
    EXPECT_EQ(configurator.getDeviceNameFromCfgFile(params, name), 6);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              WithPath("Failed to open cfg file \"@\", Reason: No such file or directory\n"
                       "Failed to open cfg file \"@\", Reason: No such file or directory\n"));
}

// Blanks after the tag and tokens after the name are accepted, and only the name is taken. Corvel3
// is not checked against the session's device here.
TEST_F(CfgFileTest, DeviceNameOfTheHeader)
{
    Write("OP1   Corvel3 more\nOP4 x 1\n");
    std::string name;
    EXPECT_EQ(configurator.getDeviceNameFromCfgFile(params, name), 0);
    EXPECT_EQ(name, "Corvel3");
}

// Events without a unit are numbered up to 255; beyond, none is left.
TEST_F(CfgFileTest, NoIdLeft)
{
    std::string text = kHeader;
    // The ids 32 through 255 make 224 lines. Each repeat of SXP_DOORBELL takes a new id, so the
    // one line after them finds none left: the read fails with 6, and the 224 ids already given
    // stay, the highest being 255.
    for (int i = 32; i <= 255; ++i) {
        text += "OP4 SXP_DOORBELL 1\n";
    }
    Write(text + "OP4 RXT_CQE_WRITE 1\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(configurator.parseCfgFile(params, session), 6);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to get Hw event id for RXT_CQE_WRITE\nfailed to get ID for event\n");
    EXPECT_EQ(session.eventDb.configuredEvents.size(), 224u);
    EXPECT_EQ(session.eventDb.configuredEvents.rbegin()->first, 255u);
}

}  // namespace
