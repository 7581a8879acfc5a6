// The rule for files root writes at a path a person named, at the open
// function itself: links above the file's directory, the program's own
// descriptors, what is given to the person, taking back what was created,
// and a name swapped between a file and a link while it is opened.
#include "ztk_core/ztk_core_utils/SharedPlaceFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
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

    // Opens the path for a trace; expects a refusal naming the path and reason.
    void ExpectRefused(const std::string& path, const std::string& reason, int code)
    {
        std::string error;
        errno = 0;
        int fd = OpenFileAtPersonsPath(path, O_WRONLY | O_CREAT, 0644, kPersonPathStreams, &error);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, code);
        EXPECT_EQ(error, path + ": " + reason);
        if (fd >= 0) close(fd);
    }

    void ExpectWritten(const std::string& path, const std::string& where)
    {
        std::string error;
        int fd = OpenFileAtPersonsPath(path, O_WRONLY | O_CREAT | O_TRUNC, 0644, kPersonPathStreams, &error);
        ASSERT_GE(fd, 0) << error;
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
                  "cannot open " + std::string(kPlace) + "/missing: No such file or directory", ENOENT);
}

TEST_F(PersonsPathFileTest, TheProgramsOwnDescriptorsAreWrittenToOnlyForATrace)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    for (const std::string& name : {"/dev/fd/" + std::to_string(ends[1]), "/proc/self/fd/" + std::to_string(ends[1])}) {
        SCOPED_TRACE(name);
        std::string error;
        int fd = OpenFileAtPersonsPath(name, O_WRONLY | O_CREAT, 0644, kPersonPathStreams, &error);
        ASSERT_GE(fd, 0) << error;
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        ASSERT_EQ(write(fd, "x", 1), 1);
        close(fd);
        char got = 0;
        ASSERT_EQ(read(ends[0], &got, 1), 1);
        EXPECT_EQ(got, 'x');
    }
    ExpectRefused("/dev/fd/" + std::to_string(ends[0]), "is not open for writing", EBADF);
    close(ends[0]);
    close(ends[1]);
    ExpectRefused("/dev/fd/" + std::to_string(ends[1]), "is not an open descriptor", EBADF);

    // Elsewhere (the history) such a name is an ordinary path: its last
    // component is a link.
    std::string error;
    EXPECT_EQ(OpenFileAtPersonsPath("/proc/self/fd/1", O_WRONLY | O_CREAT, 0600, 0, &error), -1);
    EXPECT_EQ(error, "/proc/self/fd/1: is a symbolic link");
}

TEST_F(PersonsPathFileTest, AFileMadeUnderSudoIsGivenToThePersonAndOnlyThatOne)
{
    ScopedEnv uid("SUDO_UID", "1000");
    ScopedEnv gid("SUDO_GID", "1001");
    const std::string made = std::string(kPlace) + "/made";
    std::string error;
    int fd = OpenFileAtPersonsPath(made, O_WRONLY | O_CREAT, 0600, kPersonPathGiveToPerson, &error);
    ASSERT_GE(fd, 0) << error;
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
        fd = OpenFileAtPersonsPath(path, O_WRONLY | O_CREAT, 0600, options, &error);
        ASSERT_GE(fd, 0) << error;
        close(fd);
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << path;
    }
}

TEST_F(PersonsPathFileTest, WhatWasCreatedIsTakenBackOnlyWhileTheNameLeadsToIt)
{
    const std::string path = std::string(kPlace) + "/krxtrace.trc";
    std::string error;
    CreatedFile created;
    int fd = OpenFileAtPersonsPath(path, O_WRONLY | O_CREAT, 0644, 0, &error, &created);
    ASSERT_GE(fd, 0) << error;
    close(fd);
    EXPECT_TRUE(created.Remove());
    EXPECT_FALSE(PathExists(path));

    // Another file has taken the name: it stays.
    fd = OpenFileAtPersonsPath(path, O_WRONLY | O_CREAT, 0644, 0, &error, &created);
    ASSERT_GE(fd, 0) << error;
    close(fd);
    sandbox_.WriteFile(std::string(kPlace) + "/other", "other\n");
    ASSERT_EQ(rename((std::string(kPlace) + "/other").c_str(), path.c_str()), 0);
    EXPECT_FALSE(created.Remove());
    EXPECT_EQ(FileContent(path), "other\n");

    // A file that was there is not this open's to take back.
    fd = OpenFileAtPersonsPath(path, O_WRONLY | O_CREAT, 0644, 0, &error, &created);
    ASSERT_GE(fd, 0) << error;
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
    for (int i = 0; i < 20000; ++i) {
        int fd = GetParam().open(name);
        if (fd >= 0) {
            EXPECT_EQ(write(fd, "written\n", 8), 8);
            close(fd);
        }
    }
    done = true;
    swapper.join();
    EXPECT_EQ(FileContent(kept), "unchanged\n");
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
