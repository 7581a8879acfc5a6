// Lock files serialising the access paths that two processes must not use at
// the same time.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "zqcr/zqcr_lock_file.h"
#include "ztk_core/ztk_core_utils/SharedPlaceFile.h"

namespace {

constexpr int kLockTries = 4096;

bool MakeDirectory(const char* path, mode_t mode)
{
    return mkdir(path, mode) == 0 || errno == EEXIST;
}

}  // namespace

extern "C" {

int create_lock(const char* file_name, int report)
{
    if (!MakeDirectory("/tmp", 01777)) {
        if (report) {
            std::fprintf(stderr, "create_lock: Failed to create tmp directory\n");
        }
        return -1;
    }
    // Nobody but root or the running user may place files in the lock
    // directory, and it is no link.
    if (!ztk_core::EnsureSharedDirectory(ZQCR_LOCK_DIRECTORY, nullptr)) {
        if (report) {
            std::fprintf(stderr, "create_lock: Failed to create lock file dir: %s\n", ZQCR_LOCK_DIRECTORY);
        }
        return -1;
    }
    int fd = -1;
    if (file_name == nullptr || *file_name == '\0' || std::strchr(file_name, '/') != nullptr) {
        errno = EINVAL;
    } else if (std::strlen(file_name) + sizeof(ZQCR_LOCK_DIRECTORY) > 255) {
        errno = ENAMETOOLONG;
    } else {
        // Whoever can open a lock file can hold it and stop every access it
        // guards: it is the running user's own and nobody else's.
        fd = ztk_core::OpenFileInSharedPlace(std::string(ZQCR_LOCK_DIRECTORY) + "/" + file_name, O_RDWR | O_CREAT,
                                             0600, nullptr);
        struct stat st {};
        if (fd >= 0 && (fstat(fd, &st) != 0 || ((st.st_mode & 0077) != 0 && fchmod(fd, 0600) != 0))) {
            close(fd);
            fd = -1;
            errno = EPERM;
        }
        // Descriptor 0 means "no lock" to the callers.
        if (fd >= 0 && fd < 3) {
            int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            close(fd);
            fd = moved;
        }
    }
    if (fd < 0) {
        int saved = errno;
        if (report) {
            std::fprintf(stderr, "create_lock: Failed to create lockfile: %s/%s  errno %d\n", ZQCR_LOCK_DIRECTORY,
                         file_name ? file_name : "", saved);
        }
        errno = saved;
    }
    return fd;
}

int lock_file_op(int fd, int operation)
{
    if (fd == 0) {
        return 0;
    }
    for (int attempt = 0; attempt < kLockTries; ++attempt) {
        if (flock(fd, operation | LOCK_NB) == 0) {
            return 0;
        }
        if (errno != EWOULDBLOCK) {
            break;
        }
        usleep(1);
    }
    std::printf("failed to perform lock operation. errno %d\n", errno);
    return -1;
}

}  // extern "C"
