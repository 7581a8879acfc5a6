/*
 * Stands in for the usbfs device nodes of I2C adapters. Open, Ioctl and Close are static so that
 * Calls can hand them out as plain functions; they reach the one live SimulatedUsbfs through
 * gInstance, locking gInstanceMutex before the instance's mutex_. Open maps a registered path to a
 * real /dev/null descriptor, and Ioctl routes by descriptor to Request on that adapter. A bulk-out
 * packet is parsed by Execute into an answer that is queued, faults applied, and the next bulk-in
 * hands it over and consumes it, so each request yields at most one read.
 */
#include "tests/sim/usb/SimulatedZqusbAdapter.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace ztk_sim {

namespace {

// Guards gInstance and is held around every static call, so a SimulatedUsbfs cannot be destroyed
// while a call is inside it.
std::mutex gInstanceMutex;
SimulatedUsbfs* gInstance = nullptr;

constexpr unsigned kBulkOut = 0x02;
constexpr unsigned kBulkIn = 0x84;
constexpr uint8_t kFirstScanned = 0x08;
constexpr uint8_t kLastScanned = 0x77;

using Answer = I2cTarget::Answer;

// Maps a bus answer to the status byte the adapter ends its replies with: 0 on acknowledge,
// kStatusNak on no acknowledge, kStatusHeld for anything else.
uint8_t StatusOf(Answer answer)
{
    return answer == Answer::kAck ? 0 : answer == Answer::kNak ? SimulatedZqusbAdapter::kStatusNak
                                                                : SimulatedZqusbAdapter::kStatusHeld;
}

}  // namespace

// Parses one bulk-out packet, whose byte 0 selects the command, and returns the answer bytes,
// status last. Any malformed packet gets the single byte kStatusBadCommand.
std::vector<uint8_t> SimulatedZqusbAdapter::Execute(const std::vector<uint8_t>& request)
{
    const std::vector<uint8_t> bad{kStatusBadCommand};
    if (request.empty()) {
        return bad;
    }
    size_t at = 1;
    // Yields the next byte and advances at; false once the packet is used up, which is how short
    // packets are turned away.
    auto next = [&](uint8_t& byte) {
        if (at >= request.size()) {
            return false;
        }
        byte = request[at++];
        return true;
    };
    switch (request[0]) {
    // Layout {1, W, write address, W address bytes, read address, N}, with the write address and
    // address bytes present only when W is above 0. Example {1, 1, 0xA0, 0x10, 0xA1, 4}: the bus
    // reads 4 bytes from secondary 0x50 after sending 0x10, and the answer is 5 bytes.
    case 0x01: { // read
        uint8_t width = 0, writeAddress = 0, readAddress = 0, length = 0;
        std::vector<uint8_t> address;
        if (!next(width) || width > 4) {
            return bad;
        }
        if (width > 0) {
            if (!next(writeAddress) || request.size() < at + width) {
                return bad;
            }
            address.assign(request.begin() + static_cast<long>(at), request.begin() + static_cast<long>(at + width));
            at += width;
        }
        // A trailing byte after N makes the packet bad, so the length must match exactly.
        if (!next(readAddress) || !next(length) || at != request.size()) {
            return bad;
        }
        std::vector<uint8_t> answer(length + 1u, 0);
        // Addresses on the wire are 8-bit, read/write bit included; shifting right gives the 7-bit
        // secondary, e.g. 0xA1 becomes 0x50.
        Answer result = bus_.Transfer(readAddress >> 1, address.data(), address.size(), answer.data(), length);
        // After a failed transfer the data bytes are zeroed, so only the status byte carries
        // information.
        if (result != Answer::kAck) {
            std::fill(answer.begin(), answer.end(), 0);
        }
        answer.back() = StatusOf(result);
        return answer;
    }
    // Layout {2, W, write address, W address bytes, N, N bytes}. Unlike a read, the write address
    // is required even when W is 0. The size check makes sure the N byte exists.
    case 0x02: { // write
        uint8_t width = 0, writeAddress = 0, length = 0;
        if (!next(width) || width > 4 || !next(writeAddress) || request.size() < at + width + 1) {
            return bad;
        }
        std::vector<uint8_t> bytes(request.begin() + static_cast<long>(at),
                                   request.begin() + static_cast<long>(at + width));
        at += width;
        next(length);
        if (request.size() != at + length) {
            return bad;
        }
        // The address bytes and data go out as one transfer. Example {2, 1, 0xA0, 0x10, 2, 0xAB,
        // 0xCD} sends 0x10, 0xAB, 0xCD to 0x50.
        bytes.insert(bytes.end(), request.begin() + static_cast<long>(at), request.end());
        return {StatusOf(bus_.Transfer(writeAddress >> 1, bytes.data(), bytes.size(), nullptr, 0))};
    }
    case 0x03: { // scan
        std::vector<uint8_t> answer;
        // Probes 7-bit addresses 0x08 through 0x77 and reports each one that acknowledges in 8-bit
        // form, followed by a 0 status.
        for (uint8_t secondary = kFirstScanned; secondary <= kLastScanned; ++secondary) {
            if (bus_.Address(secondary) == Answer::kAck) {
                answer.push_back(static_cast<uint8_t>(secondary << 1));
            }
        }
        answer.push_back(0);
        return answer;
    }
    case 0x0a:
        return {firmwareMajor, firmwareMinor, 0};
    case 0x0b:
        // The serial number goes out least significant byte first, followed by a 0 status.
        return {static_cast<uint8_t>(serialNumber), static_cast<uint8_t>(serialNumber >> 8),
                static_cast<uint8_t>(serialNumber >> 16), static_cast<uint8_t>(serialNumber >> 24), 0};
    case 0x1b:
        if (request.size() != 2) {
            return bad;
        }
        // Any code byte is stored as given; 0x1c echoes it back.
        frequencyCode = request[1];
        return {0};
    case 0x1c:
        return {frequencyCode, 0};
    default:
        return bad;
    }
}

