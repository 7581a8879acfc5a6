/*
 * Stand-in for the JTAG SDK: one CR word per call of the device behind the
 * adapter of the given index. A read or write answers the bytes it moved (4),
 * or -1 when no device answers; an injected fault replaces the answer.
 */

#include <stdint.h>
#include <stddef.h>

#include "tests/sim/platform/platform_bus.h"

int TQJTAGInit(void)
{
    int injected = 0;
    return ztk_sim_platform_call("TQJTAGInit", &injected) ? injected : 0;
}

int TQJTAGDelete(void)
{
    ztk_sim_platform_call("TQJTAGDelete", NULL);
    return 0;
}

int TQJTAGRead(unsigned int adapter, unsigned int address, uint32_t* word)
{
    int injected = 0;
    if (ztk_sim_platform_call("TQJTAGRead", &injected)) {
        return injected;
    }
    return ztk_sim_platform_read(ZTK_SIM_JTAG, adapter, address, word) == 0 ? 4 : -1;
}

int TQJTAGWrite(unsigned int adapter, unsigned int address, uint32_t word)
{
    int injected = 0;
    if (ztk_sim_platform_call("TQJTAGWrite", &injected)) {
        return injected;
    }
    return ztk_sim_platform_write(ZTK_SIM_JTAG, adapter, address, word) == 0 ? 4 : -1;
}
