#include "ztk_core/ztk_core_utils/semaphores/BaseSemaphore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

namespace ztk_core {

namespace {

// Where the C library keeps named semaphores ("sem." and the name), and the
// holder files beside them.
constexpr const char* kSharedMemoryDirectory = "/dev/shm/";
// The holder file's mark: what its last holder had of the semaphore's count.
// Taking or giving back the count and marking it are two steps, so a holder
// marks "unsure" before either: dying between them leaves that mark.
constexpr char kFree = '0';
constexpr char kHeld = '1';
constexpr char kUnsure = '?';

bool SemaphoresDisabled()
{
    return std::getenv("DISABLE_LINUX_SEMAPHORE") != nullptr;
}

timespec DeadlineAfter(std::chrono::milliseconds timeout)
{
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    auto total = std::chrono::seconds(deadline.tv_sec) + std::chrono::nanoseconds(deadline.tv_nsec) + timeout;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(total);
    deadline.tv_sec = static_cast<time_t>(seconds.count());
    deadline.tv_nsec = static_cast<long>(std::chrono::nanoseconds(total - seconds).count());
    return deadline;
}

bool Fail(const std::string& path, const std::string& reason, std::string& error)
{
    error = path + ": " + reason;
    return false;
}

// Another user's object could be emptied (a fault on first use) or held
// forever by them; an object of the wrong size is no semaphore.
bool CheckObject(int fd, const std::string& path, off_t size, bool othersMayWrite, std::string& error)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return Fail(path, std::string("cannot examine: ") + std::strerror(errno), error);
    }
    if (!S_ISREG(st.st_mode)) {
        return Fail(path, "is not a regular file", error);
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        return Fail(path, "belongs to another user (uid " + std::to_string(st.st_uid) + ")", error);
    }
    if (size >= 0 && st.st_size != size) {
        return Fail(path, "is " + std::to_string(st.st_size) + " bytes, not a semaphore's " + std::to_string(size),
                    error);
    }
    if (!othersMayWrite && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Fail(path, "is writable by other users", error);
    }
    return true;
}

// Opens the semaphore object of path, making it (value 1) when missing the
// way the C library does: complete under a temporary name, then linked in,
// so nobody ever sees a half-made one.
int OpenSemaphoreObject(const std::string& path, std::string& error)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0 || errno != ENOENT) {
            if (fd < 0) {
                Fail(path, std::string("cannot open: ") + std::strerror(errno), error);
            }
            return fd;
        }
        std::string temporary = std::string(kSharedMemoryDirectory) + "sem.XXXXXX";
        fd = mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0) {
            Fail(path, std::string("cannot create: ") + std::strerror(errno), error);
            return -1;
        }
        sem_t initial;
        std::memset(&initial, 0, sizeof(initial));
        bool made = sem_init(&initial, 1, 1) == 0 && write(fd, &initial, sizeof(initial)) == sizeof(initial);
        int code = errno;
        if (made && link(temporary.c_str(), path.c_str()) == 0) {
            unlink(temporary.c_str());
            return fd;
        }
        code = made ? errno : code;
        unlink(temporary.c_str());
        close(fd);
        if (!made || code != EEXIST) {
            Fail(path, std::string("cannot create: ") + std::strerror(code), error);
            return -1;
        }
        // Made by another process meanwhile: open theirs.
    }
    Fail(path, "keeps appearing and vanishing", error);
    return -1;
}

bool WriteMark(int holder, char mark)
{
    return pwrite(holder, &mark, 1, 0) == 1;
}

// The holder file beside the semaphore, opened anew for each holding: a
// lock on it is one open file's, so threads of one process exclude each
// other as processes do.
int OpenHolderFile(const std::string& path, std::string& error)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        Fail(path, std::string("cannot open: ") + std::strerror(errno), error);
        return -1;
    }
    if (!CheckObject(fd, path, -1, false, error)) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

}  // namespace

LinuxBaseSemaphore::~LinuxBaseSemaphore()
{
    Close();
}

void LinuxBaseSemaphore::Close()
{
    if (handle_ != nullptr) {
        munmap(handle_, sizeof(sem_t));
        handle_ = nullptr;
    }
}

