// Loading the driver, the driver's device files, capability files, NUMA
// figures and PCI configuration space, each inside the mount sandbox over
// the files it touches.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "ztk_core/tests/RmDriverFixture.h"
#include "tests/support/FileContent.h"

namespace ztk_test {
namespace {

using namespace rm_driver;

// Base fixture for this file. On top of RmDriverTest's sandbox it adds a writable tmpfs at /mnt
// for scripts, covers and logs, and two helpers that put content over system paths. Every file a
// helper writes takes its name from counter_, so no helper overwrites another's file.
class RmPlatformTest : public RmDriverTest {
protected:
    void SetUp() override
    {
        RmDriverTest::SetUp();
        sandbox->Tmpfs("/mnt");
        // Mode 0777 lets children that drop to uid 65534 still create and append to logs under
        // /mnt, such as ran.log written by a recorder running as that user.
        chmod("/mnt", 0777);
        // Programs the client starts get an environment of their own.
        setenv("ZTK_RM_MARK", "1", 1);
    }

    void TearDown() override
    {
        // Unset here so the mark set in SetUp never leaks into the next test's environment.
        unsetenv("ZTK_RM_MARK");
        RmDriverTest::TearDown();
    }

    // A program that notes how it was run, runs the shell line given, and
    // exits with the status given.
    void InstallRecorder(const std::string& at, int exitStatus, mode_t mode = 0755, const std::string& line = "")
    {
        // The name joins pid and counter_, so each call writes a fresh script, and a later install
        // over the same path cannot change the content an earlier one put in place.
        const std::string script = "/mnt/" + std::to_string(getpid()) + "-" + std::to_string(counter_++);
        // The log line holds $0 (the path the program was started by), its arguments, ZTK_RM_MARK
        // or "none" when the variable was not handed on, and PATH. For example, "modprobe tharvo"
        // started with only PATH=/sbin logs "/sbin/modprobe tharvo MARK=none PATH=/sbin". The
        // extra shell line runs before the exit, so it can change state the caller reads
        // afterwards.
        sandbox->WriteFile(script,
                           "#!/bin/sh\necho \"$0 $* MARK=${ZTK_RM_MARK-none} PATH=$PATH\" >> /mnt/ran.log\n" + line +
                               "\nexit " + std::to_string(exitStatus) + "\n",
                           mode);
        sandbox->Bind(script, at);
    }

    // A file's content put over a system file for the test.
    void Cover(const std::string& target, const std::string& content)
    {
        // Named like InstallRecorder's scripts and sharing counter_, so covers and scripts never
        // collide in /mnt.
        const std::string source = "/mnt/cover-" + std::to_string(counter_++);
        sandbox->WriteFile(source, content);
        sandbox->Bind(source, target);
    }

