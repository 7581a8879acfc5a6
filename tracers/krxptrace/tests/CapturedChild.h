#pragma once

// krxptrace's signal and stream cases, each in a child of its own: the stop
// flag, the signal count, the handlers and the streams' watch are
// process-wide.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "tests/support/MountSandbox.h"

namespace krxptrace_test {

const std::string kInterrupted = "\nReceived User ^C, Stopping...\n";

struct ChildOutcome {
    int status;
    std::string out;
    std::string err;
};

inline std::string ReadBack(FILE* file)
{
    std::string text;
    rewind(file);
    char buffer[512];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), file)) > 0;) {
        text.append(buffer, n);
    }
    fclose(file);
    return text;
}

constexpr int kCaseSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGHUP};

// A case in a child of its own, its output caught in files. The
// child starts from the default action of every signal the cases raise,
// unblocked: a test program started by a shell as a background job ignores
// SIGINT and SIGQUIT, one under nohup SIGHUP, and the child would inherit it.
inline ChildOutcome RunCaptured(const std::function<int()>& body)
{
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    const int status = ztk_test::RunInChild(
        [&] {
            sigset_t signals;
            sigemptyset(&signals);
            for (int sig : kCaseSignals) {
                signal(sig, SIG_DFL);
                sigaddset(&signals, sig);
            }
            sigprocmask(SIG_UNBLOCK, &signals, nullptr);
            dup2(fileno(out), STDOUT_FILENO);
            dup2(fileno(err), STDERR_FILENO);
            return body();
        },
        std::chrono::seconds(20));
    return {status, ReadBack(out), ReadBack(err)};
}

}  // namespace krxptrace_test
