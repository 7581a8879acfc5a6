#pragma once

// Runs dvk_tool's walk inside the test process, for simulated peers that
// only this process reaches (I2C masters behind the device classes' node
// calls, the in-band fabric behind the stand-in MAD library).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dvk_tool/DVKTool.h"
#include "tests/support/MountSandbox.h"

namespace dvk_tool_test {

inline ztk_test::ProgramResult RunWalk(std::vector<std::string> args)
{
    args.insert(args.begin(), "dvk_tool");
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    ztk_test::ProgramResult result;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    result.exitStatus = DvkToolMain(static_cast<int>(args.size()), argv.data());
    result.out = testing::internal::GetCapturedStdout();
    result.err = testing::internal::GetCapturedStderr();
    return result;
}

}  // namespace dvk_tool_test
