#pragma once

/*
 * What the stand-ins of the platform's libraries (the switch operating
 * system's libraries, the JTAG SDK, the cables and tunnel plug-ins) reach:
 * simulated devices of the test process, one per kind and index, and the
 * faults a test injects into their calls. Written in C, as the stand-ins are.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum ztk_sim_platform_kind {
    ZTK_SIM_SWITCH = 0,  /* a switch ASIC by its device number */
    ZTK_SIM_JTAG,        /* a device behind a JTAG adapter, by adapter index */
    ZTK_SIM_CABLE,       /* a cable module, by port */
    ZTK_SIM_CABLE_CHIP,  /* a cable's transceiver chip, by chip index */
    ZTK_SIM_PLATFORM_KINDS
};

/* One CR word of a device: 0, or -1 when there is no such device or it
 * refuses the address. */
int ztk_sim_platform_read(int kind, unsigned int index, uint32_t address, uint32_t* value);
int ztk_sim_platform_write(int kind, unsigned int index, uint32_t address, uint32_t value);

/* A register access (method 1 GET, 2 SET) on a big-endian image, answered
 * in place: the register status (0 success), or -1 without such a device. */
int ztk_sim_platform_register(int kind, unsigned int index, int method, uint16_t register_id, uint8_t* image,
                              uint32_t size);

/* Counts a call of the named function; when the test injected a fault for
 * it, gives 1 and the injected value (a result, or a count of bytes left
 * undone, as the function's stand-in reads it), else 0. */
int ztk_sim_platform_call(const char* function, int* injected);

#ifdef __cplusplus
}
#endif