SimulatedUsbfs::SimulatedUsbfs()
{
    std::lock_guard lock(gInstanceMutex);
    // Only one instance may exist, because the static calls find it through gInstance.
    if (gInstance != nullptr) {
        throw std::logic_error("one simulated usbfs at a time");
    }
    gInstance = this;
}

SimulatedUsbfs::~SimulatedUsbfs()
{
    std::lock_guard lock(gInstanceMutex);
    for (auto& [fd, adapter] : open_) {
        ::close(fd);
    }
    gInstance = nullptr;
}

// Each call puts a fresh adapter with default state under path.
SimulatedZqusbAdapter& SimulatedUsbfs::AddAdapter(const std::string& path)
{
    std::lock_guard lock(mutex_);
    auto& adapter = adapters_[path];
    adapter = std::make_unique<SimulatedZqusbAdapter>();
    return *adapter;
}

ztk_core::DeviceNodeCalls SimulatedUsbfs::Calls()
{
    return {Open, Ioctl, Close};
}

int SimulatedUsbfs::OpenDescriptors() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(open_.size());
}

int SimulatedUsbfs::Open(const char* path, int flags)
{
    std::lock_guard instanceLock(gInstanceMutex);
    if (gInstance == nullptr) {
        errno = ENOENT;
        return -1;
    }
    std::lock_guard lock(gInstance->mutex_);
    auto adapter = gInstance->adapters_.find(path);
    if (adapter == gInstance->adapters_.end()) {
        errno = ENOENT;
        return -1;
    }
    // A real descriptor gives each open a unique number that ::close can release. Only O_CLOEXEC
    // is taken from the caller's flags.
    int fd = ::open("/dev/null", (flags & O_CLOEXEC) | O_RDWR);
    if (fd >= 0) {
        gInstance->open_[fd] = adapter->second.get();
    }
    return fd;
}

int SimulatedUsbfs::Close(int fd)
{
    std::lock_guard instanceLock(gInstanceMutex);
    if (gInstance != nullptr) {
        std::lock_guard lock(gInstance->mutex_);
        // Forgets the mapping even when the descriptor did not come from Open, then closes the
        // real descriptor.
        gInstance->open_.erase(fd);
    }
    return ::close(fd);
}

int SimulatedUsbfs::Ioctl(int fd, unsigned long request, void* argument)
{
    std::lock_guard instanceLock(gInstanceMutex);
    if (gInstance == nullptr) {
        errno = EBADF;
        return -1;
    }
    std::lock_guard lock(gInstance->mutex_);
    auto found = gInstance->open_.find(fd);
    if (found == gInstance->open_.end()) {
        errno = EBADF;
        return -1;
    }
    // Both locks stay held through Request, so the onRequest and onAnswer hooks run under them.
    return gInstance->Request(*found->second, request, argument);
}

