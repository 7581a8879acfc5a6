/*
 * Runs one request/reply exchange with the bridge. SendTransaction takes the cross-process
 * semaphore, drains stale input and writes the request through the platform object. ReadResponse
 * then polls until UPBResponseReader finds the reply whole or the time-out from
 * UPB_TRANSACTION_TIMEOUT runs out. CheckForError turns an error reply into an exception, and the
 * semaphore is released whether reading and checking succeed or throw.
 */
#include "ztk_core/device/usb_devices/upb/UPB.h"

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "ztk_core/device/usb_devices/upb/UPBLinux.h"
#include "ztk_core/ztk_core_utils/Logger.h"
#include "ztk_core/ztk_core_utils/semaphores/BaseSemaphore.h"

namespace ztk_core {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kErrorFlagIndex = 6;
constexpr size_t kErrorCodeIndex = 7;
// A file that reports input it then does not give (a hung-up line) is
// looked at again only after this pause, so a broken bridge costs no CPU.
constexpr std::chrono::milliseconds kEmptyReadPause{1};

// Indexed by the reply's error code minus one, so code 1 selects the first text.
constexpr const char* kErrorTexts[] = {
    "The packet length of the sent binary packet is in-valid (either too big or too small).",
    "The Command Code sent, is in-valid (either not implemented or not defined).",
    "The Sub-Command Code sent, is in-valid (either not implemented or not defined).",
    "One of the parameters sent in the binary packet is invalid.",
    "The binary packet was not provided in its entirety in the allotted amount of time. (Allotted time is within 100ms)",
    "The binary header is less than the minimum required length (of 8 characters)",
};

// Every UPB in the process shares the instance GetSemaphoreInstance gives for the one name.
BaseSemaphore& BridgeSemaphore()
{
    return *GetSemaphoreInstance(UPB::kSemaphoreName);
}

uint32_t TimeoutFromEnvironment()
{
    const char* value = std::getenv("UPB_TRANSACTION_TIMEOUT");
    if (value == nullptr) {
        return UPB::kDefaultTransactionTimeoutUs;
    }
    // An unset variable gives 250000 us. Text that is no number gives 0, and with that
    // ReadResponse returns false at its first time check.
    return static_cast<uint32_t>(std::strtoul(value, nullptr, 0));
}

}  // namespace

int32_t UPBResponseReader::ReadTillEmpty() const
{
    // The marker and the length byte are asked for one at a time, and only the body is read in
    // blocks: L = 100 leaves 98 bytes, read as 60 then 38.
    if (state_ != State::kBody) {
        return 1;
    }
    if (bodyReceived_ > bodyExpected_) {
        ZTK_THROW("Invalid data length to read");
    }
    return std::min(bodyExpected_ - bodyReceived_, kMaxBodyRead);
}

void UPBResponseReader::TokenState()
{
    if (area_[offset_] != kMarker) {
        ZTK_THROW("Unexpected binary indicator");
    }
    state_ = State::kLength;
}

bool UPBResponseReader::Accept(int32_t count)
{
    bool complete = false;
    switch (state_) {
    case State::kMarker: TokenState(); break;
    case State::kLength:
        // offset_ is 1 here, so the body is L - 2 bytes. L = 1 gives -1, which ReadTillEmpty
        // rejects, and L = 2 gives 0, which never completes.
        bodyExpected_ = static_cast<int32_t>(area_[offset_]) - static_cast<int32_t>(offset_) - 1;
        state_ = State::kBody;
        break;
    case State::kBody:
        bodyReceived_ += count;
        complete = bodyReceived_ == bodyExpected_;
        break;
    }
    offset_ += static_cast<uint32_t>(count);
    return complete;
}

UPB::UPB(const std::string& deviceName, eCommunicationType type)
    : USBDevice(deviceName, type), platform_(std::make_unique<UPBLinux>(deviceName))
{
    transactionTimeoutUs_ = TimeoutFromEnvironment();
    // Init results of 0 and 1 are accepted; only larger ones fail.
    if (BridgeSemaphore().Init(kSemaphoreName) > 1) {
        // The message is fixed; the object and the reason go on a line of their own.
        std::cerr << BridgeSemaphore().GetError() << std::endl;
        ZTK_THROW("Failed to init semaphore");
    }
}

