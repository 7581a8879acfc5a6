/*
 * Tests for opening files and making directories in a place several users can reach, each run
 * against a fresh tmpfs at /dev/dvk. Each test builds one hazard, such as a link, another user's
 * file, a FIFO, or a directory that others can write to or own, and sometimes plants it as another
 * user. It then calls OpenFileInSharedPlace or EnsureSharedDirectory and checks the result, errno,
 * and the error text, which has the form "path: reason". It also checks that what was planted is
 * left unchanged. ExpectRefused bundles these checks for a rewrite open, and PlantAsAnotherUser
 * opens the place only while the other user plants.
 */
#include "ztk_core/ztk_core_utils/SharedPlaceFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/support/AnotherUser.h"
#include "tests/support/FileContent.h"
#include "tests/support/MountSandbox.h"

namespace ztk_core {
namespace {

using ztk_test::FileContent;
using ztk_test::kAnotherUser;
using ztk_test::PathExists;
using ztk_test::RunAsAnotherUser;

constexpr char kPlace[] = "/dev/dvk";
constexpr char kFile[] = "/dev/dvk/bmc_file";

// Lets the other user put something into the place, then closes the place
// again, so only what was planted is wrong.
void PlantAsAnotherUser(const std::function<int()>& plant)
{
    // The world-writable sticky mode is what lets the other user create a name here; without it
    // the plant fails and this assertion stops the test.
    ASSERT_EQ(chmod(kPlace, 01777), 0);
    ASSERT_EQ(RunAsAnotherUser(plant), 0);
    // The place goes back to 0755 so the refusal that follows is caused by the planted object
    // alone, not by a directory others can write to, which is refused separately.
    ASSERT_EQ(chmod(kPlace, 0755), 0);
}

// Returns 0 only when the stream opened and wrote without error, so plants can chain it with ||
// before another call.
int WriteFileAs(const char* path, const char* text)
{
    std::ofstream out(path);
    out << text;
    return out ? 0 : 1;
}

class SharedPlaceFileTest : public testing::Test {
protected:
    // A fresh tmpfs at kPlace for each test, so nothing planted by one test is seen by the next.
    void SetUp() override { sandbox_.Tmpfs(kPlace); }

    // Opens kFile for rewriting; expects a refusal naming the path and reason.
    void ExpectRefused(const std::string& path, const std::string& reason, int code)
    {
        std::string error;
        // errno is cleared first so the check below sees what the refusal set, not a value left
        // over from earlier.
        errno = 0;
        int fd = OpenFileInSharedPlace(path, O_WRONLY | O_CREAT | O_TRUNC, 0600, &error);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, code);
        EXPECT_EQ(error, path + ": " + reason);
        // Only reached when the refusal check has already failed; the descriptor is closed so the
        // failure does not leak it.
        if (fd >= 0) close(fd);
    }

