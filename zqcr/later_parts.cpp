// Entry points of library parts that are built on their own; see
// zqcr_internal.h. A part fills its entry when it joins the library.

#include "zqcr/reg_access/icmd.h"
#include "zqcr/user_level/user_level.h"
#include "zqcr/zqcr_internal.h"

namespace zqcr {

const LaterParts kLaterParts = {
    .parse_gearbox_name = nullptr,
    .gearbox_mux_config = nullptr,
    .gearbox_raw_access = nullptr,
    .detect_i2c_secondary = nullptr,
    .i2c_read_at_secondary = nullptr,
    .i2c_write_at_secondary = nullptr,
    .tile_setup = nullptr,
    .open_pci = mdev_open_pci,
    .close_pci = mdev_close_pci,
    .ul_list_names = ul_list_names,
    .ul_list_info = ul_list_info,
    .icmd_close = icmd_close,
    .mddt_tunnel_applies = nullptr,
    .mddt_access_reg = nullptr,
    .gearbox_raw_frame = nullptr,
    .vs_mad_semaphore_query = nullptr,
    .vs_mad_semaphore = nullptr,
};

}  // namespace zqcr
