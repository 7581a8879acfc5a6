#pragma once

// GET (method 1) or SET (method 2) of one register in one call: the record
// is sent as the register's image and receives the device's answer. Results
// are maccess_reg's; 257 for another method, 7 when no image can be had.

#include "tools_layouts/reg_access_hca_layouts.h"
#include "zqcr/zqcr.h"

extern "C" {

int reg_access_pmaos(mfile* mf, int method, reg_access_hca_pmaos_reg_ext* record);
int reg_access_msgi(mfile* mf, int method, reg_access_hca_msgi_ext* record);
int reg_access_pllp(mfile* mf, int method, reg_access_hca_pllp_reg_ext* record);
int reg_access_ppcr(mfile* mf, int method, reg_access_hca_ppcr_reg_ext* record);
int reg_access_pmlp(mfile* mf, int method, reg_access_hca_pmlp_reg_ext* record);
int reg_access_pmdr(mfile* mf, int method, reg_access_hca_pmdr_reg_ext* record);

}
