// The built dvk_tool ends as its walk does (the walk's cases run in process,
// in ArgumentWalkTest.cpp): its answers on standard output, a failure's text
// and status 255.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dvk_tool/tests/DvkToolRun.h"

namespace {

using dvk_tool_test::DvkTool;

TEST(DvkToolEntryTest, TheProgramRunsTheWalk)
{
    auto run = DvkTool({"-g", "0x2900", "--is_gpu_pci_dev", "4119"});
    EXPECT_EQ(run.out, "1\n0\n");
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");

    run = DvkTool({"-g", "0x1017", "-g", "0x29zz", "-g", "0x2900"});
    EXPECT_EQ(run.out, "0\nException occurred: Invalid PCI ID: 0x29zz\n\n");
    EXPECT_EQ(run.exitStatus, 255);
    EXPECT_EQ(run.err, "");
}

}  // namespace
