/*
 * Describes each register image as an X-macro list of rows and hands the list to ZTK_LAYOUT with
 * the image's size in bytes. As reg_tlv.cpp shows for its own records, ZTK_LAYOUT yields
 * name_size, name_pack and name_unpack. A FIELD row gives a name, a bit offset counted from the
 * most significant bit of the first 32-bit word, and a width in bits. An INTEGER row gives a bit
 * offset and a byte count. A LAYOUT row nests another image at a byte offset: the four MGIR
 * sections of 32, 64, 32 and 28 bytes sit at 0, 32, 96 and 128 and fill 156 of MGIR's 160 bytes.
 */
#pragma once

// Register images the tools read and write: the port and module registers of
// the device-node helper tool, the resource-dump register, and the tracer
// and identity registers of the trace tool. Rows named unnamed_<position>
// are carried but read by no program of the package.

#include "tools_layouts/layout_fields.h"

// PMAOS, register 0x5012: a module's administrative and operational state.
#define reg_access_hca_pmaos_reg_ext_FIELDS(X) \
    X(FIELD, oper_status, 28, 4)               \
    X(FIELD, admin_status, 20, 4)              \
    X(FIELD, module, 8, 8)                     \
    X(FIELD, slot_index, 4, 4)                 \
    X(FIELD, rst, 0, 1)                        \
    X(FIELD, e, 62, 2)                         \
    X(FIELD, error_type, 51, 5)                \
    X(FIELD, operational_notification, 44, 4)  \
    X(FIELD, rev_incompatible, 35, 1)          \
    X(FIELD, secondary, 34, 1)                 \
    X(FIELD, ee, 33, 1)                        \
    X(FIELD, ase, 32, 1)
// Each row's bit offset splits into a word index, offset / 32, and a position counted down from
// that word's top bit. oper_status at 28 with width 4 therefore takes the four lowest bits of word
// 0. e at 62 is offset 30 in word 1, which makes it that word's two lowest bits. ase at 32 is the
// top bit of word 1. The rows are not listed in offset order. They reach only into the first two
// of the four words of the 16-byte image.
ZTK_LAYOUT(reg_access_hca_pmaos_reg_ext, 16)

// MSGI, register 0x9021: system general information, five character arrays.
#define reg_access_hca_msgi_ext_FIELDS(X)     \
    X(FIELD_ARRAY, unnamed_0, 24, 0, 8)       \
    X(FIELD_ARRAY, part_number, 20, 256, 8)   \
    X(FIELD_ARRAY, unnamed_448, 4, 448, 8)    \
    X(FIELD_ARRAY, unnamed_480, 3, 480, 8)    \
    X(FIELD_ARRAY, unnamed_512, 64, 512, 8)
ZTK_LAYOUT(reg_access_hca_msgi_ext, 128)

// PLLP, register 0x504a: a port's label.
#define reg_access_hca_pllp_reg_ext_FIELDS(X) \
    X(FIELD, label_port, 22, 10)              \
    X(FIELD, unnamed_18, 18, 2)               \
    X(FIELD, local_port, 8, 8)                \
    X(FIELD, split, 60, 4)                    \
    X(FIELD, ipil, 52, 4)                     \
    X(FIELD, unnamed_44, 44, 4)               \
    X(FIELD, unnamed_36, 36, 4)               \
    X(FIELD, unnamed_92, 92, 4)               \
    X(FIELD, unnamed_125, 125, 3)             \
    X(FIELD, unnamed_112, 112, 8)             \
    X(FIELD, unnamed_111, 111, 1)             \
    X(FIELD, unnamed_110, 110, 1)             \
    X(FIELD, unnamed_157, 157, 3)             \
    X(FIELD, unnamed_176, 176, 16)            \
    X(FIELD, unnamed_160, 160, 16)
ZTK_LAYOUT(reg_access_hca_pllp_reg_ext, 24)

// PPCR, register 0x504c: a port's plane.
#define reg_access_hca_ppcr_reg_ext_FIELDS(X) \
    X(FIELD, unnamed_18, 18, 2)               \
    X(FIELD, local_port, 8, 8)                \
    X(FIELD, unnamed_33, 33, 1)               \
    X(FIELD, unnamed_32, 32, 1)               \
    X(FIELD, unnamed_88, 88, 8)               \
    X(FIELD, plane, 77, 3)                    \
    X(FIELD, unnamed_69, 69, 3)               \
    X(FIELD, unnamed_120, 120, 8)             \
    X(FIELD, unnamed_109, 109, 3)
