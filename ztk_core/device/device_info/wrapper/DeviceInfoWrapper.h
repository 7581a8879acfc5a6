#pragma once

// The flat function interface through which the device access library reads
// the device-information database. The object is an opaque pointer to a
// ztk_core::DeviceInfo of the configured database. No function lets an
// exception out: a failure is logged at Error and gives the neutral result
// (-1 for create_device_info, 0 for the others), so a getter's 0 can also be
// a stored 0.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Makes the object for the id and stores it in *device_info_ptr; 0. On
// failure destroys what *device_info_ptr holds, leaves it null and gives -1.
int create_device_info(void** device_info_ptr, int hw_dev_id);
// Deletes *device_info_ptr (if any) and sets it null; accepts null. Always 0.
int destroy_device_info(void** device_info_ptr);

int get_device_hw_id(void* device_info_ptr);
int get_cmd_ptr_address(void* device_info_ptr);
int get_cmd_ptr_bitlen(void* device_info_ptr);
int get_semaphore_address(void* device_info_ptr);
int get_static_cfg_not_done_address(void* device_info_ptr);
int get_static_cfg_not_done_offset(void* device_info_ptr);
int get_version_bit_offset(void* device_info_ptr);
int get_version_bitlen(void* device_info_ptr);
int get_version_address(void* device_info_ptr);

// 1 or 0.
int is_lq3(void* device_info_ptr);
int is_lq3pro(void* device_info_ptr);
int is_tamsele_sddv(void* device_info_ptr);
int is_cablon(void* device_info_ptr);
int is_retimer(void* device_info_ptr);
// Reads the database entry of the id afresh.
int is_cable(int hw_dev_id);

#ifdef __cplusplus
}
#endif
