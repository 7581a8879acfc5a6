/*
 * Two X-macro lists drive every declaration. Each list applies a macro supplied by the caller to
 * every name, and the single expansion at the end turns each name into an inline constexpr string
 * in device_info_keys. Adding a key means adding it to one list. The two list macros stay defined
 * after this header, so other code can expand them with its own X.
 */
#pragma once

// The names of the device-information database, shared by every program that
// reads it: the location word, the groups of a device's entry, and the
// fields of the groups. Each constant is named like the text it holds.

#include "ztk_core/device/device_info/DeviceFamilies.h"

namespace ztk_core::device_info_keys {

// The location that means "the configured database".
inline constexpr const char* kDefaultLocation = "default";

// The group names. The parser looks up a group in the device's entry first, then the field inside
// that group.
#define ZTK_DEVICE_INFO_GROUPS(X) X(general_info) X(dump_tools_info) X(tracers_info) X(devmon_info) X(zqcr_icmd_info)

// Each name is also a C++ identifier. Its spelling and case must therefore match the JSON key
// exactly, as maxMainIrisc does, and a key with a hyphen or space cannot be listed here.
#define ZTK_DEVICE_INFO_FIELDS(X)                                                                                 \
    X(device_name) X(device_short_name) X(fw_name) X(device_type) X(is_secured) X(vendor) X(device_family)       \
    X(ports_num) X(generation) X(pci_device_id_list) X(image_layout_format) X(fw_major) X(supports_eth)          \
    X(supports_ib) X(series) X(series_index) X(number_of_clusters) X(pcie_uc_supported) X(phy_uc_supported)      \
    X(sx_dump_supported) X(rx_dump_supported) X(valid_cluster_indexes) X(cmas_context_node_name)                 \
    X(hw_sxdc_valid_field_name) X(ignore_steering_last_qp_field) X(icq_state_node) X(mkey_context_node)          \
    X(mkey_context_valid) X(common_qpc_node) X(send_qpc_node) X(receive_qpc_node) X(qpc_valid_field)             \
    X(qpc_dual_write_field) X(srq_node) X(srq_valid_field) X(cq_node) X(cq_valid_field) X(eq_node)               \
    X(eq_valid_field) X(ptr_chunk_size) X(fifo_events_in_row) X(fifo_size) X(ts_id) X(g_event_ts_offs)           \
    X(g_event_ts_size) X(g_event_lost_bit_offs) X(g_event_data_offs) X(g_event_data_size) X(g_event_id_offs)     \
    X(g_event_id_size) X(g_event_unrel_bit_offs) X(mkey_path) X(supports_dynamic_db)                             \
    X(fw_str_db_signature_exists) X(maxMainIrisc) X(maxAPU) X(maxNumOfTiles) X(maxIriscPerTile)                 \
    X(IriscStartAddr) X(IriscStep) X(TileStart) X(TileStep) X(ApuStartAddr) X(ApuStep) X(ApuMaxNumOfSteps)       \
    X(supportPhyUc) X(default_tracer_mode) X(is_dynamic_device_without_irisc_id) X(support_nvrisc)               \
    X(market_name) X(project_name) X(hw_rev_id) X(cmd_ptr_address) X(cmd_ptr_bitlen) X(semaphore_address)        \
    X(static_cfg_not_done_address) X(static_cfg_not_done_offset) X(version_bit_offset) X(version_bitlen)         \
    X(version_address)

// #name stringizes the argument, so X(fw_name) becomes inline constexpr const char* fw_name =
// "fw_name". Because the variable is inline, every translation unit shares one definition.
#define ZTK_DEVICE_INFO_KEY(name) inline constexpr const char* name = #name;
// The groups are expanded before the fields. A name placed in both lists would be defined twice
// and fail to compile.
ZTK_DEVICE_INFO_GROUPS(ZTK_DEVICE_INFO_KEY)
ZTK_DEVICE_INFO_FIELDS(ZTK_DEVICE_INFO_KEY)
#undef ZTK_DEVICE_INFO_KEY

}  // namespace ztk_core::device_info_keys
