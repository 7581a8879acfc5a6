/*
 * Builds the message of a ResourceDumpException once, at construction, by looking its code up in a
 * fixed table. For a failed register access, the library's text for the firmware status is
 * appended to that message.
 */
#include "resource_dump/resource_dump_exception.h"

#include <cstdint>

#include "zqcr/zqcr_error_string.h"

namespace ztk::resource_dump {

namespace {

// Pairs one reason code with the message that what() reports for it.
struct ReasonText {
    int code;
    const char* text;
};

// Each code appears here once and the table is searched front to back, so the order of rows does
// not matter. An int that matches no row still constructs an exception and falls through to the
// generic message.
constexpr ReasonText kReasonTexts[] = {
    {ResourceDumpException::kTextualNotFetched, "Command is not in textual mode or data has not fetched."},
    {ResourceDumpException::kStreamsNotInitialized,
     "Fetch data operation was executed, before initializing fetcher streams."},
    {ResourceDumpException::kOpenFileFailed, "Failed to create the binary file in the provided path."},
    {ResourceDumpException::kDataNotFetched, "This operation can only be done, after fetching data."},
    {ResourceDumpException::kBufferModeNotSupported,
     "This operation is not eligible for dump to a buffer (only to a file)."},
    {ResourceDumpException::kMemModeNotSupported,
     "Mem Mode is not supported, unsopported OS or device, or the driver is down, or the driver's version is not "
     "supported."},
    {ResourceDumpException::kOpenDeviceFailed, "Failed openning device."},
    {ResourceDumpException::kSendRegAccessFailed, "Access register request to device failed. FW error code: "},
    {ResourceDumpException::kWrongSequenceNumber, "Wrong sequence number received from device, or packet lost."},
    {ResourceDumpException::kDeviceNotSupported, "Device interface or type is unsupported."},
    {ResourceDumpException::kSizeFieldTooLong, "RD/MORD size field is too long."},
    {ResourceDumpException::kSegmentDataTooShort,
     "Segment data is shorter than segment size field, or segment header is too short, or reference segment is "
     "too short."},
    {ResourceDumpException::kDataIndexOutOfRange, "Illegal access to dumped data."},
    {ResourceDumpException::kBufferTooSmall, "Not enough memory was allocated to retrieve the dump."},
    {ResourceDumpException::kGetDeviceListFailed, "ibv_get_device_list failed."},
    {ResourceDumpException::kOpenDeviceContextFailed, "krx5dv_open_device failed."},
    {ResourceDumpException::kRdmaNameInvalid, "rdma_name provided is invalid or not found by driver."},
    {ResourceDumpException::kAllocProtectionDomainFailed, "ibv_alloc_pd failed."},
    {ResourceDumpException::kAlignedAllocationFailed, "posix_memalign failed."},
    {ResourceDumpException::kUserMemoryRegistrationFailed, "krx5dv_devx_umem_reg failed."},
    {ResourceDumpException::kObjectCreationFailed, "krx5dv_devx_obj_create failed."},
};

// Does a linear search over the table. For example, MessageOf(513, s) returns that row's text
// followed by zqcr_error_string(s). For every other code, firmwareStatus has no effect on the
// message.
std::string MessageOf(int code, int firmwareStatus)
{
    for (const ReasonText& reason : kReasonTexts) {
        if (reason.code == code) {
            std::string message = reason.text;
            if (code == ResourceDumpException::kSendRegAccessFailed) {
                // The status is converted to uint32_t, so a negative int reaches zqcr_error_string
                // as a large unsigned value.
                message += zqcr_error_string(static_cast<uint32_t>(firmwareStatus));
            }
            return message;
        }
    }
    return "Unknown error has occured.";
}

}  // namespace

// The message is built eagerly and stored in a member. This lets the noexcept what() return a
// pointer that stays valid for as long as the exception lives, without allocating.
ResourceDumpException::ResourceDumpException(int code, int firmwareStatus)
    : code_(code), firmwareStatus_(firmwareStatus), message_(MessageOf(code, firmwareStatus))
{
}

}  // namespace ztk::resource_dump
