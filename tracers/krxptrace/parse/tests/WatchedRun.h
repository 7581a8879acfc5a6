#pragma once

// A run of a built program that a test watches while it runs: what it prints
// is read as it comes, the test may interrupt it once the output shows what
// it waited for, and the program's own peak memory is taken from its end.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace krxptrace_test {

struct WatchedResult {
    int exitStatus = -1;  // exit code, or 128 + signal number
    std::string out;
    std::string err;
    long peakKb = 0;      // the program's largest resident size
    bool interrupted = false;
};

// Runs argv with the environment changes ("NAME=value", or "NAME" to remove
// it). Once interruptWhen(out, err) holds, the program gets one SIGINT. Once
// stopReadingWhen(out) holds, standard output's reader goes away, as `head`
// does once it has its lines: what the program writes there later is lost.
// A program still running after the timeout is killed (the test then fails
// on what it finds missing).
inline WatchedResult WatchedRun(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                                const std::function<bool(const std::string&, const std::string&)>& interruptWhen = {},
                                const std::function<bool(const std::string&)>& stopReadingWhen = {},
                                std::chrono::seconds timeout = std::chrono::seconds(120))
{
    WatchedResult result;
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        return result;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        for (const std::string& change : environment) {
            const size_t equals = change.find('=');
            if (equals == std::string::npos) {
                unsetenv(change.c_str());
            } else {
                setenv(change.substr(0, equals).c_str(), change.substr(equals + 1).c_str(), 1);
            }
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // SIGPIPE's default action, as from a terminal, whatever the test
        // program inherited.
        signal(SIGPIPE, SIG_DFL);
        // Standard input reads nothing; the descriptor that opened it is not handed on.
        const int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, STDIN_FILENO);
        if (devNull > STDERR_FILENO) {
            close(devNull);
        }
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    int fds[2] = {outPipe[0], errPipe[0]};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool killed = false;
    while (fds[0] >= 0 || fds[1] >= 0) {
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            killed = true;
        }
        pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (poll(polled, 2, 200) < 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0 || (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            char buffer[8192];
            const ssize_t got = read(fds[i], buffer, sizeof buffer);
            if (got > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(got));
            }
            const bool readerGoes = got > 0 && i == 0 && stopReadingWhen && stopReadingWhen(result.out);
            if (readerGoes || got == 0 || (got < 0 && errno != EINTR)) {
                close(fds[i]);
                fds[i] = -1;
            }
        }
        if (!result.interrupted && interruptWhen && interruptWhen(result.out, result.err)) {
            kill(pid, SIGINT);
            result.interrupted = true;
        }
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) == pid) {
        result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.peakKb = usage.ru_maxrss;
    }
    return result;
}

// A reader that stops once it has `count` lines, as `head -<count>` does.
inline std::function<bool(const std::string&)> AfterLines(size_t count)
{
    return [count](const std::string& out) {
        return static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) >= count;
    };
}

// The decoded event lines of a run's output: a 12-digit time, four blanks.
inline std::vector<std::string> DecodedLines(const std::string& out)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) {
            break;
        }
        // A progress bar's carriage return leaves the line after it.
        size_t from = out.rfind('\r', end);
        from = from == std::string::npos || from < start ? start : from + 1;
        const std::string line = out.substr(from, end - from);
        bool timed = line.size() > 16 && line.compare(12, 4, "    ") == 0;
        for (size_t i = 0; timed && i < 12; ++i) {
            timed = std::isxdigit(static_cast<unsigned char>(line[i])) != 0;
        }
        if (timed) {
            lines.push_back(line);
        }
        start = end + 1;
    }
    return lines;
}

}  // namespace krxptrace_test
