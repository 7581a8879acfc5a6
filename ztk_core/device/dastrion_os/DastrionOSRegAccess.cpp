/*
 * Drives the switch OS register library. The constructor loads the library, resolves init, deinit,
 * the raw access and an optional max-size query, and runs init, throwing if it fails. Each SET or
 * GET runs init again, fills one message record and one buffer record that points at the caller's
 * words, and calls the raw access. A nonzero code is mapped to a register status and thrown.
 */
#include "ztk_core/device/dastrion_os/DastrionOSRegAccess.h"

#include <climits>
#include <string>

#include "ztk_core/ztk_core_utils/Logger.h"

namespace ztk_core {
namespace {

constexpr const char* kInitFailed = "Failed to initialize the dastrion os reg access";

// The register library's error numbers, as register statuses of the device
// access library.
constexpr int32_t kBadParameterStatus = 265;
constexpr int32_t kMethodNotSupportedStatus = 264;
constexpr int32_t kUnknownErrorStatus = 268;

}  // namespace

DastrionOSRegAccess::DastrionOSRegAccess(uint8_t deviceNumber) : BaseDastrionOS(kRegisterLibrary, deviceNumber)
{
    LoadLibrary();
    if (init_(TND_ACCESS_REG_INIT_MODE, nullptr, nullptr) != 0) {
        ZTK_THROW(kInitFailed);
    }
}

DastrionOSRegAccess::~DastrionOSRegAccess()
{
    if (deinit_ != nullptr) {
        deinit_();
    }
}

void DastrionOSRegAccess::ResolveSymbols()
{
    init_ = reinterpret_cast<InitFunction>(linking_->GetFunctionAddress("tnd_access_reg_init", false));
    deinit_ = reinterpret_cast<DeinitFunction>(linking_->GetFunctionAddress("tnd_access_reg_deinit", false));
    raw_ = reinterpret_cast<RawFunction>(linking_->GetFunctionAddress("tnd_access_reg_raw", false));
    // Unlike the others, the max-size symbol is looked up with true, and GetRegisterMaximumSize
    // handles a null result by returning the default.
    maxSize_ = reinterpret_cast<MaxSizeFunction>(linking_->GetFunctionAddress("tnd_access_reg_max_size", true));
}

int32_t DastrionOSRegAccess::Write(uint32_t* data, uint32_t size, uint32_t registerId, int32_t& status)
{
    ZTK_LOG_INFO("Send a register data");
    return SendRegister(TND_ACCESS_SET, data, size, registerId, status);
}

int32_t DastrionOSRegAccess::Read(uint32_t* data, uint32_t size, uint32_t registerId, int32_t& status)
{
    ZTK_LOG_INFO("Get a register data");
    return SendRegister(TND_ACCESS_GET, data, size, registerId, status);
}

int32_t DastrionOSRegAccess::SendRegister(uint32_t command, uint32_t* data, uint32_t size, uint32_t registerId,
                                          int32_t& status)
{
    // Init runs again before every access; a failure throws before any record is built.
    if (init_(TND_ACCESS_REG_INIT_MODE, nullptr, nullptr) != 0) {
        ZTK_THROW(kInitFailed);
    }
    // The record holds the length in 16 bits: a longer image would be cut.
    if (data == nullptr || size > UINT16_MAX) {
        ZTK_THROW("Register image of " + std::to_string(size) + " bytes cannot be sent");
    }
    tnd_reg_message message{};
    tnd_reg_buffer buffer{};
    // The buffer points at the caller's words without a copy, so they must stay valid through the
    // raw call.
    SetRegisterMessage(command, data, size, message, buffer);
    ZTK_LOG_INFO("Register size: " + std::to_string(size) + ", Access command: " + std::to_string(command) +
                 ", Software ID: " + std::to_string(deviceNumber_));
    // The flat wrapper refuses ids above 0xFFFF, so for its calls the mask drops nothing.
    int32_t rc = raw_(&buffer, &message, 1, static_cast<uint16_t>(registerId & 0xFFFF), 0, 0);
    // On failure this throws, so the return below is reached only with rc 0, and the caller's
    // status is then left as it was.
    ParseErrorCode(rc, status);
    return rc;
}

void DastrionOSRegAccess::SetRegisterMessage(uint32_t command, uint32_t* data, uint32_t size,
                                             tnd_reg_message& message, tnd_reg_buffer& buffer)
{
    buffer.image = reinterpret_cast<uint8_t*>(data);
    buffer.length = static_cast<uint16_t>(size);
    message.access_command = command;
    message.device = deviceNumber_;
    message.reserved8 = 0;
    message.reserved32 = 0;
}

void DastrionOSRegAccess::ParseErrorCode(int32_t rc, int32_t& status)
{
    if (rc == 0) {
        return;
    }
    // Library code 4 becomes the bad-parameter status and 11 becomes method-not-supported; every
    // other nonzero code becomes the unknown-error status.
    status = rc == 4 ? kBadParameterStatus : rc == 11 ? kMethodNotSupportedStatus : kUnknownErrorStatus;
    ZTK_THROW("Return value: " + std::to_string(rc) + "Register status: " + std::to_string(status));
}

int32_t DastrionOSRegAccess::GetRegisterMaximumSize()
{
    if (maxSize_ == nullptr) {
        return kDefaultMaximumSize;
    }
    ZTK_LOG_DEBUG("Get the maximum register size");
    uint32_t words = 0;
    // A count whose bytes do not fit the answer is no answer.
    if (maxSize_(deviceNumber_, &words) != 0 || words > INT32_MAX / 4) {
        return kDefaultMaximumSize;
    }
    // A count of 256 words gives 1024 bytes; the largest count accepted is INT32_MAX / 4, which is
    // 536870911 words.
    return static_cast<int32_t>(words * 4);
}

}  // namespace ztk_core
