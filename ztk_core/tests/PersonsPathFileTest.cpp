// The rule for files root writes at a path a person named, at the open
// function itself: links above the file's directory, the descriptors the
// program was given (with and without /proc), directories the person's
// groups can write, who the person is, what is given to them, taking back
// what was created, and a name swapped between a file and a link or a FIFO
// while it is opened.
#include "ztk_core/ztk_core_utils/PersonsPathFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "tests/support/AnotherUser.h"
#include "tests/support/FileContent.h"
#include "tests/support/MountSandbox.h"
#include "tests/support/ScopedEnv.h"
#include "ztk_core/ztk_core_utils/SharedPlaceFile.h"

namespace ztk_core {
namespace {

using ztk_test::FileContent;
using ztk_test::kAnotherUser;
using ztk_test::PathExists;
using ztk_test::ScopedEnv;

constexpr char kPlace[] = "/run/ztk-persons-path";
constexpr uid_t kPerson = 1000;

class PersonsPathFileTest : public testing::Test {
protected:
    void SetUp() override { sandbox_.Tmpfs(kPlace); }

    // Opens the path for a trace; expects a failure naming the path and
    // reason, the rule's own refusal unless a system call failed.
    void ExpectRefused(const std::string& path, const std::string& reason, int code, bool byRule = true)
    {
        PersonsPathFailure failure;
        errno = 0;
        int fd = OpenFileAtPersonsPath(path, O_WRONLY | O_CREAT, 0644, kPersonPathStreams, &failure);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, code);
        EXPECT_EQ(failure.text, path + ": " + reason);
        EXPECT_EQ(failure.pathLineFollows, byRule);
        if (fd >= 0) close(fd);
    }

    void ExpectWritten(const std::string& path, const std::string& where)
    {
        PersonsPathFailure failure;
        int fd = OpenFileAtPersonsPath(path, O_WRONLY | O_CREAT | O_TRUNC, 0644, kPersonPathStreams, &failure);
        ASSERT_GE(fd, 0) << failure.text;
        ASSERT_EQ(write(fd, "trace\n", 6), 6);
        close(fd);
        EXPECT_EQ(FileContent(where), "trace\n");
        unlink(where.c_str());
    }

    ztk_test::MountSandbox sandbox_;
    // Root without sudo unless a test says otherwise.
    ScopedEnv sudoUid_{"SUDO_UID", nullptr};
    ScopedEnv sudoGid_{"SUDO_GID", nullptr};
};

TEST_F(PersonsPathFileTest, LinksAboveTheDirectoryAreFollowedOnlyWhenRootOrThePersonMadeThem)
{
    ScopedEnv sudo("SUDO_UID", "1000");
    const std::string target = std::string(kPlace) + "/target";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);

    // Root's links in root's directory, absolute, relative and one through another.
    ASSERT_EQ(symlink(target.c_str(), (std::string(kPlace) + "/absolute").c_str()), 0);
    ASSERT_EQ(symlink("target", (std::string(kPlace) + "/relative").c_str()), 0);
    ASSERT_EQ(symlink("./relative/../absolute/", (std::string(kPlace) + "/chained").c_str()), 0);
    for (const char* via : {"absolute", "relative", "chained"}) {
        SCOPED_TRACE(via);
        ExpectWritten(std::string(kPlace) + "/" + via + "/x.trc", target + "/x.trc");
    }
    // The person's own link in the person's own directory (a ~/traces).
    const std::string home = std::string(kPlace) + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(chown(home.c_str(), kPerson, kPerson), 0);
    ASSERT_EQ(symlink(target.c_str(), (home + "/traces").c_str()), 0);
    ASSERT_EQ(lchown((home + "/traces").c_str(), kPerson, kPerson), 0);
    ExpectWritten(home + "/traces/x.trc", target + "/x.trc");

