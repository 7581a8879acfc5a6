#pragma once

// A GPU reached through the resource-manager interface of the GPU kernel
// driver, seen as a ztk_core::Device. Every object has an RM client of its
// own with the GPU's device and subdevice under it; register accesses go to
// the subdevice as one control command per register (RmDriverRegisters.h),
// or, on a GPU whose name asks for it, through the raw pass-through control.
// The object also drives the GPU's performance monitor and its PMA stream
// for the trace tool.
//
// Registered with the device factory for COMM_GPU_RM: a device name holding
// "gpu" makes one (link the library with ztk_device_class, or the object
// file gpu_device_object.o).

#include <cstdint>
#include <string>
#include <vector>

#include "ztk_core/device/Device.h"
#include "ztk_core/device/rm_driver/RmDriverRecords.h"
#include "ztk_core/device/rm_driver/RmDriverRegisters.h"
#include "ztk_core/ztk_core_utils/Logger.h"

namespace ztk_core {

class RmDriverDevice : public Device {
public:
    // Allocates a client of its own, then the device and subdevice of the
    // GPU numbered by the decimal number after the first "gpu" in the name:
    // the n-th accepted GPU, as the discovery program numbers its node files
    // (RmGpuDiscovery.h). A name holding "quix" sends registers through the
    // raw pass-through. Throws ZtkGeneralException for a driver refusal or a
    // number without its GPU, std::invalid_argument or std::out_of_range
    // ("stoul") for a number that is missing or too large; a failed
    // construction leaves nothing allocated.
    explicit RmDriverDevice(std::string name, eCommunicationType type = COMM_GPU_RM);
    // Tears down a performance monitor still set up, then frees the
    // subdevice and the client with all it holds.
    ~RmDriverDevice() override;

    // Reads length bytes (a multiple of 4; ZtkGeneralException otherwise) of
    // CR space from address through the CR-space register, as many requests
    // as it takes. Returns length, or 0 after "cr read failed: " and the
    // status text on standard output when the register fails.
    int32_t Read(uint32_t address, uint32_t length, uint32_t* data) override;
    // CR space cannot be written through the driver: always throws.
    int32_t Write(uint32_t address, uint32_t length, const uint32_t* data) override;
    int32_t AccessRegisterSend(uint32_t* data, uint32_t length, uint32_t registerId,
                               int32_t& registerStatus) override;
    int32_t AccessRegisterGet(uint32_t* data, uint32_t length, uint32_t registerId,
                              int32_t& registerStatus) override;

    // Reads or writes the big-endian image in place (a failed call leaves it
    // as it was); the register status goes to status. Throws for a register the driver does not serve and for a
    // record the driver rejects (status 31); other failing statuses are logged.
    int32_t AccessRegister(uint8_t* image, uint32_t size, uint32_t registerId, int32_t& status, bool write);
    // The image through the generic control, unchanged, and the answer back
    // into it when the call succeeded; the driver status.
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
    uint32_t GetPmaChannelIndex() const { return pmaChannelIndex; }

    // ---- performance monitor and PMA stream ----
    // Each throws ZtkGeneralException with the driver's status text when the
    // driver refuses; the controls go to the profiler object.

    // Profiler, reservation, stream of size bytes with its 4096-byte count
    // memory, both mapped read-only (their addresses into the references),
    // bound with its credits, and the monitor's start program. A failure
    // undoes what this call made before it throws.
    void InitPerfmon(uint32_t size, uint64_t& recordBuffer, uint64_t& bytesAvailable);
    // The stop program, unbind, unmap and free stream and memories, release
    // the reservation; the profiler stays for a later InitPerfmon.
    void TerminatePerfmon(uint64_t recordBuffer, uint64_t bytesAvailable);

    // One exchange with the stream: reports bytesConsumed, answers the bytes
    // available and the position of the records; references change only on
    // success.
    void UpdateGetPut(bool firstFlag, bool secondFlag, bool thirdFlag, uint64_t& bytesAvailable,
                      uint64_t bytesConsumed, uint64_t& putPosition);
    // Sends a register program (at most 124 operations, the record's room;
    // longer ones are refused before anything is sent); the operations come
    // back as answered, result is the answer's flag.
    void ExecRegops(std::vector<TQ2080_CTRL_GPU_REG_OP>& ops, uint32_t mode, bool& result);

    // The steps of InitPerfmon and TerminatePerfmon.
    void AllocateProfiler();
    void DisableGpuPowerMgmt();
    void ReleaseGpuPowerMgmt();
    void ReserveHWPerfmon(bool flag);
    void ReleaseHWPerfmon();
    void AllocSysMemPhysical(uint32_t client, uint32_t parent, uint32_t memory, uint64_t size);
    void MapMemory(uint32_t client, uint32_t device, uint32_t memory, uint64_t offset, uint64_t length,
                   void*& address);
    void AllocPmaChannel(uint32_t size, void*& recordBuffer, void*& bytesAvailable);
    // Unmaps both, frees the stream, and frees each memory whose address is
    // not null.
    void FreePmaChannel(void* recordBuffer, void* bytesAvailable);
    void AllocPmaStream(uint32_t recordMemory, uint64_t size, uint32_t bytesMemory, bool flag);
    void FreePmaStream();
    void BindPmaStream();
    void UnbindPmaStream();
    void ProgramHsCredits();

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

    void ProfilerControl(const LogSite& site, uint32_t command, void* params, uint32_t size, const char* failure);
    void FreeMemory(const LogSite& site, uint32_t memory);
    void RunPerfmonProgram(std::vector<TQ2080_CTRL_GPU_REG_OP> program);
    void ReleasePerfmon(bool withProfiler) noexcept;

    uint32_t gpuIndex_ = 0;
    // What of the performance monitor stands, for undoing it.
    bool profilerAllocated_ = false;
    bool perfmonReserved_ = false;
    bool recordsMemoryAllocated_ = false;
    bool bytesMemoryAllocated_ = false;
    bool streamAllocated_ = false;
    bool streamBound_ = false;
    void* recordsMapping_ = nullptr;
    void* bytesMapping_ = nullptr;
};

// The register status of a driver status, as the register-access records
// carry it.
int32_t RmStatusToRegisterStatus(uint32_t driverStatus);

}  // namespace ztk_core
