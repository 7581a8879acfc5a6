// The GPU device object taking in what it does not control: the device name
// (the GPU number after "gpu") and the driver's answers to its controls (the
// probed GPU list, the PCI id, the CR-space register's words and count, the
// stream's exchange and register programs).
//
// This program stands in for the resource-manager client: every control is
// answered by writing the next piece of the input over the record.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "tests/support/MountSandbox.h"
#include "ztk_core/device/rm_driver/RmClient.h"
#include "ztk_core/device/rm_driver/RmDriverDevice.h"
#include "ztk_core/device/rm_driver/RmMemoryMap.h"

namespace {

const uint8_t* gInput = nullptr;
size_t gLeft = 0;

// The next n bytes of the input, fewer at its end.
size_t Take(void* into, size_t n)
{
    const size_t taken = std::min(n, gLeft);
    if (into != nullptr && taken != 0) {
        std::memcpy(into, gInput, taken);
    }
    gInput += taken;
    gLeft -= taken;
    return taken;
}

uint8_t Status()
{
    uint8_t byte = 0;
    Take(&byte, 1);
    return byte % 8 == 0 ? static_cast<uint8_t>(byte % 0x70) : 0;  // mostly success
}

uint8_t gMapped[8192 + 4096];

}  // namespace

TqStatus TqRmAllocRoot(uint32_t* client)
{
    *client = 0xc1d00001;
    return Status();
}

TqStatus TqRmAlloc(uint32_t, uint32_t, uint32_t, uint32_t, void*)
{
    return Status();
}

TqStatus TqRmControl(uint32_t, uint32_t, uint32_t, void* params, uint32_t size)
{
    if (params != nullptr) {
        Take(params, size);
    }
    return Status();
}

TqStatus TqRmFree(uint32_t, uint32_t, uint32_t)
{
    return TQ_OK;
}

TqStatus TqRmMapMemory(uint32_t, uint32_t, uint32_t, uint64_t, uint64_t length, void** address, uint32_t)
{
    *address = length <= 8192 ? gMapped : gMapped + 8192;
    return Status();
}

TqStatus TqRmUnmapMemory(uint32_t, uint32_t, uint32_t, void*, uint32_t)
{
    return TQ_OK;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The device makes its log directory: in a /var/log of the run's own.
    static ztk_test::MountSandbox* sandbox = new ztk_test::MountSandbox;
    (void)sandbox;
    // The name's tail up to the first zero byte, the answers after it.
    const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data, 0, std::min<size_t>(size, 32)));
    if (end == nullptr) {
        return 0;
    }
    const std::string name = "/dev/dvk/quix10497_00.1b.00_gpu" + std::string(reinterpret_cast<const char*>(data),
                                                                               static_cast<size_t>(end - data));
    gInput = end + 1;
    gLeft = size - static_cast<size_t>(end + 1 - data);
    try {
        ztk_core::RmDriverDevice device(name, ztk_core::COMM_GPU_RM);
        uint8_t lengthByte = 0;
        Take(&lengthByte, 1);
        // Room for the longest read plus a guard the read must not touch.
        std::vector<uint32_t> words(64 + 1, 0x5a5a5a5a);
        const uint32_t length = 4u * (lengthByte % 65);
        device.Read(0x1000, length, words.data());
        if (words[64] != 0x5a5a5a5a) {
            __builtin_trap();
        }
        uint64_t records = 0;
        uint64_t bytes = 0;
        device.InitPerfmon(8192, records, bytes);
        uint64_t available = 0;
        uint64_t position = 0;
        device.UpdateGetPut(true, true, true, available, 0, position);
        device.TerminatePerfmon(records, bytes);
    } catch (const std::exception&) {
        // Refusals are answers too.
    }
    return 0;
}
