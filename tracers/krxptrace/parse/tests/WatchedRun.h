#pragma once

// A run of a built program that a test watches while it runs: what it prints
// is read as it comes, the test may interrupt it, hang it up or let its
// readers go once the output shows what it waited for, and the program's own
// peak memory is taken from its end.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace krxptrace_test {

struct WatchedResult {
    int exitStatus = -1;  // exit code, or 128 + signal number
    std::string out;
    std::string err;
    long peakKb = 0;      // the program's largest resident size
    bool interrupted = false;
};

// What the program's standard output is. Whichever it is, the test sees what
// the program wrote there as it comes, except where nothing can be read back.
enum class StandardOutput {
    kPipe,
    kFile,                         // a regular file
    kFileAtPath,                   // a regular file at WatchOptions::outputPath (on a small tmpfs, say)
    kFull,                         // /dev/full, where every write fails; nothing to read back
    kTerminal,                     // a pseudo-terminal in raw mode, no controlling terminal of the
                                   // program's; its reader going is the terminal hanging up
    kSocket,                       // one end of a Unix socket pair
    kSocketWhosePeerStopsSending,  // the same, its peer's end shut for writing (it still reads)
};

// How a run is watched: what its standard output is, what the test does
// once the output shows what it waited for, and how the program starts. Each
// hook is asked after every read and at least every 200 ms, with what the
// program has written so far.
struct WatchOptions {
    StandardOutput output = StandardOutput::kPipe;
    // Where a kFileAtPath output is; made or emptied.
    std::string outputPath;
    // Once it holds, the program gets one SIGINT, as from ^C.
    std::function<bool(const std::string& out, const std::string& err)> interruptWhen;
    // Once it holds, standard output's reader goes away, as `head` does once
    // it has its lines: the test's end of the pipe, socket or terminal is
    // closed, and what the program writes there later is lost.
    std::function<bool(const std::string& out)> stopReadingWhen;
    // Once it holds, standard error's reader goes.
    std::function<bool(const std::string& out)> stopReadingErrorWhen;
    // Once it holds, the program gets one SIGHUP, as from a terminal that
    // was closed.
    std::function<bool(const std::string& out, const std::string& err)> hangUpWhen;
    // The program starts with SIGHUP ignored, as under nohup; otherwise with
    // its default action, whatever the test program has.
    bool hangUpIgnored = false;
    // The program's limit of the size of a file it writes (RLIMIT_FSIZE).
    rlim_t fileSizeLimit = RLIM_INFINITY;
    // A program still running after this long is killed (the test then
    // fails on what it finds missing).
    std::chrono::seconds timeout = std::chrono::seconds(120);
};

