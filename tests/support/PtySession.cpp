/*
 * Runs a program on a 40-by-120 pseudo-terminal and keeps the master end, where keys are written
 * and the program's output is read. Every wait reads through ReadSome, which appends to output_.
 * WaitFor hands that text out in order, moving consumed_ past each match. WaitForPrompt and
 * WaitForEchoOff poll the terminal's modes until the program changes them, and WaitExit reaps the
 * child. Failures go through ADD_FAILURE, so a test carries on with whatever output came.
 */
#include "tests/support/PtySession.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace ztk_test {

PtySession::PtySession(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                       const std::string& directory)
{
    // The pointers point into argv and environment, which are alive until execve; execve needs
    // both lists to end with nullptr.
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& entry : environment) {
        env.push_back(const_cast<char*>(entry.c_str()));
    }
    env.push_back(nullptr);
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 120;
    // forkpty gives the child the slave side as its terminal; pid_ is 0 in the child and negative
    // on failure.
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
        // The test runner may have left signals blocked or ignored.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        if (chdir(directory.c_str()) == 0) {
            execve(args[0], args.data(), env.data());
        }
        // Reached only when chdir or execve fails, so WaitExit then reports 126.
        _exit(126);
    }
    if (pid_ < 0) {
        ADD_FAILURE() << "forkpty: " << std::strerror(errno);
    }
}

PtySession::~PtySession()
{
    if (pid_ > 0) {
        int status;
        // Only a child that is still running is killed; it is then reaped so that no zombie is
        // left.
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    if (master_ >= 0) {
        close(master_);
    }
}

void PtySession::Type(const std::string& keys)
{
    size_t written = 0;
    while (written < keys.size()) {
        ssize_t n = write(master_, keys.data() + written, keys.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write error other than EINTR, or a zero-byte write, fails the test and drops the rest
        // of the keys.
        if (n <= 0) {
            ADD_FAILURE() << "typing: " << std::strerror(errno);
            return;
        }
        written += static_cast<size_t>(n);
    }
}

bool PtySession::ReadSome(int timeoutMs)
{
    pollfd polled{master_, POLLIN, 0};
    int ready = poll(&polled, 1, timeoutMs);
    if (ready <= 0) {
        // A timeout or an interrupted poll means "no output yet, keep going"; any other poll error
        // gives false.
        return ready == 0 || errno == EINTR;
    }
    char buffer[4096];
    ssize_t n = read(master_, buffer, sizeof(buffer));
    if (n > 0) {
        output_.append(buffer, static_cast<size_t>(n));
        return true;
    }
    // End of input or a read error gives false, so callers stop waiting instead of running out
    // their deadline.
    return n < 0 && errno == EINTR;
}

std::string PtySession::WaitFor(const std::string& text, std::chrono::seconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto found = output_.find(text, consumed_);
        if (found != std::string::npos) {
            // Example: consumed_ is 10 and "ok" is found at 15, so this returns characters 10
            // through 16 and consumed_ becomes 17.
            std::string seen = output_.substr(consumed_, found + text.size() - consumed_);
            consumed_ = found + text.size();
            return seen;
        }
        if (std::chrono::steady_clock::now() > deadline || !ReadSome(50)) {
            ADD_FAILURE() << "did not see \"" << text << "\" in:\n" << output_.substr(consumed_);
            std::string seen = output_.substr(consumed_);
            consumed_ = output_.size();
            return seen;
        }
    }
}

std::string PtySession::WaitForPrompt(const std::string& text, std::chrono::seconds timeout)
{
    std::string seen = WaitFor(text, timeout);
    WaitForModeOff(ICANON, "\"" + text + "\"", timeout);
    return seen;
}

void PtySession::WaitForEchoOff(std::chrono::seconds timeout)
{
    WaitForModeOff(ECHO, "the wait", timeout);
}

void PtySession::WaitForModeOff(tcflag_t flag, const std::string& after, std::chrono::seconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    termios modes {};
    // The master reports the terminal's modes.
    while (tcgetattr(master_, &modes) == 0 && (modes.c_lflag & flag) != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the terminal kept local mode " << flag << " after " << after;
            break;
        }
        ReadSome(5);
    }
}

int PtySession::WaitExit(std::chrono::seconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            // Drains output the child left before ending, stopping at 16 MiB (1 << 24 bytes) or
            // once poll finds nothing ready.
            while (ReadSome(0) && output_.size() < (1u << 24)) {
                pollfd polled{master_, POLLIN, 0};
                if (poll(&polled, 1, 0) <= 0) {
                    break;
                }
            }
            // Example: a child killed by SIGKILL (9) gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the program did not end; output:\n" << output_;
            return -1;
        }
        ReadSome(20);
    }
}

}  // namespace ztk_test
