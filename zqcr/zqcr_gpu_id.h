#pragma once

/*
 * The GPU PCI-id test: which PCI device ids are GPUs, and the hardware id of
 * their family. A library of its own so that programs that only ask this
 * question link nothing else of the device access library.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZQCR_GPU_FAMILY_A_HW_ID 0x2900
#define ZQCR_GPU_FAMILY_B_HW_ID 0x3000

int in_gpu_family_a_ranges(uint32_t pci_device_id);
int in_gpu_family_b_ranges(uint32_t pci_device_id);
int is_gpu_pci_id(uint32_t pci_device_id);
int is_gpu_family_a_hw_id(uint32_t hw_dev_id);
int is_gpu_family_b_hw_id(uint32_t hw_dev_id);
int is_gpu_hw_id(uint32_t hw_dev_id);
/* 0x2900 or 0x3000 for a GPU PCI device id, else 0. */
uint16_t gpu_hw_id_of_pci_id(uint32_t pci_device_id);

#ifdef __cplusplus
}
#endif