ZTK_LAYOUT(reg_access_hca_ppcr_reg_ext, 16)

// One lane of PMLP: which module lane serves it.
#define reg_access_hca_lane_2_module_mapping_ext_FIELDS(X) \
    X(FIELD, module, 24, 8)                                \
    X(FIELD, slot_index, 20, 4)                            \
    X(FIELD, sub_module, 16, 4)                            \
    X(FIELD, tx_lane, 12, 4)                               \
    X(FIELD, rx_lane, 4, 4)                                \
    X(FIELD, bidi_map, 1, 1)
ZTK_LAYOUT(reg_access_hca_lane_2_module_mapping_ext, 4)

// PMLP, register 0x5002: a port's width and its lanes' modules.
#define reg_access_hca_pmlp_reg_ext_FIELDS(X)                                                  \
    X(FIELD, width, 24, 8)                                                                     \
    X(FIELD, plane_ind, 20, 4)                                                                 \
    X(FIELD, lp_msb, 18, 2)                                                                    \
    X(FIELD, local_port, 8, 8)                                                                 \
    X(FIELD, m_lane_m, 3, 1)                                                                   \
    X(FIELD, mod_lab_map, 2, 1)                                                                \
    X(FIELD, rxtx, 0, 1)                                                                       \
    X(LAYOUT_ARRAY, reg_access_hca_lane_2_module_mapping_ext, lane_module_mapping, 8, 4)
ZTK_LAYOUT(reg_access_hca_pmlp_reg_ext, 64)

// PMDR, register 0x503c: the only field read is the system type, dword 17 bit 31.
#define reg_access_hca_pmdr_reg_ext_FIELDS(X)                                                      \
    X(FIELD, unnamed_30, 30, 2) X(FIELD, unnamed_24, 24, 4) X(FIELD, unnamed_19, 19, 1)            \
    X(FIELD, unnamed_18, 18, 1) X(FIELD, unnamed_16, 16, 2) X(FIELD, unnamed_8, 8, 8)              \
    X(FIELD, unnamed_4, 4, 4) X(FIELD, unnamed_0, 0, 4)                                            \
    X(FIELD, unnamed_56, 56, 2) X(FIELD, unnamed_49, 49, 7) X(FIELD, unnamed_40, 40, 8)            \
    X(FIELD, unnamed_32, 32, 8)                                                                    \
    X(FIELD, unnamed_88, 88, 8) X(FIELD, unnamed_80, 80, 8) X(FIELD, unnamed_72, 72, 8)            \
    X(FIELD, unnamed_69, 69, 3) X(FIELD, unnamed_64, 64, 5)                                        \
    X(FIELD, unnamed_126, 126, 2) X(FIELD, unnamed_124, 124, 2) X(FIELD, unnamed_122, 122, 2)      \
    X(FIELD, unnamed_104, 104, 8) X(FIELD, unnamed_96, 96, 8)                                      \
    X(FIELD, unnamed_153, 153, 7) X(FIELD, unnamed_147, 147, 5) X(FIELD, unnamed_144, 144, 3)      \
    X(FIELD, unnamed_136, 136, 8) X(FIELD, unnamed_132, 132, 4) X(FIELD, unnamed_128, 128, 4)      \
    X(FIELD, unnamed_189, 189, 3) X(FIELD, unnamed_186, 186, 3) X(FIELD, unnamed_183, 183, 3)      \
    X(FIELD, unnamed_180, 180, 3) X(FIELD, unnamed_177, 177, 3) X(FIELD, unnamed_174, 174, 3)      \
    X(FIELD, unnamed_171, 171, 3) X(FIELD, unnamed_168, 168, 3) X(FIELD, unnamed_165, 165, 3)      \
    X(FIELD, unnamed_160, 160, 5)                                                                  \
    X(FIELD, unnamed_221, 221, 3) X(FIELD, unnamed_218, 218, 3) X(FIELD, unnamed_215, 215, 3)      \
    X(FIELD, unnamed_212, 212, 3) X(FIELD, unnamed_209, 209, 3) X(FIELD, unnamed_206, 206, 3)      \
    X(FIELD, unnamed_203, 203, 3) X(FIELD, unnamed_200, 200, 3)                                    \
    X(FIELD, unnamed_192, 192, 8)                                                                  \
    X(FIELD, unnamed_252, 252, 4) X(FIELD, unnamed_248, 248, 4) X(FIELD, unnamed_244, 244, 4)      \
    X(FIELD, unnamed_240, 240, 4) X(FIELD, unnamed_236, 236, 4) X(FIELD, unnamed_232, 232, 4)      \
    X(FIELD, unnamed_228, 228, 4) X(FIELD, unnamed_224, 224, 4)                                    \
    X(FIELD, unnamed_284, 284, 4) X(FIELD, unnamed_280, 280, 4) X(FIELD, unnamed_276, 276, 4)      \
    X(FIELD, unnamed_272, 272, 4) X(FIELD, unnamed_268, 268, 4) X(FIELD, unnamed_264, 264, 4)      \
    X(FIELD, unnamed_260, 260, 4) X(FIELD, unnamed_256, 256, 4)                                    \
    X(FIELD, unnamed_316, 316, 4)                                                                  \
    X(FIELD, unnamed_312, 312, 4) X(FIELD, unnamed_308, 308, 4) X(FIELD, unnamed_304, 304, 4)      \
    X(FIELD, unnamed_300, 300, 4) X(FIELD, unnamed_296, 296, 4) X(FIELD, unnamed_292, 292, 4)      \
    X(FIELD, unnamed_288, 288, 4)                                                                  \
    X(FIELD, unnamed_348, 348, 4) X(FIELD, unnamed_344, 344, 4) X(FIELD, unnamed_340, 340, 4)      \
    X(FIELD, unnamed_336, 336, 4) X(FIELD, unnamed_332, 332, 4) X(FIELD, unnamed_328, 328, 4)      \
    X(FIELD, unnamed_324, 324, 4) X(FIELD, unnamed_320, 320, 4)                                    \
    X(FIELD, unnamed_480, 480, 8)                                                                  \
    X(FIELD, unnamed_540, 540, 4) X(FIELD, unnamed_536, 536, 4) X(FIELD, unnamed_532, 532, 4)      \
    X(FIELD, unnamed_528, 528, 4) X(FIELD, unnamed_524, 524, 4) X(FIELD, unnamed_520, 520, 4)      \
    X(FIELD, unnamed_516, 516, 4) X(FIELD, unnamed_512, 512, 4)                                    \
    X(FIELD, unnamed_568, 568, 8) X(FIELD, unnamed_560, 560, 6) X(FIELD, unnamed_545, 545, 7)      \
    X(FIELD, system_type, 544, 1)
