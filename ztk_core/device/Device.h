#pragma once

#include <cstdint>
#include <string>

#include "ztk_core/device/CommunicationType.h"

namespace ztk_core {

// A device reached through one of the framework's transports. Each
// transport is a subclass; the factory (DeviceFactory.h) picks it from the
// device name.
class Device {
public:
    // Prepares the logger and its log directory. A log directory that cannot
    // be made costs only the log files: the device is made all the same.
    Device(std::string name, eCommunicationType type);
    // Deletes the logger instance; the next log call makes it again.
    virtual ~Device();

    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // CR-space access; the results are the numbers of bytes moved.
    virtual int32_t Read(uint32_t address, uint32_t length, uint32_t* data) = 0;
    virtual int32_t Write(uint32_t address, uint32_t length, const uint32_t* data) = 0;
    // Register SET and GET of the big-endian image in data; the result is the
    // status of the access, the register's own status goes to registerStatus.
    virtual int32_t AccessRegisterSend(uint32_t* data, uint32_t length, uint32_t registerId,
                                       int32_t& registerStatus) = 0;
    virtual int32_t AccessRegisterGet(uint32_t* data, uint32_t length, uint32_t registerId,
                                      int32_t& registerStatus) = 0;

    const std::string& GetName() const { return name_; }
    eCommunicationType GetCommunicationType() const { return communicationType_; }

protected:
    std::string name_;
    eCommunicationType communicationType_;
};

}  // namespace ztk_core
