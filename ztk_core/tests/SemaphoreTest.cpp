#include "ztk_core/ztk_core_utils/semaphores/BaseSemaphore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "tests/support/AnotherUser.h"
#include "tests/support/MountSandbox.h"
#include "tests/support/SteppedChild.h"

namespace ztk_core {
namespace {

using namespace std::chrono_literals;

// Each test has the system's semaphore directory to itself (a tmpfs, open to
// all as the real one is) and a name of its own.
class SemaphoreTest : public testing::Test {
protected:
    void SetUp() override
    {
        sandbox_.Tmpfs("/dev/shm");
        ASSERT_EQ(chmod("/dev/shm", 01777), 0);
        name_ = "ztk_test_sem_" + std::to_string(getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name();
        unsetenv("DISABLE_LINUX_SEMAPHORE");
    }
    void TearDown() override { unsetenv("DISABLE_LINUX_SEMAPHORE"); }

    std::string ObjectPath() const { return "/dev/shm/sem." + name_; }
    // The semaphore's count, as any process sees it.
    int Value() const
    {
        int value = -1;
        sem_t* system = sem_open(name_.c_str(), 0);
        if (system != SEM_FAILED) {
            sem_getvalue(system, &value);
            sem_close(system);
        }
        return value;
    }
    // A holder that takes the lock, holds it over one system call and gives
    // it back, walked from the moment it has opened the semaphore; it ends
    // with 0, or 10 when its lock timed out. phase, when given, tells how far
    // it got.
    enum Phase : int { kTaking, kHolding, kGivingBack };
    std::function<int()> Holder(std::chrono::milliseconds lockTimeout, std::atomic<int>* phase = nullptr) const
    {
        return [this, lockTimeout, phase] {
            LinuxBaseSemaphore semaphore(lockTimeout);
            if (semaphore.Init(name_) != 0) {
                return 1;
            }
            raise(SIGSTOP);
            if (semaphore.Lock() != 0) {
                return errno == ETIMEDOUT ? 10 : 2;
            }
            if (phase != nullptr) {
                phase->store(kHolding);
            }
            sched_yield();
            if (phase != nullptr) {
                phase->store(kGivingBack);
            }
            return semaphore.Unlock() == 0 ? 0 : 3;
        };
    }

    ztk_test::MountSandbox sandbox_;
    std::string name_;
};

TEST_F(SemaphoreTest, LockAndUnlockInOneProcess)
{
    LinuxBaseSemaphore semaphore(200ms);
    ASSERT_EQ(semaphore.Init(name_), 0u);
    EXPECT_EQ(semaphore.GetName(), name_);
    EXPECT_EQ(semaphore.Lock(), 0);
    EXPECT_EQ(semaphore.Unlock(), 0);
    EXPECT_EQ(semaphore.Lock(), 0);
    EXPECT_EQ(semaphore.Unlock(), 0);
}

// A second process holds the lock: our wait ends with ETIMEDOUT instead of
// hanging, and succeeds once the holder lets go.
TEST_F(SemaphoreTest, WaitForAHolderInAnotherProcessIsBounded)
{
    int held[2], release[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        LinuxBaseSemaphore semaphore;
        if (semaphore.Init(name_) != 0 || semaphore.Lock() != 0) _exit(1);
        char c = 'h';
        if (write(held[1], &c, 1) != 1) _exit(2);
        if (read(release[0], &c, 1) != 1) _exit(3);
        _exit(semaphore.Unlock() == 0 ? 0 : 4);
    }
    char c;
    ASSERT_EQ(read(held[0], &c, 1), 1);

    LinuxBaseSemaphore semaphore(150ms);
    ASSERT_EQ(semaphore.Init(name_), 0u);
    errno = 0;
    EXPECT_EQ(semaphore.Lock(), -1);
    EXPECT_EQ(errno, ETIMEDOUT);

    ASSERT_EQ(write(release[1], "r", 1), 1);
    int status = 0;
    waitpid(holder, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(semaphore.Lock(), 0);
    EXPECT_EQ(semaphore.Unlock(), 0);
}

TEST_F(SemaphoreTest, UnlinkLeavesTheSystemSemaphoreForOtherHolders)
{
    LinuxBaseSemaphore semaphore(100ms);
    ASSERT_EQ(semaphore.Init(name_), 0u);
    ASSERT_EQ(semaphore.Lock(), 0);
    EXPECT_EQ(semaphore.Unlink(), 0);

    // A newcomer must still find the lock taken.
    LinuxBaseSemaphore newcomer(100ms);
    ASSERT_EQ(newcomer.Init(name_), 0u);
    EXPECT_EQ(newcomer.Lock(), -1);
    EXPECT_EQ(semaphore.Unlock(), 0);
    EXPECT_EQ(newcomer.Lock(), 0);
    EXPECT_EQ(newcomer.Unlock(), 0);
}

TEST_F(SemaphoreTest, DisabledByEnvironmentDoesNothing)
{
    setenv("DISABLE_LINUX_SEMAPHORE", "", 1);
    LinuxBaseSemaphore semaphore(100ms);
    EXPECT_EQ(semaphore.Init(name_), 0u);
    EXPECT_EQ(semaphore.GetName(), "");
    EXPECT_EQ(semaphore.Lock(), 0);
    EXPECT_EQ(semaphore.Lock(), 0);  // nothing was taken
    EXPECT_EQ(semaphore.Unlock(), 0);
    EXPECT_EQ(semaphore.Unlink(), 0);
    sem_t* system = sem_open(name_.c_str(), 0);
    EXPECT_EQ(system, SEM_FAILED);  // never created
}

TEST_F(SemaphoreTest, OperationsOnAnUnopenedSemaphoreFail)
{
    LinuxBaseSemaphore semaphore;
    EXPECT_EQ(semaphore.Lock(), -1);
    EXPECT_EQ(semaphore.Unlock(), -1);
}

TEST_F(SemaphoreTest, InitFailureIsReportedAsTwo)
{
    LinuxBaseSemaphore semaphore;
    EXPECT_EQ(semaphore.Init("a/b/not-a-valid-name"), 2u);
}

// What another user (or a fault) leaves under the name is refused, named,
// before it is used: an empty object would kill the caller with SIGBUS on
// first use, another user's could be held or emptied by them at will.
TEST_F(SemaphoreTest, AnObjectThatIsNotASemaphoreOfRootsOrTheCallersIsRefused)
{
    struct Case {
        const char* what;
        std::function<int()> plant;
        bool asAnotherUser;
        std::string reason;
    };
    const std::string object = ObjectPath();
    const std::string holder = "/dev/shm/" + name_ + ".holder";
    const Case cases[] = {
        {"another user's empty object", [&] { return close(open(object.c_str(), O_CREAT | O_RDWR, 0666)); }, true,
         "belongs to another user (uid 65534)"},
        {"another user's semaphore at 0", [&] {
             sem_t* theirs = sem_open(name_.c_str(), O_CREAT, 0666, 0);
             return theirs == SEM_FAILED ? 1 : sem_close(theirs);
         }, true, "belongs to another user (uid 65534)"},
        {"root's empty object", [&] { return close(open(object.c_str(), O_CREAT | O_RDWR, 0600)); }, false,
         "is 0 bytes, not a semaphore's " + std::to_string(sizeof(sem_t))},
        {"a link", [&] { return symlink("/dev/shm/elsewhere", object.c_str()); }, true,
         "cannot open: Too many levels of symbolic links"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.asAnotherUser ? ztk_test::RunAsAnotherUser(c.plant) : c.plant(), 0);
        LinuxBaseSemaphore semaphore(100ms);
        EXPECT_EQ(semaphore.Init(name_), 2u);
        EXPECT_EQ(semaphore.GetError(), object + ": " + c.reason);
        EXPECT_EQ(semaphore.Lock(), -1);
        ASSERT_EQ(unlink(object.c_str()), 0);
    }

    // The holder file beside it is checked the same way.
    ASSERT_EQ(ztk_test::RunAsAnotherUser([&] { return close(open(holder.c_str(), O_CREAT | O_RDWR, 0666)); }), 0);
    LinuxBaseSemaphore semaphore(100ms);
    EXPECT_EQ(semaphore.Init(name_), 2u);
    EXPECT_EQ(semaphore.GetError(), holder + ": belongs to another user (uid 65534)");
}

// A holder killed while it holds the semaphore locks nobody out: the next
// caller takes its place, and the semaphore still lets one holder in at a
// time afterwards.
TEST_F(SemaphoreTest, AHolderKilledWhileHoldingDoesNotLockOutLaterCallers)
{
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        LinuxBaseSemaphore semaphore;
        if (semaphore.Init(name_) != 0 || semaphore.Lock() != 0) _exit(1);
        if (write(held[1], "h", 1) != 1) _exit(2);
        pause();
        _exit(3);
    }
    char c;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    kill(holder, SIGKILL);
    int status = 0;
    waitpid(holder, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    LinuxBaseSemaphore next(2000ms);
    ASSERT_EQ(next.Init(name_), 0u) << next.GetError();
    ASSERT_EQ(next.Lock(), 0);
    LinuxBaseSemaphore other(150ms);
    ASSERT_EQ(other.Init(name_), 0u);
    EXPECT_EQ(other.Lock(), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(next.Unlock(), 0);
    EXPECT_EQ(other.Lock(), 0);
    EXPECT_EQ(other.Unlock(), 0);

    sem_t* system = sem_open(name_.c_str(), 0);
    ASSERT_NE(system, SEM_FAILED);
    int value = -1;
    sem_getvalue(system, &value);
    EXPECT_EQ(value, 1);
    sem_close(system);
}

// A holder killed at any step of taking, holding and giving back the lock
// (before, inside and after its wait, before and after each mark), by SIGKILL
// or by SIGTERM or SIGINT left to their default action, locks nobody out: the
// next caller gets the lock at once, or after its time limit where the holder
// died between taking the count and marking it, and the one count remains.
TEST_F(SemaphoreTest, AHolderKilledAtAnyStepLocksNobodyOut)
{
    for (int signal : {SIGKILL, SIGTERM, SIGINT}) {
        int steps = 0;
        for (bool reached = true; reached; ++steps) {
            SCOPED_TRACE(std::string(strsignal(signal)) + " after " + std::to_string(steps) + " steps");
            ztk_test::SteppedChild holder(Holder(LinuxBaseSemaphore::kDefaultLockTimeout));
            for (int step = 0; step < steps && reached; ++step) {
                reached = holder.Step();
            }
            if (reached) {
                holder.Kill(signal);
            } else {
                ASSERT_EQ(holder.Finish(), 0) << "the holder's own run";
            }
            LinuxBaseSemaphore next(300ms);
            ASSERT_EQ(next.Init(name_), 0u);
            ASSERT_EQ(next.Lock(), 0) << std::strerror(errno);
            ASSERT_EQ(next.Unlock(), 0);
            ASSERT_EQ(Value(), 1);
        }
        EXPECT_GT(steps, 10);
    }
}

// Killed inside its wait for another program's holder: once that holder lets
// go, the next caller gets the lock at once.
TEST_F(SemaphoreTest, AHolderKilledWhileWaitingLocksNobodyOut)
{
    for (int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        sem_t* other = sem_open(name_.c_str(), O_CREAT, 0600, 1);
        ASSERT_NE(other, SEM_FAILED);
        ASSERT_EQ(sem_wait(other), 0);
        ztk_test::SteppedChild holder(Holder(LinuxBaseSemaphore::kDefaultLockTimeout));
        bool waiting = false;
        while (!waiting && holder.Step()) {
            waiting = holder.Entering(SYS_futex);
        }
        ASSERT_TRUE(waiting);
        holder.Kill(signal);
        ASSERT_EQ(sem_post(other), 0);
        sem_close(other);

        LinuxBaseSemaphore next(LinuxBaseSemaphore::kDefaultLockTimeout);
        ASSERT_EQ(next.Init(name_), 0u);
        ASSERT_EQ(next.Lock(), 0) << std::strerror(errno);
        EXPECT_EQ(next.Unlock(), 0);
        EXPECT_EQ(Value(), 1);
    }
}

// A live holder stopped at any step keeps what it has: a caller meanwhile
// gets the lock only from a holder that has not taken it yet (which then
// waits, and times out while the caller holds it) or has given it back.
TEST_F(SemaphoreTest, ALiveHolderStoppedAtAnyStepKeepsItsLock)
{
    void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* phase = new (shared) std::atomic<int>(kTaking);
    int steps = 0, refused = 0;
    for (bool reached = true; reached; ++steps) {
        SCOPED_TRACE("after " + std::to_string(steps) + " steps");
        phase->store(kTaking);
        ztk_test::SteppedChild holder(Holder(100ms, phase));
        for (int step = 0; step < steps && reached; ++step) {
            reached = holder.Step();
        }
        const int at = phase->load();
        LinuxBaseSemaphore caller(100ms);
        ASSERT_EQ(caller.Init(name_), 0u);
        const bool taken = caller.Lock() == 0;
        const int error = errno;
        const int status = holder.Finish();
        if (taken) {
            EXPECT_NE(at, kHolding);
            EXPECT_EQ(status, at == kTaking ? 10 : 0);
            EXPECT_EQ(caller.Unlock(), 0);
        } else {
            ++refused;
            EXPECT_EQ(error, ETIMEDOUT);
            EXPECT_EQ(status, 0);
        }
        ASSERT_EQ(Value(), 1);
    }
    EXPECT_GT(refused, 5) << "the holder's steps between taking and giving back";
    munmap(shared, sizeof(std::atomic<int>));
}

// Another program meeting at the same name (through sem_open, without the
// holder file) is waited for, never overtaken; two threads on one object
// exclude each other as two processes do.
TEST_F(SemaphoreTest, OtherProgramsAndOtherThreadsAreWaitedFor)
{
    sem_t* foreign = sem_open(name_.c_str(), O_CREAT, 0600, 1);
    ASSERT_NE(foreign, SEM_FAILED);
    ASSERT_EQ(sem_wait(foreign), 0);
    LinuxBaseSemaphore semaphore(150ms);
    ASSERT_EQ(semaphore.Init(name_), 0u) << semaphore.GetError();
    // A wait that timed out leaves nothing behind that would let the next
    // caller take the other program's count as lost.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(semaphore.Lock(), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
    }
    ASSERT_EQ(sem_post(foreign), 0);
    ASSERT_EQ(semaphore.Lock(), 0);
    EXPECT_EQ(sem_trywait(foreign), -1);

    int result = 0, error = 0;
    std::thread second([&] {
        result = semaphore.Lock();
        error = errno;
    });
    second.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, ETIMEDOUT);
    EXPECT_EQ(semaphore.Unlock(), 0);
    second = std::thread([&] { result = semaphore.Lock() == 0 && semaphore.Unlock() == 0 ? 0 : -1; });
    second.join();
    EXPECT_EQ(result, 0);
    sem_close(foreign);
}

TEST_F(SemaphoreTest, EachNameHasItsOwnProcessWideObject)
{
    auto& bridge = GetSemaphoreInstance("upb_semaphore");
    auto& adapter = GetSemaphoreInstance("zqusb_semaphore");
    EXPECT_NE(bridge.get(), adapter.get());
    EXPECT_EQ(bridge.get(), GetSemaphoreInstance("upb_semaphore").get());
}

}  // namespace
}  // namespace ztk_core
