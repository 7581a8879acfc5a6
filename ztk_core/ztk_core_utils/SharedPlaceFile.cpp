#include "ztk_core/ztk_core_utils/SharedPlaceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ztk_core/ztk_core_utils/FileRuleReasons.h"

namespace ztk_core {

namespace {

// Sets errno and the message; always returns false so callers can return it.
bool Refuse(const std::string& path, const std::string& reason, int code, std::string* error)
{
    if (error != nullptr) {
        *error = path + ": " + reason;
    }
    errno = code;
    return false;
}

bool RefuseWithErrno(const std::string& path, const std::string& what, std::string* error)
{
    int code = errno;
    return Refuse(path, what + ": " + std::strerror(code), code, error);
}

// Names the directory in a reason; shown is empty when the path is the
// directory itself.
std::string Subject(const std::string& shown)
{
    return shown.empty() ? "" : shown + " ";
}

std::string Action(const char* verb, const std::string& shown)
{
    return shown.empty() ? verb : verb + (" " + shown);
}

// The directory's own checks: a directory, root's or the caller's, and
// closed to group and others.
bool CheckDirectory(int fd, const std::string& path, const std::string& shown, std::string* error)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return RefuseWithErrno(path, Action("cannot examine", shown), error);
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        return Refuse(path, Subject(shown) + "belongs to " + AnotherUser(st.st_uid), EPERM, error);
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Refuse(path, Subject(shown) + "is writable by other users", EPERM, error);
    }
    return true;
}

// Opens the directory without following a link and checks it.
int OpenDirectory(const std::string& directory, const std::string& path, const std::string& shown,
                  std::string* error)
{
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int code = errno;
        struct stat st {};
        if (lstat(directory.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            Refuse(path, Subject(shown) + "is a symbolic link", ELOOP, error);
        } else if (code == ENOTDIR) {
            Refuse(path, Subject(shown) + "is not a directory", ENOTDIR, error);
        } else {
            errno = code;
            RefuseWithErrno(path, Action("cannot open", shown), error);
        }
        return -1;
    }
    if (!CheckDirectory(fd, path, shown, error)) {
        int code = errno;
        close(fd);
        errno = code;
        return -1;
    }
    return fd;
}

// The checks on what the name leads to, before and after it is opened.
bool CheckFile(const struct stat& st, const std::string& path, std::string* error)
{
    if (S_ISLNK(st.st_mode)) {
        return Refuse(path, "is a symbolic link", ELOOP, error);
    }
    if (!S_ISREG(st.st_mode)) {
        return Refuse(path, "is not a regular file", EPERM, error);
    }
    if (st.st_uid != geteuid()) {
        return Refuse(path, "belongs to " + AnotherUser(st.st_uid), EPERM, error);
    }
    return true;
}

}  // namespace

int OpenFileInSharedPlace(const std::string& path, int flags, mode_t mode, std::string* error)
{
    auto slash = path.rfind('/');
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) {
        Refuse(path, "names no file", EINVAL, error);
        return -1;
    }
    int dir = OpenDirectory(directory, path, "the directory " + directory, error);
    if (dir < 0) {
        return -1;
    }

    // Looked at first for a clear reason; the open below is what counts.
    struct stat st {};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !CheckFile(st, path, error)) {
        int code = errno;
        close(dir);
        errno = code;
        return -1;
    }
    // Without O_TRUNC until the file is known to be the caller's; without
    // blocking, so a FIFO planted under the name cannot hold the caller.
    int fd = openat(dir, name.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    int code = errno;
    close(dir);
    if (fd < 0) {
        errno = code;
        if (code == ELOOP) {
            Refuse(path, "is a symbolic link", ELOOP, error);
        } else if (code == ENXIO) {
            Refuse(path, "is not a regular file", EPERM, error);
        } else {
            RefuseWithErrno(path, "cannot open", error);
        }
        return -1;
    }
    bool usable = fstat(fd, &st) == 0 ? CheckFile(st, path, error) : RefuseWithErrno(path, "cannot examine", error);
    if (usable && (flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        usable = RefuseWithErrno(path, "cannot set blocking mode", error);
    }
    if (usable && (flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY && ftruncate(fd, 0) != 0) {
        usable = RefuseWithErrno(path, "cannot truncate", error);
    }
    if (!usable) {
        code = errno;
        close(fd);
        errno = code;
        return -1;
    }
    return fd;
}

bool EnsureSharedDirectory(const std::string& path, std::string* error)
{
    // A trailing slash would make the open follow a link at the name.
    std::string directory = path;
    while (directory.size() > 1 && directory.back() == '/') {
        directory.pop_back();
    }
    bool made = mkdir(directory.c_str(), 0755) == 0;
    if (!made && errno != EEXIST) {
        return RefuseWithErrno(path, "cannot create the directory", error);
    }
    int fd = OpenDirectory(directory, path, "", error);
    if (fd < 0) {
        return false;
    }
    // The umask may have narrowed it.
    bool good = !made || fchmod(fd, 0755) == 0 || RefuseWithErrno(path, "cannot set the mode", error);
    int code = errno;
    close(fd);
    errno = code;
    return good;
}

}  // namespace ztk_core
