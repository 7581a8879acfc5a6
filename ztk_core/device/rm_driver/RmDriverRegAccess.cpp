// Register access of a GPU: the dispatcher, the raw pass-through and the
// translators, each one control call with the record its register's rows make.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ztk_core/device/rm_driver/RmClient.h"
#include "ztk_core/device/rm_driver/RmDriverDevice.h"
#include "ztk_core/device/rm_driver/RmDriverRegisters.h"
#include "ztk_core/ztk_core_utils/Logger.h"

namespace ztk_core {

namespace {

using gpu_registers::Register;

// The raw pass-through's single control command; each raw access sends this one record shape,
// whatever the register.
constexpr uint32_t kRawControl = 0x20803b03;
// A raw record is a 4-byte header followed by the data area of 288 - 4 = 284 bytes. Bytes 0 and 1
// hold the register id, byte 2 the direction and byte 3 the word count.
constexpr uint32_t kRawRecordBytes = 288;
constexpr uint32_t kRawDataOffset = 4;
constexpr uint32_t kRawDataBytes = kRawRecordBytes - kRawDataOffset;

// Pairs one driver status with the register status that AccessRegister reports for it.
struct StatusMapping {
    uint32_t driver;
    int32_t reg;
};

// RmStatusToRegisterStatus searches this front to back; a driver status not listed here is passed
// on as its own value.
constexpr StatusMapping kStatusMappings[] = {
    {TQ_ERR_BUSY_RETRY, 1},          {TQ_ERR_IN_USE, 8},
    {TQ_ERR_INVALID_CLASS, 5},       {TQ_ERR_INVALID_FUNCTION, 4},
    {TQ_ERR_INVALID_METHOD, 6},      {TQ_ERR_INVALID_PARAM_STRUCT, 3},
    {TQ_ERR_INVALID_PARAMETER, 7},   {TQ_ERR_INVALID_STATE, 0x70},
    {TQ_ERR_MORE_PROCESSING_REQUIRED, 9},
};

// Returning early when Debug output is off keeps DebugLines from building strings that nobody
// prints.
void LogRecord(const Register& reg, const uint8_t* record)
{
    // The lines carry the translator's name as their location.
    const LogSite site{__FILE__, reg.translator, __LINE__};
    if (!Logger::MayPrint(kLogDebug) || !Logger::GetInstance(site, "ZTK_PRINT_LOG")->WouldPrint(kLogDebug)) {
        return;
    }
    for (const std::string& line : gpu_registers::DebugLines(reg, record)) {
        Logger::GetInstance(site, "ZTK_PRINT_LOG")->Debug(line);
    }
}

}  // namespace

// For example, TQ_ERR_IN_USE comes out as 8 and TQ_ERR_INVALID_STATE as 0x70.
int32_t RmStatusToRegisterStatus(uint32_t driverStatus)
{
    for (const StatusMapping& mapping : kStatusMappings) {
        if (mapping.driver == driverStatus) {
            return mapping.reg;
        }
    }
    return static_cast<int32_t>(driverStatus);
}

// BuildRecord may refuse before anything is sent. Otherwise the record is logged as it will be
// sent, then the register's command goes to the subdevice with exactly recordSize bytes.
uint32_t RmDriverDevice::Translate(const Register& reg, uint8_t* image, uint32_t size, bool write)
{
    // The whole image is read and overwritten: a shorter buffer is refused.
    if (image == nullptr || size < reg.imageSize) {
        return TQ_ERR_INVALID_PARAMETER;
    }
    // Sized for the largest record in the table, so any register's record fits.
    alignas(8) uint8_t record[gpu_registers::kLargestRecord];
    uint32_t status = gpu_registers::BuildRecord(reg, image, write, record);
    if (status != TQ_OK) {
        return status;
    }
    LogRecord(reg, record);
    status = TqRmControl(clientHandle, subdeviceHandle, reg.command, record, reg.recordSize);
    // A failed call answers nothing: the caller's image stays as it was.
    if (status == TQ_OK) {
        gpu_registers::CopyBack(reg, record, image);
    }
    return status;
}

// Each table register, ROWS or NONE, gets an AccessRegister<name> method. Its Register is looked
// up once, on the first call, by an id taken from the same table, so the lookup finds it.
#define ZTK_GPU_TRANSLATOR_DEFINITION(kind, name, id, ...)                                          \
    uint32_t RmDriverDevice::AccessRegister##name(uint8_t* image, uint32_t size, bool write)       \
    {                                                                                              \
        static const Register& reg = *gpu_registers::FindRegister(id);                             \
        return Translate(reg, image, size, write);                                                 \
    }
ZTK_GPU_REGISTERS(ZTK_GPU_TRANSLATOR_DEFINITION)
#undef ZTK_GPU_TRANSLATOR_DEFINITION

uint32_t RmDriverDevice::SendRawRegisterControl(uint8_t* image, uint32_t size, uint32_t registerId, bool write)
{
    // The data area holds 284 bytes; a larger image is refused, not cut.
    if (size > kRawDataBytes || (image == nullptr && size != 0)) {
        return TQ_ERR_INVALID_PARAMETER;
    }
    uint8_t record[kRawRecordBytes] = {};
    // Only the low 16 bits of the id go into the record.
    const uint16_t id = static_cast<uint16_t>(registerId);
    memcpy(record, &id, sizeof(id));
    record[2] = write ? 2 : 1;
    // The word count is the size divided by 4; the 284-byte limit keeps it at most 71.
    record[3] = static_cast<uint8_t>(size / 4);
    if (size != 0) {
        memcpy(record + kRawDataOffset, image, size);
    }
    // The whole 288-byte record is sent, whatever the image size.
    const uint32_t status = TqRmControl(clientHandle, subdeviceHandle, kRawControl, record, kRawRecordBytes);
    if (status == TQ_OK && size != 0) {
        memcpy(image, record + kRawDataOffset, size);
    }
    return status;
}

// Raw mode sends the id straight through; otherwise an id missing from the table throws. The
// driver status is mapped into status: INVALID_ARGUMENT throws, any other nonzero result is
// logged, and every path that returns gives 0.
int32_t RmDriverDevice::AccessRegister(uint8_t* image, uint32_t size, uint32_t registerId, int32_t& status,
                                       bool write)
{
    uint32_t driverStatus = TQ_OK;
    if (rawRegisterControl) {
        driverStatus = SendRawRegisterControl(image, size, registerId, write);
    } else {
        const Register* reg = gpu_registers::FindRegister(registerId);
        if (reg == nullptr) {
            char id[16];
            // Eight hex digits and the terminator fit in 16 bytes.
            snprintf(id, sizeof(id), "%x", registerId);
            ZTK_THROW(std::string("RM driver does not support AccessRegister ID 0x") + id);
        }
        driverStatus = Translate(*reg, image, size, write);
    }
    status = RmStatusToRegisterStatus(driverStatus);
    if (status == static_cast<int32_t>(TQ_ERR_INVALID_ARGUMENT)) {
        ZTK_THROW("One of the access register parameters was rejected by RM Driver");
    }
    if (status != 0) {
        ZTK_LOG_ERROR(tqstatusToString(driverStatus));
    }
    return 0;
}

}  // namespace ztk_core
