/*
 * Stand-in for the switch operating system's register-access library: raw
 * register accesses answered by the register store of the switch with the
 * message's device number. A refused access answers the firmware's status
 * as its error number. ZTK_SIM_NO_MAX_SIZE builds the library without its
 * optional size function, as older switch systems ship it.
 */

#include <stddef.h>
#include <stdint.h>

#include "tests/sim/platform/platform_bus.h"
#include "ztk_core/device/dastrion_os/DastrionOSRecords.h"

/* The switch's largest register, in words. */
#define MAX_REGISTER_WORDS 64

static int initialised;

int tnd_access_reg_init(int mode, void* first, void* second)
{
    int injected = 0;
    if (ztk_sim_platform_call("tnd_access_reg_init", &injected)) {
        return injected;
    }
    if (mode != TND_ACCESS_REG_INIT_MODE || first != NULL || second != NULL) {
        return 22;
    }
    initialised = 1;
    return 0;
}

int tnd_access_reg_deinit(void)
{
    ztk_sim_platform_call("tnd_access_reg_deinit", NULL);
    initialised = 0;
    return 0;
}

int tnd_access_reg_raw(struct tnd_reg_buffer* buffer, struct tnd_reg_message* message, int count,
                       uint16_t register_id, int reserved1, int reserved2)
{
    int injected = 0;
    if (ztk_sim_platform_call("tnd_access_reg_raw", &injected)) {
        return injected;
    }
    if (!initialised || buffer == NULL || message == NULL || count != 1 || reserved1 != 0 || reserved2 != 0 ||
        buffer->image == NULL || buffer->length > 4 * MAX_REGISTER_WORDS) {
        return 22;
    }
    int method = message->access_command == TND_ACCESS_GET ? 1 : message->access_command == TND_ACCESS_SET ? 2 : 0;
    if (method == 0) {
        return 11;
    }
    int status = ztk_sim_platform_register(ZTK_SIM_SWITCH, message->device, method, register_id, buffer->image,
                                           buffer->length);
    return status < 0 ? 19 : status;
}

#ifndef ZTK_SIM_NO_MAX_SIZE
int tnd_access_reg_max_size(uint8_t device, uint32_t* words)
{
    (void)device;
    int injected = 0;
    if (ztk_sim_platform_call("tnd_access_reg_max_size", &injected)) {
        return injected;
    }
    *words = MAX_REGISTER_WORDS;
    return 0;
}
#endif
