/*
 * Tests the Linux OperatingSystemAPI and the free functions beside it against the real kernel.
 * Anything that changes process-wide state runs in a child, through ztk_test::RunInChild or
 * forkpty, so the test process keeps its own; such state includes descriptors 0 to 2, a seccomp
 * filter and terminal settings. Files go into MountSandbox tmpfs mounts at their real paths.
 * Children report back through pipes or exit codes. The parent closes its copies of the write ends
 * before reading, so each read stops at end of file.
 */
#include "ztk_core/ztk_core_utils/OperatingSystemAPI.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/MountSandbox.h"

namespace ztk_core {
namespace {

class OperatingSystemTest : public testing::Test {
protected:
    // Each test gets a fresh Linux implementation through the factory.
    void SetUp() override { CreateOperatingSystemAPI(os_); }
    std::unique_ptr<OperatingSystemAPI> os_;
};

TEST_F(OperatingSystemTest, JoinPathAlwaysInsertsASlash)
{
    // A slash is added even after one that is already there, which gives "//" for a directory
    // ending in a slash.
    EXPECT_EQ(os_->JoinPath("/var/log/ztk/", "a.log"), "/var/log/ztk//a.log");
    EXPECT_EQ(os_->JoinPath("dir", "file"), "dir/file");
}

TEST_F(OperatingSystemTest, ExecutableNameAndDirectory)
{
    char path[4096] = {};
    // readlink does not terminate the string, so one byte is held back and the zeroed buffer
    // supplies the terminator.
    ASSERT_GT(readlink("/proc/self/exe", path, sizeof(path) - 1), 0);
    std::filesystem::path self(path);
    EXPECT_EQ(os_->GetExecutableName(), self.filename().string());
    EXPECT_EQ(os_->GetExecutableDirectory(), self.parent_path().string());
    // The log directory is a fixed path ending in a slash, not derived from the executable's
    // location.
    EXPECT_EQ(os_->GetLogDirectory(), "/var/log/ztk/");
    EXPECT_EQ(os_->GetProcessId(), getpid());
    EXPECT_EQ(os_->GetPageSize(), sysconf(_SC_PAGESIZE));
}

TEST_F(OperatingSystemTest, ExecutablePathWithoutSlashIsBothNameAndDirectory)
{
    // Only GetExecutablePath is replaced, so name and directory still come from Linux's own
    // splitting. With no slash in the path, both are the whole path.
    struct NoSlash : Linux {
        std::string GetExecutablePath() override { return "krxptrace"; }
    } os;
    EXPECT_EQ(os.GetExecutableName(), "krxptrace");
    EXPECT_EQ(os.GetExecutableDirectory(), "krxptrace");
}

TEST_F(OperatingSystemTest, SwapWordBytesSwapsWholeWordsOnly)
{
    struct Case {
        int32_t count;
        std::array<uint8_t, 12> expected;
    };
    // The count is in bytes, and only whole 4-byte words are reversed. 12 swaps three words; 10
    // swaps two and leaves bytes 8 to 11 as they were; 3, 0 and -4 swap nothing.
    const Case cases[] = {
        {12, {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8}},
        {10, {3, 2, 1, 0, 7, 6, 5, 4, 8, 9, 10, 11}},
        {3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {-4, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        uint32_t words[3];
        uint8_t* bytes = reinterpret_cast<uint8_t*>(words);
        for (int i = 0; i < 12; ++i) bytes[i] = static_cast<uint8_t>(i);
        os_->SwapWordBytes(words, c.count);
        EXPECT_EQ(0, std::memcmp(bytes, c.expected.data(), 12));
    }
}

TEST_F(OperatingSystemTest, CreateDirectory)
{
    ztk_test::MountSandbox sandbox;
    sandbox.Tmpfs("/var/log/ztk");
    // With the umask at zero, the mode checked below is the one CreateDirectory asks for, not one
    // narrowed by the process mask. The mask is restored right after the call.
    mode_t savedMask = umask(0);
    EXPECT_EQ(os_->CreateDirectory("/var/log/ztk/new"), 0);
    umask(savedMask);
    struct stat st {};
    ASSERT_EQ(stat("/var/log/ztk/new", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // never writable by others
    // Creating an existing directory returns EEXIST instead of throwing.
    EXPECT_EQ(os_->CreateDirectory("/var/log/ztk/new"), EEXIST);
    struct Refusal {
        const char* path;
        std::function<void()> make;
        const char* error;
    };
    // The cases run in order, and the symbolic link points at the directory made above. Each make
    // sets up its path before CreateDirectory is called, and each call must throw runtime_error
    // with exactly the given text, trailing slash included. "open" is chmodded after mkdir because
    // mkdir's mode passes through the restored umask.
    const Refusal refusals[] = {
        {"/var/log/ztk/missing/child", [] {}, "Cannot create the directory: /var/log/ztk/missing/child"},
        // Root writes its log files into what it gets here.
        {"/var/log/ztk/theirs/", [] { mkdir("/var/log/ztk/theirs", 0755); chown("/var/log/ztk/theirs", 65534, 65534); },
         "Cannot use the directory /var/log/ztk/theirs/: belongs to another user (uid 65534)"},
        {"/var/log/ztk/open", [] { mkdir("/var/log/ztk/open", 0777); chmod("/var/log/ztk/open", 0777); },
         "Cannot use the directory /var/log/ztk/open: is writable by other users"},
        {"/var/log/ztk/link/", [] { symlink("/var/log/ztk/new", "/var/log/ztk/link"); },
         "Cannot use the directory /var/log/ztk/link/: is a symbolic link"},
    };
    for (const auto& refusal : refusals) {
        refusal.make();
        try {
            os_->CreateDirectory(refusal.path);
            ADD_FAILURE() << refusal.path << ": expected a runtime error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), refusal.error);
        }
    }
}

TEST_F(OperatingSystemTest, FileExistsFollowsWhatAnInputStreamOpens)
{
    ztk_test::MountSandbox sandbox;
    sandbox.Tmpfs("/etc/ztk");
    sandbox.WriteFile("/etc/ztk/present", "x");
    // The file is made inside the tmpfs, so only this test's present and absent names decide the
    // results.
    EXPECT_TRUE(os_->FileExists("/etc/ztk/present"));
    EXPECT_FALSE(os_->FileExists("/etc/ztk/absent"));
}

TEST_F(OperatingSystemTest, SuppressAndRestoreStderr)
{
    testing::internal::CaptureStderr();
    fputs("before ", stderr);
    // SuppressStderr returns the descriptor that RestoreStderr needs. Everything written between
    // the two calls is lost, so the capture holds exactly "before after".
    int saved = os_->SuppressStderr();
    fputs("hidden ", stderr);
    EXPECT_EQ(os_->RestoreStderr(saved), 0);
    fputs("after", stderr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "before after");
}

TEST_F(OperatingSystemTest, HostNameFitsItsBuffer)
{
    char name[64] = {};
    // GetHostName is given no size, and the test expects it to fill at most the 64 bytes here.
    // strnlen lets a 64-byte name with no terminator compare against the system's name cut to 64.
    ASSERT_EQ(os_->GetHostName(name), 0);
    char expected[256] = {};
    gethostname(expected, sizeof(expected));
    EXPECT_EQ(std::string(name, strnlen(name, sizeof(name))), std::string(expected).substr(0, 64));
}

// What a sleep asks of the kernel, without sleeping: in a child whose sleep
// system calls trap to a handler that records the time asked for and makes
// the call return at once.
struct AskedSleep {
    // calls counts the trapped sleep calls; seconds and nanoseconds stay -1 until the first one.
    int calls = 0;
    long seconds = -1;
    long nanoseconds = -1;
};
// asked is a global because the SIGSYS handler has no other way to reach it. Only the child's copy
// is ever written.
AskedSleep asked;

#if defined(__x86_64__)
void RecordSleep(int, siginfo_t* info, void* context)
{
    // On x86-64 the first system call argument is in RDI and the third in RDX. nanosleep takes the
    // time as its first argument, and clock_nanosleep takes it third, after the clock and the
    // flags.
    auto* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    const auto* time = reinterpret_cast<const timespec*>(
        info->si_syscall == SYS_nanosleep ? registers[REG_RDI] : registers[REG_RDX]);
    ++asked.calls;
    asked.seconds = time->tv_sec;
    asked.nanoseconds = time->tv_nsec;
    // RAX carries the system call's result, so setting it to 0 makes the trapped call report
    // success at once without sleeping.
    registers[REG_RAX] = 0;
}

bool TrapSleeps()
{
    // The filter allows every call made under another architecture. On x86-64 it loads the call
    // number and jumps to the final SECCOMP_RET_TRAP for nanosleep (skipping two) or
    // clock_nanosleep (skipping one), and allows everything else. A trapped call raises SIGSYS
    // instead of running.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_nanosleep, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clock_nanosleep, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    struct sigaction action {};
    action.sa_sigaction = RecordSleep;
    action.sa_flags = SA_SIGINFO;
    // The handler is installed before the filter so the first trapped call finds it.
    // PR_SET_NO_NEW_PRIVS lets a process without CAP_SYS_ADMIN install the filter. Neither step
    // can be undone, which is why the test runs in a child.
    return sigaction(SIGSYS, &action, nullptr) == 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
#endif

TEST_F(OperatingSystemTest, SleepOfZeroOrLessReturns)
{
#if defined(__x86_64__)
    // The filter and the handler stay for the rest of the process, so everything runs in a child
    // whose exit code names the failed check.
    const int status = ztk_test::RunInChild([this] {
        if (!TrapSleeps()) {
            return 10;
        }
        // Zero, a negative value and INT32_MIN must not reach the kernel at all.
        os_->SleepMilliseconds(0);
        os_->SleepMilliseconds(-5);
        os_->SleepMilliseconds(INT32_MIN);
        if (asked.calls != 0) {
            return 1; // zero or less sleeps at all
        }
        // 1500 ms splits into 1 whole second and 500 ms, which is 500000000 ns; likewise 1 ms
        // becomes 0 s and 1000000 ns.
        os_->SleepMilliseconds(1500);
        if (asked.calls != 1 || asked.seconds != 1 || asked.nanoseconds != 500000000) {
            return 2;
        }
        os_->SleepMilliseconds(1);
        if (asked.calls != 2 || asked.seconds != 0 || asked.nanoseconds != 1000000) {
            return 3;
        }
        return 0;
    });
    EXPECT_EQ(status, 0) << "1: a sleep of zero or less; 2, 3: not the time given; 10: no trap";
#else
    GTEST_SKIP() << "the sleep calls are trapped on x86-64 only";
#endif
}

// The child reads a line from a pseudo-terminal with echo off; the parent
// types the line and checks that the terminal did not echo it and that the
// settings came back.
TEST_F(OperatingSystemTest, ReadLineWithoutEchoThroughAPseudoTerminal)
{
    // The pipe is made before forkpty so the child inherits its write end for the report.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    int master = -1;
    // forkpty gives the child the pseudo-terminal's other side as its controlling terminal and
    // standard descriptors, while the parent talks to it through master.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(report[0]);
        std::unique_ptr<OperatingSystemAPI> os;
        CreateOperatingSystemAPI(os);
        char line[32] = {};
        // The child expects 0 back with echo switched on again afterwards. It reports the line,
        // the result and the echo state joined by "|".
        int restored = os->ReadLineWithoutEcho(line, sizeof(line));
        termios after{};
        tcgetattr(STDIN_FILENO, &after);
        std::string text = std::string(line) + "|" + std::to_string(restored) + "|" +
                           ((after.c_lflag & ECHO) ? "echo" : "silent");
        ssize_t ignored = write(report[1], text.data(), text.size());
        (void)ignored;
        // _exit ends the child without running the test process's exit handlers.
        _exit(0);
    }
    // Closing the parent's write end lets the report read below end when the child exits.
    close(report[1]);
    // Wait until the child has switched echo off before typing, however long
    // that takes; a child that ended without doing so ends the wait.
    for (;;) {
        termios now{};
        ASSERT_EQ(tcgetattr(master, &now), 0);
        if (!(now.c_lflag & ECHO)) break;
        // WNOHANG returns 0 while the child is still running. Any other result means the child
        // ended before turning echo off, and the ASSERT leaves the loop.
        ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the child ended with echo on";
        usleep(1000);
    }
    // The newline ends the child's read, and the reported line comes back without it.
    ASSERT_EQ(write(master, "s3cret\n", 7), 7);
    std::string reported;
    char buffer[128];
    for (ssize_t n; (n = read(report[0], buffer, sizeof(buffer))) > 0;) reported.append(buffer, n);
    int status = 0;
    waitpid(pid, &status, 0);

    std::string echoed;
    // Non-blocking, the read takes only what the terminal already holds and stops once it is
    // empty.
    fcntl(master, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(master, buffer, sizeof(buffer))) > 0;) echoed.append(buffer, n);
    close(master);
    close(report[0]);

    EXPECT_EQ(reported, "s3cret|0|echo");
    // The terminal's output may hold other text, but not the typed line.
    EXPECT_EQ(echoed.find("s3cret"), std::string::npos) << echoed;
}

// What the standard descriptors are once some are closed and /dev/null is
// put on them, in a child (they are the test's own): the call's result, then
// for each of 0 to 2 "given" (as before), "null" (/dev/null, read-write,
// kept across exec), "closed" or "other", then whether the call left a
// further descriptor open. Standard output and error are one pipe, whose
// text comes back in *said.
std::string AfterClosing(const std::vector<int>& closed, bool devNullMissing, std::string* said)
{
    int err[2], report[2];
    // Both pipes are close-on-exec, but dup2 clears that flag on its copies, so descriptors 0 to 2
    // made below do not carry it.
    if (pipe2(err, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
        return "no pipes";
    }
    const int status = ztk_test::RunInChild([&] {
        // Standard output and error both lead to err's write end. Its read end becomes descriptor
        // 0, which makes standard input a pipe the child can recognise later.
        dup2(err[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        if (dup2(err[0], STDIN_FILENO) != STDIN_FILENO) {
            return 1;
        }
        // The device and inode of each of 0 to 2 are recorded before any is closed, so a
        // descriptor still "given" can be told from a replacement.
        struct stat given[3];
        for (int fd = 0; fd < 3; ++fd) {
            fstat(fd, &given[fd]);
        }
        // A mount namespace of the child's own with an empty /dev.
        if (devNullMissing &&
            (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount("ztk-test", "/dev", "tmpfs", 0, nullptr) != 0)) {
            return 2;
        }
        for (int fd : closed) {
            close(fd);
        }
        // Where a further open would land: 0 to 2 are taken or closed by hand.
        const int lowestFree = fcntl(report[1], F_DUPFD, 3);
        close(lowestFree);
        std::string text = OpenDevNullOnClosedStandardDescriptors() ? "true" : "false";
        for (int fd = 0; fd < 3; ++fd) {
            struct stat now {};
            if (fstat(fd, &now) != 0) {
                text += " closed";
            } else if (now.st_dev == given[fd].st_dev && now.st_ino == given[fd].st_ino) {
                text += " given";
            } else if (S_ISCHR(now.st_mode) && now.st_rdev == makedev(1, 3) &&
                       (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR && fcntl(fd, F_GETFD) == 0) {
                text += " null";
            } else {
                text += " other";
            }
        }
        if (fcntl(lowestFree, F_GETFD) >= 0) {
            text += " and a further descriptor";
        }
        // The child returns 3 if the report was cut short.
        return write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3;
    });
    // RunInChild has already returned the child's status, so both pipes hold all they will get.
    // Closing the write ends lets each read stop at end of file.
    close(err[1]);
    close(report[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(report[0], buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    for (ssize_t n; (n = read(err[0], buffer, sizeof(buffer))) > 0;) {
        said->append(buffer, static_cast<size_t>(n));
    }
    close(report[0]);
    close(err[0]);
    // A child that failed its setup returns a text naming its status in place of the report, so
    // the comparison shows the code.
    return status == 0 ? text : "child ended with " + std::to_string(status);
}

// Only the closed ones are given /dev/null, and where it cannot be opened
// that ends the call, said on standard error while that is open; all three
// open, nothing is opened and the call cannot fail.
TEST(OpenDevNullOnClosedStandardDescriptorsTest, ClosedOnesGetDevNullOrTheCallFails)
{
    // program_invocation_short_name is glibc's short name of the running program, and the expected
    // message starts with it.
    const std::string cannot = std::string(program_invocation_short_name) + ": cannot open /dev/null on the closed ";
    const struct {
        std::vector<int> closed;
        bool devNullMissing;
        std::string after;
        std::string said;
    } cases[] = {
        {{}, false, "true given given given", ""},
        {{0}, false, "true null given given", ""},
        {{1}, false, "true given null given", ""},
        {{2}, false, "true given given null", ""},
        {{0, 2}, false, "true null given null", ""},
        {{0, 1, 2}, false, "true null null null", ""},
        {{}, true, "true given given given", ""},
        {{1}, true, "false given closed given", cannot + "descriptor 1: No such file or directory\n"},
        {{0, 1}, true, "false closed closed given", cannot + "descriptor 0: No such file or directory\n"},
        {{2}, true, "false given given closed", ""},
    };
    // Without /dev, the cases {1} and {0, 1} show the call stopping at the first descriptor it
    // cannot fill and saying so. With 2 closed nothing can be said, so only the false result shows
    // the failure. With all three open, the missing /dev makes no difference.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.closed) + (c.devNullMissing ? " without /dev/null" : ""));
        std::string said;
        EXPECT_EQ(AfterClosing(c.closed, c.devNullMissing, &said), c.after);
        EXPECT_EQ(said, c.said);
    }
}

// Where a child's standard output leads when it finishes it.
enum class Output { kPipe, kFile, kDevFull, kPipeWithoutReader, kClosed };

struct Finished {
    // status stays -1 when FinishInChild's setup fails and it returns {} before any child runs.
    int status = -1;
    std::string said;    // on standard error
    std::string written; // what reached the pipe or file
};

// ReadAll reads until end of file or an error, so every copy of the write end must be closed
// first.
std::string ReadAll(int fd)
{
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// A child started as every program starts, whose standard output leads to
// output, runs program and returns FinishStandardOutput(status, 7). The
// descriptors are the test's own, hence the child.
Finished FinishInChild(Output output, const std::function<void()>& program, int status)
{
    int err[2], out[2];
    // A memfd holds the file case's output in memory, with nothing on disk.
    const int file = memfd_create("standard-output", MFD_CLOEXEC);
    if (file < 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        return {};
    }
    Finished finished;
    finished.status = ztk_test::RunInChild([&] {
        // The child starts as a program does, with closed standard descriptors given /dev/null,
        // and then sends standard error to the err pipe. It returns 100 if this setup fails.
        if (!OpenDevNullOnClosedStandardDescriptors() || dup2(err[1], STDERR_FILENO) != STDERR_FILENO) {
            return 100;
        }
        int gone[2];
        switch (output) {
        case Output::kPipe:
            dup2(out[1], STDOUT_FILENO);
            break;
        case Output::kFile:
            dup2(file, STDOUT_FILENO);
            break;
        case Output::kDevFull:
            // /dev/full opens for writing but fails every write with ENOSPC.
            dup2(open("/dev/full", O_WRONLY | O_CLOEXEC), STDOUT_FILENO);
            break;
        case Output::kPipeWithoutReader:
            // A write meets EPIPE, not the signal, as under a parent that
            // ignores SIGPIPE.
            if (pipe2(gone, O_CLOEXEC) != 0 || signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
                // The child returns 101 if the reader-less pipe or the SIGPIPE setting fails.
                return 101;
            }
            close(gone[0]);
            dup2(gone[1], STDOUT_FILENO);
            break;
        case Output::kClosed:
            close(STDOUT_FILENO);
            break;
        }
        program();
        // FinishStandardOutput's result becomes the child's exit status. The cases expect 7 when
        // the output failed, otherwise the status passed in.
        return FinishStandardOutput(status, 7);
    });
    close(err[1]);
    close(out[1]);
    finished.said = ReadAll(err[0]);
    // The child's descriptor shares the memfd's file offset, which its writes left at the end, so
    // the parent rewinds before reading.
    finished.written = output == Output::kFile ? (lseek(file, 0, SEEK_SET), ReadAll(file)) : ReadAll(out[0]);
    close(err[0]);
    close(out[0]);
    close(file);
    return finished;
}

// Standard output that could not be written, whichever way it was written,
// is said once and fails the run, unless the run failed already or its
// reader went away on purpose; what was written reaches a pipe or file in
// the order written and leaves the status as it was.
TEST(FinishStandardOutputTest, AFailedWriteIsSaidOnceAndFailsTheRun)
{
    // The text after "Reason: " is the standard message for the failing error, as the cases show
    // for ENOSPC, EPIPE, EBADF and EIO.
    const std::string line = "Failed to write standard output, Reason: ";
    const auto both = [] {
        std::cout << "through the stream\n";
        std::printf("through stdio\n");
    };
    const auto stream = [] { std::cout << "through the stream" << std::endl; };
    const auto stdio = [] { std::printf("through stdio\n"); };
    const struct {
        const char* what;
        Output output;
        std::function<void()> program;
        int status;
        Finished finished;
    } cases[] = {
        {"a pipe", Output::kPipe, both, 0, {0, "", "through the stream\nthrough stdio\n"}},
        {"a file, the run failed", Output::kFile, both, 3, {3, "", "through the stream\nthrough stdio\n"}},
        {"/dev/full through std::cout", Output::kDevFull, stream, 0, {7, line + "No space left on device\n", ""}},
        {"/dev/full through stdio", Output::kDevFull, stdio, 0, {7, line + "No space left on device\n", ""}},
        {"/dev/full, the run failed", Output::kDevFull, stream, 3, {3, line + "No space left on device\n", ""}},
        {"/dev/full, stdio unbuffered", Output::kDevFull,
         [] {
             // With stdout unbuffered, the printf writes at once and fails inside the program
             // itself, and then the line carries no reason.
             std::setvbuf(stdout, nullptr, _IONBF, 0);
             std::printf("through stdio\n");
         },
         0, {7, "Failed to write standard output\n", ""}},
        {"a pipe whose reader is gone", Output::kPipeWithoutReader, both, 0, {7, line + "Broken pipe\n", ""}},
        {"a pipe whose reader is gone, taken as a stop", Output::kPipeWithoutReader,
         [&] {
             stream();
             // The note comes after a write that met EPIPE, and it turns that failure into a clean
             // stop with status 0 and nothing said.
             NoteStandardOutputReaderGone();
         },
         0, {0, "", ""}},
        {"closed, nothing written", Output::kClosed, [] {}, 0, {0, "", ""}},
        {"closed, written", Output::kClosed, stdio, 0, {7, line + "Bad file descriptor\n", ""}},
        {"a pipe, a failure of the program's own write noted", Output::kPipe,
         [&] {
             stdio();
             // Of two noted failures only the first, EIO, is said, and the text written before the
             // notes still reaches the pipe.
             NoteStandardOutputFailure(EIO);
             NoteStandardOutputFailure(ENOSPC);
         },
         0, {7, line + "Input/output error\n", "through stdio\n"}},
        {"/dev/full, said before", Output::kDevFull,
         [&] {
             stream();
             // Saying the failure twice before finishing still leaves a single line on standard
             // error.
             SayStandardOutputFailure();
             SayStandardOutputFailure();
         },
         0, {7, line + "No space left on device\n", ""}},
    };
    // A run that already failed keeps its status 3 even when the output failure is said. Each case
    // runs in a fresh child, so no state carries over between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Finished finished = FinishInChild(c.output, c.program, c.status);
        EXPECT_EQ(finished.status, c.finished.status);
        EXPECT_EQ(finished.said, c.finished.said);
        EXPECT_EQ(finished.written, c.finished.written);
    }
}

TEST(FormatStringTest, StackAndHeapPaths)
{
    // 1023 characters plus the terminator fill 1024 bytes, 1024 characters need 1025, and 5000
    // need far more, so the lengths fall on both sides of 1024 bytes.
    std::string exact(1023, 'a');
    std::string over(1024, 'b');
    std::string large(5000, 'c');
    EXPECT_EQ(FormatString("%s", exact.c_str()), exact);
    EXPECT_EQ(FormatString("%s", over.c_str()), over);
    EXPECT_EQ(FormatString("%s-%d", large.c_str(), 7), large + "-7");
    EXPECT_EQ(FormatString("0x%08x", 0x1234u), "0x00001234");
    EXPECT_EQ(FormatString("%s", ""), "");
}

TEST(FormatStringTest, EncodingErrorNamesTheFormat)
{
    // Formatting fails on a wide character that cannot be converted. FormatString then returns the
    // fixed text followed by the format itself, not the arguments.
    const wchar_t invalid[] = {static_cast<wchar_t>(0xD800), 0};  // a lone surrogate has no encoding
    EXPECT_EQ(FormatString("%ls", invalid), "encoding error formatting string :%ls");
}

}  // namespace
}  // namespace ztk_core
