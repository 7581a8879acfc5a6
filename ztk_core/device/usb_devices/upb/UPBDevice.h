#pragma once

#include <cstdint>
#include <string>

#include "ztk_core/device/usb_devices/upb/UPB.h"

namespace ztk_core {

// An I2C target behind one port of the USB bridge (names holding "upb-").
// The port is the digit after the first '.' of the name's last path
// component ("/dev/dvk/upb-0.1" is port 1). Each operation is one bridge
// request in the I2C group (5), or the system group (2) for the serial
// number and firmware version; reads and writes try a failed transaction up
// to ten times in all. Register access is not offered.
class UPBDevice : public UPB {
public:
    static constexpr uint8_t kRequestMarker = 0x26;
    static constexpr uint8_t kSystemGroup = 2;
    static constexpr uint8_t kI2cGroup = 5;
    static constexpr int kTransferAttempts = 10;
    // A reply is at most 255 bytes and its data start at byte 10; a request's
    // length travels in one byte.
    static constexpr uint32_t kMaxRead = 245;
    static constexpr uint32_t kMaxRequest = 255;

    enum Command : uint8_t {
        kFirmwareVersion = 2, // system group
        kSerialNumber = 3,    // system group
        kGetFrequency = 1,
        kSetFrequency = 2,
        kScan = 3,
        kWrite = 4,
        kRead = 5,
    };

    UPBDevice(const std::string& deviceName, eCommunicationType type);

    // Both give 0; an I2C status other than 0 fails with "I2C error".
    int32_t Read(uint32_t address, uint32_t length, uint32_t* data) override;
    int32_t Write(uint32_t address, uint32_t length, const uint32_t* data) override;
    int32_t AccessRegisterSend(uint32_t* data, uint32_t length, uint32_t registerId, int32_t& status) override;
    int32_t AccessRegisterGet(uint32_t* data, uint32_t length, uint32_t registerId, int32_t& status) override;

    // Frequency codes: 0 400 kHz, 1 100 kHz, 2 1000 kHz.
    int32_t GetI2CFrequency() override;
    int32_t SetI2CFrequency(uint32_t frequencyCode) override;
    int32_t ScanI2CSecondary(uint8_t* flags) override;
    int32_t GetFWVersion(int32_t& major, int32_t& minor) override;
    void GetSerialNumber(uint32_t& serialNumber) override;

    int32_t GetPort() const { return port_; }

protected:
    // Appends the request header and the port byte.
    void SetHeaderTransaction(uint8_t startByte, uint8_t lengthByte, uint8_t group, uint8_t command,
                              USBTransactionPacket& packet);
    // Fails unless the reply holds at least length bytes.
    static void RequireReplyLength(const USBTransactionPacket& packet, uint32_t length);

private:
    void SendWithRetries(USBTransactionPacket& packet);
    // Secondary address, width and the address bytes (one 0 for width 0).
    void AppendTarget(uint32_t address, USBTransactionPacket& packet) const;

    int32_t port_ = 0;
};

}  // namespace ztk_core