uint32_t LinuxBaseSemaphore::Init(const std::string& name)
{
    if (SemaphoresDisabled()) {
        return 0;
    }
    name_ = name;
    error_.clear();
    // Named as sem_open names them: leading slashes dropped, none inside.
    const size_t start = name.find_first_not_of('/');
    const std::string bare = start == std::string::npos ? "" : name.substr(start);
    if (bare.empty() || bare.find('/') != std::string::npos) {
        error_ = name + ": not a semaphore name";
        return 2;
    }
    Close();
    const std::string objectPath = kSharedMemoryDirectory + std::string("sem.") + bare;
    holderPath_ = kSharedMemoryDirectory + bare + ".holder";

    int object = OpenSemaphoreObject(objectPath, error_);
    if (object < 0) {
        return 2;
    }
    void* mapped = MAP_FAILED;
    if (CheckObject(object, objectPath, sizeof(sem_t), true, error_)) {
        mapped = mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, object, 0);
        if (mapped == MAP_FAILED) {
            Fail(objectPath, std::string("cannot map: ") + std::strerror(errno), error_);
        }
    }
    close(object);
    if (mapped == MAP_FAILED) {
        return 2;
    }
    handle_ = static_cast<sem_t*>(mapped);
    int holder = OpenHolderFile(holderPath_, error_);
    if (holder < 0) {
        Close();
        return 2;
    }
    close(holder);
    return 0;
}

int LinuxBaseSemaphore::Unlink()
{
    // Deliberately leaves the system semaphore in place (see the class note).
    return 0;
}

int LinuxBaseSemaphore::Lock()
{
    if (SemaphoresDisabled()) {
        return 0;
    }
    if (handle_ == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const auto giveUp = std::chrono::steady_clock::now() + lockTimeout_;
    std::string ignored;
    int holder = OpenHolderFile(holderPath_, ignored);
    if (holder < 0) {
        return -1;
    }
    // Every holder of this program takes the holder file's lock first; the
    // lock goes with its holder, so whoever gets it knows that no live
    // holder of ours has the semaphore.
    while (flock(holder, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= giveUp) {
            int code = errno == EWOULDBLOCK ? ETIMEDOUT : errno;
            close(holder);
            errno = code;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    char mark = kFree;
    int result = 0;
    if (pread(holder, &mark, 1, 0) == 1 && mark == kHeld) {
        // The marked holder died holding the semaphore: its count passes to
        // this holder (taken now if it had been given back already).
        if (sem_trywait(handle_) != 0 && errno != EAGAIN) {
            result = -1;
        }
    } else if (mark == kUnsure) {
        // The marked holder died between taking or giving back the count and
        // marking it. Either the count comes back (it had none, or gave it
        // back, and whoever holds it now lets go) or the dead holder took it
        // with it: after a full time limit, as long as any caller waits for
        // a live holder, it is taken as lost and passes to this holder.
        timespec deadline = DeadlineAfter(lockTimeout_);
        if (sem_timedwait(handle_, &deadline) != 0 && errno != ETIMEDOUT) {
            result = -1;
        }
    } else if (!WriteMark(holder, kUnsure)) {
        result = -1;
    } else {
        // Others may hold it without the holder file: wait for them, bounded.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
        timespec deadline = DeadlineAfter(std::max(left, std::chrono::milliseconds(0)));
        // A signal ends the wait with failure (EINTR), as a plain wait would.
        result = sem_timedwait(handle_, &deadline);
        if (result != 0) {
            int code = errno;
            WriteMark(holder, kFree);
            errno = code;
        }
    }
    if (result == 0 && !WriteMark(holder, kHeld)) {
        int code = errno;
        sem_post(handle_);
        errno = code;
        result = -1;
    }
    if (result != 0) {
        int code = errno;
        close(holder);
        errno = code;
        return -1;
    }
    holderFd_.store(holder);
    return 0;
}

int LinuxBaseSemaphore::Unlock()
{
    if (SemaphoresDisabled()) {
        return 0;
    }
    if (handle_ == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int holder = holderFd_.exchange(-1);
    // Given back between two marks, as it was taken (see Lock). The count
    // goes back even when a mark cannot be written: keeping it would lock
    // everybody out. The first failure is the one reported.
    int failure = 0;
    auto note = [&failure](bool done) {
        if (!done && failure == 0) {
            failure = errno;
        }
    };
    if (holder >= 0) {
        note(WriteMark(holder, kUnsure));
    }
    note(sem_post(handle_) == 0);
    if (holder >= 0) {
        note(WriteMark(holder, kFree));
        close(holder);
    }
    if (failure != 0) {
        errno = failure;
        return -1;
    }
    return 0;
}

std::unique_ptr<BaseSemaphore>& GetSemaphoreInstance(const std::string& name)
{
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<BaseSemaphore>> instances;
    std::lock_guard<std::mutex> lock(mutex);
    auto& instance = instances[name];
    if (!instance) {
        instance = std::make_unique<LinuxBaseSemaphore>();
    }
    return instance;
}

}  // namespace ztk_core
