#pragma once

// Finding the GPUs through the GPU driver's resource manager: the calls the
// GPU discovery program makes and the GPU device object opens its GPU with.
//
// Every failing driver call is logged at Error and thrown as
// ZtkGeneralException (code 0) with a fixed text, the driver's status text
// and a line break; nothing done before is undone.
//
// Which GPU a node name means: the probed list (ProbeGpus) is walked in
// order; a GPU is accepted when its PCI device id passes IsAcceptedGpu; the
// n-th accepted GPU (counting from 0) is "gpu<n>". Discovery names its node
// files so and the device object opens by the same walk (FindAcceptedGpu),
// so both mean the same GPU.
//
// The discovery program's loop:
//   uint32_t client;  AllocateClient(client);
//   TQ0000_CTRL_GPU_GET_PROBED_IDS_PARAMS probed {};  ProbeGpus(client, probed);
//   uint32_t device = 0xde000001, subdevice = 0xde000002, n = 0;
//   for (uint32_t j = 0; j < ProbedGpuCount(probed); ++j) {
//       device += j;  subdevice += j;
//       RmProbedGpu gpu = ExamineProbedGpu(client, device, subdevice, j, probed.gpuIds[j]);
//       if (gpu.accepted) { ...node files for n, gpu.pciDeviceId, gpu.pciInfo...; ++n; }
//       TqRmFree(client, device, subdevice);
//   }

#include <cstdint>
#include <fstream>
#include <vector>

#include "ztk_core/device/rm_driver/RmDriverRecords.h"

namespace ztk_core {

// The prefix of the per-GPU device files, "/dev/tharvo".
extern const char* const TqDevFileNamePrefix;

// A new resource-manager client into client. Returns 0.
int AllocateClient(uint32_t& client);
// The device object of the GPU at position gpuIndex of the probed list, with
// the handle device, under client. Returns 0.
int AllocateDevice(uint32_t& client, uint32_t& device, uint32_t gpuIndex);
// Subdevice 0 of device, with the handle subdevice. Returns 0.
int AllocateSubDevice(uint32_t& client, uint32_t& device, uint32_t& subdevice);
// The probed GPUs' ids into probed (zero it first). Returns 0.
int ProbeGpus(uint32_t& client, TQ0000_CTRL_GPU_GET_PROBED_IDS_PARAMS& probed);
// The PCI location of the GPU gpuId into info. Returns 0.
int GetPciBdfInfo(uint32_t& client, TQ0000_CTRL_GPU_GET_PCI_INFO_PARAMS& info, uint32_t gpuId);
// The PCI device id of the subdevice's GPU.
uint32_t GetPciId(uint32_t& client, uint32_t& subdevice);

// How many ids the probed list holds before its end mark (at most 32).
uint32_t ProbedGpuCount(const TQ0000_CTRL_GPU_GET_PROBED_IDS_PARAMS& probed);
// The acceptance rule: the GPU PCI-id test on the id's low 16 bits.
bool IsAcceptedGpu(uint32_t pciDeviceId);

// One probed GPU.
struct RmProbedGpu {
    uint32_t position = 0;  // in the probed list: the index its device object is made with
    uint32_t gpuId = 0;
    TQ0000_CTRL_GPU_GET_PCI_INFO_PARAMS pciInfo {};
    uint32_t pciDeviceId = 0;
    bool accepted = false;
};

// Allocates the device (index position) and its subdevice with the given
// handles and reads the GPU's PCI location and device id; both objects stay.
RmProbedGpu ExamineProbedGpu(uint32_t& client, uint32_t& device, uint32_t& subdevice, uint32_t position,
                             uint32_t gpuId);

// Opens the accepted GPU number index (see above) under client: on success
// device and subdevice, with the given handles, are that GPU's; the objects
// of the GPUs walked past are freed again. Throws when no such GPU exists.
RmProbedGpu FindAcceptedGpu(uint32_t& client, uint32_t& device, uint32_t& subdevice, uint32_t index);

// Opens /dev/tharvo0 to /dev/tharvo15 for reading and keeps those that
// opened (heap streams, in files); returns how many did.
int InitRmDriverDeviceFiles(std::vector<std::ifstream*>& files);
// Closes and deletes the streams; files is left empty.
void CloseRmDriverDeviceFiles(std::vector<std::ifstream*>& files);

}  // namespace ztk_core
