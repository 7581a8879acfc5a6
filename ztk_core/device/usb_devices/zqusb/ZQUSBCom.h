#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ztk_core/device/DeviceNodeCalls.h"
#include "ztk_core/device/usb_devices/zqusb/BaseZQUSB.h"

struct usbdevfs_bulktransfer;

namespace ztk_core {

// The adapter's transport over Linux usbfs: the device file open for the
// object's life, the interface claimed for one transaction, the command on
// bulk endpoint 2 and the answer from endpoint 0x84.
class ZQUSBCom : public BaseZQUSB {
public:
    static constexpr uint32_t kInterface = 0;
    static constexpr uint32_t kBulkOut = 0x02;
    static constexpr uint32_t kBulkIn = 0x84;
    static constexpr uint32_t kTimeoutMs = 100;
    static constexpr uint32_t kScanTimeoutMs = 1000;
    static constexpr uint8_t kScanCommand = 0x03;

    ZQUSBCom(const std::string& deviceName, eCommunicationType type);
    ~ZQUSBCom() override;

    void ClaimInterface() override;
    void ReleaseInterface() override;
    // Fails unless the adapter takes the whole request.
    void SendRequest(BulkTransactionPacket& packet) override;
    // Fails when the transfer fails, when an answer of fixed length comes
    // short, or when the last byte of the response area is not 0: that is the
    // status byte of an answer of fixed length, while a short answer (the
    // scan's) is as long as what came and ends in no status byte.
    void GetResponse(BulkTransactionPacket& packet) override;

    // The calls every adapter object makes on its device file.
    static DeviceNodeCalls& NodeCalls();

protected:
    void BulkTransferSerialization(std::vector<uint8_t>& bytes, uint32_t endpoint, uint32_t timeoutMs,
                                   usbdevfs_bulktransfer& record);
    void ParseFileDescriptor();

    uint32_t interfaceNumber_ = kInterface;
    int fd_ = -1;
    uint32_t bulkOut_ = kBulkOut;
    uint32_t bulkIn_ = kBulkIn;
};

}  // namespace ztk_core
