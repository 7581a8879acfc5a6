#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "ztk_core/device/usb_devices/upb/USBTransactionPacket.h"

namespace ztk_core {

// The byte transport of one USB bridge.
class UPBPlatform {
public:
    explicit UPBPlatform(std::string deviceName) : deviceName_(std::move(deviceName)) {}
    virtual ~UPBPlatform() = default;
    UPBPlatform(const UPBPlatform&) = delete;
    UPBPlatform& operator=(const UPBPlatform&) = delete;

    // One read of at most count bytes into the response area at offset: the
    // bytes read, 0 when none came, negative on an error. Never writes past
    // the area.
    virtual int32_t Read(USBTransactionPacket& packet, int32_t count, uint32_t offset) = 0;
    // Writes the whole request, waiting at most timeout for the file to take
    // it; a failure is logged, not thrown.
    virtual void Write(const USBTransactionPacket& packet, std::chrono::microseconds timeout) = 0;
    // True once input is there to read; false when the time ran out first.
    virtual bool WaitForInput(std::chrono::microseconds timeout) = 0;
    // Discards whatever input is pending (the rest of an earlier reply);
    // the number of bytes discarded.
    virtual size_t DrainInput() = 0;

    const std::string& GetDeviceName() const { return deviceName_; }

protected:
    std::string deviceName_;
};

}  // namespace ztk_core