int SimulatedUsbfs::Request(SimulatedZqusbAdapter& adapter, unsigned long request, void* argument)
{
    SimulatedZqusbAdapter::Faults& faults = adapter.faults;
    if (request == USBDEVFS_CLAIMINTERFACE || request == USBDEVFS_RELEASEINTERFACE) {
        // Only interface 0 exists. A second claim succeeds and still counts in claims.
        if (*static_cast<unsigned int*>(argument) != 0) {
            errno = EINVAL;
            return -1;
        }
        if (request == USBDEVFS_CLAIMINTERFACE) {
            if (faults.claimedElsewhere) {
                errno = EBUSY;
                return -1;
            }
            adapter.claimed = true;
            ++adapter.claims;
            return 0;
        }
        if (!adapter.claimed) {
            errno = EINVAL;
            return -1;
        }
        adapter.claimed = false;
        ++adapter.releases;
        return 0;
    }
    if (request == USBDEVFS_CONTROL) {
        auto* control = static_cast<usbdevfs_ctrltransfer*>(argument);
        // Each pending descriptorFailures fault fails one control transfer with EPIPE before the
        // request is even checked.
        if (faults.descriptorFailures > 0) {
            --faults.descriptorFailures;
            errno = EPIPE;
            return -1;
        }
        // Only the standard GET_DESCRIPTOR request for the device descriptor is answered.
        if (control->bRequestType != 0x80 || control->bRequest != 6 || control->wValue != 0x0100) {
            errno = EPIPE;
            return -1;
        }
        // A device descriptor: bcdUSB 2.00, vendor-specific class, 64-byte endpoint 0 packets, one
        // configuration, and vendor and product IDs little-endian at bytes 8 to 11.
        uint8_t descriptor[18] = {18, 1, 0x00, 0x02, 0xff, 0, 0, 64};
        descriptor[8] = static_cast<uint8_t>(adapter.vendorId);
        descriptor[9] = static_cast<uint8_t>(adapter.vendorId >> 8);
        descriptor[10] = static_cast<uint8_t>(adapter.productId);
        descriptor[11] = static_cast<uint8_t>(adapter.productId >> 8);
        descriptor[17] = 1;
        // A short wLength, e.g. 8, returns only that prefix and a count of 8.
        size_t length = std::min<size_t>(control->wLength, sizeof(descriptor));
        std::memcpy(control->data, descriptor, length);
        return static_cast<int>(length);
    }
    if (request != USBDEVFS_BULK) {
        errno = ENOTTY;
        return -1;
    }
    auto* bulk = static_cast<usbdevfs_bulktransfer*>(argument);
    // The timeout is recorded before the claim check, so refused transfers still appear in
    // bulkTimeouts.
    adapter.bulkTimeouts.push_back(bulk->timeout);
    if (!adapter.claimed) {
        errno = EPERM;
        return -1;
    }
    auto* data = static_cast<uint8_t*>(bulk->data);
    if (bulk->ep == kBulkOut) {
        // A one-shot short write: the packet is neither recorded nor executed, and the caller sees
        // only the shortened count.
        if (faults.acceptOnly >= 0) {
            int taken = std::min<int>(faults.acceptOnly, static_cast<int>(bulk->len));
            faults.acceptOnly = -1;
            return taken;
        }
        std::vector<uint8_t> packet(data, data + bulk->len);
        adapter.requests.push_back(packet);
        if (adapter.onRequest) {
            adapter.onRequest(packet);
        }
        adapter.answer_ = adapter.Execute(packet);
        adapter.answerQueued_ = true;
        // onAnswer sees the answer before failTransactions replaces its status byte.
        if (adapter.onAnswer) {
            adapter.onAnswer(adapter.answer_);
        }
        if (faults.failTransactions > 0 && !adapter.answer_.empty()) {
            --faults.failTransactions;
            adapter.answer_.back() = faults.failStatus;
        }
        // The packet counts as sent, but no answer is queued, so the next bulk-in times out.
        if (faults.dropAnswers > 0) {
            --faults.dropAnswers;
            adapter.answerQueued_ = false;
        }
        return static_cast<int>(bulk->len);
    }
    if (bulk->ep != kBulkIn) {
        errno = EINVAL;
        return -1;
    }
    if (!adapter.answerQueued_) {
        errno = ETIMEDOUT;
        return -1;
    }
    // The answer is consumed before the size check, so one that overflows the caller's buffer is
    // lost as well.
    adapter.answerQueued_ = false;
    size_t length = adapter.answer_.size();
    if (faults.truncateAnswerTo >= 0) {
        length = std::min(length, static_cast<size_t>(faults.truncateAnswerTo));
        faults.truncateAnswerTo = -1;
    }
    if (length > bulk->len) {
        errno = EOVERFLOW; // more than the host asked for
        return -1;
    }
    std::memcpy(data, adapter.answer_.data(), length);
    return static_cast<int>(length);
}

}  // namespace ztk_sim
