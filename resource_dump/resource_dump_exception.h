#pragma once

// The one exception of the resource-dump library: a code from the table
// below, the firmware status for a failed register access, and the code's
// message.

#include <exception>
#include <string>

namespace ztk::resource_dump {

class ResourceDumpException : public std::exception {
public:
    enum Reason : int {
        kTextualNotFetched = 256,
        kStreamsNotInitialized = 257,
        kOpenFileFailed = 258,
        kDataNotFetched = 259,
        kBufferModeNotSupported = 260,
        kMemModeNotSupported = 261,
        kOpenDeviceFailed = 512,
        kSendRegAccessFailed = 513,
        kWrongSequenceNumber = 514,
        kDeviceNotSupported = 515,
        kSizeFieldTooLong = 768,
        kSegmentDataTooShort = 769,
        kDataIndexOutOfRange = 1024,
        kBufferTooSmall = 1025,
        kGetDeviceListFailed = 1280,
        kOpenDeviceContextFailed = 1281,
        kRdmaNameInvalid = 1282,
        kAllocProtectionDomainFailed = 1283,
        kAlignedAllocationFailed = 1284,
        kUserMemoryRegistrationFailed = 1285,
        kObjectCreationFailed = 1286,
    };

    // firmwareStatus: the register access's status, for kSendRegAccessFailed.
    explicit ResourceDumpException(int code, int firmwareStatus = 0);

    int Code() const { return code_; }
    int FirmwareStatus() const { return firmwareStatus_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    int code_;
    int firmwareStatus_;
    std::string message_;
};

}  // namespace ztk::resource_dump
