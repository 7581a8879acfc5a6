// Lock files under /tmp/dvkkestrun_lockfiles, and the BAR gateway that takes
// them around each access.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/sim/SimulatedMachine.h"
#include "tests/support/AnotherUser.h"
#include "zqcr/tests/Resources.h"
#include "zqcr/zqcr.h"
#include "zqcr/zqcr_lock_file.h"

namespace {

using ztk_sim::DeviceModel;
using ztk_sim::KernelModuleFs;
using ztk_sim::SimulatedMachine;

// The directory under /tmp where create_lock puts one file per name. Each LockFileTest mounts a
// fresh tmpfs here.
constexpr const char* kDirectory = "/tmp/dvkkestrun_lockfiles";

// Another process holding a lock on a file until it is told to let go.
class LockHolder {
public:
    // Forks a child that opens path itself and takes flock LOCK_EX on that open file, so the lock
    // conflicts with any descriptor in this process. The child reports 'y' or 'n' over ready, then
    // blocks reading release. The constructor returns only after that report, so locked() is
    // settled. If the open fails, fd is -1, flock fails and the child reports 'n'.
    explicit LockHolder(const std::string& path)
    {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = fork();
        if (pid_ == 0) {
            // Each side closes the pipe ends it does not use. This lets the child's read on
            // release see end-of-file once the parent closes its write end.
            close(ready[0]);
            close(release[1]);
            int fd = open(path.c_str(), O_RDWR);
            char c = flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &c, 1);
            (void)!read(release[0], &c, 1);
            // _exit skips the exit handlers of the test process, which belong to the parent.
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        char c = 0;
        // If the child dies before writing, read returns 0 and locked_ stays false.
        locked_ = read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
        release_ = release[1];
    }
    ~LockHolder()
    {
        // Closing the write end wakes the child, which exits and so drops its lock. waitpid reaps
        // it, so the lock is gone by the time the destructor returns.
        close(release_);
        waitpid(pid_, nullptr, 0);
    }
    bool locked() const { return locked_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool locked_ = false;
};

class LockFileTest : public ::testing::Test {
protected:
    // A fresh tmpfs per test, so modes, owners and files start clean.
    void SetUp() override { sandbox.Tmpfs(kDirectory); }
    ztk_test::MountSandbox sandbox;
};

TEST_F(LockFileTest, CreatesTheLockFile)
{
    // The descriptor must be 3 or above, clear of the standard streams.
    int fd = create_lock("zq4123_pci_cr0_mem", 1);
    ASSERT_GE(fd, 3);
    struct stat st {};
    ASSERT_EQ(stat("/tmp/dvkkestrun_lockfiles/zq4123_pci_cr0_mem", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a file others can open, others can hold";
    EXPECT_EQ(lock_file_op(fd, LOCK_EX), 0);
    EXPECT_EQ(lock_file_op(fd, LOCK_UN), 0);
    close(fd);
    // lock_file_op treats descriptor 0 as "no lock" and succeeds without locking.
    EXPECT_EQ(lock_file_op(0, LOCK_EX), 0) << "descriptor 0: no lock";
}

TEST_F(LockFileTest, RefusesADirectoryOthersCanWriteOrOwn)
{
    struct Case {
        mode_t mode;
        uid_t owner;
    } cases[] = {{0777, 0}, {0775, 0}, {0757, 0}, {0755, 1000}};
    for (const auto& c : cases) {
        ASSERT_EQ(chmod(kDirectory, c.mode), 0);
        ASSERT_EQ(chown(kDirectory, c.owner, 0), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(create_lock("x_mem", 1), -1) << std::oct << c.mode << " owner " << c.owner;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "create_lock: Failed to create lock file dir: /tmp/dvkkestrun_lockfiles\n");
        EXPECT_NE(access("/tmp/dvkkestrun_lockfiles/x_mem", F_OK), 0);
    }
}

// Another user who made the lock directory first (it lives in /tmp) and put
// a lock file of theirs in it cannot make root take their lock: the
// directory is refused and nothing is opened in it.
TEST_F(LockFileTest, ADirectoryAnotherUserMadeFirstIsRefused)
{
    // The directory goes to the other user, whose file inside is created 0666. RunAsAnotherUser
    // passes back close's result, which is 0 on success.
    ASSERT_EQ(chown(kDirectory, ztk_test::kAnotherUser, ztk_test::kAnotherUser), 0);
    ASSERT_EQ(ztk_test::RunAsAnotherUser(
                  [] { return close(open("/tmp/dvkkestrun_lockfiles/x_mem", O_CREAT | O_RDWR | O_CLOEXEC, 0666)); }),
              0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_lock("x_mem", 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "create_lock: Failed to create lock file dir: /tmp/dvkkestrun_lockfiles\n");
    // The directory is refused with a second argument of 0 as well, and y_mem is never created.
    EXPECT_EQ(create_lock("y_mem", 0), -1);
    EXPECT_NE(access("/tmp/dvkkestrun_lockfiles/y_mem", F_OK), 0);
}

TEST_F(LockFileTest, RefusesAFileOfAnotherOwnerAndClosesAnOlderOwnFile)
{
    const std::string path = std::string(kDirectory) + "/x_mem";
    // The lock file is made first and given to uid 1000. create_lock refuses it with EPERM, and
    // the message ends with that errno's number.
    ASSERT_EQ(close(open(path.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    ASSERT_EQ(chown(path.c_str(), 1000, 1000), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_lock("x_mem", 1), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "create_lock: Failed to create lockfile: /tmp/dvkkestrun_lockfiles/x_mem  errno 1\n");

    // A lock file of the user's own, left readable by an older version.
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
    // Owned by root again but with mode 0666: create_lock accepts the file and narrows its mode to
    // 0600.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    int fd = create_lock("x_mem", 0);
    ASSERT_GE(fd, 3);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    close(fd);

    // A FIFO with the right owner and mode is still refused.
    ASSERT_EQ(mkfifo((std::string(kDirectory) + "/fifo_mem").c_str(), 0600), 0);
    EXPECT_EQ(create_lock("fifo_mem", 0), -1) << "only a plain file is a lock file";
}

TEST_F(LockFileTest, NeverFollowsALinkInPlaceOfTheFile)
{
    sandbox.Tmpfs("/var/tmp/ztk-lock-target");
    // A symlink stands where the lock file would be, pointing into another tmpfs. create_lock
    // fails with the errno printed in the message, and the link's target is never created.
    ASSERT_EQ(symlink("/var/tmp/ztk-lock-target/victim", "/tmp/dvkkestrun_lockfiles/x_mem"), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_lock("x_mem", 1), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("create_lock: Failed to create lockfile: "
                                                          "/tmp/dvkkestrun_lockfiles/x_mem  errno 40"),
              std::string::npos);
    EXPECT_NE(access("/var/tmp/ztk-lock-target/victim", F_OK), 0);
    // A name that climbs out of the lock directory is refused.
    EXPECT_EQ(create_lock("../x", 0), -1);
}

// In a private /tmp: the directory is made when missing, and a link in its
// place is refused.
TEST(LockDirectoryTest, MadeWhenMissingAndNeverALink)
{
    // Runs body in a child with its own mount namespace. Mounts are made private first, so the
    // tmpfs on /tmp does not reach the host's mounts. A setup failure returns 2, kept apart from a
    // check failure (1).
    auto inPrivateTmp = [](const std::function<int()>& body) {
        return ztk_test::RunInChild([&] {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("ztk-test", "/tmp", "tmpfs", 0, "mode=01777") != 0) {
                return 2;
            }
            return body();
        });
    };
    EXPECT_EQ(inPrivateTmp([] {
                  // umask 0, so the directory's mode is exactly what create_lock asks for, 0755,
                  // rather than what a umask would leave.
                  umask(0);
                  int fd = create_lock("x_mem", 0);
                  struct stat st {};
                  bool made = fd >= 3 && stat(kDirectory, &st) == 0 && (st.st_mode & 0777) == 0755;
                  return made ? 0 : 1;
              }),
              0);
    EXPECT_EQ(inPrivateTmp([] {
                  mkdir("/tmp/elsewhere", 0755);
                  // The lock directory is a symlink to another directory. create_lock must fail
                  // and leave nothing in the target.
                  if (symlink("/tmp/elsewhere", kDirectory) != 0) {
                      return 2;
                  }
                  return create_lock("x_mem", 0) == -1 && access("/tmp/elsewhere/x_mem", F_OK) != 0 ? 0 : 1;
              }),
              0);
}

TEST_F(LockFileTest, HeldLockFailsWithinTheRetries)
{
    int fd = create_lock("held_mem", 0);
    ASSERT_GE(fd, 3);
    {
        LockHolder holder("/tmp/dvkkestrun_lockfiles/held_mem");
        ASSERT_TRUE(holder.locked());
        testing::internal::CaptureStdout();
        // The other process holds the lock, so lock_file_op gives up with -1 and reports on
        // stdout, not stderr.
        EXPECT_EQ(lock_file_op(fd, LOCK_EX), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed to perform lock operation. errno 11\n");
    }
    // The holder's destructor ran at the end of the block, so the lock is free again.
    EXPECT_EQ(lock_file_op(fd, LOCK_EX), 0);
    EXPECT_EQ(lock_file_op(fd, LOCK_UN), 0);
    close(fd);
}

class BarGatewayTest : public ::testing::Test {
protected:
    // Offset of the gateway registers in CR space: data at kGateway, request at kGateway + 4.
    static constexpr uint32_t kGateway = 0x100000;

    void SetUp() override
    {
        KernelModuleFs::Function options;
        options.barGatewayOffset = kGateway;
        // Only this adapter's function gets the gateway. The device model is kept so tests can
        // poke and peek its registers.
        device = machine.AddAdapter({0, 3, 0, 0}, 0x21e, "zq4123", options);
        machine.Start();
    }

    SimulatedMachine machine;
    std::shared_ptr<DeviceModel> device;
};

TEST_F(BarGatewayTest, WordsThroughTheGatewayRegisters)
{
    device->Poke(2, kGateway, 0xcafe0001); // the data register holds the device's answer
    int descriptors = zqcr_test::OpenDescriptors();
    // Opening makes the lock file zq4123_pci_cr0_mem, which each access then takes.
    mfile* mf = mdev_open("/dev/dvk/zq4123_pci_cr0");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, ACCESS_PCI_RESOURCE);
    EXPECT_EQ(mf->bar_gw_offset, static_cast<int32_t>(kGateway));
    EXPECT_EQ(access("/tmp/dvkkestrun_lockfiles/zq4123_pci_cr0_mem", F_OK), 0);
    uint32_t value = 0;
    EXPECT_EQ(mread4(mf, 0x500, &value), 4);
    EXPECT_EQ(value, 0xcafe0001u);
    EXPECT_EQ(mdev_close(mf), 0);
    EXPECT_EQ(zqcr_test::OpenDescriptors(), descriptors) << "the lock file is closed too";
    EXPECT_EQ(zqcr_test::MappingsOf("/dev/dvk/"), 0);
    EXPECT_EQ(device->Peek(2, kGateway + 4), 0x80000500u) << "read request: address with bit 31";

    mf = mdev_open("/dev/dvk/zq4123_pci_cr0");
    ASSERT_NE(mf, nullptr);
    EXPECT_EQ(mwrite4(mf, 0x600, 0x77), 4);
    mdev_close(mf);
    // A write puts the value in the data register and the plain address, with bit 31 clear, in the
    // request register: 0x77 and 0x600.
    EXPECT_EQ(device->Peek(2, kGateway), 0x77u);
    EXPECT_EQ(device->Peek(2, kGateway + 4), 0x600u);
}

TEST_F(BarGatewayTest, HeldLockFailsTheAccess)
{
    mfile* mf = mdev_open("/dev/dvk/zq4123_pci_cr0");
    ASSERT_NE(mf, nullptr);
    LockHolder holder("/tmp/dvkkestrun_lockfiles/zq4123_pci_cr0_mem");
    ASSERT_TRUE(holder.locked());
    uint32_t value = 0;
    testing::internal::CaptureStdout();
    // With the lock held elsewhere, mread4 returns 0 bytes rather than -1, and the failure shows
    // on stdout.
    EXPECT_EQ(mread4(mf, 0x500, &value), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed to perform lock operation. errno 11\n");
    mdev_close(mf);
}

TEST(BarGatewayOutsideTest, GatewayOutsideTheWindowFailsTheOpen)
{
    SimulatedMachine machine;
    KernelModuleFs::Function options;
    // The data register at size - 4 fits, but the request register at kGateway + 4 would sit at
    // the window's size, one past its end. The open fails with EINVAL and keeps no descriptor or
    // mapping.
    options.barGatewayOffset = DeviceModel::kDefaultCrSpaceSize - 4;
    machine.AddAdapter({0, 3, 0, 0}, 0x21e, "zq4123", options);
    machine.Start();
    int descriptors = zqcr_test::OpenDescriptors();
    errno = 0;
    EXPECT_EQ(mdev_open("/dev/dvk/zq4123_pci_cr0"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(zqcr_test::OpenDescriptors(), descriptors);
    EXPECT_EQ(zqcr_test::MappingsOf("/dev/dvk/"), 0);
}

}  // namespace
