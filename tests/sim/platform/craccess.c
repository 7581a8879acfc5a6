/*
 * Stand-in for the switch operating system's CR-access library: the CR
 * space of the switch with the given device number, carried as big-endian
 * words. A transfer answers 0, or -1 when the switch refuses a word; an
 * injected fault for a transfer answers its value after moving all words but
 * the last (a transfer cut short).
 */

#define _DEFAULT_SOURCE
#include <endian.h>
#include <stddef.h>
#include <stdint.h>

#include "tests/sim/platform/platform_bus.h"

int tn_cr_access_init(void)
{
    int injected = 0;
    return ztk_sim_platform_call("tn_cr_access_init", &injected) ? injected : 0;
}

int tn_cr_access_deinit(void)
{
    ztk_sim_platform_call("tn_cr_access_deinit", NULL);
    return 0;
}

int tn_cr_access_read(uint8_t device, uint32_t address, uint32_t* words, uint32_t length)
{
    int injected = 0;
    int faulty = ztk_sim_platform_call("tn_cr_access_read", &injected);
    uint32_t count = length / 4 - (faulty && length >= 4 ? 1 : 0);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t value = 0;
        if (ztk_sim_platform_read(ZTK_SIM_SWITCH, device, address + 4 * i, &value) != 0) {
            return -1;
        }
        words[i] = htobe32(value);
    }
    return faulty ? injected : 0;
}

int tn_cr_access_write(uint8_t device, uint32_t address, uint32_t* words, uint32_t length)
{
    int injected = 0;
    int faulty = ztk_sim_platform_call("tn_cr_access_write", &injected);
    uint32_t count = length / 4 - (faulty && length >= 4 ? 1 : 0);
    for (uint32_t i = 0; i < count; ++i) {
        if (ztk_sim_platform_write(ZTK_SIM_SWITCH, device, address + 4 * i, be32toh(words[i])) != 0) {
            return -1;
        }
    }
    return faulty ? injected : 0;
}
