/*
 * Thin C-linkage wrappers that each bind one register id and record layout through
 * ZQCR_LAYOUT_REGISTER and pass the handle, method and record on to AccessLayoutRegister, which
 * checks the method, moves the image and decodes the answer. As the tests show, a method other
 * than 1 or 2 is refused before anything reaches the device. Two wrappers add a step of their own:
 * resource dump prints the request under DUMP_DEBUG, and MGIR refuses a null handle and caps the
 * bytes sent on switch-OS handles.
 */
#include "resource_dump/tracer_reg_access.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tools_layouts/zqcr_error_codes.h"
#include "zqcr/reg_access/layout_access.h"
#include "zqcr/zqcr_error_string.h"

using zqcr::AccessLayoutRegister;

extern "C" {

int reg_access_mteim(mfile* mf, int method, reg_access_hca_mteim_reg_ext* record)
{
    return AccessLayoutRegister(mf, method, record, ZQCR_LAYOUT_REGISTER(reg_access_hca_mteim_reg_ext, 0x9118));
}

int reg_access_mtie(mfile* mf, int method, reg_access_hca_mtie_ext* record)
{
    return AccessLayoutRegister(mf, method, record, ZQCR_LAYOUT_REGISTER(reg_access_hca_mtie_ext, 0x911b));
}

int reg_access_mtdc(mfile* mf, int method, reg_access_hca_mtdc_ext* record)
{
    return AccessLayoutRegister(mf, method, record, ZQCR_LAYOUT_REGISTER(reg_access_hca_mtdc_ext, 0x911d));
}

int reg_access_resource_dump(mfile* mf, int method, reg_access_hca_resource_dump_ext* record)
{
    // The request as the caller filled it, before anything is checked.
    if (std::getenv("DUMP_DEBUG") != nullptr && record != nullptr) {
        // Printed before AccessLayoutRegister, so even a request that is then refused shows up; a
        // null record is skipped rather than dumped.
        reg_access_hca_resource_dump_ext_dump(record, stdout);
    }
    return AccessLayoutRegister(mf, method, record, ZQCR_LAYOUT_REGISTER(reg_access_hca_resource_dump_ext, 0xc000));
}

int reg_access_mord(mfile* mf, int method, reg_access_hca_resource_dump_ext* record)
{
    // Shares the resource dump record layout under a different register id, and has no debug
    // print.
    return AccessLayoutRegister(mf, method, record, ZQCR_LAYOUT_REGISTER(reg_access_hca_resource_dump_ext, 0x9153));
}

int reg_access_mgir(mfile* mf, int method, reg_access_hca_mgir_ext* record)
{
    // Checked first, because the switch-OS test below reads mf->access_type.
    if (mf == nullptr) {
        return ME_UNSUPPORTED_DEVICE;
    }
    const auto reg = ZQCR_LAYOUT_REGISTER(reg_access_hca_mgir_ext, 0x9020);
    // By default the whole layout travels.
    uint32_t sendSize = reg.size;
    // The switch library may carry less than the whole register.
    if (mf->access_type == ACCESS_SWITCH_OS && (method == 1 || method == 2)) {
        // The smaller of the layout size and the handle's limit for this method; for example, a
        // 160-byte layout with a limit of 100 sends and receives 100 bytes, and the fields beyond
        // them keep the request's values.
        sendSize = std::min<uint32_t>(reg.size, static_cast<uint32_t>(mdev_max_reg_size(mf, method)));
    }
    return AccessLayoutRegister(mf, method, record, reg, sendSize);
}

int reg_access_mcam(mfile* mf, int method, reg_access_hca_mcam_reg_ext* record)
{
    return AccessLayoutRegister(mf, method, record, ZQCR_LAYOUT_REGISTER(reg_access_hca_mcam_reg_ext, 0x907f));
}

int reg_access_mtrc_cap(mfile* mf, int method, reg_access_hca_mtrc_cap_reg_ext* record)
{
    return AccessLayoutRegister(mf, method, record, ZQCR_LAYOUT_REGISTER(reg_access_hca_mtrc_cap_reg_ext, 0x9040));
}

int reg_access_mtrc_conf(mfile* mf, int method, reg_access_hca_mtrc_conf_reg_ext* record)
{
    return AccessLayoutRegister(mf, method, record, ZQCR_LAYOUT_REGISTER(reg_access_hca_mtrc_conf_reg_ext, 0x9041));
}

int reg_access_mtrc_ctrl(mfile* mf, int method, reg_access_hca_mtrc_ctrl_reg_ext* record)
{
    return AccessLayoutRegister(mf, method, record, ZQCR_LAYOUT_REGISTER(reg_access_hca_mtrc_ctrl_reg_ext, 0x9043));
}

const char* reg_access_status_text(int status)
{
    // The status is converted to unsigned, so -1 reaches the table as a very large code and gets
    // the unknown-code text.
    return zqcr_error_string(static_cast<uint32_t>(status));
}

}  // extern "C"