    // Shared by both helpers; it starts at 0 in every test because gtest builds a new fixture
    // object for each test.
    int counter_ = 0;
};

// Each case feeds a module list through fmemopen. Only a first field equal to the name counts, so
// "tharvo_aux" and "tharvox" do not match "tharvo". A dash in the name matches an underscore in
// the list, so "tharvo-caps" finds "tharvo_caps". An empty list gives 0.
TEST(RmModuleListTest, OnlyTheModuleItselfCountsAsLoaded)
{
    const struct {
        const char* modules;
        const char* name;
        int loaded;
    } cases[] = {
        {"ext4 1 0 - Live 0x0\ntharvo 4096 2 - Live 0x0\n", "tharvo", 1},
        {"tharvo_aux 4096 0 - Live 0x0\n", "tharvo", 0},
        {"tharvox 4096 0 - Live 0x0\n", "tharvo", 0},
        {"tharvo_caps 4096 0 - Live 0x0\n", "tharvo-caps", 1},
        {"", "tharvo", 0},
    };
    for (const auto& c : cases) {
        // The +1 keeps the buffer size nonzero for the empty case, a size fmemopen may reject.
        FILE* file = fmemopen(const_cast<char*>(c.modules), strlen(c.modules) + 1, "r");
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(RmModuleListed(file, c.name), c.loaded) << c.modules;
        fclose(file);
    }
}

// The load's result, run in a child whose /proc is a tmpfs holding only the
// module list given (a kernel need not have one to cover).
int LoadWithModuleList(const std::string& modules)
{
    const pid_t pid = fork();
    if (pid == 0) {
        int result = 100;
        // The new mount namespace, made recursively private, keeps the tmpfs over /proc inside
        // this child. If any setup step fails, the child exits with 100, so setup failure cannot
        // pass for a load result of 0 or 1.
        if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("proc-modules", "/proc", "tmpfs", 0, nullptr) == 0) {
            std::ofstream("/proc/modules") << modules;
            result = RmLoadKernelModule(false);
        }
        // _exit skips the atexit handlers and stream flushes that the forked copy inherited from
        // the test process.
        _exit(result);
    }
    int status = 0;
    // -1 covers a failed fork, a failed wait and a child killed by a signal. Otherwise the load
    // result comes back as the exit status, which keeps only its low 8 bits.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// The `listed` line makes the recorder append tharvo to the child's /proc/modules. So the loader's
// exit status alone does not decide the result: exit 1 with the module listed gives 1, and exit 0
// without it gives 0.
TEST_F(RmPlatformTest, TheModuleListOfTheSystemIsRead)
{
    const std::string listing = "ext4 1 0 - Live 0x0\n";
    const std::string listed = "echo 'tharvo 4096 0 - Live 0x0' >> /proc/modules";
    InstallRecorder("/usr/sbin/modprobe", 1, 0755, listed);
    // Listed already: nothing is run.
    EXPECT_EQ(LoadWithModuleList(listing + "tharvo 4096 2 - Live 0x0\n"), 1);
    EXPECT_FALSE(PathExists("/mnt/ran.log"));
    // A loader that fails still leaves the answer to the module list.
    EXPECT_EQ(LoadWithModuleList(listing), 1);
    // The log has a single line, because the first load found the module listed and ran nothing.
    EXPECT_EQ(FileContent("/mnt/ran.log"), "/sbin/modprobe tharvo MARK=none PATH=/sbin\n");
    InstallRecorder("/usr/sbin/modprobe", 1);
    EXPECT_EQ(LoadWithModuleList(listing), 0);
    // A loader that succeeds but leaves the module unlisted still counts as not loaded.
    InstallRecorder("/usr/sbin/modprobe", 0);
    EXPECT_EQ(LoadWithModuleList(listing), 0);
    InstallRecorder("/usr/sbin/modprobe", 0, 0755, listed);
    EXPECT_EQ(LoadWithModuleList(listing), 1);
}

// None of the functions is a display controller of vendor 0x1d0b. With true, the load prints its
// reason to stderr, returns 0 and never starts modprobe.
TEST_F(RmPlatformTest, WithoutAGpuOfTheVendorNothingIsRun)
{
    sandbox->Tmpfs("/sys/bus/pci");
    AddPciFunction(0, 3, 0, 0, PciConfig(0x1d0a, 0x1021, 0x0200));  // a network adapter
    AddPciFunction(0, 4, 0, 0, PciConfig(0x1d0b, 0x2330, 0x0600));  // a bridge of the GPU vendor
    InstallRecorder("/usr/sbin/modprobe", 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(RmLoadKernelModule(true), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "THARVO: no THARVO devices found\n");
    EXPECT_FALSE(PathExists("/mnt/ran.log"));
}

TEST_F(RmPlatformTest, TheSystemsModprobeLoadsTheModuleForARootCaller)
{
    InstallRecorder("/usr/sbin/modprobe", 0);
    // The recorder leaves the module list untouched, so the expected result is whatever
    // RmModuleLoaded reports. This keeps the test independent of the host's modules.
    EXPECT_EQ(RmLoadKernelModule(false), RmModuleLoaded("tharvo"));
    // Started as "modprobe tharvo" with PATH=/sbin alone.
    EXPECT_EQ(FileContent("/mnt/ran.log"), "/sbin/modprobe tharvo MARK=none PATH=/sbin\n");
}

TEST_F(RmPlatformTest, AFailingModprobeIsReported)
{
    InstallRecorder("/usr/sbin/modprobe", 1);
    testing::internal::CaptureStderr();
    // Exit status 1 from modprobe makes the load return 0, and with true the message names that
    // status.
    EXPECT_EQ(RmLoadKernelModule(true), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "THARVO: `/sbin/modprobe` failed (exit status 1).\n");
    EXPECT_EQ(FileContent("/mnt/ran.log"), "/sbin/modprobe tharvo MARK=none PATH=/sbin\n");
}

TEST_F(RmPlatformTest, AModprobeThatIsNotExecutableLoadsNothing)
{
    // With mode 0644 the script is present but not executable, so it never starts, no log appears
    // and the load gives 0.
    InstallRecorder("/usr/sbin/modprobe", 0, 0644);
    EXPECT_EQ(RmLoadKernelModule(false), 0);
    EXPECT_FALSE(PathExists("/mnt/ran.log"));
}

TEST_F(RmPlatformTest, TheLoaderProgramRunsForCallersThatAreNotRoot)
{
    // Missing: nothing to run.
    EXPECT_EQ(RmRunModprobeHelper(nullptr, nullptr, false), 0);
    InstallRecorder("/usr/bin/tharvo-modprobe", 0);
    // Root does the work itself.
    EXPECT_EQ(RmRunModprobeHelper("-c=3", nullptr, false), -1);
    EXPECT_FALSE(PathExists("/mnt/ran.log"));
    // As root, RmRunModprobeHelper returns -1 without starting the helper. This child drops to uid
    // and gid 65534 first, so the helper does run; codes 10 to 12 tell which step failed.
    const int status = RunInChild([] {
        // The gid is set first, because after setuid gives up root, setgid is no longer permitted.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            return 10;
        }
        if (RmRunModprobeHelper("-s", "-f=/proc/driver/tharvo/capabilities/zarn/config", false) != 0) {
            return 11;
        }
        return RmRunModprobeHelper(nullptr, nullptr, false) == 0 ? 0 : 12;
    });
    EXPECT_EQ(status, 0);
    // Run by its own path, with the arguments given, in an empty environment.
    const std::string ran = FileContent("/mnt/ran.log");
    EXPECT_EQ(ran.find("/usr/bin/tharvo-modprobe -s -f=/proc/driver/tharvo/capabilities/zarn/config MARK=none PATH="), 0u)
        << ran;
    // The leading newline pins this to the second log line. The doubled space is the empty $* of
    // the call made without arguments.
    EXPECT_NE(ran.find("\n/usr/bin/tharvo-modprobe  MARK=none PATH="), std::string::npos) << ran;
}

// A caller that ignores SIGPIPE for its own output (a tracer whose reader
// may stop early) does not hand that on: both loaders start with the
// signal's default action, and the caller keeps ignoring it.
TEST_F(RmPlatformTest, TheLoadersStartWithTheDefaultActionOfSigpipe)
{
    // sed prints the SigIgn field of the shell's own /proc status, a hex mask of the signals that
    // process ignores.
    const std::string noteIgnored = "/bin/sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status >> /mnt/ignored.log";
    // Both loaders write there, one of them as another user.
    for (const char* log : {"/mnt/ran.log", "/mnt/ignored.log"}) {
        // Both logs are created in advance with mode 0666. Otherwise a log first made by root's
        // loader would belong to root and refuse the append from the helper running as uid 65534.
        sandbox->WriteFile(log, "", 0666);
    }
    InstallRecorder("/usr/sbin/modprobe", 0, 0755, noteIgnored);
    InstallRecorder("/usr/bin/tharvo-modprobe", 0, 0755, noteIgnored);
    const auto loadBoth = [] {
        // The default action is the loaders' alone, never the caller's.
        const auto stillIgnored = [] {
            struct sigaction now {};
            return sigaction(SIGPIPE, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
        };
        // The caller ignores SIGPIPE before either load, so a loader that inherited that
        // disposition would log its bit as set.
        signal(SIGPIPE, SIG_IGN);
        RmLoadKernelModule(false);
        if (!stillIgnored()) {
            return 12;
        }
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            return 10;
        }
        if (RmRunModprobeHelper(nullptr, nullptr, false) != 0) {
            return 11;
        }
        return stillIgnored() ? 0 : 13;
    };
    EXPECT_EQ(RunInChild(loadBoth), 0) << "12 and 13: the caller's own SIGPIPE action changed";
    std::istringstream masks(FileContent("/mnt/ignored.log"));
    int started = 0;
    // The expression groups as (mask >> (SIGPIPE - 1)) & 1. With SIGPIPE equal to 13 on Linux it
    // reads bit 12, so a mask of 1000 would fail.
    for (std::string mask; std::getline(masks, mask); ++started) {
        EXPECT_EQ(std::stoull(mask, nullptr, 16) >> (SIGPIPE - 1) & 1, 0u) << "ignored signals " << mask;
    }
    // Exactly two lines, one from each loader, which shows that both started.
    EXPECT_EQ(started, 2);
}

TEST_F(RmPlatformTest, TheLoaderProgramsFailureIsReported)
{
    InstallRecorder("/usr/bin/tharvo-modprobe", 3);
    EXPECT_EQ(RunInChild([] {
                  if (setgid(65534) != 0 || setuid(65534) != 0) {
                      return 10;
                  }
                  // The helper exits 3, which RmRunModprobeHelper reports as -1.
                  return RmRunModprobeHelper("-c=0", nullptr, false) == -1 ? 0 : 11;
              }),
              0);
}

TEST_F(RmPlatformTest, DeviceFilesAreMadeAndRepairedAsTheParametersSay)
{
    const int major = driver.Major();
    const std::string link = "/dev/char/" + std::to_string(major) + ":5";
    // Missing: made with the configured owners and mode.
    sandbox->WriteFile("/proc/driver/tharvo/params", "DeviceFileUID: 12\nDeviceFileGID: 34\nDeviceFileMode: 416\n");
    ASSERT_EQ(RmCreateDeviceFile(5), TQ_OK);
    struct stat st {};
    ASSERT_EQ(stat("/dev/tharvo5", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(major, 5));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 12u);
    EXPECT_EQ(st.st_gid, 34u);
    char target[64] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof(target) - 1), 0);
    EXPECT_STREQ(target, "../tharvo5");
    // RmCheckDeviceFile's results act as bits. Everything matching gives 7; a wrong minor drops 2
    // (giving 5); a wrong owner drops 4 (giving 3); a missing file gives 0.
    EXPECT_EQ(RmCheckDeviceFile("/dev/tharvo5", major, 5, 12, 34, 0640), 7);
    EXPECT_EQ(RmCheckDeviceFile("/dev/tharvo5", major, 6, 12, 34, 0640), 5);
    EXPECT_EQ(RmCheckDeviceFile("/dev/tharvo5", major, 5, 0, 34, 0640), 3);
    EXPECT_EQ(RmCheckDeviceFile("/dev/tharvo9", major, 9, 0, 0, 0666), 0);

