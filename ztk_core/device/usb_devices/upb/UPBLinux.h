#pragma once

#include "ztk_core/device/usb_devices/upb/UPBPlatform.h"

namespace ztk_core {

// The bridge's device file: the device name up to its first '_' (the whole
// name without one), a character device opened for reading and writing
// without following a link; closed with the object.
class UPBLinux : public UPBPlatform {
public:
    explicit UPBLinux(const std::string& deviceName);
    ~UPBLinux() override;

    int32_t Read(USBTransactionPacket& packet, int32_t count, uint32_t offset) override;
    void Write(const USBTransactionPacket& packet) override;
    bool WaitForInput(std::chrono::microseconds timeout) override;
    size_t DrainInput() override;

private:
    void ParseFileDescriptor();

    int fd_ = -1;
};

}  // namespace ztk_core
