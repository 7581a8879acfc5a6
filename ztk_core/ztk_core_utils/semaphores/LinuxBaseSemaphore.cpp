#include "ztk_core/ztk_core_utils/semaphores/BaseSemaphore.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>

namespace ztk_core {

namespace {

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

}  // namespace

LinuxBaseSemaphore::~LinuxBaseSemaphore()
{
    if (handle_ != nullptr) {
        sem_close(handle_);
    }
}

uint32_t LinuxBaseSemaphore::Init(const std::string& name)
{
    if (SemaphoresDisabled()) {
        return 0;
    }
    name_ = name;
    sem_t* handle = sem_open(name.c_str(), O_CREAT, 0600, 1);
    if (handle == SEM_FAILED) {
        return errno == EEXIST ? 1 : 2;
    }
    if (handle_ != nullptr && handle_ != handle) {
        sem_close(handle_);
    }
    handle_ = handle;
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
    timespec deadline = DeadlineAfter(lockTimeout_);
    // A signal ends the wait with failure (EINTR), as a plain wait would.
    return sem_timedwait(handle_, &deadline);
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
    return sem_post(handle_);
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