    // The right number with the wrong mode: repaired in place.
    sandbox->WriteFile("/proc/driver/tharvo/params", "DeviceFileMode: 438\n");
    const ino_t inode = st.st_ino;
    ASSERT_EQ(RmCreateDeviceFile(5), TQ_OK);
    ASSERT_EQ(stat("/dev/tharvo5", &st), 0);
    // The inode is unchanged, so the file was fixed in place rather than removed and made again.
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(st.st_uid, 0u);

    // Something else at the path: replaced.
    unlink("/dev/tharvo5");
    sandbox->WriteFile("/dev/tharvo5", "not a device");
    ASSERT_EQ(RmCreateDeviceFile(5), TQ_OK);
    ASSERT_EQ(stat("/dev/tharvo5", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    unlink("/dev/tharvo5");
    // A character device with the wrong minor (7) is also replaced, by one with minor 5.
    ASSERT_EQ(mknod("/dev/tharvo5", S_IFCHR | 0666, makedev(major, 7)), 0);
    ASSERT_EQ(RmCreateDeviceFile(5), TQ_OK);
    ASSERT_EQ(stat("/dev/tharvo5", &st), 0);
    EXPECT_EQ(st.st_rdev, makedev(major, 5));
}

TEST_F(RmPlatformTest, WithDeviceFilesLeftAloneOnlyTheLinkIsMade)
{
    const int major = driver.Major();
    // ModifyDeviceFiles 0 leaves an existing file as it is: mode 0600 stays although the
    // parameters give 0666 (438). The call still returns 1 and makes the /dev/char link.
    sandbox->WriteFile("/proc/driver/tharvo/params", "DeviceFileMode: 438\nModifyDeviceFiles: 0\n");
    ASSERT_EQ(mknod("/dev/tharvo2", S_IFCHR | 0600, makedev(major, 2)), 0);
    EXPECT_EQ(RmMakeDeviceFile(major, 2, "/dev/tharvo2", "/proc/driver/tharvo/params"), 1);
    struct stat st {};
    ASSERT_EQ(stat("/dev/tharvo2", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(PathExists("/dev/char/" + std::to_string(major) + ":2"));
    // A missing file is not made either, so nothing stands for the GPU.
    EXPECT_EQ(RmMakeDeviceFile(major, 4, "/dev/tharvo4", "/proc/driver/tharvo/params"), 0);
    EXPECT_FALSE(PathExists("/dev/tharvo4"));
    // Neither "DeviceFileModify" is another name for the switch.
    sandbox->WriteFile("/proc/driver/tharvo/params", "DeviceFileModify: 0\n");
    EXPECT_EQ(RmReadParamsFile("/proc/driver/tharvo/params").modify, 0);
    // Without a params file, the mode defaults to 0666.
    EXPECT_EQ(RmReadParamsFile("/proc/driver/tharvo/missing").mode, 0666u);
    char path[32];
    // Minor 256 gets an empty path, while 254 gets a path under /dev.
    EXPECT_STREQ(RmPathForMinor(256, path, sizeof(path)), "");
    EXPECT_STREQ(RmPathForMinor(254, path, sizeof(path)), "/dev/tharvo254");
}

TEST_F(RmPlatformTest, TheCapabilityMajorIsTheLineNamedExactly)
{
    // Only a line in the "Character devices" section whose name is exactly tharvo-caps counts.
    // tharvo-caps-aux does not count, nor does the block entry 241, and no match gives -1.
    const struct {
        const char* devices;
        int major;
    } cases[] = {
        {"Character devices:\n  1 mem\n239 tharvo-caps-aux\n240 tharvo-caps\n\nBlock devices:\n241 tharvo-caps\n", 240},
        {"Character devices:\n  1 mem\n\nBlock devices:\n241 tharvo-caps\n", -1},
        {"Block devices:\n241 tharvo-caps\n", -1},
    };
    for (const auto& c : cases) {
        // A fresh MountSandbox per case, scoped to the loop body, holds that case's cover over
        // /proc/devices.
        MountSandbox inner;
        inner.WriteFile("/mnt/devices-" + std::to_string(c.major), c.devices);
        inner.Bind("/mnt/devices-" + std::to_string(c.major), "/proc/devices");
        EXPECT_EQ(RmCharMajorOf("tharvo-caps"), c.major) << c.devices;
    }
}

TEST_F(RmPlatformTest, ACapabilityFileIsMadeOpenedAndHandedToTheDriver)
{
    // /proc/devices and the driver agree on major 244, so the file that gets made must carry that
    // major.
    Cover("/proc/devices", "Character devices:\n  1 mem\n244 tharvo-caps\n\n");
    driver.SetCapabilityMajor(244);
    // Decimal 292 is octal 0444, the mode checked below.
    sandbox->WriteFile("/proc/driver/tharvo/capabilities/zarn/config", "DeviceFileMinor: 2\nDeviceFileMode: 292\n");
    uint32_t client = AllocGpu();
    uint64_t params[4] = {0, 0, 0, 0};
    // Allocating class 0xC639 reads the zarn config, makes /dev/tharvo-caps/tharvo-cap2 with major
    // 244 and minor 2, and passes a descriptor for it in params[0].
    ASSERT_EQ(TqRmAlloc(client, kDevice, 0xC1, 0xC639, params), TQ_OK);
    struct stat st {};
    ASSERT_EQ(stat("/dev/tharvo-caps/tharvo-cap2", &st), 0);
    EXPECT_EQ(st.st_rdev, makedev(244, 2));
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    ASSERT_EQ(stat("/dev/tharvo-caps", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_GE(static_cast<int64_t>(params[0]), 0);  // the descriptor the driver was given
    EXPECT_TRUE(driver.HasObject(client, 0xC1));
    EXPECT_EQ(driver.OpenDescriptors(), 3);          // control, the GPU file: the capability is closed again

    // A GPU instance's capability, named by the GPU's minor and the instance.
    sandbox->WriteFile("/proc/driver/tharvo/capabilities/gpu0/zarn/gi5/access", "DeviceFileMinor: 7\n");
    // instance[2] = 5 selects gi5 in the capability path, whose DeviceFileMinor 7 gives
    // tharvo-cap7.
    uint32_t instance[4] = {0, 0, 5, 0};
    ASSERT_EQ(TqRmAlloc(client, kDevice, 0xC4, 0xC637, instance), TQ_OK);
    EXPECT_EQ(stat("/dev/tharvo-caps/tharvo-cap7", &st), 0);
    uint32_t anyInstance[4] = {0, 0, 0xFFFFFFFE, 0};
    ASSERT_EQ(TqRmAlloc(client, kDevice, 0xC5, 0xC637, anyInstance), TQ_OK);
    EXPECT_EQ(anyInstance[0], 0u);
    // The parent handle 0x999 is not an allocated object, so the allocation fails with
    // TQ_ERR_INVALID_STATE.
    EXPECT_EQ(TqRmAlloc(client, 0x999, 0xC6, 0xC637, instance), TQ_ERR_INVALID_STATE);
    // A class without a capability opens nothing.
    uint64_t plain[4] = {0, 0, 0, 0};
    ASSERT_EQ(TqRmAlloc(client, kDevice, 0xC2, 0xB2CC, plain), TQ_OK);
    EXPECT_EQ(plain[0], 0u);
    // A capability whose device file cannot be made.
    EXPECT_EQ(TqRmAlloc(client, kDevice, 0xC3, 0xC640, plain), TQ_ERR_INSUFFICIENT_PERMISSIONS);
    // The failed allocation leaves no object 0xC3 behind.
    EXPECT_FALSE(driver.HasObject(client, 0xC3));
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
}

// Exactly one hex number, optionally followed by newlines, is accepted; "8000000" reads as
// 0x8000000, which is 128 MiB. A non-hex digit, an empty or blank file, or a second field gives
// -22 and leaves the size at 0.
TEST_F(RmPlatformTest, TheMemoryBlockSizeIsOneHexadecimalNumber)
{
    const struct {
        const char* text;
        int result;
        uint64_t size;
    } cases[] = {{"8000000\n", 0, 0x8000000}, {"8000000\n\n", 0, 0x8000000}, {"80000g\n", -22, 0},
                 {"\n", -22, 0},            {"", -22, 0},                 {"8000000 1\n", -22, 0}};
    for (const auto& c : cases) {
        MountSandbox inner;
        inner.WriteFile("/mnt/block-size", c.text);
        inner.Bind("/mnt/block-size", "/sys/devices/system/memory/block_size_bytes");
        uint64_t size = 0;
        EXPECT_EQ(RmMemoryBlockSize(&size), c.result) << c.text;
        EXPECT_EQ(size, c.size) << c.text;
    }
}

TEST_F(RmPlatformTest, TheClientTellsTheDriverTheMemoryBlockSize)
{
    Cover("/sys/devices/system/memory/block_size_bytes", "8000000\n");
    uint32_t client = 0;
    // Allocating only the root client is enough for the block size, read from the covered file, to
    // reach the driver.
    ASSERT_EQ(TqRmAllocRoot(&client), TQ_OK);
    EXPECT_EQ(driver.MemoryBlockSize(), 0x8000000u);
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
}

TEST_F(RmPlatformTest, NodeMemoryFiguresKeepFreeWithinTotal)
{
    // Free memory above the total is lowered to the total (4000 becomes 1000). A line that does
    // not parse gives -95, keeps the total already read and leaves free at 0.
    const struct {
        const char* meminfo;
        int result;
        uint32_t total, free;
    } cases[] = {
        {"Node 0 MemTotal:  1000 kB\nNode 0 MemFree:  400 kB\nNode 0 MemUsed: 600 kB\n", 0, 1000, 400},
        {"Node 0 MemTotal:  1000 kB\nNode 0 MemFree:  4000 kB\n", 0, 1000, 1000},
        {"Node 0 MemTotal:  1000 kB\nbroken\nNode 0 MemFree: 4 kB\n", -95, 1000, 0},
    };
    for (const auto& c : cases) {
        MountSandbox inner;
        inner.WriteFile("/mnt/meminfo", c.meminfo);
        inner.Bind("/mnt/meminfo", "/sys/devices/system/node/node0/meminfo");
        uint32_t total = 0, free = 0;
        EXPECT_EQ(RmNodeMeminfo(0, &total, &free), c.result) << c.meminfo;
        EXPECT_EQ(total, c.total);
        EXPECT_EQ(free, c.free);
    }
    uint32_t total = 0, free = 0;
    // A negative node number gives -22.
    EXPECT_EQ(RmNodeMeminfo(-1, &total, &free), -22);
}

TEST_F(RmPlatformTest, MemoryFiguresOfAGpuOnANodeComeFromTheNode)
{
    // The node reports 1000 kB total and 400 kB free.
    Cover("/sys/devices/system/node/node0/meminfo", "Node 0 MemTotal: 1000 kB\nNode 0 MemFree: 400 kB\n");
    driver.Reset();
    auto cards = TwoCards();
    // 400 kB free minus 500 kB reserved would be -100, so the free figure is clamped at 0.
    cards[0].memoryReservedKb = 500;  // more than is free
    for (const auto& card : cards) {
        driver.AddCard(card);
    }
    uint32_t client = AllocGpu();
    // The record holds a count (4) followed by key/value pairs, with keys at the odd indexes from
    // 1 and values at 2, 4, 6 and 8.
    uint32_t record[111] = {4, 9, 0, 10, 0, 22, 0, 7, 0};
    ASSERT_EQ(TqRmControl(client, kSubdevice, 0x20801303, record, sizeof(record)), TQ_OK);
    EXPECT_EQ(record[2], 1000u);  // total from the node
    EXPECT_EQ(record[4], 1000u);  // lowered to total
    EXPECT_EQ(record[6], 0u);     // free less the reserved part, never below zero
    EXPECT_EQ(record[8], 0x1000000u);  // other keys as the driver answered

    uint32_t pairs[4] = {9, 0, 10, 0};
    // The indirect form holds a count followed by the address of the pairs. The served control
    // answers 0 without touching them, so the values checked below come from the client's node
    // figures.
    uint64_t indirect[2] = {2, reinterpret_cast<uint64_t>(pairs)};
    driver.ServeControl(0x20801301, [](const ztk_sim::SimControlCall&, std::vector<uint8_t>&) { return 0u; });
    ASSERT_EQ(TqRmControl(client, kSubdevice, 0x20801301, indirect, sizeof(indirect)), TQ_OK);
    EXPECT_EQ(pairs[1], 1000u);
    EXPECT_EQ(pairs[3], 0u);
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
}

// Each test starts with an empty sysfs PCI tree on tmpfs, so only the functions it adds exist.
class RmPciTest : public RmPlatformTest {
protected:
    void SetUp() override
    {
        RmPlatformTest::SetUp();
        sandbox->Tmpfs("/sys/bus/pci");
        mkdir("/sys/bus/pci/devices", 0755);
    }

    // A function with a PCI Express capability at 0x40, behind a second
    // capability at 0x60; link control at 0x50, capabilities 0x4C, status 0x52.
    static std::string ExpressConfig(uint32_t linkCapabilities, uint16_t linkStatus)
    {
        // The capability pointer at 0x34 leads to 0x60 (ID 0x05, next 0x40), which leads to 0x40
        // (ID 0x10, PCI Express, next 0). A walker must therefore follow the chain past its first
        // entry. Link capabilities, link control and link status sit at offsets 0x0C, 0x10 and
        // 0x12 from the capability's start.
        std::string config = PciConfig(0x1d0b, 0x2330, 0x0302);
        config.resize(256, '\0');
        config[0x34] = 0x60;
        config[0x60] = 0x05;
        config[0x61] = 0x40;
        config[0x40] = 0x10;
        config[0x41] = 0x00;
        std::memcpy(&config[0x4C], &linkCapabilities, 4);
        std::memcpy(&config[0x52], &linkStatus, 2);
        // Link control starts at 0x43, with bit 4 (0x10), the Link Disable bit, clear.
        config[0x50] = 0x43;
        return config;
    }

    static uint16_t LinkControl(const std::string& function)
    {
        std::string config = FileContent("/sys/bus/pci/devices/" + function + "/config");
        uint16_t control;
        // Read back the same way ExpressConfig wrote it with memcpy, in host byte order.
        std::memcpy(&control, &config[0x50], 2);
        return control;
    }
};

TEST_F(RmPciTest, DisplayControllersOfTheVendorAreCounted)
{
    AddPciFunction(0, 0x17, 0, 0, PciConfig(0x1d0b, 0x2330, 0x0302));
    AddPciFunction(0, 0x18, 0, 0, PciConfig(0x1d0b, 0x2330, 0x0300));
    AddPciFunction(0, 0x19, 0, 0, PciConfig(0x1d0b, 0x2330, 0x0200));
    AddPciFunction(0, 0x1a, 0, 0, PciConfig(0x1d0a, 0x2330, 0x0300));
    AddPciFunction(0, 0x1b, 0, 0, PciConfig(0x1d0b, 0x2330, 0x0300).substr(0, 40));  // short: passed over
    // Mask 0xFF00 compares only the upper byte of the class, so 0x0300 and 0x0302 match and 0x0200
    // does not. Leaving out the other vendor and the short config, the count is 2.
    RmPciMatch match;
    match.vendor = 0x1d0b;
    match.classValue = 0x0300;
    match.classMask = 0xFF00;
    EXPECT_EQ(RmCountPciDevices(match), 0);
    EXPECT_EQ(match.count, 2u);
    // Device 0x2331 matches none of the 0x2330 functions, and count is set to 0 rather than kept
    // from the previous call.
    match.device = 0x2331;
    EXPECT_EQ(RmCountPciDevices(match), 0);
    EXPECT_EQ(match.count, 0u);
}

TEST_F(RmPciTest, ARescanWritesOneToTheFunctionOrTheBus)
{
    AddPciFunction(0, 0x17, 0, 0, PciConfig(0x1d0b, 0x2330, 0x0302));
    sandbox->WriteFile("/sys/bus/pci/devices/0000:17:00.0/rescan", "");
    sandbox->WriteFile("/sys/bus/pci/rescan", "");
    // For a function's address, "1\n" goes to that function's rescan file; address 0,0,0,0 writes
    // the bus-wide rescan file instead; an absent function gives ENOENT.
    EXPECT_EQ(RmPciRescan(0, 0x17, 0, 0), 0);
    EXPECT_EQ(FileContent("/sys/bus/pci/devices/0000:17:00.0/rescan"), "1\n");
    EXPECT_EQ(RmPciRescan(0, 0, 0, 0), 0);
    EXPECT_EQ(FileContent("/sys/bus/pci/rescan"), "1\n");
    EXPECT_EQ(RmPciRescan(0, 0x42, 0, 0), ENOENT);
}

TEST_F(RmPciTest, TheUpstreamBridgeIsTheParentDirectory)
{
    sandbox->WriteFile("/sys/bus/pci/tree/pci0000:00/0000:00:1c.4/0000:17:00.0/config", "");
    sandbox->WriteFile("/sys/bus/pci/tree/pci0000:00/0000:65:00.0/config", "");
    // Each devices entry is a symlink into a tree whose directories nest like the bus. The parent
    // directory's name, 0000:00:1c.4, parses as domain 0, bus 0, device 0x1c, function 4.
    ASSERT_EQ(symlink("../tree/pci0000:00/0000:00:1c.4/0000:17:00.0", "/sys/bus/pci/devices/0000:17:00.0"), 0);
    ASSERT_EQ(symlink("../tree/pci0000:00/0000:65:00.0", "/sys/bus/pci/devices/0000:65:00.0"), 0);
    RmPciAddress bridge;
    ASSERT_EQ(RmPciUpstreamBridge(0, 0x17, 0, 0, &bridge), 0);
    EXPECT_EQ(bridge.domain, 0u);
    EXPECT_EQ(bridge.bus, 0u);
    EXPECT_EQ(bridge.device, 0x1cu);
    EXPECT_EQ(bridge.function, 4u);
    // The parent of 0000:65:00.0 is the root directory pci0000:00, which is not a function, so the
    // call gives 2.
    EXPECT_EQ(RmPciUpstreamBridge(0, 0x65, 0, 0, &bridge), 2);
    EXPECT_EQ(RmPciUpstreamBridge(0, 0x66, 0, 0, &bridge), ENOENT);
}

TEST_F(RmPciTest, TheLinkIsDisabledAndEnabledThroughItsExpressCapability)
{
    // Bit 20 of link capabilities says the link can report being active, and bit 13 of link status
    // says it is active.
    AddPciFunction(0, 0x17, 0, 0, ExpressConfig(1u << 20, 1u << 13));
    // false sets the 0x10 bit (0x43 becomes 0x53), and true clears it again.
    ASSERT_EQ(RmPciSetLinkDisable(0, 0x17, 0, 0, false), 0);
    EXPECT_EQ(LinkControl("0000:17:00.0"), 0x53);
    ASSERT_EQ(RmPciSetLinkDisable(0, 0x17, 0, 0, true), 0);
    EXPECT_EQ(LinkControl("0000:17:00.0"), 0x43);
    // A link that reports its state and never comes up.
    AddPciFunction(0, 0x18, 0, 0, ExpressConfig(1u << 20, 0));
    // This link can report being active but status bit 13 stays clear, so enabling it gives 62
    // rather than 0.
    EXPECT_EQ(RmPciSetLinkDisable(0, 0x18, 0, 0, true), 62);
    // Without link-active reporting the enable just waits.
    AddPciFunction(0, 0x19, 0, 0, ExpressConfig(0, 0));
    EXPECT_EQ(RmPciSetLinkDisable(0, 0x19, 0, 0, true), 0);
}

TEST_F(RmPciTest, AFunctionWithoutExpressCapabilityIsNotWritten)
{
    std::string config = PciConfig(0x1d0b, 0x2330, 0x0302);
    config.resize(256, '\0');
    config[0x34] = 0x40;
    config[0x40] = 0x05;  // one capability, not PCI Express
    config[0x41] = 0x00;
    AddPciFunction(0, 0x17, 0, 0, config);
    EXPECT_EQ(RmPciSetLinkDisable(0, 0x17, 0, 0, false), ENODEV);
    // The config file is unchanged byte for byte, so nothing was written.
    EXPECT_EQ(FileContent("/sys/bus/pci/devices/0000:17:00.0/config"), config);
    // A capability chain that loops is walked at most twenty times.
    config[0x41] = 0x40;
    AddPciFunction(0, 0x18, 0, 0, config);
    EXPECT_EQ(RmPciSetLinkDisable(0, 0x18, 0, 0, false), ENODEV);
}

}  // namespace
}  // namespace ztk_test
