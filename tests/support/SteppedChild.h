#pragma once

// A child process that a test walks through its system calls one stop at a
// time (ptrace: a stop on entering each call and one on leaving it), so that
// the test can look at it, or end it, between any two steps of what it does.

#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace ztk_test {

class SteppedChild {
public:
    // Forks a child that runs body and exits with its result. The child runs
    // freely until body raises SIGSTOP; the walk starts there. A body that
    // ends before is simply over.
    explicit SteppedChild(const std::function<int()>& body)
    {
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ < 0) {
            std::perror("fork");
            std::abort();
        }
        if (pid_ == 0) {
            int status = ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? body() : 97;
            std::fflush(nullptr);
            _exit(status);
        }
        if (Wait() && WSTOPSIG(status_) == SIGSTOP) {
            // The child ends with the test process, whatever happens to the test.
            ptrace(PTRACE_SETOPTIONS, pid_, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
        }
    }
    ~SteppedChild()
    {
        if (!over_) {
            Kill(SIGKILL);
        }
    }
    SteppedChild(const SteppedChild&) = delete;
    SteppedChild& operator=(const SteppedChild&) = delete;

    // Runs the child to its next stop at a system call; false when it ended
    // instead. Signals it gets on the way are delivered as they would be.
    bool Step()
    {
        int signal = 0;
        while (!over_) {
            ptrace(PTRACE_SYSCALL, pid_, nullptr, signal);
            if (!Wait()) {
                return false;
            }
            if (WSTOPSIG(status_) == (SIGTRAP | 0x80)) {
                return true;
            }
            signal = WSTOPSIG(status_);
        }
        return false;
    }

    // True when the child is stopped on entering system call number call.
    bool Entering(long call) const
    {
        __ptrace_syscall_info info{};
        return !over_ && ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof(info), &info) > 0 &&
               info.op == PTRACE_SYSCALL_INFO_ENTRY && static_cast<long>(info.entry.nr) == call;
    }

    // Ends the stopped child with signal, by the signal's default action as
    // an untraced process meets it: the call it is stopped in goes on (or,
    // when it waits, is cut short) and the signal ends the process after it.
    // SIGKILL ends it where it stands; a call it is about to enter is not
    // made.
    void Kill(int signal)
    {
        if (over_) {
            return;
        }
        kill(pid_, signal);
        if (signal != SIGKILL) {
            ptrace(PTRACE_DETACH, pid_, nullptr, 0);
        }
        while (Wait()) {
        }
    }

    // Lets the child run to its end untraced; its exit status, or 128 plus
    // the signal that ended it.
    int Finish()
    {
        if (!over_) {
            ptrace(PTRACE_DETACH, pid_, nullptr, 0);
            while (Wait()) {
            }
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }

private:
    // The child's next change; false (and over) when it ended.
    bool Wait()
    {
        while (waitpid(pid_, &status_, 0) < 0) {
            if (errno != EINTR) {
                over_ = true;
                return false;
            }
        }
        over_ = !WIFSTOPPED(status_);
        return !over_;
    }

    pid_t pid_ = -1;
    int status_ = 0;
    bool over_ = false;
};

}  // namespace ztk_test
