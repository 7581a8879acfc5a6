#include "shell/utils/Command.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vrk::ztk::shell::utils {

namespace {

constexpr const char* kBash = "/bin/bash";

std::runtime_error SystemError(int error) { return std::runtime_error(std::strerror(error)); }

void CloseFd(int& fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// A child that cannot start bash says why over a close-on-exec pipe and
// exits 127; a successful exec closes the pipe without a word.
[[noreturn]] void ExecBash(const std::string& cmd, int reportFd)
{
    const char* argv[] = {"bash", "-c", cmd.c_str(), nullptr};
    execv(kBash, const_cast<char* const*>(argv));
    int error = errno;
    ssize_t ignored = write(reportFd, &error, sizeof(error));
    (void)ignored;
    _exit(127);
}

// Waits for the child and the report of a failed exec. Returns the errno
// the child reported, 0 when bash started.
int WaitForChild(pid_t pid, int& reportFd, Command& command)
{
    int error = 0;
    ssize_t got;
    do {
        got = read(reportFd, &error, sizeof(error));
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof(error))) {
        error = 0;
    }
    CloseFd(reportFd);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) {
            throw SystemError(errno);
        }
    }
    if (WIFEXITED(wstatus)) {
        command.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        command.signal = WTERMSIG(wstatus);
        command.status = 128 + command.signal;
    }
    return error;
}

void ThrowIfNotStarted(int error)
{
    if (error != 0) {
        throw std::runtime_error(std::string("cannot start ") + kBash + ": " + std::strerror(error));
    }
}

// Moves fd onto target in the child, keeping it open across exec.
void MoveTo(int fd, int target)
{
    if (fd == target) {
        fcntl(fd, F_SETFD, 0);
    } else {
        dup2(fd, target);
    }
}

}  // namespace

void Command::Execute()
{
    status = 0;
    signal = 0;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        throw SystemError(errno);
    }
    std::fflush(nullptr);

    // SIGINT and SIGQUIT stay blocked from before the fork until the shell
    // ignores them, so that a Ctrl+C in between cannot end the shell; the
    // child unblocks them with the dispositions it inherited, which exec
    // makes the default.
    sigset_t interactive, previousMask;
    sigemptyset(&interactive);
    sigaddset(&interactive, SIGINT);
    sigaddset(&interactive, SIGQUIT);
    sigprocmask(SIG_BLOCK, &interactive, &previousMask);

    pid_t pid = fork();
    if (pid < 0) {
        sigprocmask(SIG_SETMASK, &previousMask, nullptr);
        close(report[0]);
        close(report[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        close(report[0]);
        sigprocmask(SIG_SETMASK, &previousMask, nullptr);
        ExecBash(cmd, report[1]);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction previousInt {}, previousQuit {};
    sigaction(SIGINT, &ignore, &previousInt);
    sigaction(SIGQUIT, &ignore, &previousQuit);
    // A Ctrl+C that came while blocked is dropped now that it is ignored.
    sigprocmask(SIG_SETMASK, &previousMask, nullptr);

    close(report[1]);
    int error = 0;
    try {
        error = WaitForChild(pid, report[0], *this);
    } catch (...) {
        sigaction(SIGINT, &previousInt, nullptr);
        sigaction(SIGQUIT, &previousQuit, nullptr);
        throw;
    }
    sigaction(SIGINT, &previousInt, nullptr);
    sigaction(SIGQUIT, &previousQuit, nullptr);
    ThrowIfNotStarted(error);
}

void Command::ExecuteDaemonic()
{
    status = 0;
    signal = 0;
    // in, out, err, and the exec report: read end first.
    int fds[4][2];
    for (int i = 0; i < 4; ++i) {
        if (pipe2(fds[i], O_CLOEXEC) != 0) {
            int error = errno;
            for (int j = 0; j < i; ++j) {
                close(fds[j][0]);
                close(fds[j][1]);
            }
            throw SystemError(error);
        }
    }
    auto closeAll = [&fds] {
        for (auto& pair : fds) {
            CloseFd(pair[0]);
            CloseFd(pair[1]);
        }
    };
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        closeAll();
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        MoveTo(fds[0][0], STDIN_FILENO);
        MoveTo(fds[1][1], STDOUT_FILENO);
        MoveTo(fds[2][1], STDERR_FILENO);
        ExecBash(cmd, fds[3][1]);
    }
    CloseFd(fds[0][0]);
    CloseFd(fds[1][1]);
    CloseFd(fds[2][1]);
    CloseFd(fds[3][1]);

    if (!input.empty()) {
        // A child that ends without reading must not end the shell.
        struct sigaction ignore {}, previousPipe {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &previousPipe);
        size_t written = 0;
        int error = 0;
        while (written < input.size()) {
            ssize_t n = write(fds[0][1], input.data() + written, input.size() - written);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                error = errno;
                break;
            }
            written += static_cast<size_t>(n);
        }
        sigaction(SIGPIPE, &previousPipe, nullptr);
        if (error != 0) {
            CloseFd(fds[0][1]);
            closeAll();
            int ignored;
            while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
            }
            throw SystemError(error);
        }
    }
    CloseFd(fds[0][1]);

    // Both pipes are drained as data comes, so a child that writes more than
    // a pipe holds never blocks.
    int* readers[2] = {&fds[1][0], &fds[2][0]};
    std::string* sinks[2] = {&out, &err};
    while (*readers[0] >= 0 || *readers[1] >= 0) {
        pollfd polled[2];
        for (int i = 0; i < 2; ++i) {
            polled[i] = {*readers[i], POLLIN, 0};
        }
        if (poll(polled, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (*readers[i] < 0 || polled[i].revents == 0) {
                continue;
            }
            char buffer[256];
            ssize_t n = read(*readers[i], buffer, sizeof(buffer));
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                CloseFd(*readers[i]);
            }
        }
    }
    int error = 0;
    try {
        error = WaitForChild(pid, fds[3][0], *this);
    } catch (...) {
        closeAll();
        throw;
    }
    closeAll();
    ThrowIfNotStarted(error);
}

int ExecuteCmd(const std::string& cmd)
{
    Command command;
    command.cmd = cmd;
    command.Execute();
    return command.status;
}

int ExecuteDaemonicCmd(const std::string& cmd, const std::string& input, std::string& out, std::string& err)
{
    Command command;
    command.cmd = cmd;
    command.input = input;
    command.ExecuteDaemonic();
    out = std::move(command.out);
    err = std::move(command.err);
    return command.status;
}

int ExecuteDaemonicCmd(const std::string& cmd, std::string& out, std::string& err)
{
    return ExecuteDaemonicCmd(cmd, "", out, err);
}

int ExecuteDaemonicCmd(const std::string& cmd)
{
    std::string out, err;
    return ExecuteDaemonicCmd(cmd, "", out, err);
}

}  // namespace vrk::ztk::shell::utils