    ztk_test::MountSandbox sandbox_;
};

TEST_F(SharedPlaceFileTest, WhatAnotherUserPlantsIsRefusedAndLeftAsItWas)
{
    sandbox_.WriteFile("/dev/dvk/roots", "root's own\n", 0600);

    // A link to root's file: following it would overwrite that file.
    PlantAsAnotherUser([] { return symlink("/dev/dvk/roots", kFile); });
    // The link is refused with ELOOP and not followed, which the unchanged content of root's file
    // confirms.
    ExpectRefused(kFile, "is a symbolic link", ELOOP);
    EXPECT_EQ(FileContent("/dev/dvk/roots"), "root's own\n");
    ASSERT_EQ(unlink(kFile), 0);

    // Their own file: what root writes there is theirs to read.
    PlantAsAnotherUser([] { return WriteFileAs(kFile, "theirs\n") || chmod(kFile, 0666); });
    // The file is refused although it is writable by all. The unchanged content below shows that
    // O_TRUNC had no effect before the refusal.
    ExpectRefused(kFile, "belongs to another user (uid 65534)", EPERM);
    EXPECT_EQ(FileContent(kFile), "theirs\n");  // not truncated
    ASSERT_EQ(unlink(kFile), 0);

    // A FIFO: an open for writing would wait for a reader forever.
    PlantAsAnotherUser([] { return mkfifo(kFile, 0666); });
    ExpectRefused(kFile, "is not a regular file", EPERM);
    ASSERT_EQ(unlink(kFile), 0);

    // A directory under the name fails with the same reason as the FIFO: only a regular file
    // passes.
    ASSERT_EQ(mkdir(kFile, 0755), 0);
    ExpectRefused(kFile, "is not a regular file", EPERM);
}

TEST_F(SharedPlaceFileTest, APlaceOthersControlIsRefusedBeforeAnythingIsMade)
{
    // Writable by others (even with the sticky bit): they could plant the name first.
    ASSERT_EQ(chmod(kPlace, 01777), 0);
    ExpectRefused(kFile, "the directory /dev/dvk is writable by other users", EPERM);
    // The refusal comes before anything is made, so the file does not exist afterwards.
    EXPECT_FALSE(PathExists(kFile));
    ASSERT_EQ(chmod(kPlace, 0775), 0);
    // 0775 has no sticky bit, and group write alone is enough to be refused as "writable by other
    // users".
    ExpectRefused(kFile, "the directory /dev/dvk is writable by other users", EPERM);

    // Another user's directory: they can rename or replace whatever root makes there.
    ASSERT_EQ(chmod(kPlace, 0755), 0);
    ASSERT_EQ(chown(kPlace, kAnotherUser, kAnotherUser), 0);
    ASSERT_EQ(RunAsAnotherUser([] { return WriteFileAs(kFile, ""); }), 0);
    ExpectRefused(kFile, "the directory /dev/dvk belongs to another user (uid 65534)", EPERM);
    // The other user's empty file is still there and still empty.
    EXPECT_EQ(FileContent(kFile), "");
    // Root owns the place again before the link case, so only the link can be at fault there.
    ASSERT_EQ(chown(kPlace, 0, 0), 0);

    // The place itself reached through a link.
    ASSERT_EQ(symlink("/dev/dvk", "/dev/dvk/through"), 0);
    ExpectRefused("/dev/dvk/through/file", "the directory /dev/dvk/through is a symbolic link", ELOOP);
    // Nothing was created through the link at its target.
    EXPECT_FALSE(PathExists("/dev/dvk/file"));

    std::string error;
    // A missing directory is not created; the open fails with ENOENT and names the directory it
    // could not open.
    EXPECT_EQ(OpenFileInSharedPlace("/dev/dvk/missing/file", O_WRONLY | O_CREAT, 0600, &error), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(error, "/dev/dvk/missing/file: cannot open the directory /dev/dvk/missing: No such file or directory");
}

TEST_F(SharedPlaceFileTest, TheCallersOwnFileIsCreatedRewrittenOrAppended)
{
    std::string error;
    int fd = OpenFileInSharedPlace(kFile, O_WRONLY | O_CREAT | O_TRUNC, 0600, &error);
    ASSERT_GE(fd, 0) << error;
    // The descriptor comes back blocking and close-on-exec, although the flags asked for neither.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(write(fd, "first\n", 6), 6);
    close(fd);
    struct stat st {};
    ASSERT_EQ(stat(kFile, &st), 0);
    // The new file has exactly the 0600 asked for.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // This open has no O_CREAT and a mode of 0, on a file that already exists; the write lands
    // after the earlier one.
    fd = OpenFileInSharedPlace(kFile, O_WRONLY | O_APPEND, 0, &error);
    ASSERT_GE(fd, 0) << error;
    ASSERT_EQ(write(fd, "second\n", 7), 7);
    close(fd);
    EXPECT_EQ(FileContent(kFile), "first\nsecond\n");

    fd = OpenFileInSharedPlace(kFile, O_WRONLY | O_CREAT | O_TRUNC, 0600, &error);
    ASSERT_GE(fd, 0) << error;
    close(fd);
    EXPECT_EQ(FileContent(kFile), "");

    // The place may be the caller's own rather than root's.
    ASSERT_EQ(chown(kPlace, kAnotherUser, kAnotherUser), 0);
    EXPECT_EQ(RunAsAnotherUser([] {
                  // The existing kFile is root's, so the other user's open of it is refused and
                  // the lambda returns 1.
                  int own = OpenFileInSharedPlace(kFile, O_WRONLY | O_CREAT, 0600, nullptr);
                  return own >= 0 ? 0 : 1;
              }),
              1);  // root's file in it is not the other user's
    EXPECT_EQ(RunAsAnotherUser([] {
                  int own = OpenFileInSharedPlace("/dev/dvk/own", O_WRONLY | O_CREAT, 0600, nullptr);
                  return own >= 0 ? 0 : 1;
              }),
              0);
}

TEST_F(SharedPlaceFileTest, EnsureSharedDirectoryMakesOrChecksThePlace)
{
    std::string error;
    // With umask 077 a plain mkdir would give 0700. The 0755 checked below shows the mode does not
    // follow the caller's umask.
    mode_t savedMask = umask(077);
    EXPECT_TRUE(EnsureSharedDirectory("/dev/dvk/made", &error)) << error;
    umask(savedMask);
    struct stat st {};
    ASSERT_EQ(stat("/dev/dvk/made", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // A second call on a directory that already exists and passes the checks succeeds without
    // changing it.
    EXPECT_TRUE(EnsureSharedDirectory("/dev/dvk/made", &error)) << error;

    struct Case {
        const char* what;
        std::function<void()> make;
        std::string error;
        int code;
    };
    const Case cases[] = {
        {"writable by others", [] { mkdir("/dev/dvk/d", 01777); chmod("/dev/dvk/d", 01777); },
         "/dev/dvk/d: is writable by other users", EPERM},
        {"another user's", [] { mkdir("/dev/dvk/d", 0755); chown("/dev/dvk/d", kAnotherUser, kAnotherUser); },
         "/dev/dvk/d: belongs to another user (uid 65534)", EPERM},
        {"a link to a good directory", [] { symlink("/dev/dvk/made", "/dev/dvk/d"); },
         "/dev/dvk/d: is a symbolic link", ELOOP},
        {"a file", [] { close(open("/dev/dvk/d", O_CREAT | O_WRONLY, 0600)); },
         "/dev/dvk/d: is not a directory", ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        errno = 0;
        EXPECT_FALSE(EnsureSharedDirectory("/dev/dvk/d", &error));
        EXPECT_EQ(errno, c.code);
        EXPECT_EQ(error, c.error);
        // remove_all on the link case removes the link only, so /dev/dvk/made survives for later
        // cases.
        std::filesystem::remove_all("/dev/dvk/d");
    }
    // A missing parent is not created along the way.
    EXPECT_FALSE(EnsureSharedDirectory("/dev/dvk/missing/d", &error));
    EXPECT_EQ(error, "/dev/dvk/missing/d: cannot create the directory: No such file or directory");
}

}  // namespace
}  // namespace ztk_core
