#include "tests/sim/platform/MailboxPeer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace ztk_sim::platform {
namespace {

constexpr const char* kMailbox = "/ztk_vorla_com";
constexpr size_t kSize = 16;
constexpr const char* kClientWait = "ZTK_TEST_VORLA_WAIT_MS";
constexpr const char* kPatientWait = "600000";

}  // namespace

struct MailboxPeer::Control {
    std::atomic<int> ready;
    std::atomic<int> stalled;
    std::atomic<int> served;
};

MailboxPeer::MailboxPeer(std::shared_ptr<DeviceModel> device) : device_(std::move(device))
{
    void* shared = mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        throw std::runtime_error("mapping the mailbox peer's control page");
    }
    control_ = new (shared) Control{};
}

MailboxPeer::~MailboxPeer()
{
    unsetenv(kClientWait);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    munmap(control_, sizeof(Control));
}

void MailboxPeer::Stall(bool stalled)
{
    control_->stalled = stalled ? 1 : 0;
    // The clients' test setting: a stalled peer is given up at once; an
    // answering one is waited for as long as a loaded machine takes.
    setenv(kClientWait, stalled ? "0" : kPatientWait, 1);
}

int MailboxPeer::Served() const
{
    return control_->served;
}

void MailboxPeer::Start()
{
    Stall(false);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork of the mailbox peer");
    }
    if (pid_ == 0) {
        // The server: only async-signal-safe calls and the device model,
        // which no other thread of the test touches.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(0);
        }
        int fd = open(kMailbox, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ftruncate(fd, kSize) != 0) {
            _exit(1);
        }
        auto* words = static_cast<uint32_t*>(mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        if (words == MAP_FAILED) {
            _exit(1);
        }
        control_->ready = 1;
        for (;;) {
            std::atomic_ref<uint32_t> flag(words[0]);
            // The flag first: a request posted after a stall was asked for
            // sees the stall.
            if (flag.load(std::memory_order_acquire) == 1 && control_->stalled == 0) {
                uint32_t value = words[3];
                if (words[1] == 1) {
                    device_->Write(DeviceModel::kCrSpace, words[2], value);
                } else {
                    device_->Read(DeviceModel::kCrSpace, words[2], value);
                    words[3] = value;
                }
                ++control_->served;
                flag.store(0, std::memory_order_release);
            }
            usleep(10);
        }
    }
    while (control_->ready == 0) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the mailbox peer did not start");
        }
        usleep(1000);
    }
}

}  // namespace ztk_sim::platform
