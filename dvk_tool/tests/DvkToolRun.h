#pragma once

// Runs the built dvk_tool as an administrator would, with logging off (on,
// and with a shorter time-out, when DVK_TOOL_TEST_LOG is set while
// debugging), and reads back the files it leaves.

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/FileContent.h"
#include "tests/support/MountSandbox.h"

namespace dvk_tool_test {

inline ztk_test::ProgramResult DvkTool(std::vector<std::string> args, std::vector<std::string> environment = {})
{
    args.insert(args.begin(), DVK_TOOL_PROGRAM);
    environment.insert(environment.begin(), std::getenv("DVK_TOOL_TEST_LOG") ? "ZTK_PRINT_LOG=0" : "ZTK_PRINT_LOG");
    return ztk_test::RunProgram(args, environment, "", std::chrono::seconds(std::getenv("DVK_TOOL_TEST_LOG") ? 10 : 60));
}

inline mode_t Mode(const std::string& path)
{
    struct stat status {};
    lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

}  // namespace dvk_tool_test