ZTK_LAYOUT(reg_access_hca_pmdr_reg_ext, 72)

// The resource-dump register (0xc000) and MORD (0x9153): one page of a dump.
#define reg_access_hca_resource_dump_ext_FIELDS(X) \
    X(FIELD, segment_type, 16, 16)                 \
    X(FIELD, seq_num, 12, 4)                       \
    X(FIELD, vhca_id_valid, 2, 1)                  \
    X(FIELD, inline_dump, 1, 1)                    \
    X(FIELD, more_dump, 0, 1)                      \
    X(FIELD, vhca_id, 48, 16)                      \
    X(INTEGER, index1, 64, 4)                      \
    X(INTEGER, index2, 96, 4)                      \
    X(FIELD, num_of_obj2, 144, 16)                 \
    X(FIELD, num_of_obj1, 128, 16)                 \
    X(INTEGER, device_opaque, 192, 8)              \
    X(INTEGER, mkey, 256, 4)                       \
    X(INTEGER, size, 288, 4)                       \
    X(INTEGER, address, 320, 8)                    \
    X(INTEGER_ARRAY, inline_data, 52, 384, 4)
ZTK_LAYOUT(reg_access_hca_resource_dump_ext, 256)
ZTK_LAYOUT_PRINT(reg_access_hca_resource_dump_ext)

// One string database of the firmware tracer, within MTRC_CAP.
#define reg_access_hca_string_db_parameters_ext_FIELDS(X) \
    X(INTEGER, string_db_base_address, 0, 4)              \
    X(FIELD, string_db_size, 40, 24)
ZTK_LAYOUT(reg_access_hca_string_db_parameters_ext, 8)

// MTRC_CAP, register 0x9040: tracer capabilities and ownership.
#define reg_access_hca_mtrc_cap_reg_ext_FIELDS(X)                                            \
    X(FIELD, num_string_db, 28, 4)                                                           \
    X(FIELD, trc_ver, 6, 2)                                                                  \
    X(FIELD, trace_to_memory, 1, 1)                                                          \
    X(FIELD, trace_owner, 0, 1)                                                              \
    X(FIELD, num_string_trace, 40, 8)                                                        \
    X(FIELD, first_string_trace, 32, 8)                                                      \
    X(FIELD, log_max_trace_buffer_size, 88, 8)                                               \
    X(FIELD, tracer_capabilities, 64, 2)                                                     \
    X(LAYOUT_ARRAY, reg_access_hca_string_db_parameters_ext, string_db_param, 8, 16)
