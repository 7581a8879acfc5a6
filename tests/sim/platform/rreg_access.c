/*
 * Stand-in for the register-access tunnel plug-in: each MDDT request goes to
 * the switch as an access of the tunnel register (0x9160) on the very handle
 * it came with, through the device access library, as the real plug-in
 * sends it. GET for a read, SET otherwise; the switch answers in place.
 * An injected fault of reg_access_mddt is its result, with nothing sent.
 */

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

int reg_access_mgir(mfile* mf, int method, void* record)
{
    (void)mf;
    (void)method;
    (void)record;
    return 0;
}
