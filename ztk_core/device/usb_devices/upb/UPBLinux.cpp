#include "ztk_core/device/usb_devices/upb/UPBLinux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ztk_core/ztk_core_utils/Logger.h"
#include "ztk_core/ztk_core_utils/ZtkGeneralException.h"

namespace ztk_core {

namespace {

// A bridge that keeps sending is not drained for ever.
constexpr size_t kDrainLimit = 64 * 1024;

}  // namespace

UPBLinux::UPBLinux(const std::string& deviceName) : UPBPlatform(deviceName)
{
    ParseFileDescriptor();
}

UPBLinux::~UPBLinux()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

void UPBLinux::ParseFileDescriptor()
{
    std::string path = deviceName_.substr(0, deviceName_.find('_'));
    // Device managers name the bridge through links, so links are followed;
    // what is opened must still be a character device, and it never becomes
    // the process's controlling terminal.
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    int error = errno;
    struct stat status {};
    if (fd_ >= 0 && (fstat(fd_, &status) != 0 || !S_ISCHR(status.st_mode))) {
        error = ENODEV; // not the bridge's character device
        close(fd_);
        fd_ = -1;
    }
    if (fd_ < 0) {
        // The exception's code is the system's reason, for the tool to name.
        ZTK_LOG_ERROR("Failed to open ZQUSB device\n");
        throw ZtkGeneralException("Failed to open ZQUSB device\n", error);
    }
}

int32_t UPBLinux::Read(USBTransactionPacket& packet, int32_t count, uint32_t offset)
{
    if (count < 0 || offset > USBTransactionPacket::kResponseSize ||
        static_cast<size_t>(count) > USBTransactionPacket::kResponseSize - offset) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int32_t>(read(fd_, packet.response + offset, static_cast<size_t>(count)));
}

void UPBLinux::Write(const USBTransactionPacket& packet, std::chrono::microseconds timeout)
{
    // A request cut short would be garbage to the bridge: what the file
    // takes in part is followed by the rest, within the time given.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t sent = 0;
    while (sent < packet.request.size()) {
        ssize_t result = write(fd_, packet.request.data() + sent, packet.request.size() - sent);
        if (result > 0) {
            sent += static_cast<size_t>(result);
            continue;
        }
        int error = result < 0 ? errno : EIO;
        if (error == EINTR) {
            continue;
        }
        if (error == EAGAIN) {
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() > 0 && WaitFor(POLLOUT, left)) {
                continue;
            }
            error = ETIMEDOUT;
        }
        ZTK_LOG_WARNING(deviceName_ + " write error: " + std::strerror(error));
        return;
    }
}

bool UPBLinux::WaitFor(short events, std::chrono::microseconds timeout)
{
    if (timeout.count() < 0) {
        timeout = std::chrono::microseconds(0);
    }
    timespec wait{static_cast<time_t>(timeout.count() / 1000000), static_cast<long>(timeout.count() % 1000000) * 1000};
    pollfd request{fd_, events, 0};
    return ppoll(&request, 1, &wait, nullptr) > 0;
}

bool UPBLinux::WaitForInput(std::chrono::microseconds timeout)
{
    return WaitFor(POLLIN, timeout);
}

size_t UPBLinux::DrainInput()
{
    size_t drained = 0;
    uint8_t bytes[256];
    while (drained < kDrainLimit && WaitForInput(std::chrono::microseconds(0))) {
        ssize_t result = read(fd_, bytes, sizeof(bytes));
        if (result <= 0) {
            break;
        }
        drained += static_cast<size_t>(result);
    }
    return drained;
}

}  // namespace ztk_core