ZTK_LAYOUT(reg_access_hca_mtrc_cap_reg_ext, 132)

// MTRC_CONF, register 0x9041: tracer mode and buffer.
#define reg_access_hca_mtrc_conf_reg_ext_FIELDS(X) \
    X(FIELD, trace_mode, 28, 4)                    \
    X(FIELD, log_trace_buffer_size, 56, 8)         \
    X(INTEGER, trace_mkey, 64, 4)
ZTK_LAYOUT(reg_access_hca_mtrc_conf_reg_ext, 128)

// MTRC_CTRL, register 0x9043: arming and state of the tracer.
#define reg_access_hca_mtrc_ctrl_reg_ext_FIELDS(X) \
    X(FIELD, modify_field_select, 16, 16)          \
    X(FIELD, arm_event, 4, 1)                      \
    X(FIELD, trace_status, 0, 2)                   \
    X(FIELD, current_timestamp_52_32, 75, 21)      \
    X(INTEGER, current_timestamp_31_0, 96, 4)
ZTK_LAYOUT(reg_access_hca_mtrc_ctrl_reg_ext, 64)

// MTEIM, register 0x9118: the tracer's core types and their first event ids.
#define reg_access_hca_mteim_reg_ext_FIELDS(X)             \
    X(FIELD, cap_core_tile, 24, 8)                         \
    X(FIELD, cap_core_main, 16, 8)                         \
    X(FIELD, cap_core_dpa, 8, 8)                           \
    X(FIELD, cap_num_of_tile, 0, 8)                        \
    X(FIELD, type_core_tile, 60, 4)                        \
    X(FIELD, type_core_main, 56, 4)                        \
    X(FIELD, type_core_dpa, 52, 4)                         \
    X(FIELD, is_phy_uc_supported, 33, 1)                   \
    X(FIELD, is_dwsn_msb_supported, 32, 1)                 \
    X(FIELD, first_dpa_core_event_id, 72, 8)               \
    X(FIELD, first_main_core_event_id, 64, 8)              \
    X(FIELD_ARRAY, first_tile_core_event_id, 8, 96, 8)
ZTK_LAYOUT(reg_access_hca_mteim_reg_ext, 48)

// MTIE, register 0x911b: which event sources trace.
#define reg_access_hca_mtie_ext_FIELDS(X) \
    X(FIELD, enable_all, 30, 2)           \
    X(FIELD, log_delay, 48, 16)           \
    X(INTEGER_ARRAY, source_id_bitmask, 8, 128, 4)
ZTK_LAYOUT(reg_access_hca_mtie_ext, 48)

// MTDC, register 0x911d: the tracer's buffer pointers.
#define reg_access_hca_mtdc_ext_FIELDS(X) \
    X(FIELD, tracer_limit_en, 30, 2)      \
    X(INTEGER, tlb_addr_msb, 64, 4)       \
    X(FIELD, tlb_addr_lsb, 96, 20)        \
    X(INTEGER, hw_pointer, 128, 4)        \
    X(INTEGER, sw_pointer, 160, 4)
ZTK_LAYOUT(reg_access_hca_mtdc_ext, 32)

// MCAM, register 0x907f: which management registers and features the device offers.
#define reg_access_hca_mcam_reg_ext_FIELDS(X)              \
    X(FIELD, access_reg_group, 24, 8)                      \
    X(FIELD, feature_group, 8, 8)                          \
    X(INTEGER_ARRAY, mng_access_reg_cap_mask, 4, 64, 4)    \
    X(INTEGER_ARRAY, mng_feature_cap_mask, 4, 320, 4)
ZTK_LAYOUT(reg_access_hca_mcam_reg_ext, 72)

// MGIR, register 0x9020: the device's identity, in four sections.
#define reg_access_hca_mgir_hardware_info_ext_FIELDS(X) \
    X(FIELD, device_id, 16, 16)                         \
    X(FIELD, device_hw_revision, 0, 16)                 \
    X(FIELD, pvs, 59, 5)                                \
    X(FIELD, technology, 48, 5)                         \
    X(FIELD, num_ports, 36, 12)                         \
    X(FIELD, ib_mad_gen, 33, 3)                         \
    X(FIELD, hw_dev_id, 80, 16)                         \
    X(FIELD, module_master_fw_default, 110, 2)          \
    X(FIELD, ga_valid, 99, 1)                           \
    X(FIELD, development, 97, 1)                        \
    X(FIELD, nic_disable, 96, 1)                        \
    X(FIELD, manufacturing_base_mac_47_32, 144, 16)     \
    X(FIELD, ga, 138, 6)                                \
    X(FIELD, chip_type, 132, 4)                         \
    X(INTEGER, manufacturing_base_mac_31_0, 160, 4)     \
    X(INTEGER, uptime, 224, 4)
