/*
 * Wraps the resource-manager calls that find and open GPUs: allocating a client, a device object
 * per probed GPU and its subdevice, and reading each GPU's PCI location and device id. Each
 * wrapper either succeeds or logs and throws through Fail, so its int result is always 0.
 * ExamineProbedGpu chains these calls for one position of the probed list. FindAcceptedGpu walks
 * the list with one device/subdevice handle pair, freeing each GPU's objects before it reuses the
 * handles for the next GPU. The device-file helpers open heap streams for the numbered device
 * nodes and later delete them.
 */
#include "ztk_core/device/rm_driver/RmGpuDiscovery.h"

#include <memory>
#include <string>

#include "zqcr/zqcr_gpu_id.h"
#include "ztk_core/device/rm_driver/RmClient.h"
#include "ztk_core/ztk_core_utils/Logger.h"

namespace ztk_core {

namespace {

// Object classes and control commands handed to the driver: the device and subdevice classes for
// TqRmAlloc, the probe and PCI-info controls issued on the client, and the bus PCI-id control
// issued on the subdevice; kMaxDeviceFiles bounds the node numbers tried.
constexpr uint32_t kDeviceClass = 0x80;
constexpr uint32_t kSubdeviceClass = 0x2080;
constexpr uint32_t kCtrlProbedGpuIds = 0x214;
constexpr uint32_t kCtrlGpuPciInfo = 0x21b;
constexpr uint32_t kCtrlBusPciId = 0x20801801;
constexpr int kMaxDeviceFiles = 16;

// These functions belong to the GPU device object: its source names them in
// the log.
#define ZTK_RM_DEVICE_SITE (::ztk_core::LogSite {"ztk_core/device/rm_driver/RmDriverDevice.cpp", __func__, __LINE__})

// The status text is appended to the fixed text, and because this is [[noreturn]], every caller's
// code after its status check runs only on success.
[[noreturn]] void Fail(const LogSite& site, const char* text, TqStatus status)
{
    ThrowLoggedError(site, std::string(text) + tqstatusToString(status));
}

}  // namespace

const char* const TqDevFileNamePrefix = "/dev/tharvo";

int AllocateClient(uint32_t& client)
{
    TqStatus status = TqRmAllocRoot(&client);
    if (status != TQ_OK) {
        Fail(ZTK_RM_DEVICE_SITE, "Failed to allocate RM Driver Client, error code ", status);
    }
    return 0;
}

int AllocateDevice(uint32_t& client, uint32_t& device, uint32_t gpuIndex)
{
    Logger::GetInstance(ZTK_RM_DEVICE_SITE, "ZTK_PRINT_LOG")->Info("Attempting to allocate DeviceID " +
                                                                  std::to_string(gpuIndex));
    rm_records::DeviceAllocParams params {};
    params.gpuIndex = gpuIndex;
    params.client = client;
    // The caller chooses the new device's handle, which is created under the client; gpuIndex is
    // the position in the probed list, not the probed GPU id.
    TqStatus status = TqRmAlloc(client, client, device, kDeviceClass, &params);
    if (status != TQ_OK) {
        Fail(ZTK_RM_DEVICE_SITE, "Failed to allocate RM Driver Device, error code ", status);
    }
    return 0;
}

int AllocateSubDevice(uint32_t& client, uint32_t& device, uint32_t& subdevice)
{
    rm_records::SubdeviceAllocParams params {0};
    // The subdevice is created under device, so device must already exist.
    TqStatus status = TqRmAlloc(client, device, subdevice, kSubdeviceClass, &params);
    if (status != TQ_OK) {
        Fail(ZTK_RM_DEVICE_SITE, "Failed to allocate RM Driver SubDevice, error code ", status);
    }
    return 0;
}

int ProbeGpus(uint32_t& client, TQ0000_CTRL_GPU_GET_PROBED_IDS_PARAMS& probed)
{
    TqStatus status = TqRmControl(client, client, kCtrlProbedGpuIds, &probed, sizeof(probed));
    if (status != TQ_OK) {
        Fail(ZTK_RM_DEVICE_SITE, "Probe GPU failed, status ", status);
    }
    return 0;
}

int GetPciBdfInfo(uint32_t& client, TQ0000_CTRL_GPU_GET_PCI_INFO_PARAMS& info, uint32_t gpuId)
{
    // The query is addressed to the client, so the GPU is named by its probed id rather than by a
    // device handle.
    info.gpuId = gpuId;
    TqStatus status = TqRmControl(client, client, kCtrlGpuPciInfo, &info, sizeof(info));
    if (status != TQ_OK) {
        Fail(ZTK_RM_DEVICE_SITE, "Failed to get GPU PCI INFO, error code ", status);
    }
    return 0;
}

uint32_t GetPciId(uint32_t& client, uint32_t& subdevice)
{
    rm_records::BusPciIdParams params {};
    // Addressed to the subdevice, so AllocateSubDevice must already have run for this handle.
    TqStatus status = TqRmControl(client, subdevice, kCtrlBusPciId, &params, sizeof(params));
    if (status != TQ_OK) {
        Fail(ZTK_RM_DEVICE_SITE, "Failed to get bus PCI INFO, error code ", status);
    }
    return params.pciDeviceId;
}

uint32_t ProbedGpuCount(const TQ0000_CTRL_GPU_GET_PROBED_IDS_PARAMS& probed)
{
    uint32_t count = 0;
    // Stops at the first end mark or at the array's size, whichever comes first; a list that
    // starts with the end mark counts 0.
    while (count < std::size(probed.gpuIds) && probed.gpuIds[count] != kRmNoGpuId) {
        ++count;
    }
    return count;
}

bool IsAcceptedGpu(uint32_t pciDeviceId)
{
    // Only the low 16 bits of the id are tested.
    return is_gpu_pci_id(pciDeviceId & 0xffff) != 0;
}

RmProbedGpu ExamineProbedGpu(uint32_t& client, uint32_t& device, uint32_t& subdevice, uint32_t position,
                             uint32_t gpuId)
{
    RmProbedGpu gpu;
    gpu.position = position;
    gpu.gpuId = gpuId;
    // The order matters: the subdevice needs its device, and the PCI id is read through the
    // subdevice. A throw from any step leaves the objects made so far allocated.
    AllocateDevice(client, device, position);
    AllocateSubDevice(client, device, subdevice);
    GetPciBdfInfo(client, gpu.pciInfo, gpuId);
    gpu.pciDeviceId = GetPciId(client, subdevice);
    gpu.accepted = IsAcceptedGpu(gpu.pciDeviceId);
    return gpu;
}

RmProbedGpu FindAcceptedGpu(uint32_t& client, uint32_t& device, uint32_t& subdevice, uint32_t index)
{
    TQ0000_CTRL_GPU_GET_PROBED_IDS_PARAMS probed {};
    ProbeGpus(client, probed);
    const uint32_t count = ProbedGpuCount(probed);
    uint32_t accepted = 0;
    // Each position uses the same device and subdevice handles, which works because the previous
    // GPU's objects are freed before the next allocation.
    for (uint32_t position = 0; position < count; ++position) {
        RmProbedGpu gpu;
        try {
            gpu = ExamineProbedGpu(client, device, subdevice, position, probed.gpuIds[position]);
        } catch (...) {
            // Freeing the device under the client also covers a subdevice that was already
            // created; the original exception is then rethrown.
            TqRmFree(client, client, device);  // whatever of this GPU was made
            throw;
        }
        // accepted counts only accepted GPUs, since && skips the increment otherwise. For index 1,
        // the first accepted GPU compares 0 == 1 and is freed; the second compares 1 == 1 and is
        // returned with its objects still allocated.
        if (gpu.accepted && accepted++ == index) {
            return gpu;
        }
        TqRmFree(client, client, device);  // with its subdevice
    }
    // Reached when the list ends first; the message reports how many GPUs were accepted in total.
    ThrowLoggedError(ZTK_RM_DEVICE_SITE, "No GPU with index " + std::to_string(index) + " found, " +
                                             std::to_string(accepted) + " GPUs accepted");
}

int InitRmDriverDeviceFiles(std::vector<std::ifstream*>& files)
{
    int opened = 0;
    // Every node number from 0 to 15 is tried and ones that fail to open are skipped, so the
    // results can have gaps; files is appended to, not cleared.
    for (int n = 0; n < kMaxDeviceFiles; ++n) {
        std::string path = TqDevFileNamePrefix + std::to_string(n);
        auto file = std::make_unique<std::ifstream>(path);
        if (!file->is_open()) {
            continue;
        }
        Logger::GetInstance(ZTK_RM_DEVICE_SITE, "ZTK_PRINT_LOG")->Debug("Successfully opened " + path);
        // The unique_ptr keeps ownership until push_back has succeeded, so a throwing push_back
        // still deletes the stream; after release, the vector's pointer owns it.
        files.push_back(file.get());
        file.release();
        ++opened;
    }
    return opened;
}

void CloseRmDriverDeviceFiles(std::vector<std::ifstream*>& files)
{
    // Each pointer is deleted, so every one must be a heap stream such as those from
    // InitRmDriverDeviceFiles.
    for (std::ifstream* file : files) {
        file->close();
        delete file;
    }
    files.clear();
}

}  // namespace ztk_core
