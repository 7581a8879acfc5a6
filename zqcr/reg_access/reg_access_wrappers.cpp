/*
 * C entry points for six device registers. Each passes the handle, the method and the caller's
 * record to AccessLayoutRegister, together with the record's layout type and one register id, and
 * returns that call's result unchanged, so all six share one packing and transport path.
 */
#include "zqcr/reg_access/reg_access_wrappers.h"

#include "zqcr/reg_access/layout_access.h"

using zqcr::AccessLayoutRegister;

extern "C" {

int reg_access_pmaos(mfile* mf, int method, reg_access_hca_pmaos_reg_ext* record)
{
    // Each wrapper pairs its record type with exactly one id. Changing either one changes which
    // register the record is exchanged with.
    return AccessLayoutRegister(mf, method, record, ZQCR_LAYOUT_REGISTER(reg_access_hca_pmaos_reg_ext, 0x5012));
}

int reg_access_msgi(mfile* mf, int method, reg_access_hca_msgi_ext* record)
{
    return AccessLayoutRegister(mf, method, record, ZQCR_LAYOUT_REGISTER(reg_access_hca_msgi_ext, 0x9021));
}

int reg_access_pllp(mfile* mf, int method, reg_access_hca_pllp_reg_ext* record)
{
    return AccessLayoutRegister(mf, method, record, ZQCR_LAYOUT_REGISTER(reg_access_hca_pllp_reg_ext, 0x504a));
}

int reg_access_ppcr(mfile* mf, int method, reg_access_hca_ppcr_reg_ext* record)
{
    return AccessLayoutRegister(mf, method, record, ZQCR_LAYOUT_REGISTER(reg_access_hca_ppcr_reg_ext, 0x504c));
}

int reg_access_pmlp(mfile* mf, int method, reg_access_hca_pmlp_reg_ext* record)
{
    return AccessLayoutRegister(mf, method, record, ZQCR_LAYOUT_REGISTER(reg_access_hca_pmlp_reg_ext, 0x5002));
}

int reg_access_pmdr(mfile* mf, int method, reg_access_hca_pmdr_reg_ext* record)
{
    return AccessLayoutRegister(mf, method, record, ZQCR_LAYOUT_REGISTER(reg_access_hca_pmdr_reg_ext, 0x503c));
}

}  // extern "C"