    // Another user's link, in their directory or in root's, and root's link
    // in their directory: they choose where it leads.
    const std::string theirs = std::string(kPlace) + "/theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
    ASSERT_EQ(chown(theirs.c_str(), kAnotherUser, kAnotherUser), 0);
    ASSERT_EQ(symlink(target.c_str(), (theirs + "/l").c_str()), 0);
    ASSERT_EQ(lchown((theirs + "/l").c_str(), kAnotherUser, kAnotherUser), 0);
    ExpectRefused(theirs + "/l/x.trc", "the link " + theirs + "/l belongs to another user (uid 65534)", EPERM);
    ASSERT_EQ(symlink(target.c_str(), (std::string(kPlace) + "/planted").c_str()), 0);
    ASSERT_EQ(lchown((std::string(kPlace) + "/planted").c_str(), kAnotherUser, kAnotherUser), 0);
    ExpectRefused(std::string(kPlace) + "/planted/x.trc",
                  "the link " + std::string(kPlace) + "/planted belongs to another user (uid 65534)", EPERM);
    ASSERT_EQ(symlink(target.c_str(), (theirs + "/roots").c_str()), 0);
    ExpectRefused(theirs + "/roots/x.trc",
                  "the link " + theirs + "/roots is in a directory of another user (uid 65534)", EPERM);
    // Reached through a good link, the bad one is named where it lies.
    ExpectRefused(std::string(kPlace) + "/absolute/../theirs/l/x.trc",
                  "the link " + target + "/../theirs/l belongs to another user (uid 65534)", EPERM);
    EXPECT_FALSE(PathExists(target + "/x.trc"));

