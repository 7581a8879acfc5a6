#pragma once

// The simulators' front ends as programs: each sets up its simulated
// device, runs the command given after "--" in a child and ends with the
// command's exit status.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ztk_test {

// The command after the front end's own options (`first` is where they
// end, `options` how the usage line shows them) and an optional "--".
// --help there prints the usage on standard output and exits with status
// 0; no command, or an option the front end does not know, prints it on
// standard error and gives nullptr.
inline char** CommandAfterOptions(int argc, char** argv, int first, const char* options = "")
{
    const char* next = first < argc ? argv[first] : "";
    const bool help = std::strcmp(next, "--help") == 0;
    if (std::strcmp(next, "--") == 0) {
        ++first;
    } else if (next[0] == '-' && !help) {
        std::fprintf(stderr, "%s: unknown option %s\n", argv[0], next);
        first = argc;
    }
    if (help || first >= argc) {
        std::fprintf(help ? stdout : stderr,
                     "usage: %s %s[--] <program> [arguments...]\n"
                     "Runs the program, looked up on PATH, with the simulated devices.\n",
                     argv[0], options);
        if (help) {
            std::exit(0);
        }
        return nullptr;
    }
    return argv + first;
}

// Runs the command, looked up on PATH as a shell does, and returns its exit
// status (1 when it did not exit, 127 when it could not be started).
inline int RunCommand(char** command)
{
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        execvp(command[0], command);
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
