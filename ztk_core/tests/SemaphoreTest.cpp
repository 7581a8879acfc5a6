#include "ztk_core/ztk_core_utils/semaphores/BaseSemaphore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <thread>

#include "tests/support/AnotherUser.h"
#include "tests/support/MountSandbox.h"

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
    EXPECT_EQ(semaphore.Lock(), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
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
