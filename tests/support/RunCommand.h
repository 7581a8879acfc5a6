#pragma once

// The simulators' front ends as programs: each sets up its simulated
// device, runs the command given after "--" in a child and ends with the
// command's exit status.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace ztk_test {

// The command after the front end's own options (`first` is where they
// end, `options` how the usage line shows them) and an optional "--";
// nullptr, with the usage printed, when there is none.
inline char** CommandAfterOptions(int argc, char** argv, int first, const char* options = "")
{
    first += first < argc && std::strcmp(argv[first], "--") == 0 ? 1 : 0;
    if (first >= argc) {
        std::fprintf(stderr, "usage: %s %s-- <program> [arguments...]\n", argv[0], options);
        return nullptr;
    }
    return argv + first;
}

// Runs the command and returns its exit status (1 when it did not exit,
// 127 when it could not be started).
inline int RunCommand(char** command)
{
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        execv(command[0], command);
        std::perror(command[0]);
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        std::perror("run the command");
        return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace ztk_test
