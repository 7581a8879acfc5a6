#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <semaphore.h>
#include <string>

namespace ztk_core {

// A named lock shared by every process that uses the same name; the USB
// adapter and bridge hold it for one transaction each.
class BaseSemaphore {
public:
    // 0 when opened, 1 when the system reports that it already exists, 2 on any other failure.
    virtual uint32_t Init(const std::string& name) = 0;
    virtual int Unlink() = 0;
    // 0 on success, -1 with errno on failure.
    virtual int Lock() = 0;
    virtual int Unlock() = 0;
    virtual ~BaseSemaphore() = default;

    const std::string& GetName() const { return name_; }
    // Why the last Init failed: the object's path and the reason.
    const std::string& GetError() const { return error_; }

protected:
    std::string name_;
    std::string error_;
};

// POSIX named semaphore (the object sem_open names, so other programs meet
// there too). Every operation does nothing and succeeds while
// DISABLE_LINUX_SEMAPHORE is set.
//
// Rules that keep it safe across processes:
//  - Init refuses an object that is not root's or the caller's, or not of a
//    semaphore's size (another user could empty it, a fault on first use, or
//    hold it forever), naming it in GetError.
//  - Unlink never removes the system semaphore: another process may hold it,
//    and a fresh semaphore under the same name would let a second holder in.
//  - A holder also locks and marks a holder file beside the semaphore
//    ("<name>.holder"); the lock dies with its holder, so a later caller that
//    gets the lock and finds a mark knows that its holder died. A holder
//    marks "unsure" before it takes or gives back the count and "held" or
//    "free" after: a caller finding "held" takes the dead holder's place at
//    once; one finding "unsure" waits for the count one time limit, then
//    takes it as lost. A holder killed at any point locks nobody out for
//    good, and a live one keeps its lock.
//  - Lock waits at most the lock timeout (and one more for a count left
//    "unsure"), then fails with ETIMEDOUT, so a holder that stopped inside
//    its transaction cannot hang every later caller.
class LinuxBaseSemaphore : public BaseSemaphore {
public:
    static constexpr std::chrono::milliseconds kDefaultLockTimeout{10000};

    explicit LinuxBaseSemaphore(std::chrono::milliseconds lockTimeout = kDefaultLockTimeout)
        : lockTimeout_(lockTimeout)
    {
    }
    LinuxBaseSemaphore(const LinuxBaseSemaphore&) = delete;
    LinuxBaseSemaphore& operator=(const LinuxBaseSemaphore&) = delete;
    ~LinuxBaseSemaphore() override;

    uint32_t Init(const std::string& name) override;
    int Unlink() override;
    int Lock() override;
    int Unlock() override;

private:
    void Close();

    sem_t* handle_ = nullptr;
    std::string holderPath_;
    // The holder file while this object holds the semaphore, else -1.
    std::atomic<int> holderFd_{-1};
    std::chrono::milliseconds lockTimeout_;
};

// The process-wide semaphore object of one name, created on first use and
// kept to process exit. Each name has its own object, so a process that
// drives both the USB adapter and the bridge keeps both locks.
std::unique_ptr<BaseSemaphore>& GetSemaphoreInstance(const std::string& name);

}  // namespace ztk_core
