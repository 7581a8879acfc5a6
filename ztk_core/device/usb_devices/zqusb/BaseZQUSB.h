#pragma once

#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ztk_core/device/usb_devices/USBDevice.h"

namespace ztk_core {

// One exchange with the USB-to-I2C adapter: a command packet out, its
// answer in. The calling operation owns it.
struct BulkTransactionPacket {
    std::vector<uint8_t> request;
    // Sized by the caller to the answer's length, zero-filled; the adapter's
    // status byte is the last byte of the answer.
    std::vector<uint8_t> response;
    // The answer may be shorter than the response area (the scan's is): the
    // bytes received count and no status byte closes it. Any other answer
    // must fill the area.
    bool shortAnswer = false;
    int32_t received = 0;
};

// The adapter's transport: one transaction at a time across processes
// (the named semaphore "zqusb_semaphore"), with every signal of the calling
// thread held back while the packets are in flight, so that nothing ends
// the process between a request and the reading of its answer. The four
// transport steps are the subclass's.
class BaseZQUSB : public USBDevice {
public:
    static constexpr const char* kSemaphoreName = "zqusb_semaphore";

    BaseZQUSB(const std::string& deviceName, eCommunicationType type);
    ~BaseZQUSB() override;

    // On return the response holds the answer and received its length.
    // Throws ZtkGeneralException; the semaphore, the signal mask and the
    // interface are released on every way out.
    virtual int32_t SendTransaction(BulkTransactionPacket& packet);

    virtual void ClaimInterface() = 0;
    virtual void ReleaseInterface() = 0;
    virtual void SendRequest(BulkTransactionPacket& packet) = 0;
    virtual void GetResponse(BulkTransactionPacket& packet) = 0;

protected:
    void BlockSignal();
    void UnblockSignal();
    void ReleaseTransaction();

private:
    sigset_t blockingSet_{};
    sigset_t savedMask_{};
};

}  // namespace ztk_core
