// dvk_tool's walk over its arguments, in process: the GPU PCI-id question,
// and how failures end the run.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dvk_tool/tests/InProcessRun.h"

namespace {

using dvk_tool_test::RunWalk;

TEST(DvkToolEntryTest, ArgumentWalk)
{
    const struct {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {{}, "", 0},
        {{"--help", "p", "-P", "--with_planarized_device_pcie"}, "", 0},
        {{"-g", "0x2900"}, "1\n", 0},
        {{"--is_gpu_pci_dev", "10496"}, "1\n", 0},
        {{"-g", "0x12900"}, "1\n", 0}, // the low 16 bits
        {{"-g", "0X2900"}, "1\n", 0},
        {{"-g", "0x1017"}, "0\n", 0},
        {{"-g", "0x2900", "-g", "0x1017"}, "1\n0\n", 0},
        {{"-g", "024400"}, "1\n", 0}, // octal 0x2900
        // A value is the option's: never an option of its own.
        {{"-g", "-g", "0x2900"}, "Exception occurred: Invalid PCI ID: -g\n\n", 255},
        // Numbers are taken whole: a trailing rest, a sign, blanks, a value
        // past the range are refused, and the walk ends there.
        {{"-g", "0x29zz", "-g", "0x2900"}, "Exception occurred: Invalid PCI ID: 0x29zz\n\n", 255},
        {{"-g", "-10496"}, "Exception occurred: Invalid PCI ID: -10496\n\n", 255},
        {{"-g", " 10496"}, "Exception occurred: Invalid PCI ID:  10496\n\n", 255},
        {{"-g", ""}, "Exception occurred: Invalid PCI ID: \n\n", 255},
        {{"-g", "0x1ffffffffffffffff"}, "Exception occurred: Invalid PCI ID: 0x1ffffffffffffffff\n\n", 255},
        {{"-g", "089"}, "Exception occurred: Invalid PCI ID: 089\n\n", 255},
        {{"-g", "0x1017", "-g"}, "0\nException occurred: --is_gpu_pci_dev requires PCI ID argument\n\n", 255},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& arg : c.args) {
            line += "'" + arg + "' ";
        }
        SCOPED_TRACE(line);
        auto run = RunWalk(c.args);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.exitStatus, c.status);
        EXPECT_EQ(run.err, "");
    }
}

}  // namespace
