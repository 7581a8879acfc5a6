#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ztk_core/device/usb_devices/USBDevice.h"
#include "ztk_core/device/usb_devices/upb/UPBPlatform.h"
#include "ztk_core/device/usb_devices/upb/USBTransactionPacket.h"

namespace ztk_core {

// Reads one bridge reply into a response area as it arrives: the marker
// 0x40, the length byte L (the whole reply, both bytes included), then the
// remaining L - 2 bytes in reads of at most 60. Nothing is read past the
// length byte's count.
class UPBResponseReader {
public:
    static constexpr uint8_t kMarker = 0x40;
    static constexpr int32_t kMaxBodyRead = 60;

    explicit UPBResponseReader(uint8_t* area) : area_(area) {}

    // How many bytes to ask for next (0 once nothing more is wanted).
    // Throws ZtkGeneralException "Invalid data length to read" when the
    // length byte is below 2.
    int32_t ReadTillEmpty() const;
    // count bytes (at least 1) were placed at Offset(). True once the reply
    // is complete. Throws ZtkGeneralException "Unexpected binary indicator"
    // when the first byte is no reply marker.
    bool Accept(int32_t count);
    uint32_t Offset() const { return offset_; }

private:
    enum class State { kMarker, kLength, kBody };
    void TokenState();

    uint8_t* area_;
    State state_ = State::kMarker;
    uint32_t offset_ = 0;
    int32_t bodyExpected_ = 0;
    int32_t bodyReceived_ = 0;
};

// The USB-to-peripheral bridge's transaction protocol: one request written
// to the bridge's device file and its reply read back, one transaction at a
// time across processes under the named semaphore "upb_semaphore".
// Abstract: the device operations are the subclasses'.
class UPB : public USBDevice {
public:
    static constexpr const char* kSemaphoreName = "upb_semaphore";
    static constexpr uint32_t kDefaultTransactionTimeoutUs = 250000;

    // Opens the device file, reads UPB_TRANSACTION_TIMEOUT (microseconds;
    // decimal, 0 octal or 0x hexadecimal) and prepares the semaphore.
    UPB(const std::string& deviceName, eCommunicationType type);
    ~UPB() override;

    // Sends the request and reads the whole reply into the response area.
    // Throws ZtkGeneralException for a semaphore failure, a reply that does
    // not come whole within the transaction time-out, a malformed reply and
    // an error reply. Waiting costs no CPU: it waits for input for the time
    // left.
    void SendTransaction(USBTransactionPacket& packet);

    uint32_t GetTransactionTimeout() const { return transactionTimeoutUs_; }

    // Throws the text of an error reply (byte 6 of 1, code in byte 7).
    static void CheckForError(const USBTransactionPacket& packet);
    // "0x%02x, " for each byte.
    static std::string TraceText(const uint8_t* bytes, size_t count);

private:
    // False when the time-out passed before the reply was whole.
    bool ReadResponse(USBTransactionPacket& packet, std::chrono::steady_clock::time_point start);

    std::unique_ptr<UPBPlatform> platform_;
    uint32_t transactionTimeoutUs_ = kDefaultTransactionTimeoutUs;
};

}  // namespace ztk_core
