#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "ztk_core/device/usb_devices/zqusb/ZQUSBCom.h"

namespace ztk_core {

// An I2C target reached through the USB-to-I2C adapter (names holding
// "zqusb-" or "/dev/bus/usb/"). Each operation is one adapter command packet
// sent as one transaction; reads and writes try a failed transaction up to
// ten times in all. Register access is not offered.
class ZQUSBDevice : public ZQUSBCom {
public:
    static constexpr uint16_t kVendorId = 0x0abf;
    static constexpr uint16_t kProductId = 0x3370;
    static constexpr int kTransferAttempts = 10;
    static constexpr int kDescriptorAttempts = 3;
    // The data length travels in one byte.
    static constexpr uint32_t kMaxTransfer = 255;

    enum Command : uint8_t {
        kRead = 0x01,
        kWrite = 0x02,
        kScan = 0x03,
        kFirmwareVersion = 0x0a,
        kSerialNumber = 0x0b,
        kSetFrequency = 0x1b,
        kGetFrequency = 0x1c,
    };

    ZQUSBDevice(const std::string& deviceName, eCommunicationType type);

    // Both give 0.
    int32_t Read(uint32_t address, uint32_t length, uint32_t* data) override;
    int32_t Write(uint32_t address, uint32_t length, const uint32_t* data) override;
    int32_t AccessRegisterSend(uint32_t* data, uint32_t length, uint32_t registerId, int32_t& status) override;
    int32_t AccessRegisterGet(uint32_t* data, uint32_t length, uint32_t registerId, int32_t& status) override;

    int32_t GetI2CFrequency() override;
    int32_t SetI2CFrequency(uint32_t frequencyCode) override;
    int32_t ScanI2CSecondary(uint8_t* flags) override;
    int32_t GetFWVersion(int32_t& major, int32_t& minor) override;
    void GetSerialNumber(uint32_t& serialNumber) override;

    // The USB device descriptor (18 bytes); false when it cannot be read.
    bool GetUSBDeviceControlInfo(uint8_t (&descriptor)[18]);

private:
    void GetZQUSBInfoData();
    uint8_t WriteAddress() const { return static_cast<uint8_t>((secondaryAddress_ * 2) & writeAddressMask_); }
    uint8_t ReadAddress() const { return static_cast<uint8_t>((secondaryAddress_ * 2) | readFlag_); }
    void SetHeaderTransaction(size_t requestSize, size_t responseSize, uint8_t command, BulkTransactionPacket& packet);
    // Sends the packet until it goes through; false after the last attempt
    // failed, whose exception is then in failure.
    bool SendWithRetries(BulkTransactionPacket& packet, std::exception_ptr& failure);
    void PrintRawData(const BulkTransactionPacket& packet);

    uint32_t writeAddressMask_ = 0xfe;
    uint32_t readFlag_ = 1;
};

}  // namespace ztk_core
