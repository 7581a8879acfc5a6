#pragma once

// A GPU reached through the resource-manager interface of the GPU kernel
// driver, seen as a ztk_core::Device. Every object has an RM client of its
// own with the GPU's device and subdevice under it; register accesses go to
// the subdevice as one control command per register (RmDriverRegisters.h),
// or, on a GPU whose name asks for it, through the raw pass-through control.

#include <cstdint>
#include <string>

#include "ztk_core/device/Device.h"
#include "ztk_core/device/rm_driver/RmDriverRegisters.h"

namespace ztk_core {

class RmDriverDevice : public Device {
public:
    // Allocates the client, the device of the GPU whose index follows "gpu" in
    // the name, and its subdevice; throws ZtkGeneralException when the driver
    // refuses any of them.
    explicit RmDriverDevice(std::string name, eCommunicationType type = COMM_GPU_RM);
    ~RmDriverDevice() override;

    int32_t Read(uint32_t address, uint32_t length, uint32_t* data) override;
    int32_t Write(uint32_t address, uint32_t length, const uint32_t* data) override;
    int32_t AccessRegisterSend(uint32_t* data, uint32_t length, uint32_t registerId,
                               int32_t& registerStatus) override;
    int32_t AccessRegisterGet(uint32_t* data, uint32_t length, uint32_t registerId,
                              int32_t& registerStatus) override;

    // Reads or writes the big-endian image in place; the register status goes
    // to status. Throws for a register the driver does not serve and for a
    // record the driver rejects (status 31); other failing statuses are logged.
    int32_t AccessRegister(uint8_t* image, uint32_t size, uint32_t registerId, int32_t& status, bool write);
    // The image through the generic control, unchanged; the driver status.
    uint32_t SendRawRegisterControl(uint8_t* image, uint32_t size, uint32_t registerId, bool write);

    // One translator per register; each returns the driver status of its
    // control call. The image must hold the register's image size.
#define ZTK_GPU_TRANSLATOR_DECLARATION(kind, name, ...) \
    uint32_t AccessRegister##name(uint8_t* image, uint32_t size, bool write);
    ZTK_GPU_REGISTERS(ZTK_GPU_TRANSLATOR_DECLARATION)
#undef ZTK_GPU_TRANSLATOR_DECLARATION

    uint32_t GetGpuIndex() const { return gpuIndex_; }
    bool UsesRawRegisterControl() const { return rawRegisterControl; }
    uint32_t GetClientHandle() const { return clientHandle; }

protected:
    bool rawRegisterControl = false;
    uint32_t clientHandle = 0;
    uint32_t deviceHandle = 0xde000001;
    uint32_t subdeviceHandle = 0xde000002;
    uint32_t profilerHandle = 0xde000003;
    uint32_t pmaRecordsMemoryHandle = 0xde000004;
    uint32_t pmaBytesMemoryHandle = 0xde000005;
    uint32_t pmaChannelIndex = 0;

private:
    uint32_t Translate(const gpu_registers::Register& reg, uint8_t* image, uint32_t size, bool write);

    uint32_t gpuIndex_ = 0;
};

// The register status of a driver status, as the register-access records
// carry it.
int32_t RmStatusToRegisterStatus(uint32_t driverStatus);

}  // namespace ztk_core