ZTK_LAYOUT(reg_access_hca_mgir_hardware_info_ext, 32)

#define reg_access_hca_mgir_fw_info_ext_FIELDS(X) \
    X(FIELD, sub_minor, 24, 8)                    \
    X(FIELD, minor, 16, 8)                        \
    X(FIELD, major, 8, 8)                         \
    X(FIELD, secured, 7, 1)                       \
    X(FIELD, signed_fw, 6, 1)                     \
    X(FIELD, debug, 5, 1)                         \
    X(FIELD, dev, 4, 1)                           \
    X(FIELD, string_tlv, 3, 1)                    \
    X(FIELD, dev_sc, 1, 1)                        \
    X(INTEGER, build_id, 32, 4)                   \
    X(FIELD, year, 80, 16)                        \
    X(FIELD, day, 72, 8)                          \
    X(FIELD, month, 64, 8)                        \
    X(FIELD, hour, 112, 16)                       \
    X(FIELD_ARRAY, psid, 16, 128, 8)              \
    X(INTEGER, ini_file_version, 256, 4)          \
    X(INTEGER, extended_major, 288, 4)            \
    X(INTEGER, extended_minor, 320, 4)            \
    X(INTEGER, extended_sub_minor, 352, 4)        \
    X(FIELD, isfu_major, 400, 16)                 \
    X(FIELD, disabled_tiles_bitmap, 384, 16)      \
    X(FIELD, life_cycle, 446, 2)                  \
    X(FIELD, sec_boot, 445, 1)                    \
    X(FIELD, encryption, 444, 1)                  \
    X(FIELD, life_cycle_msb, 441, 3)              \
    X(FIELD, issu_able, 434, 1)                   \
    X(FIELD, pds, 433, 1)
ZTK_LAYOUT(reg_access_hca_mgir_fw_info_ext, 64)

#define reg_access_hca_rom_version_ext_FIELDS(X) \
    X(FIELD, build, 16, 16)                      \
    X(FIELD, minor, 8, 8)                        \
    X(FIELD, major, 0, 8)
ZTK_LAYOUT(reg_access_hca_rom_version_ext, 4)

#define reg_access_hca_mgir_sw_info_ext_FIELDS(X)                    \
    X(FIELD, sub_minor, 24, 8)                                       \
    X(FIELD, minor, 16, 8)                                           \
    X(FIELD, major, 8, 8)                                            \
    X(FIELD, rom3_type, 60, 4)                                       \
    X(FIELD, rom3_arch, 56, 4)                                       \
    X(FIELD, rom2_type, 52, 4)                                       \
    X(FIELD, rom2_arch, 48, 4)                                       \
    X(FIELD, rom1_type, 44, 4)                                       \
    X(FIELD, rom1_arch, 40, 4)                                       \
    X(FIELD, rom0_type, 36, 4)                                       \
    X(FIELD, rom0_arch, 32, 4)                                       \
    X(LAYOUT, reg_access_hca_rom_version_ext, rom0_version, 8)       \
    X(LAYOUT, reg_access_hca_rom_version_ext, rom1_version, 12)      \
    X(LAYOUT, reg_access_hca_rom_version_ext, rom2_version, 16)      \
    X(LAYOUT, reg_access_hca_rom_version_ext, rom3_version, 20)
ZTK_LAYOUT(reg_access_hca_mgir_sw_info_ext, 32)

#define reg_access_hca_mgir_dev_info_ext_FIELDS(X) X(FIELD_ARRAY, dev_branch_tag, 28, 0, 8)
ZTK_LAYOUT(reg_access_hca_mgir_dev_info_ext, 28)

#define reg_access_hca_mgir_ext_FIELDS(X)                                 \
    X(LAYOUT, reg_access_hca_mgir_hardware_info_ext, hw_info, 0)          \
    X(LAYOUT, reg_access_hca_mgir_fw_info_ext, fw_info, 32)               \
    X(LAYOUT, reg_access_hca_mgir_sw_info_ext, sw_info, 96)               \
    X(LAYOUT, reg_access_hca_mgir_dev_info_ext, dev_info, 128)
ZTK_LAYOUT(reg_access_hca_mgir_ext, 160)
