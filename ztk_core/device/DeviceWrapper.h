#pragma once

// The flat function interface through which the device access library drives
// a ztk_core::Device. The device is an opaque pointer, passed last. Nothing
// thrown beneath these functions leaves them: each failure becomes the
// function's failure value.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The new device's communication type; 0 (and *device null) when no device
// class matches the name; -1 on failure (*device not written).
int device_wrapper_create(const char* device_name, void** device);
// Accepts null. Always 0.
int device_wrapper_destroy(void* device);

// Bytes read or written; -1 on failure.
int device_wrapper_read(uint32_t address, uint32_t length, uint32_t* data, void* device);
int device_wrapper_write(uint32_t address, uint32_t length, const uint32_t* data, void* device);
// 0 when the transfer returned, whatever its count; 1 on failure.
int device_wrapper_read_status(uint32_t address, uint32_t length, uint32_t* data, void* device);
int device_wrapper_write_status(uint32_t address, uint32_t length, const uint32_t* data, void* device);

// Register SET and GET of register reg_id. The device's status; 3 (bad
// parameter) for an id above 0xFFFF, which no register has, without any
// access; -1 on failure (*reg_status then holds whatever the device wrote
// before failing).
int device_wrapper_reg_access_send(uint32_t* data, uint32_t length, uint32_t reg_id, int* reg_status, void* device);
int device_wrapper_reg_access_get(uint32_t* data, uint32_t length, uint32_t reg_id, int* reg_status, void* device);

// i2c-dev devices.
void device_wrapper_i2c_set_address_width(int address_width, void* device);
void device_wrapper_i2c_set_secondary_address(uint8_t secondary_address, void* device);
// 1 when an I2C device file described the device (both outputs written), else 0.
int device_wrapper_i2c_get_json_info(uint32_t* hw_dev_id, uint8_t* secondary_address, void* device);

// USB-attached I2C masters (the USB-to-I2C adapter and the USB bridge).
void device_wrapper_usb_set_address_width(int address_width, void* device);
void device_wrapper_usb_set_secondary_address(uint8_t secondary_address, void* device);
int device_wrapper_usb_get_json_info(uint32_t* hw_dev_id, uint8_t* secondary_address, void* device);
// present: 128 flags, one per secondary address. The device's result; 1 on failure.
int device_wrapper_scan_i2c_secondaries(uint8_t* present, void* device);

// In-band devices. method: 1 GET, 2 SET. The two tests give 1 or 0, 0 on failure.
int device_wrapper_is_gmp_supported(int method, void* device);
int device_wrapper_is_class_a_supported(int method, void* device);
int device_wrapper_get_max_block_size(void* device);
// One SMP MAD (SET or GET); the device's result, -1 on failure.
int mad_set(uint8_t* data, uint32_t attribute_id, uint32_t attribute_modifier, void* device);
int mad_get(uint8_t* data, uint32_t attribute_id, uint32_t attribute_modifier, void* device);

// Switch operating-system devices.
int device_wrapper_switch_os_max_register_size(void* device);

#ifdef __cplusplus
}
#endif
