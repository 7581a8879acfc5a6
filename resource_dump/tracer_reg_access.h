#pragma once

// The registers through which the trace tool drives a device's firmware
// tracer and reads the device's identity: GET (method 1) or SET (method 2)
// of one register in one call, the record sent as the register's image and
// overwritten with the device's answer (also after a failure, when it holds
// whatever the image held). Results are the device access library's codes.

#include "tools_layouts/reg_access_hca_layouts.h"
#include "zqcr/zqcr.h"

extern "C" {

int reg_access_mteim(mfile* mf, int method, reg_access_hca_mteim_reg_ext* record);
int reg_access_mtie(mfile* mf, int method, reg_access_hca_mtie_ext* record);
int reg_access_mtdc(mfile* mf, int method, reg_access_hca_mtdc_ext* record);
// With DUMP_DEBUG set, prints the request first.
int reg_access_resource_dump(mfile* mf, int method, reg_access_hca_resource_dump_ext* record);
int reg_access_mord(mfile* mf, int method, reg_access_hca_resource_dump_ext* record);
// 12 for a null handle; on switch-OS handles no more than the handle's
// register limit travels.
int reg_access_mgir(mfile* mf, int method, reg_access_hca_mgir_ext* record);
int reg_access_mcam(mfile* mf, int method, reg_access_hca_mcam_reg_ext* record);
int reg_access_mtrc_cap(mfile* mf, int method, reg_access_hca_mtrc_cap_reg_ext* record);
int reg_access_mtrc_conf(mfile* mf, int method, reg_access_hca_mtrc_conf_reg_ext* record);
int reg_access_mtrc_ctrl(mfile* mf, int method, reg_access_hca_mtrc_ctrl_reg_ext* record);

// The message of any status these functions return.
const char* reg_access_status_text(int status);

}