// Runs argv with the environment changes ("NAME=value", or "NAME" to remove
// it), watched as the options say. Returns once the program has ended and
// all it wrote where the test can read it back has been read.
inline WatchedResult WatchedRun(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                                const WatchOptions& options = {})
{
    WatchedResult result;
    int outEnds[2] = {-1, -1};  // the test's end, the program's
    int errPipe[2];
    bool made = false;
    switch (options.output) {
    case StandardOutput::kPipe:
        made = pipe2(outEnds, O_CLOEXEC) == 0;
        break;
    case StandardOutput::kFile:
        // Anonymous: nothing is left behind, whatever /tmp is.
        outEnds[0] = memfd_create("watched-standard-output", MFD_CLOEXEC);
        outEnds[1] = outEnds[0] >= 0 ? fcntl(outEnds[0], F_DUPFD_CLOEXEC, 0) : -1;
        made = outEnds[1] >= 0;
        break;
    case StandardOutput::kFileAtPath:
        outEnds[1] = open(options.outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        outEnds[0] = open(options.outputPath.c_str(), O_RDONLY | O_CLOEXEC);
        made = outEnds[0] >= 0 && outEnds[1] >= 0;
        break;
    case StandardOutput::kFull:
        outEnds[1] = open("/dev/full", O_WRONLY | O_CLOEXEC);
        made = outEnds[1] >= 0;
        break;
    case StandardOutput::kTerminal: {
        outEnds[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[64] = "";
        made = outEnds[0] >= 0 && grantpt(outEnds[0]) == 0 && unlockpt(outEnds[0]) == 0 &&
               ptsname_r(outEnds[0], name, sizeof name) == 0;
        // Opened here, before the program leaves the test's session: it is
        // no controlling terminal of the program's. Raw, so lines stay whole.
        outEnds[1] = made ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        termios raw {};
        made = outEnds[1] >= 0 && tcgetattr(outEnds[1], &raw) == 0;
        cfmakeraw(&raw);
        made = made && tcsetattr(outEnds[1], TCSANOW, &raw) == 0;
        break;
    }
    case StandardOutput::kSocket:
    case StandardOutput::kSocketWhosePeerStopsSending:
        made = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, outEnds) == 0;
        if (made && options.output == StandardOutput::kSocketWhosePeerStopsSending) {
            shutdown(outEnds[0], SHUT_WR);
        }
        break;
    }
    if (!made || pipe2(errPipe, O_CLOEXEC) != 0) {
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
        if (options.output == StandardOutput::kTerminal) {
            setsid();
        }
        if (options.fileSizeLimit != RLIM_INFINITY) {
            const rlimit fileSize = {options.fileSizeLimit, options.fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &fileSize);
        }
        // SIGPIPE's and SIGHUP's actions as from a terminal, whatever the
        // test program inherited.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGHUP, options.hangUpIgnored ? SIG_IGN : SIG_DFL);
        // Standard input reads nothing; the descriptor that opened it is not handed on.
        const int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, STDIN_FILENO);
        if (devNull > STDERR_FILENO) {
            close(devNull);
        }
        dup2(outEnds[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(outEnds[1]);
    close(errPipe[1]);
    const bool outIsFile =
        options.output == StandardOutput::kFile || options.output == StandardOutput::kFileAtPath;
    const int outFile = outIsFile ? outEnds[0] : -1;  // read back from where the program is
    int fds[2] = {outIsFile ? -1 : outEnds[0], errPipe[0]};
    const auto readBackFile = [&] {
        char buffer[8192];
        ssize_t got = 0;
        while (outFile >= 0 &&
               (got = pread(outFile, buffer, sizeof buffer, static_cast<off_t>(result.out.size()))) > 0) {
            result.out.append(buffer, static_cast<size_t>(got));
        }
    };
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    bool killed = false;
    bool hungUp = false;
    bool ended = false;
    int status = 0;
    rusage usage{};
    // Until the program has ended and what it wrote is read.
    while (!ended || fds[0] >= 0 || fds[1] >= 0) {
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
            if (got == 0 || (got < 0 && errno != EINTR)) {
                close(fds[i]);
                fds[i] = -1;
            }
        }
        readBackFile();
        if (fds[0] >= 0 && options.stopReadingWhen && options.stopReadingWhen(result.out)) {
            close(fds[0]);
            fds[0] = -1;
        }
        if (fds[1] >= 0 && options.stopReadingErrorWhen && options.stopReadingErrorWhen(result.out)) {
            close(fds[1]);
            fds[1] = -1;
        }
        if (!ended && !hungUp && options.hangUpWhen && options.hangUpWhen(result.out, result.err)) {
            kill(pid, SIGHUP);
            hungUp = true;
        }
        if (!ended && !result.interrupted && options.interruptWhen && options.interruptWhen(result.out, result.err)) {
            kill(pid, SIGINT);
            result.interrupted = true;
        }
        if (!ended && wait4(pid, &status, WNOHANG, &usage) == pid) {
            ended = true;
            result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            result.peakKb = usage.ru_maxrss;
        }
    }
    // What the program wrote to the file after the last look and before it
    // ended.
    readBackFile();
    if (outFile >= 0) {
        close(outFile);
    }
    return result;
}

// Whether a text has appeared in an output that only grows. Each look reads
// only what came since the one before, so that a harness watching a long,
// busy run keeps up with it; once seen, it stays seen.
class Appears {
public:
    explicit Appears(std::string text) : text_(std::move(text)) {}

    bool operator()(const std::string& output)
    {
        if (!seen_ && output.size() >= text_.size()) {
            seen_ = output.find(text_, from_) != std::string::npos;
            from_ = output.size() - text_.size() + 1;
        }
        return seen_;
    }

private:
    std::string text_;
    size_t from_ = 0;
    bool seen_ = false;
};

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
