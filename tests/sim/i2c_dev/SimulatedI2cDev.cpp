/*
 * Simulates the i2c-dev device for one live instance at a time. The constructor publishes the
 * instance in a global pointer, and the static Open, Ioctl and Close that Calls hands out find it
 * there under a global mutex before taking the instance's own mutex. Open ties a registered master
 * path to a real descriptor, Ioctl routes I2C_RDWR messages to that master's I2cBus, and Close
 * forgets the descriptor before closing it.
 */
#include "tests/sim/i2c_dev/SimulatedI2cDev.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace ztk_sim {

namespace {

std::mutex gInstanceMutex;
SimulatedI2cDev* gInstance = nullptr;

constexpr unsigned kMaxMessages = 42; // I2C_RDWR_IOCTL_MAX_MSGS

}  // namespace

SimulatedI2cDev::SimulatedI2cDev()
{
    // A second instance while one exists throws, because the static calls can reach only one.
    std::lock_guard lock(gInstanceMutex);
    if (gInstance != nullptr) {
        throw std::logic_error("one simulated i2c-dev at a time");
    }
    gInstance = this;
}

SimulatedI2cDev::~SimulatedI2cDev()
{
    std::lock_guard lock(gInstanceMutex);
    // Descriptors still open are closed together with the instance.
    for (auto& [fd, bus] : open_) {
        ::close(fd);
    }
    gInstance = nullptr;
}

I2cBus& SimulatedI2cDev::AddMaster(const std::string& path)
{
    std::lock_guard lock(mutex_);
    auto& bus = masters_[path];
    bus = std::make_unique<I2cBus>();
    return *bus;
}

ztk_core::DeviceNodeCalls SimulatedI2cDev::Calls()
{
    return {Open, Ioctl, Close};
}

int SimulatedI2cDev::OpenDescriptors() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(open_.size());
}

int SimulatedI2cDev::Requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

int SimulatedI2cDev::Open(const char* path, int flags)
{
    std::lock_guard instanceLock(gInstanceMutex);
    SimulatedI2cDev* self = gInstance;
    if (self == nullptr) {
        errno = ENOENT;
        return -1;
    }
    std::lock_guard lock(self->mutex_);
    auto master = self->masters_.find(path);
    if (master == self->masters_.end()) {
        errno = ENOENT;
        return -1;
    }
    // A real /dev/null descriptor keeps the numbers unique and lets close work; of the caller's
    // flags only O_CLOEXEC is kept.
    int fd = ::open("/dev/null", (flags & O_CLOEXEC) | O_RDWR);
    if (fd >= 0) {
        self->open_[fd] = master->second.get();
    }
    return fd;
}

int SimulatedI2cDev::Close(int fd)
{
    std::lock_guard instanceLock(gInstanceMutex);
    if (gInstance != nullptr) {
        std::lock_guard lock(gInstance->mutex_);
        gInstance->open_.erase(fd);
    }
    return ::close(fd);
}

int SimulatedI2cDev::Ioctl(int fd, unsigned long request, void* argument)
{
    std::lock_guard instanceLock(gInstanceMutex);
    SimulatedI2cDev* self = gInstance;
    I2cBus* bus = nullptr;
    if (self != nullptr) {
        std::lock_guard lock(self->mutex_);
        auto found = self->open_.find(fd);
        bus = found == self->open_.end() ? nullptr : found->second;
        // Each ioctl that reaches a live instance is counted, including those on unknown
        // descriptors or with other requests.
        ++self->requests_;
    }
    if (bus == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (request != I2C_RDWR) {
        errno = ENOTTY;
        return -1;
    }
    auto* transfer = static_cast<i2c_rdwr_ioctl_data*>(argument);
    // A transfer must carry between 1 and 42 messages.
    if (transfer == nullptr || transfer->nmsgs == 0 || transfer->nmsgs > kMaxMessages) {
        errno = EINVAL;
        return -1;
    }
    // A write followed by a read of the same target is one transfer with a
    // repeated start; every other message is a transfer of its own.
    for (unsigned i = 0; i < transfer->nmsgs; ++i) {
        const i2c_msg& message = transfer->msgs[i];
        // Addresses are 7-bit, and a message with a length needs a buffer.
        if (message.addr > 0x7f || (message.len > 0 && message.buf == nullptr)) {
            errno = EINVAL;
            return -1;
        }
        I2cTarget::Answer answer;
        bool read = (message.flags & I2C_M_RD) != 0;
        const i2c_msg* next = i + 1 < transfer->nmsgs ? &transfer->msgs[i + 1] : nullptr;
        if (!read && next != nullptr && (next->flags & I2C_M_RD) != 0 && next->addr == message.addr) {
            answer = bus->Transfer(static_cast<uint8_t>(message.addr), message.buf, message.len, next->buf, next->len);
            ++i;
        } else if (read) {
            answer = bus->Transfer(static_cast<uint8_t>(message.addr), nullptr, 0, message.buf, message.len);
        } else {
            answer = bus->Transfer(static_cast<uint8_t>(message.addr), message.buf, message.len, nullptr, 0);
        }
        // A NAK fails the call with ENXIO and any other refusal with ETIMEDOUT; transfers of the
        // earlier messages have already taken place.
        if (answer != I2cTarget::Answer::kAck) {
            errno = answer == I2cTarget::Answer::kNak ? ENXIO : ETIMEDOUT;
            return -1;
        }
    }
    // Success answers the message count, in which a merged write-read pair counts as two.
    return static_cast<int>(transfer->nmsgs);
}

}  // namespace ztk_sim
