#pragma once

// Resource-manager client: the user-space side of the GPU kernel driver's
// object interface (/dev/tharvoctl and the per-GPU files /dev/tharvo<minor>).
//
// Plain functions over process-wide state, callable from any thread. Nothing
// is thrown: every call returns the driver's 32-bit status (RmStatus.h),
// TQ_OK on success. Call TqRmAllocRoot first; each successful TqRmAllocRoot
// holds the control device open until its client is freed.
//
// Typical use (a GPU and its subdevice):
//   uint32_t client;  TqRmAllocRoot(&client);
//   uint32_t device[14] = {gpuIndex, client};   TqRmAlloc(client, client, 0xde000001, 0x80, device);
//   uint32_t subdevice = 0;                     TqRmAlloc(client, 0xde000001, 0xde000002, 0x2080, &subdevice);
//   TqRmControl(client, 0xde000002, command, &record, sizeof(record));
//   TqRmFree(client, 0xde000001, 0xde000002);   TqRmFree(client, client, client);

#include <cstdint>

#include "ztk_core/device/rm_driver/RmStatus.h"

// Allocates a client (root) object; the driver chooses its handle, which is
// written to *client. The first call in a process loads the driver when
// needed, makes the control file and reads the card table.
TqStatus TqRmAllocRoot(uint32_t* client);

// Allocates an object of classId under parent with the caller's handle.
// Device (0x80): params begin with the 32-bit GPU index; subdevice (0x2080):
// params begin with the 32-bit subdevice instance (0 to 7). Other classes'
// parameters go to the driver as they are.
TqStatus TqRmAlloc(uint32_t client, uint32_t parent, uint32_t object, uint32_t classId, void* params);

// Sends one control command; the driver answers into the same size bytes at
// params. Commands whose records hold pointers are flattened for the driver
// and copied back, and a few are served by the client itself.
TqStatus TqRmControl(uint32_t client, uint32_t object, uint32_t command, void* params, uint32_t size);

// Frees an object. Freeing the client (object == parent == client) frees all
// it allocated, closes its files and drops its hold on the control device.
TqStatus TqRmFree(uint32_t client, uint32_t parent, uint32_t object);

// The control descriptor while a client lives, else -1.
int RmControlDescriptor();
