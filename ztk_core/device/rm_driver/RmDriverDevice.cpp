/*
 * Implements a GPU device over the resource-manager client calls. Construction allocates a client
 * and finds the GPU's device and subdevice from the number after "gpu" in the name; destruction
 * tears all of it down again. CR-space reads go as repeated requests through the register with id
 * kMcsrId, four words at a time, while register sends and gets hand a caller's buffer to
 * AccessRegister. The performance-monitor part sets up, in order, a profiler under the subdevice,
 * a hardware reservation, two system-memory blocks under the device with a PMA stream over them,
 * their mappings, the binding and credits, and then runs a start program of register operations.
 * Private flags record each piece as it comes to stand, so ReleasePerfmon can undo a half-done
 * set-up, or whatever remains at destruction, without throwing.
 */
#include "ztk_core/device/rm_driver/RmDriverDevice.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include "ztk_core/device/DeviceFactory.h"
#include "ztk_core/device/rm_driver/RmClient.h"
#include "ztk_core/device/rm_driver/RmGpuDiscovery.h"
#include "ztk_core/device/rm_driver/RmMemoryMap.h"

namespace ztk_core {

namespace {

// These are the register id Read sends, the packed image size in bytes, and the most data words a
// single answer returns.
constexpr uint32_t kMcsrId = 0x915a;
constexpr uint32_t kMcsrImageBytes = 80;
constexpr uint32_t kMcsrWordsPerAnswer = 4;

// The number after the first "gpu" of the name, converted as std::stoul
// does; a number that does not fit 32 bits is out of range rather than cut.
uint32_t GpuIndexOf(const std::string& name)
{
    // For "quix_gpu12" the text after the first "gpu" is "12", which gives 12, and stoul stops at
    // the first non-digit, so "gpu3x" gives 3. A name without "gpu" hands stoul an empty string,
    // which throws std::invalid_argument.
    const size_t at = name.find("gpu");
    const unsigned long index = std::stoul(at == std::string::npos ? std::string() : name.substr(at + 3));
    // unsigned long can be wider than 32 bits, so the range is checked again before narrowing.
    if (index > UINT32_MAX) {
        throw std::out_of_range("stoul");
    }
    return static_cast<uint32_t>(index);
}

}  // namespace

RmDriverDevice::RmDriverDevice(std::string name, eCommunicationType type) : Device(std::move(name), type)
{
    // This stays outside the try: if allocating the client throws, no client exists and there is
    // nothing to free.
    AllocateClient(clientHandle);
    try {
        // This reads name_ because the parameter name was moved into the base class and is no
        // longer usable.
        gpuIndex_ = GpuIndexOf(name_);
        // The GPU the discovery program named gpu<n>, found the way it counts.
        FindAcceptedGpu(clientHandle, deviceHandle, subdeviceHandle, gpuIndex_);
    } catch (...) {
        // The destructor does not run: the client goes here, with all under it.
        TqRmFree(clientHandle, clientHandle, clientHandle);
        // Rethrowing keeps the original exception type, std::invalid_argument or std::out_of_range
        // from the index or the discovery failure, for the caller.
        throw;
    }
    // "quix" anywhere in the name counts, the prefix the discovery program gives one of each GPU's
    // two node files.
    rawRegisterControl = name_.find("quix") != std::string::npos;
}

RmDriverDevice::~RmDriverDevice()
{
    // The profiler sits under the subdevice and the PMA memories under the device, so they are
    // undone before those handles are freed.
    ReleasePerfmon(true);
    TqRmFree(clientHandle, deviceHandle, subdeviceHandle);
    // The client goes too, or every device object would leave one behind.
    TqRmFree(clientHandle, clientHandle, clientHandle);
}

int32_t RmDriverDevice::Read(uint32_t address, uint32_t length, uint32_t* data)
{
    // This is checked before any request, so a bad length sends nothing. A length of 0 passes,
    // sends no request and returns 0.
    if (length % 4 != 0) {
        ZTK_THROW("CrSpace Read of " + std::to_string(length) + " bytes: the length must be a multiple of 4");
    }
    // An answer hands back the first four data words of its image (its word
    // count is not an answer): longer reads go on four words at a time, and
    // only the words asked for are copied.
    const uint32_t words = length / 4;
    uint32_t done = 0;
    while (done < words) {
        // For a length of 24, words is 6: the first request asks for 4 words at address, the
        // second for 2 words at address + 16.
        const uint32_t asked = std::min(words - done, kMcsrWordsPerAnswer);
        // The image is zeroed for each request, so nothing from the previous answer is packed into
        // the next request.
        uint8_t image[kMcsrImageBytes] = {};
        reg_access_gpu_mcsr request {};
        request.base_address = address + 4 * done;
        request.num_addresses = static_cast<decltype(request.num_addresses)>(asked);
        reg_access_gpu_mcsr_pack(&request, image);
        int32_t status = 0;
        AccessRegister(image, sizeof(image), kMcsrId, status, false);
        if (status != 0) {
            printf("cr read failed: %s\n", tqstatusToString(static_cast<TqStatus>(status)));
            fflush(stdout);
            // Words from earlier answers have already been copied into data; only the return of 0
            // tells the caller the read failed.
            return 0;
        }
        reg_access_gpu_mcsr answer {};
        reg_access_gpu_mcsr_unpack(&answer, image);
        // Only the words asked for are copied, so data needs room for exactly length bytes.
        std::copy_n(answer.data, asked, data + done);
        done += asked;
    }
    return static_cast<int32_t>(length);
}

int32_t RmDriverDevice::Write(uint32_t, uint32_t, const uint32_t*)
{
    ZTK_THROW("CrSpace Write is not implemented for RM Driver Device!");
}

int32_t RmDriverDevice::AccessRegisterSend(uint32_t* data, uint32_t length, uint32_t registerId,
                                           int32_t& registerStatus)
{
    // The caller's words serve as the byte image in place; true makes AccessRegister write the
    // register.
    return AccessRegister(reinterpret_cast<uint8_t*>(data), length, registerId, registerStatus, true);
}

int32_t RmDriverDevice::AccessRegisterGet(uint32_t* data, uint32_t length, uint32_t registerId,
                                          int32_t& registerStatus)
{
    // false makes AccessRegister read, so the answer is written back into the caller's words.
    return AccessRegister(reinterpret_cast<uint8_t*>(data), length, registerId, registerStatus, false);
}

// ---- the performance monitor and its PMA stream ----

namespace {

using rm_records::kMaxRegOps;

constexpr uint32_t kReadOnlyMapping = 1;

constexpr uint32_t kProfilerClass = 0xB2CC;
constexpr uint32_t kSystemMemoryClass = 0x3E;
constexpr uint64_t kBytesAvailableSize = 4096;

// These command codes go through ProfilerControl or, in ReleasePerfmon, straight to the profiler
// handle.
constexpr uint32_t kCtrlReserveHwPerfmon = 0xB0CC0101;
constexpr uint32_t kCtrlReleaseHwPerfmon = 0xB0CC0102;
constexpr uint32_t kCtrlAllocPmaStream = 0xB0CC0105;
constexpr uint32_t kCtrlFreePmaStream = 0xB0CC0106;
constexpr uint32_t kCtrlBindPmaStream = 0xB0CC0107;
constexpr uint32_t kCtrlUnbindPmaStream = 0xB0CC0108;
constexpr uint32_t kCtrlUpdateGetPut = 0xB0CC0109;
constexpr uint32_t kCtrlExecRegOps = 0xB0CC010A;
constexpr uint32_t kCtrlProgramHsCredits = 0xB0CC010E;
constexpr uint32_t kCtrlDisablePowerFeatures = 0xB0CC0301;
constexpr uint32_t kCtrlReleasePowerFeatures = 0xB0CC0302;

// Builds a kRegOpWrite32 record with offset, value and mask in their places; every other field is
// zero.
constexpr TQ2080_CTRL_GPU_REG_OP WriteOp(uint32_t offset, uint32_t value, uint32_t mask)
{
    return {kRegOpWrite32, 0, 0, offset, 0, value, 0, mask};
}

// Builds a kRegOpRead32 record whose value field starts at zero; whatever the driver answers comes
// back through ExecRegops' copy-back.
constexpr TQ2080_CTRL_GPU_REG_OP ReadOp(uint32_t offset, uint32_t mask)
{
    return {kRegOpRead32, 0, 0, offset, 0, 0, 0, mask};
}

// The perfmon program: records 0 to 39 start the monitor, 40 to 48 stop it.
constexpr TQ2080_CTRL_GPU_REG_OP kPerfmonRegOpTable[] = {
    WriteOp(0x0040415c, 0x80000000, 0x80000000), WriteOp(0x02c8068c, 0x80000000, 0x80000000),
    WriteOp(0x02c80690, 0x00000001, 0x000000ff), WriteOp(0x02c80690, 0x00000000, 0x0000ff00),
    WriteOp(0x02c80690, 0x00020000, 0x00ff0000), WriteOp(0x00247524, 0x00000000, 0xffffffff),
    WriteOp(0x00247508, 0x00000020, 0xffffffff), WriteOp(0x00247520, 0x00200000, 0x07f00000),
    WriteOp(0x00247528, 0x00000001, 0xffffffff), WriteOp(0x002474a0, 0x00000000, 0xffffffff),
    WriteOp(0x0024746c, 0x00000002, 0xffffffff), WriteOp(0x00247448, 0x31302f2e, 0xffffffff),
    WriteOp(0x0024744c, 0x0000fffe, 0xffffffff), WriteOp(0x00247458, 0x00000000, 0xffffffff),
    WriteOp(0x0024745c, 0x00000000, 0xffffffff), WriteOp(0x00247450, 0x38373936, 0xffffffff),
    WriteOp(0x00247454, 0x0000fffe, 0xffffffff), WriteOp(0x00247440, 0x35343332, 0xffffffff),
    WriteOp(0x00247444, 0x0000fffe, 0xffffffff), WriteOp(0x00247500, 0x00000000, 0xffffffff),
    WriteOp(0x0024749c, 0x00000005, 0xffffffff), WriteOp(0x002b117c, 0x00000000, 0xffffffff),
    WriteOp(0x002b0a24, 0x03000001, 0x07000001), WriteOp(0x002b1184, 0x00000000, 0x00000001),
    ReadOp(0x002b1100, 0x80000000),              WriteOp(0x002b110c, 0x00000000, 0xf0000000),
    WriteOp(0x002b1104, 0x00010000, 0x00010000), WriteOp(0x002b110c, 0x00000000, 0x00000001),
    WriteOp(0x002b1128, 0xffffffff, 0xffffffff), WriteOp(0x002b112c, 0xffffffff, 0xffffffff),
    WriteOp(0x002b1130, 0xffffffff, 0xffffffff), WriteOp(0x002b1134, 0xffffffff, 0xffffffff),
    WriteOp(0x002b1138, 0xffffffff, 0xffffffff), WriteOp(0x002b113c, 0xffffffff, 0xffffffff),
    WriteOp(0x002b1110, 0xffffffff, 0xffffffff), WriteOp(0x002b1114, 0xffffffff, 0xffffffff),
    WriteOp(0x002b1124, 0x00000000, 0xffffffff), WriteOp(0x002b1120, 0x00004e20, 0xffffffff),
    WriteOp(0x002b1180, 0x00000000, 0xffffffff), WriteOp(0x002b111c, 0x00000103, 0xffffffff),
    WriteOp(0x002b4094, 0x80000000, 0x80000000), WriteOp(0x002aa094, 0x80000000, 0x80000000),
    WriteOp(0x002aa494, 0x80000000, 0x80000000), WriteOp(0x002b4098, 0x80000000, 0x80000000),
    WriteOp(0x002aa098, 0x80000000, 0x80000000), WriteOp(0x002aa498, 0x80000000, 0x80000000),
    WriteOp(0x002b0848, 0x80000000, 0x80000000), WriteOp(0x002b111c, 0x00000000, 0xffffffff),
    WriteOp(0x00201a9c, 0x00000000, 0xffffffff),
};
// The programs below index this table by number, so its length is fixed here.
static_assert(std::size(kPerfmonRegOpTable) == 49);

// Which records each program sends, in order: the start reads record 24
// (the monitor's status) again after record 26.
constexpr uint8_t kStartProgram[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                     21, 22, 23, 24, 25, 26, 24, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39};
constexpr uint8_t kStopProgram[] = {40, 41, 42, 43, 44, 45, 46, 47, 48};
static_assert(std::size(kStartProgram) == 41 && std::size(kStopProgram) == 9);

// Expands a list of record numbers into a vector of copies of the table entries. For example,
// Program(kStopProgram) gives 9 operations, records 40 to 48 in order.
template <size_t N>
std::vector<TQ2080_CTRL_GPU_REG_OP> Program(const uint8_t (&records)[N])
{
    std::vector<TQ2080_CTRL_GPU_REG_OP> ops;
    ops.reserve(N);
    for (uint8_t record : records) {
        ops.push_back(kPerfmonRegOpTable[record]);
    }
    return ops;
}

}  // namespace

// ---- performance monitor methods ----

void RmDriverDevice::ProfilerControl(const LogSite& site, uint32_t command, void* params, uint32_t size,
                                     const char* failure)
{
    // Every command goes to profilerHandle, so AllocateProfiler must have succeeded first. A
    // refusal throws with the failure text followed by the status text.
    TqStatus status = TqRmControl(clientHandle, profilerHandle, command, params, size);
    if (status != TQ_OK) {
        ThrowLoggedError(site, std::string(failure) + tqstatusToString(status));
    }
}

void RmDriverDevice::AllocateProfiler()
{
    rm_records::ProfilerAllocParams params {};
    TqStatus status = TqRmAlloc(clientHandle, subdeviceHandle, profilerHandle, kProfilerClass, &params);
    if (status != TQ_OK) {
        ThrowLoggedError(ZTK_LOG_SITE, std::string("Failed to allocate Halvorn Profiler device, status ") +
                                           tqstatusToString(status));
    }
    // The flag is set only after success, so ReleasePerfmon frees the profiler only when the
    // driver actually made it.
    profilerAllocated_ = true;
}

void RmDriverDevice::DisableGpuPowerMgmt()
{
    rm_records::PowerFeatureParams params {{0, 2, 0}};
    ProfilerControl(ZTK_LOG_SITE, kCtrlDisablePowerFeatures, &params, sizeof(params),
                    "DisableGpuPowerMgmt failed, status ");
}

void RmDriverDevice::ReleaseGpuPowerMgmt()
{
    rm_records::PowerReleaseParams params {3};
    ProfilerControl(ZTK_LOG_SITE, kCtrlReleasePowerFeatures, &params, sizeof(params),
                    "DisableGpuPowerMgmt failed, status ");
}

void RmDriverDevice::ReserveHWPerfmon(bool flag)
{
    uint8_t params = flag ? 1 : 0;
    ProfilerControl(ZTK_LOG_SITE, kCtrlReserveHwPerfmon, &params, sizeof(params), "Reserve HW Perfmon failed, status ");
    // ProfilerControl throws on a refusal, so the flag is set only once the reservation stands;
    // the other flags follow the same pattern.
    perfmonReserved_ = true;
}

void RmDriverDevice::ReleaseHWPerfmon()
{
    ProfilerControl(ZTK_LOG_SITE, kCtrlReleaseHwPerfmon, nullptr, 0, "Release HW Perfmon failed, status ");
    perfmonReserved_ = false;
}

void RmDriverDevice::AllocSysMemPhysical(uint32_t client, uint32_t parent, uint32_t memory, uint64_t size)
{
    rm_records::SysMemAllocParams params {};
    // The owner and the allocation's parent are the same handle. The type and attribute words are
    // the same fixed values for both PMA memories.
    params.owner = parent;
    params.type = 0x4000;
    params.attributes = 0x0A000000;
    params.attributes2 = 0x00400000;
    params.size = size;
    TqStatus status = TqRmAlloc(client, parent, memory, kSystemMemoryClass, &params);
    if (status != TQ_OK) {
        ThrowLoggedError(ZTK_LOG_SITE, std::string("Allocate PMA Memory failed, status ") + tqstatusToString(status));
    }
}

void RmDriverDevice::MapMemory(uint32_t client, uint32_t device, uint32_t memory, uint64_t offset, uint64_t length,
                               void*& address)
{
    void* mapped = nullptr;
    TqStatus status = TqRmMapMemory(client, device, memory, offset, length, &mapped, kReadOnlyMapping);
    if (status != TQ_OK) {
        ThrowLoggedError(ZTK_LOG_SITE, std::string("Map PMA Memory failed, status ") + tqstatusToString(status));
    }
    // address changes only when the mapping succeeded.
    address = mapped;
}

void RmDriverDevice::AllocPmaStream(uint32_t recordMemory, uint64_t size, uint32_t bytesMemory, bool flag)
{
    rm_records::PmaStreamAllocParams params {};
    params.recordMemory = recordMemory;
    params.recordSize = size;
    params.bytesMemory = bytesMemory;
    params.flag = flag ? 1 : 0;
    ProfilerControl(ZTK_LOG_SITE, kCtrlAllocPmaStream, &params, sizeof(params),
                    "PMA Stream Allocation failed, status ");
    // The channel is the driver's answer. It is kept for freeing the stream, programming the
    // credits and every UpdateGetPut.
    pmaChannelIndex = params.channel;
    streamAllocated_ = true;
}

void RmDriverDevice::FreePmaStream()
{
    rm_records::PmaStreamFreeParams params {pmaChannelIndex};
    ProfilerControl(ZTK_LOG_SITE, kCtrlFreePmaStream, &params, sizeof(params),
                    "PMA Stream Deallocation failed, status ");
    streamAllocated_ = false;
}

void RmDriverDevice::AllocPmaChannel(uint32_t size, void*& recordBuffer, void*& bytesAvailable)
{
    // Each flag is set right after its step succeeds, so a throw part-way through tells
    // ReleasePerfmon exactly what to undo.
    AllocSysMemPhysical(clientHandle, deviceHandle, pmaRecordsMemoryHandle, size);
    recordsMemoryAllocated_ = true;
    AllocSysMemPhysical(clientHandle, deviceHandle, pmaBytesMemoryHandle, kBytesAvailableSize);
    bytesMemoryAllocated_ = true;
    // The stream takes both memory handles, so both memories must be allocated before it.
    AllocPmaStream(pmaRecordsMemoryHandle, size, pmaBytesMemoryHandle, false);
    // Mapping into the members first means that if a later step fails, ReleasePerfmon still finds
    // these mappings and unmaps them.
    MapMemory(clientHandle, deviceHandle, pmaRecordsMemoryHandle, 0, size, recordsMapping_);
    recordBuffer = recordsMapping_;
    MapMemory(clientHandle, deviceHandle, pmaBytesMemoryHandle, 0, kBytesAvailableSize, bytesMapping_);
    bytesAvailable = bytesMapping_;
}

void RmDriverDevice::FreePmaChannel(void* recordBuffer, void* bytesAvailable)
{
    // The mappings go whatever the driver answers: the stream and its memory
    // are freed next, and a mapping left behind could not be used.
    TqRmUnmapMemory(clientHandle, deviceHandle, pmaRecordsMemoryHandle, recordBuffer, 0);
    TqRmUnmapMemory(clientHandle, deviceHandle, pmaBytesMemoryHandle, bytesAvailable, 0);
    // The members are cleared only when the caller's address is the one this object mapped, so
    // ReleasePerfmon does not unmap it a second time.
    if (recordBuffer == recordsMapping_) {
        recordsMapping_ = nullptr;
    }
    if (bytesAvailable == bytesMapping_) {
        bytesMapping_ = nullptr;
    }
    rm_records::PmaStreamFreeParams params {pmaChannelIndex};
    ProfilerControl(ZTK_LOG_SITE, kCtrlFreePmaStream, &params, sizeof(params),
                    "PMA Stream Deallocation failed, status ");
    streamAllocated_ = false;
    // For a null address, the memory is not freed here. Its flag then stays set, and
    // ReleasePerfmon frees that memory when the object goes.
    if (recordBuffer != nullptr) {
        FreeMemory(ZTK_LOG_SITE, pmaRecordsMemoryHandle);
        recordsMemoryAllocated_ = false;
    }
    if (bytesAvailable != nullptr) {
        FreeMemory(ZTK_LOG_SITE, pmaBytesMemoryHandle);
        bytesMemoryAllocated_ = false;
    }
}

void RmDriverDevice::FreeMemory(const LogSite& site, uint32_t memory)
{
    // The memory is freed from the device handle it was allocated under.
    TqStatus status = TqRmFree(clientHandle, deviceHandle, memory);
    if (status != TQ_OK) {
        ThrowLoggedError(site, std::string("Free PMA Memory failed, status ") + tqstatusToString(status));
    }
}

void RmDriverDevice::BindPmaStream()
{
    ProfilerControl(ZTK_LOG_SITE, kCtrlBindPmaStream, nullptr, 0, "PMA Stream Bind failed, status ");
    streamBound_ = true;
}

void RmDriverDevice::UnbindPmaStream()
{
    ProfilerControl(ZTK_LOG_SITE, kCtrlUnbindPmaStream, nullptr, 0, "PMA Stream Unbind failed, status ");
    streamBound_ = false;
}

void RmDriverDevice::ProgramHsCredits()
{
    rm_records::HsCreditsParams params {};
    // The channel is narrowed to 8 bits in this record, and there is exactly one credit entry.
    params.channel = static_cast<uint8_t>(pmaChannelIndex);
    params.entryCount = 1;
    params.entries[0] = {3, 0, 8};
    ProfilerControl(ZTK_LOG_SITE, kCtrlProgramHsCredits, &params, sizeof(params), "HS Credits program failed, status ");
}

void RmDriverDevice::UpdateGetPut(bool firstFlag, bool secondFlag, bool thirdFlag, uint64_t& bytesAvailable,
                                  uint64_t bytesConsumed, uint64_t& putPosition)
{
    rm_records::PmaGetPutParams params {};
    params.bytesConsumed = bytesConsumed;
    params.firstFlag = firstFlag ? 1 : 0;
    params.secondFlag = secondFlag ? 1 : 0;
    params.thirdFlag = thirdFlag ? 1 : 0;
    // The channel from AllocPmaStream selects the stream, so this needs a stream allocated by
    // InitPerfmon.
    params.channel = pmaChannelIndex;
    ProfilerControl(ZTK_LOG_SITE, kCtrlUpdateGetPut, &params, sizeof(params), "UpdateGetPut failed, status ");
    bytesAvailable = params.bytesAvailable;
    putPosition = params.putPosition;
}

void RmDriverDevice::ExecRegops(std::vector<TQ2080_CTRL_GPU_REG_OP>& ops, uint32_t mode, bool& result)
{
    // This is checked before anything is allocated or sent, because the record has room for only
    // kMaxRegOps operations.
    if (ops.size() > kMaxRegOps) {
        ThrowLoggedError(ZTK_LOG_SITE, "ExecRegops failed: " + std::to_string(ops.size()) +
                                           " register operations do not fit the record of " +
                                           std::to_string(kMaxRegOps));
    }
    // make_unique value-initializes the record, so unused operation slots and the result flag
    // start at zero.
    auto params = std::make_unique<rm_records::RegOpsExecParams>();
    params->count = static_cast<uint32_t>(ops.size());
    params->mode = mode;
    std::copy(ops.begin(), ops.end(), params->ops);
    ProfilerControl(ZTK_LOG_SITE, kCtrlExecRegOps, params.get(), sizeof(*params), "ExecRegops failed, status ");
    // Only the operations that were sent are copied back, so the vector's size never changes.
    std::copy(params->ops, params->ops + ops.size(), ops.begin());
    result = params->resultFlag != 0;
}

void RmDriverDevice::RunPerfmonProgram(std::vector<TQ2080_CTRL_GPU_REG_OP> program)
{
    bool flagged = false;
    // Mode 0 is used for both programs. The answers land in this by-value copy and are dropped,
    // while the constant table stays unchanged.
    ExecRegops(program, 0, flagged);
    if (flagged) {
        // What the flag means is the driver's; the program goes on.
        ZTK_LOG_WARNING("The perfmon register program came back with its result flag set");
    }
}

void RmDriverDevice::InitPerfmon(uint32_t size, uint64_t& recordBuffer, uint64_t& bytesAvailable)
{
    // A second set-up would fail half-way, and its undoing would take the
    // first one's stream along.
    if (perfmonReserved_ || streamAllocated_ || recordsMemoryAllocated_ || bytesMemoryAllocated_) {
        ZTK_THROW("InitPerfmon failed: the performance monitor is already set up");
    }
    try {
        // The profiler outlives TerminatePerfmon, so a later set-up reuses it instead of
        // allocating another one.
        if (!profilerAllocated_) {
            AllocateProfiler();
        }
        ReserveHWPerfmon(false);
        void* records = nullptr;
        void* bytes = nullptr;
        AllocPmaChannel(size, records, bytes);
        BindPmaStream();
        ProgramHsCredits();
        // The start program runs last, once the stream is bound and credited.
        RunPerfmonProgram(Program(kStartProgram));
        // The caller receives the addresses only when every step has succeeded; on failure the
        // references keep their earlier values.
        recordBuffer = reinterpret_cast<uint64_t>(records);
        bytesAvailable = reinterpret_cast<uint64_t>(bytes);
    } catch (...) {
        // Passing true also frees a profiler left from an earlier call, so the next InitPerfmon
        // allocates it anew.
        ReleasePerfmon(true);
        throw;
    }
}

void RmDriverDevice::TerminatePerfmon(uint64_t recordBuffer, uint64_t bytesAvailable)
{
    // The stop program runs first, while the stream is still bound; the remaining steps reverse
    // InitPerfmon's order. If a step throws, the flags keep what still stands, and the
    // destructor's ReleasePerfmon undoes it.
    RunPerfmonProgram(Program(kStopProgram));
    UnbindPmaStream();
    FreePmaChannel(reinterpret_cast<void*>(recordBuffer), reinterpret_cast<void*>(bytesAvailable));
    ReleaseHWPerfmon();
}

// Undoes whatever of the set-up stands, without throwing: after a failed
// set-up (with the profiler too) and when the object goes.
void RmDriverDevice::ReleasePerfmon(bool withProfiler) noexcept
{
    // Unbinding comes before unmapping and freeing, the same order TerminatePerfmon follows.
    // Driver statuses are ignored so that every later step still runs.
    if (streamBound_) {
        TqRmControl(clientHandle, profilerHandle, kCtrlUnbindPmaStream, nullptr, 0);
        // Each flag is cleared as its piece goes, so a second call, or the destructor after
        // TerminatePerfmon, does nothing more.
        streamBound_ = false;
    }
    if (recordsMapping_ != nullptr) {
        TqRmUnmapMemory(clientHandle, deviceHandle, pmaRecordsMemoryHandle, recordsMapping_, 0);
        recordsMapping_ = nullptr;
    }
    if (bytesMapping_ != nullptr) {
        TqRmUnmapMemory(clientHandle, deviceHandle, pmaBytesMemoryHandle, bytesMapping_, 0);
        bytesMapping_ = nullptr;
    }
    // The stream is freed before the memories it uses.
    if (streamAllocated_) {
        rm_records::PmaStreamFreeParams params {pmaChannelIndex};
        TqRmControl(clientHandle, profilerHandle, kCtrlFreePmaStream, &params, sizeof(params));
        streamAllocated_ = false;
    }
    if (recordsMemoryAllocated_) {
        TqRmFree(clientHandle, deviceHandle, pmaRecordsMemoryHandle);
        recordsMemoryAllocated_ = false;
    }
    if (bytesMemoryAllocated_) {
        TqRmFree(clientHandle, deviceHandle, pmaBytesMemoryHandle);
        bytesMemoryAllocated_ = false;
    }
    // Both this release and the stream commands go through the profiler, so the profiler itself is
    // freed last, and only when withProfiler asks for it.
    if (perfmonReserved_) {
        TqRmControl(clientHandle, profilerHandle, kCtrlReleaseHwPerfmon, nullptr, 0);
        perfmonReserved_ = false;
    }
    if (withProfiler && profilerAllocated_) {
        TqRmFree(clientHandle, subdeviceHandle, profilerHandle);
        profilerAllocated_ = false;
    }
}

}  // namespace ztk_core

// Registers the class with the device factory under COMM_GPU_RM, which lets the factory build one
// from a device name.
ZTK_REGISTER_DEVICE_CLASS(ztk_device_class_RmDriverDevice, ztk_core::RmDriverDevice, ztk_core::COMM_GPU_RM)
