// The simulators' front ends as a person starts them: --help, no command,
// an option they do not know, and a command named as a shell names it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/support/MountSandbox.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;
using ztk_test::ProgramResult;
using ztk_test::RunProgram;

struct Simulator {
    const char* program;
    // Without a command it serves until SIGINT or SIGTERM, where the
    // others have nothing to do.
    bool servesWithoutCommand;
};

void PrintTo(const Simulator& simulator, std::ostream* out)
{
    *out << simulator.program;
}

const Simulator kSimulators[] = {
    {ZTK_SIM_KERNEL_MODULE, false}, {ZTK_SIM_USB_BRIDGE, false}, {ZTK_SIM_GPU_MACHINE, false},
    {ZTK_SIM_REDFISH_BMC, false},   {ZTK_SIM_REMOTE_SERVER, true},
};

class SimulatorProgramTest : public testing::TestWithParam<Simulator> {
protected:
    std::string Program() const { return GetParam().program; }
};

TEST_P(SimulatorProgramTest, HelpPrintsTheUsageOnStandardOutput)
{
    const ProgramResult result = RunProgram({Program(), "--help"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_THAT(result.out, StartsWith("usage: " + Program() + " "));
    EXPECT_THAT(result.out, HasSubstr("PATH"));
    EXPECT_EQ(result.err, "");
}

TEST_P(SimulatorProgramTest, UnknownOptionIsRefusedWithTheUsage)
{
    const ProgramResult result = RunProgram({Program(), "--no-such-option", "sh", "-c", "echo ran"});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_THAT(result.err, HasSubstr("usage: " + Program() + " "));
    EXPECT_EQ(result.out, "");
}

// sh, named as a shell names it, is found on PATH; what it prints and its
// exit status come through. (Under AddressSanitizer the GPU driver's
// stand-in, preloaded into sh, brings the sanitizer's run-time along.)
TEST_P(SimulatorProgramTest, RunsACommandFoundOnPath)
{
    const ProgramResult result =
        RunProgram({Program(), "--", "sh", "-c", "echo ran; exit 7"},
                   {"PATH=/usr/bin:/bin", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
    EXPECT_EQ(result.exitStatus, 7) << result.err;
    EXPECT_THAT(result.out, HasSubstr("ran\n"));
}

TEST_P(SimulatorProgramTest, WithoutCommand)
{
    if (!GetParam().servesWithoutCommand) {
        const ProgramResult result = RunProgram({Program()});
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_THAT(result.err, StartsWith("usage: " + Program() + " "));
        EXPECT_EQ(result.out, "");
        return;
    }
    // Serving once it has told its port; SIGTERM ends it with status 0.
    const ProgramResult result = RunProgram({"/bin/bash", "-c",
                                             R"(coproc "$0"; read -r line <&"${COPROC[0]}"; echo "$line"
                                                kill -TERM "$COPROC_PID"; wait "$COPROC_PID"; echo "status $?")",
                                             Program()});
    EXPECT_THAT(result.out, testing::MatchesRegex("port [0-9]+\nstatus 0\n")) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Simulators, SimulatorProgramTest, testing::ValuesIn(kSimulators),
                         [](const testing::TestParamInfo<Simulator>& info) {
                             const std::string program = info.param.program;
                             return program.substr(program.rfind('/') + 1);
                         });

}  // namespace
