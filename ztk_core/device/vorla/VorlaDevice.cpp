#include "ztk_core/device/vorla/VorlaDevice.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "ztk_core/device/DeviceFactory.h"
#include "ztk_core/ztk_core_utils/Logger.h"
#include "ztk_core/ztk_core_utils/OperatingSystemAPI.h"
#include "ztk_core/ztk_core_utils/TestSetting.h"

namespace ztk_core {
namespace {

enum Word { kFlag = 0, kOperation = 1, kAddress = 2, kData = 3 };
constexpr uint32_t kIdle = 0;
constexpr uint32_t kPosted = 1;

std::string SystemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// The mailbox of one transaction: the file, its mapping, and this client's
// claim of it among the clients, each released when the transaction ends.
class Mailbox {
public:
    Mailbox()
    {
        // The file may have been made by anyone: never follow a link, and
        // take it only when it is root's (the peer's) or this user's and no
        // one else can write to it.
        fd_ = open(VorlaDevice::kMailboxPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            ZTK_THROW(SystemError(std::string("Failed to open ") + VorlaDevice::kMailboxPath));
        }
        struct stat st {};
        if (fstat(fd_, &st) != 0) {
            ZTK_THROW(SystemError(std::string("Failed to examine ") + VorlaDevice::kMailboxPath));
        }
        if (!S_ISREG(st.st_mode)) {
            ZTK_THROW(std::string(VorlaDevice::kMailboxPath) + " is not a regular file; it is not used");
        }
        if (st.st_uid != 0 && st.st_uid != geteuid()) {
            ZTK_THROW(std::string(VorlaDevice::kMailboxPath) + " belongs to another user (uid " +
                      std::to_string(st.st_uid) + "); it is not used");
        }
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            ZTK_THROW(std::string(VorlaDevice::kMailboxPath) + " is writable by other users; it is not used");
        }
        if (ftruncate(fd_, VorlaDevice::kMailboxSize) != 0) {
            ZTK_LOG_WARNING(FormatString("/ztk_vorla_com truncate error: %m"));
            // A file too short to map would fault at the first look.
            if (fstat(fd_, &st) != 0 || st.st_size < static_cast<off_t>(VorlaDevice::kMailboxSize)) {
                ZTK_THROW(std::string(VorlaDevice::kMailboxPath) + " is shorter than its 16 bytes");
            }
        }
        void* mapped = mmap(nullptr, VorlaDevice::kMailboxSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (mapped == MAP_FAILED) {
            ZTK_THROW(SystemError(std::string("Failed to map ") + VorlaDevice::kMailboxPath));
        }
        words_ = static_cast<uint32_t*>(mapped);
        // Clients claim the mailbox one at a time; the server does not take
        // part, its handshake is the flag alone.
        if (!Until([this] { return flock(fd_, LOCK_EX | LOCK_NB) == 0; })) {
            ZTK_THROW(std::string(VorlaDevice::kMailboxPath) + " is held by another client");
        }
    }

    ~Mailbox()
    {
        if (words_ != nullptr) {
            munmap(words_, VorlaDevice::kMailboxSize);
        }
        close(fd_);  // releases the claim
    }

    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    std::atomic_ref<uint32_t> Flag() { return std::atomic_ref<uint32_t>(words_[kFlag]); }
    uint32_t& Word(Word word) { return words_[word]; }

    // Looks until the condition holds or the wait limit passes.
    template <typename Condition>
    static bool Until(Condition condition)
    {
        auto deadline = std::chrono::steady_clock::now() +
                        TestSettingOr("ZTK_TEST_VORLA_WAIT_MS", VorlaDevice::kWaitLimit);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(VorlaDevice::kPause);
        }
        return true;
    }

private:
    int fd_ = -1;
    uint32_t* words_ = nullptr;
};

}  // namespace

VorlaDevice::VorlaDevice(const std::string& deviceName, eCommunicationType type) : Device(deviceName, type) {}

int32_t VorlaDevice::Read(uint32_t address, uint32_t length, uint32_t* data)
{
    if (data == nullptr || length < 4) {
        ZTK_THROW("A mailbox read needs room for one word");
    }
    return SendTransaction(address, data, kRead);
}

int32_t VorlaDevice::Write(uint32_t address, uint32_t length, const uint32_t* data)
{
    if (data == nullptr || length < 4) {
        ZTK_THROW("A mailbox write needs one word");
    }
    uint32_t word = data[0];
    return SendTransaction(address, &word, kWrite);
}

int32_t VorlaDevice::SendTransaction(uint32_t address, uint32_t* data, uint32_t operation)
{
    Mailbox mailbox;
    if (!Mailbox::Until([&] { return mailbox.Flag().load(std::memory_order_acquire) == kIdle; })) {
        ZTK_THROW(std::string(kMailboxPath) + ": the server has not finished an earlier request");
    }
    mailbox.Word(kOperation) = operation;
    mailbox.Word(kAddress) = address;
    mailbox.Word(kData) = data[0];
    mailbox.Flag().store(kPosted, std::memory_order_release);
    if (!Mailbox::Until([&] { return mailbox.Flag().load(std::memory_order_acquire) == kIdle; })) {
        // The request is withdrawn: a server that comes later must not carry
        // it out, and the next client must not wait for it.
        mailbox.Flag().store(kIdle, std::memory_order_release);
        ZTK_THROW(std::string(kMailboxPath) + ": no answer from the server");
    }
    if (operation == kRead) {
        data[0] = mailbox.Word(kData);
    }
    return 4;
}

int32_t VorlaDevice::AccessRegisterSend(uint32_t*, uint32_t, uint32_t, int32_t&)
{
    ZTK_THROW("AccessRegister is not implemented for VORLA Device!");
}

int32_t VorlaDevice::AccessRegisterGet(uint32_t*, uint32_t, uint32_t, int32_t&)
{
    ZTK_THROW("AccessRegister is not implemented for VORLA Device!");
}

}  // namespace ztk_core

ZTK_REGISTER_DEVICE_CLASS(ztk_device_class_VorlaDevice, ztk_core::VorlaDevice, ztk_core::COMM_MAILBOX_FILE)