UPB::~UPB()
{
    BridgeSemaphore().Unlink();
}

std::string UPB::TraceText(const uint8_t* bytes, size_t count)
{
    std::string text;
    // Each byte takes six characters, so {0x26, 0x09} gives "0x26, 0x09, ". item holds those six
    // plus the terminator.
    text.reserve(count * 6);
    char item[8];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(item, sizeof(item), "0x%02x, ", bytes[i]);
        text += item;
    }
    return text;
}

void UPB::CheckForError(const USBTransactionPacket& packet)
{
    // Only bytes the reply holds are looked at: a reply too short for the
    // error byte is no error reply (its user finds it too short).
    if (packet.ResponseLength() <= kErrorCodeIndex || packet.response[kErrorFlagIndex] != 1) {
        return;
    }
    uint8_t code = packet.response[kErrorCodeIndex];
    // Codes 1 to 6 have a text; 0 and anything above 6 give "Invalid error type".
    if (code >= 1 && code <= std::size(kErrorTexts)) {
        ZTK_THROW(kErrorTexts[code - 1]);
    }
    ZTK_THROW("Invalid error type");
}

bool UPB::ReadResponse(USBTransactionPacket& packet, Clock::time_point start)
{
    // The time-out counts from start, which the caller takes before writing, so the write's time
    // is spent from it too and each pass waits only for what is left.
    const auto timeout = std::chrono::microseconds(transactionTimeoutUs_);
    UPBResponseReader reader(packet.response);
    int emptyReads = 0;
    for (;;) {
        auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        if (elapsed >= timeout) {
            return false;
        }
        int32_t wanted = reader.ReadTillEmpty();
        int32_t result = 0;
        if (wanted == 0) {
            // A reply that claims no further bytes never completes.
            std::this_thread::sleep_for(timeout - elapsed);
        } else if (platform_->WaitForInput(timeout - elapsed)) {
            result = platform_->Read(packet, wanted, reader.Offset());
            if (result <= 0) {
                std::this_thread::sleep_for(std::min<Clock::duration>(kEmptyReadPause, timeout - elapsed));
            }
        }
        if (result > 0) {
            if (reader.Accept(result)) {
                return true;
            }
            // Progress resets the count, which only feeds the retry log. A poll that times out
            // leaves result at 0, and the next pass returns false.
            emptyReads = 0;
            continue;
        }
        ZTK_LOG_INFO("Retry number: " + std::to_string(emptyReads) + ". The number of bytes read is: " +
                     std::to_string(result) + ". Data length to read: " + std::to_string(wanted) +
                     ". Response buffer offset: " + std::to_string(reader.Offset()));
        ++emptyReads;
    }
}

void UPB::SendTransaction(USBTransactionPacket& packet)
{
    BaseSemaphore& semaphore = BridgeSemaphore();
    // The lock is held from the drain to the end of the reply, so no other process's exchange on
    // the bridge interleaves with this one.
    if (semaphore.Lock() != 0) {
        ZTK_THROW("Failed to lock semaphore");
    }
    // Bytes of an earlier reply that came after its transaction gave up
    // would be taken for the start of this one.
    size_t stale = platform_->DrainInput();
    if (stale > 0) {
        ZTK_LOG_INFO("Discarded " + std::to_string(stale) + " bytes pending before the request");
    }
    Clock::time_point start = Clock::now();
    ZTK_LOG_INFO("Requeset packet: " + TraceText(packet.request.data(), packet.request.size()));
    platform_->Write(packet, std::chrono::microseconds(transactionTimeoutUs_));
    try {
        if (!ReadResponse(packet, start)) {
            ZTK_THROW("Failed to read all the response packet");
        }
        CheckForError(packet);
    } catch (...) {
        // A failing unlock here throws its own exception in place of the one being handled.
        if (semaphore.Unlock() != 0) {
            ZTK_THROW("Failed to release semaphore");
        }
        throw;
    }
    ZTK_LOG_INFO("Response packet: " + TraceText(packet.response, packet.ResponseLength()));
    if (semaphore.Unlock() != 0) {
        ZTK_THROW("Failed to release semaphore");
    }
}

}  // namespace ztk_core
