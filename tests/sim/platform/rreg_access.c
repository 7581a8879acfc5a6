/*
 * Stand-in for the register-access tunnel plug-in: each MDDT request goes to
 * the switch as an access of the tunnel register (0x9160) on the very handle
 * it came with, through the device access library, as the real plug-in
 * sends it. GET for a read, SET otherwise; the switch answers in place.
 * An injected fault of reg_access_mddt is its result, with nothing sent.
 */

#include <string.h>

#include "tests/sim/platform/platform_bus.h"
#include "zqcr/zqcr.h"

int reg_access_mddt(mfile* mf, int method, void* request)
{
    int injected = 0;
    if (ztk_sim_platform_call("reg_access_mddt", &injected)) {
        return injected;
    }
    int status = 0;
    int result = maccess_reg(mf, MDDT_REGISTER_ID, method == 1 ? 1 : 2, request, MDDT_REQUEST_SIZE, MDDT_REQUEST_SIZE,
                             MDDT_REQUEST_SIZE, &status);
    return result != 0 ? result : status;
}

/* What reg_access_mgir answers: its result, and when that is 0 the tile
 * bitmap, a 16-bit member at byte 86 of the record. */
int stand_in_mgir_result;
uint16_t stand_in_tile_bitmap;
int stand_in_mgir_calls;

int reg_access_mgir(mfile* mf, int method, void* record)
{
    (void)mf;
    (void)method;
    stand_in_mgir_calls++;
    if (stand_in_mgir_result != 0) {
        return stand_in_mgir_result;
    }
    memcpy((char*)record + 86, &stand_in_tile_bitmap, sizeof(stand_in_tile_bitmap));
    return 0;
}
