#pragma once

#include "ztk_core/device/usb_devices/upb/UPBPlatform.h"

namespace ztk_core {

// The bridge's device file: the device name up to its first '_' (the whole
// name without one), a character device opened for reading and writing
// without following a link; closed with the object. Its reads and writes
// never block: each waits for the file with poll for the time it is given,
// so a bridge that stops reading or answering cannot hang the caller.
class UPBLinux : public UPBPlatform {
public:
    explicit UPBLinux(const std::string& deviceName);
    ~UPBLinux() override;

    int32_t Read(USBTransactionPacket& packet, int32_t count, uint32_t offset) override;
    void Write(const USBTransactionPacket& packet, std::chrono::microseconds timeout) override;
    bool WaitForInput(std::chrono::microseconds timeout) override;
    size_t DrainInput() override;

private:
    void ParseFileDescriptor();
    bool WaitFor(short events, std::chrono::microseconds timeout);

    int fd_ = -1;
};

}  // namespace ztk_core
