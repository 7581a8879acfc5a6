/* A stand-in for the register-access tunnel plug-in. */

#include "zqcr/zqcr.h"

int reg_access_mddt(mfile* mf, int method, void* request)
{
    (void)mf;
    (void)method;
    (void)request;
    return 0;
}

int reg_access_mgir(mfile* mf, int method, void* record)
{
    (void)mf;
    (void)method;
    (void)record;
    return 0;
}
