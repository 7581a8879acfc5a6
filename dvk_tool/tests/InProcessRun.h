#pragma once

// Runs dvk_tool's walk inside the test process, for simulated peers that
// only this process reaches (I2C masters behind the device classes' node
// calls, the in-band fabric behind the stand-in MAD library).

#include <string>
#include <utility>
#include <vector>

#include "dvk_tool/DVKTool.h"
#include "tests/support/RunEntry.h"

namespace dvk_tool_test {

inline ztk_test::ProgramResult RunWalk(std::vector<std::string> args)
{
    return ztk_test::RunEntry(DvkToolMain, "dvk_tool", std::move(args));
}

}  // namespace dvk_tool_test