    // A loop, a file above the name and a missing directory.
    ASSERT_EQ(symlink("loop", (std::string(kPlace) + "/loop").c_str()), 0);
    ExpectRefused(std::string(kPlace) + "/loop/x.trc", "leads through more than 40 links", ELOOP);
    ASSERT_EQ(close(open((target + "/file").c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    ExpectRefused(target + "/file/x.trc", target + "/file is not a directory", ENOTDIR);
    ExpectRefused(std::string(kPlace) + "/missing/x.trc",
                  "cannot open " + std::string(kPlace) + "/missing: No such file or directory", ENOENT, false);
}

TEST_F(PersonsPathFileTest, DescriptorsTheProgramWasGivenAreWrittenToOnlyForATrace)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    NoteGivenDescriptors();
    for (const std::string& name : {"/dev/fd/" + std::to_string(ends[1]), "/proc/self/fd/" + std::to_string(ends[1])}) {
        SCOPED_TRACE(name);
        PersonsPathFailure failure;
        int fd = OpenFileAtPersonsPath(name, O_WRONLY | O_CREAT, 0644, kPersonPathStreams, &failure);
        ASSERT_GE(fd, 0) << failure.text;
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        ASSERT_EQ(write(fd, "x", 1), 1);
        close(fd);
        char got = 0;
        ASSERT_EQ(read(ends[0], &got, 1), 1);
        EXPECT_EQ(got, 'x');
    }
    ExpectRefused("/dev/fd/" + std::to_string(ends[0]), "is not open for writing", EBADF);

    // One the program opened after it started (under sudo, which closes the
    // person's, a device's may take a number the person meant) is not the
    // person's to name, open as it is.
    int own = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(own, 0);
    ExpectRefused("/dev/fd/" + std::to_string(own), "is not an open descriptor", EBADF);
    close(own);
    close(ends[0]);
    close(ends[1]);
    ExpectRefused("/dev/fd/" + std::to_string(ends[1]), "is not an open descriptor", EBADF);

    // Elsewhere (the history) such a name is an ordinary path: its last
    // component is a link.
    PersonsPathFailure failure;
    EXPECT_EQ(OpenFileAtPersonsPath("/proc/self/fd/1", O_WRONLY | O_CREAT, 0600, 0, &failure), -1);
    EXPECT_EQ(failure.text, "/proc/self/fd/1: is a symbolic link");
}

// Without /proc (an empty tmpfs over it, in a mount namespace of a child's
// own), the descriptors open at the note are still the ones given, whether
// or not they close on exec; one opened after it is still not.
TEST_F(PersonsPathFileTest, WithoutProcTheDescriptorsOpenAtTheNoteAreTheOnesGiven)
{
    enum : int { kPlainRefused = 1, kCloseOnExecRefused = 2, kLaterTaken = 4, kNoSetUp = 64, kProcSeen = 65 };
    const int status = ztk_test::RunInChild([] {
        int plain[2];
        int closing[2];
        if (pipe(plain) != 0 || pipe2(closing, O_CLOEXEC) != 0 || unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("ztk-test", "/proc", "tmpfs", 0, nullptr) != 0) {
            return int{kNoSetUp};
        }
        if (access("/proc/self/fd", F_OK) == 0) {
            return int{kProcSeen};
        }
        NoteGivenDescriptors();
        const int later = open("/dev/null", O_WRONLY | O_CLOEXEC);
        auto taken = [](int given) {
            int fd = OpenFileAtPersonsPath("/dev/fd/" + std::to_string(given), O_WRONLY | O_CREAT, 0644,
                                           kPersonPathStreams, nullptr);
            if (fd >= 0) close(fd);
            return fd >= 0;
        };
        return (taken(plain[1]) ? 0 : kPlainRefused) | (taken(closing[1]) ? 0 : kCloseOnExecRefused) |
               (later >= 0 && taken(later) ? kLaterTaken : 0);
    });
    EXPECT_EQ(status, 0) << "1: a descriptor without close-on-exec refused; 2: one with it refused; 4: one "
                            "opened after the note taken (sums of these); 64: no namespace without /proc; 65: "
                            "/proc still seen";
}

TEST_F(PersonsPathFileTest, AFileMadeUnderSudoIsGivenToThePersonAndOnlyThatOne)
{
    ScopedEnv uid("SUDO_UID", "1000");
    ScopedEnv gid("SUDO_GID", "1001");
    const std::string made = std::string(kPlace) + "/made";
    PersonsPathFailure failure;
    int fd = OpenFileAtPersonsPath(made, O_WRONLY | O_CREAT, 0600, kPersonPathGiveToPerson, &failure);
    ASSERT_GE(fd, 0) << failure.text;
    close(fd);
    struct stat st {};
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kPerson);
    EXPECT_EQ(st.st_gid, 1001u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Root's own file stays root's; without the option a new one too.
    const std::string roots = std::string(kPlace) + "/roots";
    sandbox_.WriteFile(roots, "", 0600);
    const std::pair<std::string, unsigned> cases[] = {{roots, kPersonPathGiveToPerson},
                                                      {std::string(kPlace) + "/trace", 0}};
    for (const auto& [path, options] : cases) {
        fd = OpenFileAtPersonsPath(path, O_WRONLY | O_CREAT, 0600, options, &failure);
        ASSERT_GE(fd, 0) << failure.text;
        close(fd);
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << path;
    }

    // A step after the file was made fails: without the capability to
    // change owners, the file cannot be given to the person. The open fails
    // and takes back the file it made.
    const std::string refused = std::string(kPlace) + "/refused";
    const int status = ztk_test::RunInChild([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct capabilities[2]{};
        if (syscall(SYS_capget, &header, capabilities) != 0) {
            return 98;
        }
        capabilities[CAP_CHOWN / 32].effective &= ~(1u << (CAP_CHOWN % 32));
        if (syscall(SYS_capset, &header, capabilities) != 0) {
            return 98;
        }
        PersonsPathFailure failed;
        int opened = OpenFileAtPersonsPath(refused, O_WRONLY | O_CREAT, 0600, kPersonPathGiveToPerson, &failed);
        if (opened >= 0) {
            return 1;
        }
        const bool expected = errno == EPERM && !failed.pathLineFollows &&
                              failed.text == refused + ": cannot give the file to its user: Operation not permitted";
        return expected ? 0 : 2;
    });
    EXPECT_EQ(status, 0) << "98: the capability stays; 1: opened; 2: another failure";
    EXPECT_FALSE(PathExists(refused)) << "the file made stays";
}

// SUDO_UID names the person only when it is a whole decimal number; anything
// else leaves root as the person, whose rule takes no file of user 1000's.
TEST_F(PersonsPathFileTest, SudoUidNamesThePersonOnlyAsAWholeNumber)
{
    const std::string path = std::string(kPlace) + "/persons.trc";
    const struct {
        const char* sudoUid;
        bool taken;
    } cases[] = {{"1000", true}, {"1000x", false}, {" 1000", false}, {"1000 ", false}, {"+1000", false},
                 {"4294967295", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sudoUid);
        ScopedEnv sudo("SUDO_UID", c.sudoUid);
        sandbox_.WriteFile(path, "", 0644);
        ASSERT_EQ(chown(path.c_str(), kPerson, kPerson), 0);
        if (c.taken) {
            ExpectWritten(path, path);
        } else {
            ExpectRefused(path, "belongs to another user (uid 1000)", EPERM);
        }
    }
}

// A directory its group can write is the person's to write in when the
// person is in that group: their own 0775 home under per-user groups, a
// team's setgid directory. One a group the person is not in can write, or
// one others can write, is not, unless it is sticky.
TEST_F(PersonsPathFileTest, DirectoriesOnlyThePersonsGroupsCanWriteAreTaken)
{
    // The person (1000) is in their own group and the team (1500), not in 1600.
    const std::string etc = std::string(kPlace) + "/etc";
    sandbox_.WriteFile(etc + "/passwd", "root:x:0:0::/root:/bin/sh\nperson:x:1000:1000::/home/person:/bin/sh\n");
    sandbox_.WriteFile(etc + "/group", "root:x:0:\nperson:x:1000:\nteam:x:1500:person\nothers:x:1600:nobody\n");
    sandbox_.Bind(etc + "/passwd", "/etc/passwd");
    sandbox_.Bind(etc + "/group", "/etc/group");
    const std::string foreign = "is writable by another group (gid 1600) and not sticky";
    const std::string others = "is writable by other users and not sticky";
    const struct {
        const char* what;
        const char* sudoUid;
        const char* sudoGid;
        mode_t mode;
        gid_t group;
        std::string refusal;  // empty: taken
    } cases[] = {
        {"the person's own home under per-user groups", "1000", "1000", 0775, 1000, ""},
        {"a setgid team directory", "1000", "1000", 02775, 1500, ""},
        {"a team directory closed to others", "1000", "1000", 02770, 1500, ""},
        {"the group sudo names", "1000", "1700", 02775, 1700, ""},
        {"a sticky directory of another group", "1000", "1000", 01775, 1600, ""},
        {"root's own group, without sudo", nullptr, nullptr, 0775, 0, ""},
        {"0775 of another group", "1000", "1000", 0775, 1600, foreign},
        {"2775 of another group", "1000", "1000", 02775, 1600, foreign},
        {"2770 of another group", "1000", "1000", 02770, 1600, foreign},
        {"another group, without sudo", nullptr, nullptr, 0775, 1600, foreign},
        {"the person's group, others writing too", "1000", "1000", 02777, 1000, others},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv uid("SUDO_UID", c.sudoUid);
        ScopedEnv gid("SUDO_GID", c.sudoGid);
        const std::string directory = std::string(kPlace) + "/directory" + std::to_string(++row);
        ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
        ASSERT_EQ(chown(directory.c_str(), kPerson, c.group), 0);
        ASSERT_EQ(chmod(directory.c_str(), c.mode), 0);
        const std::string path = directory + "/x.trc";
        if (c.refusal.empty()) {
            ExpectWritten(path, path);
        } else {
            ExpectRefused(path, "the directory " + directory + " " + c.refusal, EPERM);
            EXPECT_FALSE(PathExists(path));
        }
    }
}

TEST_F(PersonsPathFileTest, WhatWasCreatedIsTakenBackOnlyWhileTheNameLeadsToIt)
{
    const std::string path = std::string(kPlace) + "/krxtrace.trc";
    PersonsPathFailure failure;
    CreatedFile created;
    int fd = OpenFileAtPersonsPath(path, O_WRONLY | O_CREAT, 0644, 0, &failure, &created);
    ASSERT_GE(fd, 0) << failure.text;
    close(fd);
    EXPECT_TRUE(created.Remove());
    EXPECT_FALSE(PathExists(path));

    // Another file has taken the name: it stays.
    fd = OpenFileAtPersonsPath(path, O_WRONLY | O_CREAT, 0644, 0, &failure, &created);
    ASSERT_GE(fd, 0) << failure.text;
    close(fd);
    sandbox_.WriteFile(std::string(kPlace) + "/other", "other\n");
    ASSERT_EQ(rename((std::string(kPlace) + "/other").c_str(), path.c_str()), 0);
    EXPECT_FALSE(created.Remove());
    EXPECT_EQ(FileContent(path), "other\n");

    // A file that was there is not this open's to take back.
    fd = OpenFileAtPersonsPath(path, O_WRONLY | O_CREAT, 0644, 0, &failure, &created);
    ASSERT_GE(fd, 0) << failure.text;
    close(fd);
    EXPECT_FALSE(created.Remove());
    EXPECT_EQ(FileContent(path), "other\n");
}

// A thread keeps exchanging the name between root's own file and a link to
// a file that must not change, while the name is opened and written: the
// checks must be about what was opened, and the open must not follow a link.
struct SwapRule {
    const char* what;
    std::function<int(const std::string&)> open;
};

void PrintTo(const SwapRule& rule, std::ostream* out) { *out << rule.what; }

class NameSwappedWhileOpened : public testing::TestWithParam<SwapRule> {};

TEST_P(NameSwappedWhileOpened, TheFileBehindTheLinkNeverChanges)
{
    ztk_test::MountSandbox sandbox;
    sandbox.Tmpfs(kPlace);
    ScopedEnv sudo("SUDO_UID", nullptr);
    const std::string name = std::string(kPlace) + "/out";
    const std::string link = std::string(kPlace) + "/link";
    const std::string kept = std::string(kPlace) + "/kept";
    sandbox.WriteFile(kept, "unchanged\n", 0600);
    sandbox.WriteFile(name, "", 0600);
    ASSERT_EQ(symlink(kept.c_str(), link.c_str()), 0);

    std::atomic<bool> done{false};
    std::thread swapper([&] {
        while (!done.load(std::memory_order_relaxed)) {
            renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
        }
    });
    int opened = 0;
    for (int i = 0; i < 20000; ++i) {
        int fd = GetParam().open(name);
        if (fd >= 0) {
            ++opened;
            EXPECT_EQ(write(fd, "written\n", 8), 8);
            close(fd);
        }
    }
    done = true;
    swapper.join();
    EXPECT_EQ(FileContent(kept), "unchanged\n");
    EXPECT_GT(opened, 0) << "root's own file was never opened";
}

// The same with root's own FIFO, whose other end nobody opens, swapped in:
// an open that waited for a reader would never return. Each open gives the
// file or refuses what it found; run in a child ended at its time limit
// when an open blocks.
TEST_P(NameSwappedWhileOpened, AFifoSwappedInNeverHoldsTheOpen)
{
    ztk_test::MountSandbox sandbox;
    sandbox.Tmpfs(kPlace);
    ScopedEnv sudo("SUDO_UID", nullptr);
    const std::string name = std::string(kPlace) + "/out";
    const std::string fifo = std::string(kPlace) + "/fifo";
    sandbox.WriteFile(name, "", 0600);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    const auto& open = GetParam().open;
    const int status = ztk_test::RunInChild([&] {
        std::atomic<bool> done{false};
        std::thread swapper([&] {
            while (!done.load(std::memory_order_relaxed)) {
                renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE);
            }
        });
        int files = 0;
        int refusals = 0;
        int others = 0;
        for (int i = 0; i < 20000; ++i) {
            errno = 0;
            const int fd = open(name);
            struct stat st {};
            if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                ++files;
            } else if (fd < 0 && errno == EPERM) {
                ++refusals;
            } else {
                ++others;
            }
            if (fd >= 0) {
                close(fd);
            }
        }
        done = true;
        swapper.join();
        return others > 0 ? 1 : files == 0 ? 2 : refusals == 0 ? 3 : 0;
    });
    // 1: an open gave neither; 2: the file was never opened; 3: the FIFO was
    // never refused; 137: an open blocked until the time limit.
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    OpenFunctions, NameSwappedWhileOpened,
    testing::Values(SwapRule{"PersonsPath",
                             [](const std::string& path) {
                                 return OpenFileAtPersonsPath(path, O_WRONLY | O_CREAT | O_TRUNC, 0600,
                                                              kPersonPathStreams, nullptr);
                             }},
                    SwapRule{"SharedPlace",
                             [](const std::string& path) {
                                 return OpenFileInSharedPlace(path, O_WRONLY | O_CREAT | O_TRUNC, 0600, nullptr);
                             }}),
    [](const testing::TestParamInfo<SwapRule>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace ztk_core
