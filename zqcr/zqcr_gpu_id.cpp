/*
 * Classifies PCI device ids as GPUs of two families by testing the low 16 bits against inclusive
 * ranges, and maps such an id to its family's hardware id. The hardware-id tests instead compare
 * the low 16 bits with one fixed value per family. The two range tables do not overlap, so the
 * order of the checks does not change any answer.
 */
#include "zqcr/zqcr_gpu_id.h"

#include <algorithm>
#include <array>

namespace {

struct PciIdRange {
    uint32_t first;
    uint32_t last; // inclusive
};

// The table has gaps: 0x2a00-0x2aff and 0x2f80-0x2fff are in neither family, while 0x2f7f is
// family A.
constexpr std::array<PciIdRange, 10> gpu_family_a_pci_ranges{{
    {0x2900, 0x29ff}, {0x2b00, 0x2bff}, {0x2c00, 0x2cff}, {0x2d00, 0x2dff}, {0x2e00, 0x2eff},
    {0x2f00, 0x2f7f}, {0x3180, 0x31ff}, {0x3200, 0x327f}, {0x3300, 0x33ff}, {0x3400, 0x347f},
}};

constexpr std::array<PciIdRange, 3> gpu_family_b_pci_ranges{{
    {0x3000, 0x30ff}, {0x3280, 0x32ff}, {0x3480, 0x377f},
}};

template <size_t N>
bool InRanges(const std::array<PciIdRange, N>& ranges, uint32_t pciDeviceId)
{
    // Only the low 16 bits are the PCI device id.
    uint32_t id = pciDeviceId & 0xffff;
    // Because of the mask, 0x12902900 tests like 0x2900, and an id matching no range gives false.
    return std::any_of(ranges.begin(), ranges.end(),
                       [id](const PciIdRange& r) { return r.first <= id && id <= r.last; });
}

}  // namespace

extern "C" {

int in_gpu_family_a_ranges(uint32_t pci_device_id)
{
    return InRanges(gpu_family_a_pci_ranges, pci_device_id);
}

int in_gpu_family_b_ranges(uint32_t pci_device_id)
{
    return InRanges(gpu_family_b_pci_ranges, pci_device_id);
}

int is_gpu_pci_id(uint32_t pci_device_id)
{
    return in_gpu_family_a_ranges(pci_device_id) || in_gpu_family_b_ranges(pci_device_id);
}

int is_gpu_family_a_hw_id(uint32_t hw_dev_id)
{
    return (hw_dev_id & 0xffff) == ZQCR_GPU_FAMILY_A_HW_ID;
}

int is_gpu_family_b_hw_id(uint32_t hw_dev_id)
{
    return (hw_dev_id & 0xffff) == ZQCR_GPU_FAMILY_B_HW_ID;
}

int is_gpu_hw_id(uint32_t hw_dev_id)
{
    return is_gpu_family_a_hw_id(hw_dev_id) || is_gpu_family_b_hw_id(hw_dev_id);
}

// Family A is tried first. For example, 0x3180 gives 0x2900, 0x3480 gives 0x3000, and 0x2a00 gives
// 0.
uint16_t gpu_hw_id_of_pci_id(uint32_t pci_device_id)
{
    if (in_gpu_family_a_ranges(pci_device_id)) {
        return ZQCR_GPU_FAMILY_A_HW_ID;
    }
    if (in_gpu_family_b_ranges(pci_device_id)) {
        return ZQCR_GPU_FAMILY_B_HW_ID;
    }
    return 0;
}

}  // extern "C"
