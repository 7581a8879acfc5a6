#pragma once

// Runs a program's entry inside the test process, its output captured: for
// tables of command lines that would otherwise start the program per row,
// and for simulated peers only this process reaches.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/MountSandbox.h"

namespace ztk_test {

// `entry` gets argv as the program's main would, `program` as argv[0].
template <typename Entry>
ProgramResult RunEntry(Entry entry, const char* program, std::vector<std::string> args)
{
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    ProgramResult result;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    result.exitStatus = entry(static_cast<int>(args.size()), argv.data());
    result.out = testing::internal::GetCapturedStdout();
    result.err = testing::internal::GetCapturedStderr();
    return result;
}

}  // namespace ztk_test
