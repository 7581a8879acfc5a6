#pragma once

/*
 * The ICMD mailbox: the command interface of a device's firmware, a control
 * word (opcode, status, go bit) and a mailbox in CR space, shared between
 * processes under a hardware semaphore. Two flavours: through the kernel
 * module's vendor-specific capability (its ICMD and semaphore address
 * spaces), or in plain CR space at the addresses of the device-information
 * database. Results are ME_ codes.
 */

#include <stdint.h>

#include "zqcr/zqcr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of the mailbox in CR space; register images are limited by it in
 * either flavour. */
#define ICMD_MAILBOX_SIZE 832u

/* Runs one command: data holds write_size bytes of command image and
 * receives read_size bytes of answer (it must hold the larger of the two);
 * with skip_write the firmware works on what the mailbox already holds. */
int icmd_execute(mfile* mf, uint16_t opcode, void* data, uint32_t write_size, uint32_t read_size, int skip_write);
int icmd_execute_local(mfile* mf, uint16_t opcode, void* data, uint32_t write_size, uint32_t read_size,
                       int skip_write);

/* Sets the handle's ICMD state up once; 0 when it is valid. */
int icmd_setup(mfile* mf);
/* Takes and gives back the ICMD semaphore. */
int icmd_lock(mfile* mf);
int icmd_clear_semaphore(mfile* mf);
/* Gives back a semaphore a failed command left behind; the state is set up
 * again on the next use. */
int icmd_close(mfile* mf);

/* One word of the ICMD space (kernel-VSEC handles: address space 3, then 2
 * again) or of CR space; 0, or ME_ICMD_CRSPACE_FAILURE. */
int MREAD4_ICMD(mfile* mf, unsigned int offset, uint32_t* value);
int MWRITE4_ICMD(mfile* mf, unsigned int offset, uint32_t value);
/* The same in the semaphore space (address space 10 on kernel-VSEC handles). */
int icmd_semaphore_read(mfile* mf, unsigned int offset, uint32_t* value);
int icmd_semaphore_write(mfile* mf, unsigned int offset, uint32_t value);

/* Moves size bytes between data and the kernel module's DMA page at the
 * mailbox offset (direction 1 write, 0 read); 0, 1 when a request failed,
 * ME_OPERATION_NOT_SUPPORTED on handles without the kernel module. */
int icmd_dma_transfer(mfile* mf, uint32_t offset, uint32_t size, void* data, int direction);

#ifdef __cplusplus
}
#endif
