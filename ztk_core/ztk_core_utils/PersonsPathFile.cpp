#include "ztk_core/ztk_core_utils/PersonsPathFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "ztk_core/ztk_core_utils/FileRuleReasons.h"

namespace ztk_core {

namespace {

constexpr int kMaxLinks = 40;
// A name that goes away between the exclusive create and the open of what
// was there is tried again, a few times.
constexpr int kOpenTries = 3;
constexpr int kScannedWithoutProc = 1024;

// Closes the descriptor on every way out, errno kept.
class Held {
public:
    explicit Held(int fd = -1) : fd_(fd) {}
    ~Held() { Reset(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    int get() const { return fd_; }
    int Release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1)
    {
        if (fd_ >= 0) {
            int code = errno;
            close(fd_);
            errno = code;
        }
        fd_ = fd;
    }

private:
    int fd_;
};

// A refusal of the rule's own: what it found is not to be written.
bool Refused(const std::string& path, const std::string& reason, int code, PersonsPathFailure* failure)
{
    if (failure != nullptr) {
        failure->text = path + ": " + reason;
        failure->pathLineFollows = true;
    }
    errno = code;
    return false;
}

int Fail(const std::string& path, const std::string& reason, int code, PersonsPathFailure* failure)
{
    Refused(path, reason, code, failure);
    return -1;
}

// A step the system failed; errno says why.
int FailWithErrno(const std::string& path, const std::string& what, PersonsPathFailure* failure)
{
    int code = errno;
    if (failure != nullptr) {
        failure->text = path + ": " + what + ": " + std::strerror(code);
        failure->pathLineFollows = false;
    }
    errno = code;
    return -1;
}

std::optional<unsigned long> DecimalNumber(std::string_view text, unsigned long largest)
{
    unsigned long value = 0;
    auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || problem != std::errc() || end != text.data() + text.size() || value > largest) {
        return std::nullopt;
    }
    return value;
}

// A user or group id that sudo left in the environment.
std::optional<unsigned> IdFromSudo(const char* variable)
{
    const char* text = secure_getenv(variable);
    if (text == nullptr) {
        return std::nullopt;
    }
    // (uid_t)-1 means "no id" to the system calls.
    auto id = DecimalNumber(text, static_cast<uid_t>(-1) - 1);
    return id ? std::optional<unsigned>(static_cast<unsigned>(*id)) : std::nullopt;
}

// Who named the path: under sudo, the user who ran sudo.
uid_t Person()
{
    uid_t self = geteuid();
    return self != 0 ? self : IdFromSudo("SUDO_UID").value_or(0);
}

bool IsRootsOrPersons(uid_t owner, uid_t person) { return owner == 0 || owner == person; }

std::string AnotherGroup(gid_t group) { return "another group (gid " + std::to_string(group) + ")"; }

// The groups of the user a name is looked up for, their primary group included.
std::vector<gid_t> GroupsOfUser(uid_t user)
{
    std::vector<char> buffer(4096);
    struct passwd entry {};
    struct passwd* found = nullptr;
    while (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    std::vector<gid_t> groups(16);
    while (found != nullptr) {
        int size = static_cast<int>(groups.size());
        int count = size;
        if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<size_t>(count));
            return groups;
        }
        if (count <= size) {
            break;
        }
        groups.resize(static_cast<size_t>(count));
    }
    return {};
}

// Whether the person is in the group: under sudo, SUDO_GID or a group of
// SUDO_UID's user; otherwise one of the program's own groups.
bool IsPersonsGroup(gid_t group, uid_t person)
{
    std::vector<gid_t> groups;
    if (geteuid() == 0 && person != 0) {
        if (IdFromSudo("SUDO_GID") == std::optional<unsigned>(group)) {
            return true;
        }
        groups = GroupsOfUser(person);
    } else {
        groups.resize(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
        groups.resize(static_cast<size_t>(std::max(getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
        groups.push_back(getegid());
    }
    return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// The descriptors open when the program started (NoteGivenDescriptors).
struct GivenDescriptors {
    std::mutex mutex;
    std::vector<int> sorted;
};

GivenDescriptors& Given()
{
    static GivenDescriptors given;
    return given;
}

bool WasGiven(int fd)
{
    GivenDescriptors& given = Given();
    std::lock_guard<std::mutex> lock(given.mutex);
    return std::binary_search(given.sorted.begin(), given.sorted.end(), fd);
}

// The descriptor a path names as one of the program's (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N), or -1.
int DescriptorNamed(const std::string& path)
{
    static constexpr std::pair<std::string_view, int> kStandard[] = {
        {"/dev/stdin", 0}, {"/dev/stdout", 1}, {"/dev/stderr", 2}};
    for (auto [name, fd] : kStandard) {
        if (path == name) {
            return fd;
        }
    }
    for (std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        if (path.starts_with(prefix)) {
            auto fd = DecimalNumber(std::string_view(path).substr(prefix.size()), INT_MAX);
            return fd ? static_cast<int>(*fd) : -1;
        }
    }
    return -1;
}

// Writes go to that descriptor, as a plain open of its name would make them.
// One the program opened itself (a device, say, where sudo closed the
// person's) is no place the person chose.
int DuplicateGiven(const std::string& path, int given, int flags, PersonsPathFailure* failure)
{
    int status = WasGiven(given) ? fcntl(given, F_GETFL) : -1;
    if (status < 0) {
        return Fail(path, "is not an open descriptor", EBADF, failure);
    }
    if ((flags & O_ACCMODE) != O_RDONLY && (status & O_ACCMODE) == O_RDONLY) {
        return Fail(path, "is not open for writing", EBADF, failure);
    }
    int fd = fcntl(given, F_DUPFD_CLOEXEC, 3);
    return fd >= 0 ? fd : FailWithErrno(path, "cannot duplicate the descriptor", failure);
}

std::vector<std::string> Components(std::string_view text)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = std::min(text.find('/', start), text.size());
        if (end > start) {
            parts.emplace_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

// The text that names a directory reached in the walk, in reasons.
std::string Shown(const std::string& walked, bool rooted)
{
    return walked.empty() ? (rooted ? "/" : ".") : walked;
}

std::string Below(const std::string& walked, bool rooted, const std::string& component)
{
    return walked.empty() ? (rooted ? "/" : "") + component : walked + "/" + component;
}

// Opens the directory holding the path's last component by walking the
// components above it one at a time, each opened without following a link.
// A link is followed only when both it and the directory holding it are
// root's or the person's: no third party chooses where it leads. *walked
// names the directory reached (empty: the start).
int OpenPersonsDirectory(const std::string& path, const std::vector<std::string>& above, uid_t person,
                         std::string& walked, bool& rooted, PersonsPathFailure* failure)
{
    rooted = path.front() == '/';
    walked.clear();
    Held directory(open(rooted ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) {
        return FailWithErrno(path, "cannot open " + Shown(walked, rooted), failure);
    }
    std::deque<std::string> pending(above.begin(), above.end());
    int links = 0;
    while (!pending.empty()) {
        std::string component = std::move(pending.front());
        pending.pop_front();
        std::string below = Below(walked, rooted, component);
        Held next(openat(directory.get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (next.get() < 0 || fstat(next.get(), &st) != 0) {
            return FailWithErrno(path, "cannot open " + below, failure);
        }
        if (S_ISDIR(st.st_mode)) {
            directory.Reset(next.Release());
            walked = below;
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            return Fail(path, below + " is not a directory", ENOTDIR, failure);
        }
        struct stat holder {};
        if (fstat(directory.get(), &holder) != 0) {
            return FailWithErrno(path, "cannot examine " + Shown(walked, rooted), failure);
        }
        if (!IsRootsOrPersons(st.st_uid, person)) {
            return Fail(path, "the link " + below + " belongs to " + AnotherUser(st.st_uid), EPERM, failure);
        }
        if (!IsRootsOrPersons(holder.st_uid, person)) {
            return Fail(path, "the link " + below + " is in a directory of " + AnotherUser(holder.st_uid), EPERM,
                        failure);
        }
        if (++links > kMaxLinks) {
            return Fail(path, "leads through more than " + std::to_string(kMaxLinks) + " links", ELOOP, failure);
        }
        // The link that was examined, not whatever now has its name.
        char target[PATH_MAX];
        ssize_t length = readlinkat(next.get(), "", target, sizeof target);
        if (length < 0) {
            return FailWithErrno(path, "cannot read the link " + below, failure);
        }
        if (length == 0 || static_cast<size_t>(length) == sizeof target) {
            return Fail(path, "the link " + below + " cannot be followed", ENAMETOOLONG, failure);
        }
        std::vector<std::string> parts = Components(std::string_view(target, static_cast<size_t>(length)));
        pending.insert(pending.begin(), parts.begin(), parts.end());
        if (target[0] == '/') {
            directory.Reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            rooted = true;
            walked.clear();
            if (directory.get() < 0) {
                return FailWithErrno(path, "cannot open /", failure);
            }
        }
    }
    return directory.Release();
}

// What an existing name may lead to.
bool CheckPersonsFile(const struct stat& st, const std::string& path, uid_t person, bool streams,
                      PersonsPathFailure* failure)
{
    if (S_ISLNK(st.st_mode)) {
        return Refused(path, "is a symbolic link", ELOOP, failure);
    }
    if (!S_ISREG(st.st_mode) && !(streams && S_ISCHR(st.st_mode))) {
        return Refused(path, "is not a regular file", EPERM, failure);
    }
    if (!IsRootsOrPersons(st.st_uid, person)) {
        return Refused(path, "belongs to " + AnotherUser(st.st_uid), EPERM, failure);
    }
    // Another name for the same file may be somebody else's way to it.
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
        return Refused(path, "has more than one link", EPERM, failure);
    }
    return true;
}

// Opens what the name already leads to, without truncating it.
int OpenExisting(int directory, const std::string& name, int flags, const std::string& path, uid_t person,
                 bool streams, PersonsPathFailure* failure)
{
    // Looked at before it is opened: the open of a device may already do something.
    struct stat st {};
    Held look(openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (look.get() < 0 || fstat(look.get(), &st) != 0) {
        return FailWithErrno(path, "cannot open", failure);
    }
    if (!CheckPersonsFile(st, path, person, streams, failure)) {
        return -1;
    }
    // Without blocking, so a FIFO swapped in cannot hold the program.
    const int existing = (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    Held fd(openat(directory, name.c_str(), existing));
    if (fd.get() < 0) {
        if (errno == ELOOP) {
            return Fail(path, "is a symbolic link", ELOOP, failure);
        }
        if (errno == ENXIO) {
            return Fail(path, "is not a regular file", EPERM, failure);
        }
        return FailWithErrno(path, "cannot open", failure);
    }
    if (fstat(fd.get(), &st) != 0) {
        return FailWithErrno(path, "cannot examine", failure);
    }
    return CheckPersonsFile(st, path, person, streams, failure) ? fd.Release() : -1;
}

}  // namespace

void NoteGivenDescriptors()
{
    std::vector<int> open;
    if (DIR* listing = opendir("/proc/self/fd")) {
        const int own = dirfd(listing);
        while (const dirent* entry = readdir(listing)) {
            auto fd = DecimalNumber(entry->d_name, INT_MAX);
            if (fd && static_cast<int>(*fd) != own) {
                open.push_back(static_cast<int>(*fd));
            }
        }
        closedir(listing);
    } else {
        // Without /proc, the descriptors a shell usually hands on.
        for (int fd = 0; fd < kScannedWithoutProc; ++fd) {
            if (fcntl(fd, F_GETFD) >= 0) {
                open.push_back(fd);
            }
        }
    }
    std::sort(open.begin(), open.end());
    GivenDescriptors& given = Given();
    std::lock_guard<std::mutex> lock(given.mutex);
    given.sorted = std::move(open);
}

bool CreatedFile::Remove()
{
    // Between the look and the unlink only those who may write the directory
    // (root, its owner, the person's own group) could put another file under
    // the name, and they may remove it anyway.
    int code = errno;
    struct stat st {};
    bool same = directory_ >= 0 && fstatat(directory_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                st.st_dev == device_ && st.st_ino == inode_;
    bool removed = same && unlinkat(directory_, name_.c_str(), 0) == 0;
    Forget();
    errno = code;
    return removed;
}

void CreatedFile::Forget()
{
    if (directory_ >= 0) {
        int code = errno;
        close(directory_);
        errno = code;
    }
    directory_ = -1;
    name_.clear();
}

int OpenFileAtPersonsPath(const std::string& path, int flags, mode_t mode, unsigned options,
                          PersonsPathFailure* failure, CreatedFile* created)
{
    if (created != nullptr) {
        created->Forget();
    }
    const bool streams = (options & kPersonPathStreams) != 0;
    if (int given = streams ? DescriptorNamed(path) : -1; given >= 0) {
        return DuplicateGiven(path, given, flags, failure);
    }
    if (path.empty() || path.back() == '/') {
        return Fail(path, "names no file", EINVAL, failure);
    }
    std::vector<std::string> above = Components(path);
    const std::string name = above.back();
    above.pop_back();
    const uid_t person = Person();
    std::string walked;
    bool rooted = false;
    Held directory(OpenPersonsDirectory(path, above, person, walked, rooted, failure));
    if (directory.get() < 0) {
        return -1;
    }
    struct stat st {};
    if (fstat(directory.get(), &st) != 0) {
        return FailWithErrno(path, "cannot examine " + Shown(walked, rooted), failure);
    }
    // Others may write a sticky directory: they cannot take away or replace
    // names that are not theirs, and a new name is made only if it is free.
    // Otherwise only the person's own groups may write it (a team's setgid
    // directory, a home under per-user groups): never following a link at
    // the name, never taking another's file, nobody there can redirect what
    // is written.
    if ((st.st_mode & S_ISVTX) == 0) {
        const std::string shown = Shown(walked, rooted);
        if ((st.st_mode & S_IWOTH) != 0) {
            return Fail(path, "the directory " + shown + " is writable by other users and not sticky", EPERM, failure);
        }
        if ((st.st_mode & S_IWGRP) != 0 && !IsPersonsGroup(st.st_gid, person)) {
            return Fail(path, "the directory " + shown + " is writable by " + AnotherGroup(st.st_gid) +
                                  " and not sticky", EPERM, failure);
        }
    }

    CreatedFile made;
    Held fd;
    for (int tries = 1; fd.get() < 0; ++tries) {
        if ((flags & O_CREAT) != 0) {
            fd.Reset(openat(directory.get(), name.c_str(), (flags & ~O_TRUNC) | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            if (fd.get() >= 0) {
                made.directory_ = directory.Release();
                made.name_ = name;
                break;
            }
            if (errno != EEXIST) {
                return FailWithErrno(path, "cannot create the file", failure);
            }
        }
        fd.Reset(OpenExisting(directory.get(), name, flags, path, person, streams, failure));
        if (fd.get() < 0 && (errno != ENOENT || (flags & O_CREAT) == 0 || tries == kOpenTries)) {
            return -1;
        }
    }

    // From here a failure takes back what this open made.
    const bool isMade = made.directory_ >= 0;
    auto undo = [&](const char* what) {
        FailWithErrno(path, what, failure);
        made.Remove();
        return -1;
    };
    if (fstat(fd.get(), &st) != 0) {
        return undo("cannot examine");
    }
    made.device_ = st.st_dev;
    made.inode_ = st.st_ino;
    if (isMade && (options & kPersonPathGiveToPerson) != 0 && geteuid() == 0 && person != 0) {
        auto group = static_cast<gid_t>(IdFromSudo("SUDO_GID").value_or(static_cast<gid_t>(-1)));
        if (fchown(fd.get(), person, group) != 0) {
            return undo("cannot give the file to its user");
        }
    }
    if ((flags & O_NONBLOCK) == 0 && fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
        return undo("cannot set blocking mode");
    }
    // An existing file is cut only now that every check has passed.
    if (!isMade && (flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY && S_ISREG(st.st_mode) &&
        ftruncate(fd.get(), 0) != 0) {
        return undo("cannot truncate");
    }
    if (isMade && created != nullptr) {
        std::swap(created->directory_, made.directory_);
        std::swap(created->name_, made.name_);
        created->device_ = made.device_;
        created->inode_ = made.inode_;
    }
    return fd.Release();
}

}  // namespace ztk_core
