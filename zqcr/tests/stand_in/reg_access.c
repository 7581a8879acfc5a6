/* A stand-in for the register-access tunnel plug-in. */

#include <string.h>

#include "zqcr/zqcr.h"

int reg_access_mddt(mfile* mf, int method, void* request)
{
    (void)mf;
    (void)method;
    (void)request;
    return 0;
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
