#include "ztk_core/ztk_core_utils/semaphores/BaseSemaphore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tests/support/MountSandbox.h"

namespace ztk_core {
namespace {

using namespace std::chrono_literals;

// Each test uses a name of its own and removes it from the system at the end
// (the product never removes one).
class SemaphoreTest : public testing::Test {
protected:
    void SetUp() override
    {
        name_ = "ztk_test_sem_" + std::to_string(getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name();
        unsetenv("DISABLE_LINUX_SEMAPHORE");
    }
    void TearDown() override
    {
        sem_unlink(name_.c_str());
        unsetenv("DISABLE_LINUX_SEMAPHORE");
    }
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

TEST_F(SemaphoreTest, EachNameHasItsOwnProcessWideObject)
{
    auto& bridge = GetSemaphoreInstance("upb_semaphore");
    auto& adapter = GetSemaphoreInstance("zqusb_semaphore");
    EXPECT_NE(bridge.get(), adapter.get());
    EXPECT_EQ(bridge.get(), GetSemaphoreInstance("upb_semaphore").get());
}

}  // namespace
}  // namespace ztk_core
