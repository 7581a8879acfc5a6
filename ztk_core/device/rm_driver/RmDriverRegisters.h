/*
 * Describes each GPU register once, as a row list that two expansions turn into code: the
 * image-row macros here feed the rows to layout_fields.h as layouts, and RmDriverRegisters.cpp
 * turns the same rows into Field descriptors and one Register entry per line of ZTK_GPU_REGISTERS.
 * The table's X receives a kind, ROWS or NONE, which selects the macro by name pasting, so a NONE
 * register gets neither a layout nor fields. The constants below fix the record shape that
 * BuildRecord, CopyBack and DebugLines walk. FindRegister relies on the table's ids ascending,
 * which the .cpp checks at compile time.
 */
#pragma once

// The GPU registers the driver serves, one control command each.
//
// The driver offers no register mailbox: every register has a control
// command of its own whose record starts with bWrite (offset 0) and a
// 496-byte answer area (offsets 1 to 496) in which the driver returns the
// big-endian register image; the register's input fields follow from offset
// 497 as little-endian integers. Each register below is a row list, one row
// per input field:
//
//   R(X, FIELD, name, position, width, at, bytes, log)
//   R(X, INTEGER, name, position, imageBytes, at, bytes, log)
//   R(X, FIELD_ARRAY, name, count, position, width, at, bytes, sent, log)
//
// position and width locate the field in the image (bits from the most
// significant bit of byte 0); at and bytes place it in the control record;
// an array sends its first `sent` elements, element i at at + i * bytes.
// log is the field's place among the Debug lines after bWrite (1 first),
// negative when the line names the field without its value, 0 for no line.
// An array with at 0 is placed by its register's own step.
//
// The same rows make the image layout (through layout_fields.h, named by the
// register table) and the translator's field descriptors, so the bits of a
// field are written down once.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools_layouts/layout_fields.h"

// Image layout rows from register rows.
#define ZTK_GPU_IMAGE_ROW_(X, kind, ...) ZTK_GPU_IMAGE_ROW_##kind(X, __VA_ARGS__)
// An image row keeps only the kind, the name and the image position and width. The record place
// and the log are dropped because only the translator's descriptors use them.
#define ZTK_GPU_IMAGE_ROW_FIELD(X, name, pos, width, at, bytes, log) X(FIELD, name, pos, width)
// INTEGER hands its size in bytes to the layout unchanged; the translator's descriptor turns it
// into bits.
#define ZTK_GPU_IMAGE_ROW_INTEGER(X, name, pos, imageBytes, at, bytes, log) X(INTEGER, name, pos, imageBytes)
// An array keeps its element count for the layout; at, bytes and sent stay with the translator.
#define ZTK_GPU_IMAGE_ROW_FIELD_ARRAY(X, name, count, pos, width, at, bytes, sent, log) \
    X(FIELD_ARRAY, name, count, pos, width)

// ---------------------------------------------------------------- port status and identity

#define ZTK_GPU_ROWS_PAOS(R, X)                  \
    R(X, FIELD, plane_ind, 24, 4, 497, 1, 9)     \
    R(X, FIELD, admin_status, 20, 4, 498, 1, 1)  \
    R(X, FIELD, lp_msb, 18, 2, 499, 1, 2)        \
    R(X, FIELD, local_port, 8, 8, 500, 1, 3)     \
    R(X, FIELD, swid, 0, 8, 501, 1, 4)           \
    R(X, FIELD, e, 62, 2, 502, 1, 5)             \
    R(X, FIELD, fd, 55, 1, 503, 1, 6)            \
    R(X, FIELD, ps_e, 48, 4, 504, 1, 10)         \
    R(X, FIELD, ls_e, 40, 4, 505, 1, 11)         \
    R(X, FIELD, ee_ps, 35, 1, 506, 1, 12)        \
    R(X, FIELD, ee_ls, 34, 1, 507, 1, 13)        \
    R(X, FIELD, ee, 33, 1, 508, 1, 7)            \
    R(X, FIELD, ase, 32, 1, 509, 1, 8)

// PMAOS: seven one-byte fields at 497 to 503 fill its 504-byte record exactly, and they are logged
// in row order.
#define ZTK_GPU_ROWS_PMAOS(R, X)                 \
    R(X, FIELD, admin_status, 20, 4, 497, 1, 1)  \
    R(X, FIELD, module, 8, 8, 498, 1, 2)         \
    R(X, FIELD, slot_index, 4, 4, 499, 1, 3)     \
    R(X, FIELD, rst, 0, 1, 500, 1, 4)            \
    R(X, FIELD, e, 62, 2, 501, 1, 5)             \
    R(X, FIELD, ee, 33, 1, 502, 1, 6)            \
    R(X, FIELD, ase, 32, 1, 503, 1, 7)

// PPAOS: seven one-byte fields at 497 to 503 end at its record size of 504.
#define ZTK_GPU_ROWS_PPAOS(R, X)                        \
    R(X, FIELD, port_type, 24, 4, 497, 1, 1)            \
    R(X, FIELD, phy_test_mode_admin, 20, 4, 498, 1, 2)  \
    R(X, FIELD, lp_msb, 18, 2, 499, 1, 3)               \
    R(X, FIELD, local_port, 8, 8, 500, 1, 4)            \
    R(X, FIELD, swid, 0, 8, 501, 1, 5)                  \
    R(X, FIELD, plane_ind, 56, 4, 502, 1, 6)            \
    R(X, FIELD, phy_status_admin, 52, 4, 503, 1, 7)

// No row uses byte 497, so BuildRecord's zeroing leaves it 0. The three fields take 498 to 500,
// and the record ends at 501.
#define ZTK_GPU_ROWS_PGUID(R, X)              \
    R(X, FIELD, lp_msb, 18, 2, 498, 1, 1)     \
    R(X, FIELD, pnat, 16, 2, 499, 1, 2)       \
    R(X, FIELD, local_port, 8, 8, 500, 1, 3)

// ---------------------------------------------------------------- port diagnostics and counters

#define ZTK_GPU_ROWS_PDDR(R, X)                     \
    R(X, FIELD, port_type, 24, 4, 497, 1, 1)        \
    R(X, FIELD, plane_ind, 20, 4, 498, 1, 2)        \
    R(X, FIELD, lp_msb, 18, 2, 499, 1, 3)           \
    R(X, FIELD, pnat, 16, 2, 500, 1, 4)             \
    R(X, FIELD, local_port, 8, 8, 501, 1, 5)        \
    R(X, FIELD, page_select, 56, 8, 502, 1, 6)      \
    R(X, FIELD, module_info_ext, 33, 2, 503, 1, 7)

// PPCNT: twelve one-byte fields from 497 to 508 fill its 509-byte record and are logged in row
// order.
#define ZTK_GPU_ROWS_PPCNT(R, X)                 \
    R(X, FIELD, grp, 26, 6, 497, 1, 1)           \
    R(X, FIELD, port_type, 20, 4, 498, 1, 2)     \
    R(X, FIELD, lp_msb, 18, 2, 499, 1, 3)        \
    R(X, FIELD, pnat, 16, 2, 500, 1, 4)          \
    R(X, FIELD, local_port, 8, 8, 501, 1, 5)     \
    R(X, FIELD, swid, 0, 8, 502, 1, 6)           \
    R(X, FIELD, prio_tc, 59, 5, 503, 1, 7)       \
    R(X, FIELD, grp_profile, 56, 3, 504, 1, 8)   \
    R(X, FIELD, plane_ind, 52, 4, 505, 1, 9)     \
    R(X, FIELD, counters_cap, 34, 1, 506, 1, 10) \
    R(X, FIELD, lp_gl, 33, 1, 507, 1, 11)        \
    R(X, FIELD, clr, 32, 1, 508, 1, 12)

// PPTT: thirteen one-byte fields take 497 to 509, and the 16-bit lane_rate_admin takes two bytes
// at 510, ending at the record size of 512.
#define ZTK_GPU_ROWS_PPTT(R, X)                          \
    R(X, FIELD, le, 31, 1, 497, 1, 1)                    \
    R(X, FIELD, port_type, 24, 4, 498, 1, 2)             \
    R(X, FIELD, lane, 20, 4, 499, 1, 3)                  \
    R(X, FIELD, lp_msb, 18, 2, 500, 1, 4)                \
    R(X, FIELD, pnat, 16, 2, 501, 1, 5)                  \
    R(X, FIELD, local_port, 8, 8, 502, 1, 6)             \
    R(X, FIELD, sw, 6, 1, 503, 1, 7)                     \
    R(X, FIELD, dm_ig, 5, 1, 504, 1, 8)                  \
    R(X, FIELD, p, 3, 1, 505, 1, 9)                      \
    R(X, FIELD, e, 0, 1, 506, 1, 10)                     \
    R(X, FIELD, modulation, 92, 4, 507, 1, 11)           \
    R(X, FIELD, prbs_mode_admin, 64, 8, 508, 1, 12)      \
    R(X, FIELD, prbs_fec_admin, 159, 1, 509, 1, 13)      \
    R(X, FIELD, lane_rate_admin, 128, 16, 510, 2, 14)

// No row uses byte 506, so s sits at 507 and e at 508. After the unused byte 511, lane_rate_oper
// takes 512 and 513, ending the 514-byte record.
#define ZTK_GPU_ROWS_PPRT(R, X)                          \
    R(X, FIELD, le, 31, 1, 497, 1, 1)                    \
    R(X, FIELD, port_type, 24, 4, 498, 1, 2)             \
    R(X, FIELD, lane, 20, 4, 499, 1, 3)                  \
    R(X, FIELD, lp_msb, 18, 2, 500, 1, 4)                \
    R(X, FIELD, pnat, 16, 2, 501, 1, 5)                  \
    R(X, FIELD, local_port, 8, 8, 502, 1, 6)             \
    R(X, FIELD, sw, 6, 1, 503, 1, 7)                     \
    R(X, FIELD, dm_ig, 5, 1, 504, 1, 8)                  \
    R(X, FIELD, p, 3, 1, 505, 1, 9)                      \
    R(X, FIELD, s, 1, 1, 507, 1, 10)                     \
    R(X, FIELD, e, 0, 1, 508, 1, 11)                     \
    R(X, FIELD, modulation, 92, 4, 509, 1, 12)           \
    R(X, FIELD, prbs_mode_admin, 64, 8, 510, 1, 13)      \
    R(X, FIELD, lane_rate_oper, 128, 16, 512, 2, 14)

// port_type is the second row but has log 6, so its Debug line comes last, after hist_type.
#define ZTK_GPU_ROWS_PPHCR(R, X)                 \
    R(X, FIELD, plane_ind, 24, 4, 497, 1, 1)     \
    R(X, FIELD, port_type, 20, 4, 498, 1, 6)     \
    R(X, FIELD, lp_msb, 18, 2, 499, 1, 2)        \
    R(X, FIELD, pnat, 16, 2, 500, 1, 3)          \
    R(X, FIELD, local_port, 8, 8, 501, 1, 4)     \
    R(X, FIELD, hist_type, 60, 4, 502, 1, 5)

// ---------------------------------------------------------------- lane data and PLL

#define ZTK_GPU_ROWS_SLTP(R, X)                  \
    R(X, FIELD, c_db, 31, 1, 497, 1, 1)          \
    R(X, FIELD, port_type, 28, 3, 498, 1, 2)     \
    R(X, FIELD, lane_speed, 24, 4, 499, 1, 3)    \
    R(X, FIELD, lane, 20, 4, 500, 1, 4)          \
    R(X, FIELD, tx_policy, 18, 1, 501, 1, 5)     \
    R(X, FIELD, pnat, 16, 2, 502, 1, 6)          \
    R(X, FIELD, local_port, 8, 8, 503, 1, 7)     \
    R(X, FIELD, lp_msb, 0, 2, 504, 1, 8)

// The lane address of the SL registers and of the unit requests.
#define ZTK_GPU_ROWS_LANE_ADDRESS(R, X, at)         \
    R(X, FIELD, port_type, 24, 4, (at), 1, 1)       \
    R(X, FIELD, lane, 20, 4, (at) + 1, 1, 2)        \
    R(X, FIELD, lp_msb, 18, 2, (at) + 2, 1, 3)      \
    R(X, FIELD, pnat, 16, 2, (at) + 3, 1, 4)        \
    R(X, FIELD, local_port, 8, 8, (at) + 4, 1, 5)

// The five lane-address rows fill 497 to 501 with Debug places 1 to 5. SLRIP, SLRG, SLRP and SLSIR
// therefore each have a 502-byte record with nothing after the address.
#define ZTK_GPU_ROWS_SLRIP(R, X) ZTK_GPU_ROWS_LANE_ADDRESS(R, X, 497)
// Like the other lane registers, SLRG carries ZTK_GPU_NO_SET in the table, so BuildRecord refuses
// a SET before any record is built.
#define ZTK_GPU_ROWS_SLRG(R, X) ZTK_GPU_ROWS_LANE_ADDRESS(R, X, 497)

// PPLL's single row at 497 makes its 498-byte record.
#define ZTK_GPU_ROWS_PPLL(R, X) R(X, FIELD, pll_group, 8, 8, 497, 1, 1)

// ---------------------------------------------------------------- temperature

#define ZTK_GPU_ROWS_MTMP(R, X)                                \
    R(X, FIELD, sensor_index, 20, 12, 498, 2, 1)               \
    R(X, FIELD, slot_index, 12, 4, 500, 1, 2)                  \
    R(X, FIELD, sdme, 67, 1, 501, 1, 3)                        \
    R(X, FIELD, weme, 66, 1, 502, 1, 4)                        \
    R(X, FIELD, mtr, 65, 1, 503, 1, 5)                         \
    R(X, FIELD, mte, 64, 1, 504, 1, 6)                         \
    R(X, FIELD, temperature_threshold_hi, 112, 16, 506, 2, 7)  \
    R(X, FIELD, sdee, 98, 2, 508, 1, 8)                        \
    R(X, FIELD, tee, 96, 2, 509, 1, 9)                         \
    R(X, FIELD, temperature_threshold_lo, 144, 16, 510, 2, 10)

// MTCAP, MTECR, MTEWE and MTSDE each send only slot_index, at record byte 497, in a 498-byte
// record. The image bit differs because each register's own layout places the field.
#define ZTK_GPU_ROWS_MTCAP(R, X) R(X, FIELD, slot_index, 12, 4, 497, 1, 1)
// MTECR has the same record byte, 497, but its layout takes the field from image bit 32.
#define ZTK_GPU_ROWS_MTECR(R, X) R(X, FIELD, slot_index, 32, 4, 497, 1, 1)
#define ZTK_GPU_ROWS_MTEWE(R, X) R(X, FIELD, slot_index, 16, 4, 497, 1, 1)
#define ZTK_GPU_ROWS_MTSDE(R, X) R(X, FIELD, slot_index, 16, 4, 497, 1, 1)

// ---------------------------------------------------------------- information and firmware debug

#define ZTK_GPU_ROWS_MOFHB(R, X)                 \
    R(X, FIELD, tile_index, 10, 6, 497, 1, 1)    \
    R(X, FIELD, tile, 7, 1, 498, 1, 2)           \
    R(X, FIELD, clr, 0, 1, 499, 1, 3)

// The rows are sent in order from 497 to 503. immediate_interface_release_on_timeout has log 7, so
// its Debug line follows packet_state_test_time_value.
#define ZTK_GPU_ROWS_MFGD(R, X)                                           \
    R(X, FIELD, fw_fatal_event_mode, 21, 2, 497, 1, 1)                    \
    R(X, FIELD, fw_fatal_event_test, 17, 4, 498, 1, 2)                    \
    R(X, FIELD, en_debug_assert, 15, 1, 499, 1, 3)                        \
    R(X, FIELD, immediate_interface_release_on_timeout, 10, 2, 500, 1, 7) \
    R(X, FIELD, long_cmd_timeout_value, 0, 8, 501, 1, 4)                  \
    R(X, FIELD, packet_state_test_action, 62, 2, 502, 1, 5)               \
    R(X, FIELD, packet_state_test_time_value, 32, 8, 503, 1, 6)

// ---------------------------------------------------------------- tracer

#define ZTK_GPU_ROWS_MCAM(R, X)                     \
    R(X, FIELD, access_reg_group, 24, 8, 497, 1, 1) \
    R(X, FIELD, feature_group, 8, 8, 498, 1, 2)

// A single one-bit field at 497, in a 498-byte record.
#define ZTK_GPU_ROWS_MTRC_CAP(R, X) R(X, FIELD, trace_owner, 0, 1, 497, 1, 1)

// The record holds one byte of the 32-bit key.
#define ZTK_GPU_ROWS_MTRC_CONF(R, X)                      \
    R(X, FIELD, trace_mode, 28, 4, 497, 1, 1)             \
    R(X, FIELD, log_trace_buffer_size, 56, 8, 498, 1, 2)  \
    R(X, FIELD, trace_mkey, 64, 32, 499, 1, 3)

// Byte 497 is unused. The 16-bit modify_field_select takes 498 and 499, then arm_event and
// trace_status end the 502-byte record.
#define ZTK_GPU_ROWS_MTRC_CTRL(R, X)                       \
    R(X, FIELD, modify_field_select, 16, 16, 498, 2, 1)    \
    R(X, FIELD, arm_event, 4, 1, 500, 1, 2)                \
    R(X, FIELD, trace_status, 0, 2, 501, 1, 3)

// The record holds one byte of the 16-bit delay.
#define ZTK_GPU_ROWS_MTIE(R, X)                                      \
    R(X, FIELD, enable_all, 30, 2, 497, 1, 1)                        \
    R(X, FIELD, log_delay, 48, 16, 498, 1, 2)                        \
    R(X, FIELD_ARRAY, source_id_bitmask, 8, 128, 32, 500, 4, 8, 0)

// ---------------------------------------------------------------- port

#define ZTK_GPU_ROWS_PMDR(R, X)                   \
    R(X, FIELD, lp_msb, 30, 2, 497, 1, 1)         \
    R(X, FIELD, plane_ind, 24, 4, 498, 1, 2)      \
    R(X, FIELD, pnat, 16, 2, 499, 1, 3)           \
    R(X, FIELD, local_port, 8, 8, 500, 1, 4)      \
    R(X, FIELD, pll_index_rx, 448, 8, 501, 1, 5)

// Byte 503 is left zero, so the 12-bit lb_en sits in two bytes at 504, ending the 506-byte record.
#define ZTK_GPU_ROWS_PPLR(R, X)                  \
    R(X, FIELD, plane_ind, 28, 4, 497, 1, 1)     \
    R(X, FIELD, port_type, 24, 4, 498, 1, 2)     \
    R(X, FIELD, op_mod, 23, 1, 499, 1, 3)        \
    R(X, FIELD, apply_im, 22, 1, 500, 1, 4)      \
    R(X, FIELD, lp_msb, 18, 2, 501, 1, 5)        \
    R(X, FIELD, local_port, 8, 8, 502, 1, 6)     \
    R(X, FIELD, lb_en, 52, 12, 504, 2, 7)

// PMLP: six one-byte fields at 497 to 502 fill its 503-byte record.
#define ZTK_GPU_ROWS_PMLP(R, X)                  \
    R(X, FIELD, width, 24, 8, 497, 1, 1)         \
    R(X, FIELD, plane_ind, 20, 4, 498, 1, 2)     \
    R(X, FIELD, lp_msb, 18, 2, 499, 1, 3)        \
    R(X, FIELD, local_port, 8, 8, 500, 1, 4)     \
    R(X, FIELD, m_lane_m, 3, 1, 501, 1, 5)       \
    R(X, FIELD, rxtx, 0, 1, 502, 1, 6)

// protocol is the fifth row but is logged sixth, after admin_mtu, whose 16 bits take bytes 502 and
// 503.
#define ZTK_GPU_ROWS_PMTU(R, X)                  \
    R(X, FIELD, itre, 31, 1, 497, 1, 1)          \
    R(X, FIELD, i_e, 26, 2, 498, 1, 2)           \
    R(X, FIELD, lp_msb, 18, 2, 499, 1, 3)        \
    R(X, FIELD, local_port, 8, 8, 500, 1, 4)     \
    R(X, FIELD, protocol, 0, 4, 501, 1, 6)       \
    R(X, FIELD, admin_mtu, 64, 16, 502, 2, 5)

// Six one-byte fields at 497 to 502 end the 503-byte record.
#define ZTK_GPU_ROWS_PLTC(R, X)                                \
    R(X, FIELD, lane_mask, 24, 8, 497, 1, 1)                   \
    R(X, FIELD, lp_msb, 18, 2, 498, 1, 2)                      \
    R(X, FIELD, pnat, 16, 2, 499, 1, 3)                        \
    R(X, FIELD, local_port, 8, 8, 500, 1, 4)                   \
    R(X, FIELD, local_tx_precoding_admin, 94, 2, 501, 1, 5)    \
    R(X, FIELD, local_rx_precoding_admin, 78, 2, 502, 1, 6)

// Twelve one-byte fields take 497 to 508 and byte 509 is left zero. Eight 16-bit overrides then
// take two bytes each from 510 to 525, ending the 526-byte record.
#define ZTK_GPU_ROWS_PPLM(R, X)                                        \
    R(X, FIELD, test_mode, 30, 1, 497, 1, 1)                           \
    R(X, FIELD, plane_ind, 24, 4, 498, 1, 2)                           \
    R(X, FIELD, port_type, 20, 4, 499, 1, 3)                           \
    R(X, FIELD, lp_msb, 18, 2, 500, 1, 4)                              \
    R(X, FIELD, pnat, 16, 2, 501, 1, 5)                                \
    R(X, FIELD, local_port, 8, 8, 502, 1, 6)                           \
    R(X, FIELD, fec_override_admin_10g_40g, 188, 4, 503, 1, 7)         \
    R(X, FIELD, fec_override_admin_25g, 184, 4, 504, 1, 8)             \
    R(X, FIELD, fec_override_admin_50g, 180, 4, 505, 1, 9)             \
    R(X, FIELD, fec_override_admin_100g, 176, 4, 506, 1, 10)           \
    R(X, FIELD, fec_override_admin_56g, 172, 4, 507, 1, 11)            \
    R(X, FIELD, rs_fec_correction_bypass_admin, 160, 4, 508, 1, 12)    \
    R(X, FIELD, fec_override_admin_200g_4x, 272, 16, 510, 2, 13)       \
    R(X, FIELD, fec_override_admin_400g_8x, 256, 16, 512, 2, 14)       \
    R(X, FIELD, fec_override_admin_50g_1x, 304, 16, 514, 2, 15)        \
    R(X, FIELD, fec_override_admin_100g_2x, 288, 16, 516, 2, 16)       \
    R(X, FIELD, fec_override_admin_400g_4x, 560, 16, 518, 2, 17)       \
    R(X, FIELD, fec_override_admin_800g_8x, 544, 16, 520, 2, 18)       \
    R(X, FIELD, fec_override_admin_100g_1x, 592, 16, 522, 2, 19)       \
    R(X, FIELD, fec_override_admin_200g_2x, 576, 16, 524, 2, 20)

// ---------------------------------------------------------------- lane

#define ZTK_GPU_ROWS_SLRP(R, X) ZTK_GPU_ROWS_LANE_ADDRESS(R, X, 497)
// SLSIR has the same lane address as SLRIP and SLRG: 497 to 501 and nothing after.
#define ZTK_GPU_ROWS_SLSIR(R, X) ZTK_GPU_ROWS_LANE_ADDRESS(R, X, 497)

// SLREG puts eidx before the lane address, so port_type moves to 498 and the six fields end the
// 503-byte record.
#define ZTK_GPU_ROWS_SLREG(R, X)                 \
    R(X, FIELD, eidx, 30, 2, 497, 1, 1)          \
    R(X, FIELD, port_type, 24, 4, 498, 1, 2)     \
    R(X, FIELD, lane, 20, 4, 499, 1, 3)          \
    R(X, FIELD, lp_msb, 18, 2, 500, 1, 4)        \
    R(X, FIELD, pnat, 16, 2, 501, 1, 5)          \
    R(X, FIELD, local_port, 8, 8, 502, 1, 6)

// PUCG reuses the lane address at 497 to 501. Bytes 503 and 507 stay zero, and the four payload
// words take 508 to 523, ending the 524-byte record. The payload has log 0, so it gets no Debug
// line.
#define ZTK_GPU_ROWS_PUCG(R, X)                            \
    ZTK_GPU_ROWS_LANE_ADDRESS(R, X, 497)                   \
    R(X, FIELD, unit, 7, 1, 502, 1, 6)                     \
    R(X, FIELD, address, 52, 12, 504, 2, 7)                \
    R(X, FIELD, payload_size, 32, 8, 506, 1, 8)            \
    R(X, FIELD_ARRAY, payload, 4, 64, 32, 508, 4, 4, 0)

// The payload entries are split by the register's own step.
#define ZTK_GPU_ROWS_PEUCG(R, X)                           \
    ZTK_GPU_ROWS_LANE_ADDRESS(R, X, 497)                   \
    R(X, FIELD, unit, 7, 1, 502, 1, 6)                     \
    R(X, FIELD, enum_init, 56, 8, 503, 1, 7)               \
    R(X, FIELD, clr, 47, 1, 504, 1, 8)                     \
    R(X, FIELD, db, 46, 1, 505, 1, 9)                      \
    R(X, FIELD, payload_size, 32, 8, 506, 1, 10)           \
    R(X, FIELD_ARRAY, payload, 47, 96, 32, 0, 6, 47, 0)

// ---------------------------------------------------------------- unit pipe

#define ZTK_GPU_ROWS_UNRSA(R, X)                    \
    R(X, FIELD, pipe_index, 20, 4, 497, 1, 1)       \
    R(X, FIELD, dir, 19, 1, 498, 1, 2)              \
    R(X, FIELD, local_port, 8, 8, 499, 1, 3)        \
    R(X, FIELD, entry_index, 48, 16, 500, 2, 4)

// UNRC: three one-byte fields at 497 to 499 fill its 500-byte record.
#define ZTK_GPU_ROWS_UNRC(R, X)                     \
    R(X, FIELD, pipe_index, 20, 4, 497, 1, 1)       \
    R(X, FIELD, local_port, 8, 8, 498, 1, 2)        \
    R(X, FIELD, clear, 0, 1, 499, 1, 3)

// UNDRI adds dir to UNRC's shape, so clear moves to 500. Its table flag ZTK_GPU_BLANK_COLON makes
// the lines read like "oUNDRIParams.clear :1".
#define ZTK_GPU_ROWS_UNDRI(R, X)                    \
    R(X, FIELD, pipe_index, 20, 4, 497, 1, 1)       \
    R(X, FIELD, dir, 19, 1, 498, 1, 2)              \
    R(X, FIELD, local_port, 8, 8, 499, 1, 3)        \
    R(X, FIELD, clear, 0, 1, 500, 1, 4)

// UNDFD's three fields end at 499, in a 500-byte record.
#define ZTK_GPU_ROWS_UNDFD(R, X)                    \
    R(X, FIELD, pipe_index, 20, 4, 497, 1, 1)       \
    R(X, FIELD, local_port, 8, 8, 498, 1, 2)        \
    R(X, FIELD, dfd_en, 63, 1, 499, 1, 3)

// ---------------------------------------------------------------- management and trap

#define ZTK_GPU_ROWS_MPSCR(R, X)                            \
    R(X, FIELD, warning_inactive_time, 56, 8, 497, 1, 1)    \
    R(X, FIELD, warning_active_time, 40, 8, 498, 1, 2)      \
    R(X, FIELD, critical_inactive_time, 88, 8, 499, 1, 3)   \
    R(X, FIELD, critical_active_time, 72, 8, 500, 1, 4)     \
    R(X, FIELD, cc, 159, 1, 501, 1, 5)

// After an unused 497, trap_id's 10 bits take two bytes at 498. action sits at 500, and byte 501
// stays zero in the 502-byte record.
#define ZTK_GPU_ROWS_GHPKT(R, X)                 \
    R(X, FIELD, trap_id, 22, 10, 498, 2, 1)      \
    R(X, FIELD, action, 8, 4, 500, 1, 2)

// ---------------------------------------------------------------- port settings

#define ZTK_GPU_ROWS_PTYS(R, X)                               \
    R(X, FIELD, proto_mask, 29, 3, 497, 1, 1)                 \
    R(X, FIELD, transmit_allowed, 28, 1, 498, 1, 2)           \
    R(X, FIELD, plane_ind, 24, 4, 499, 1, 3)                  \
    R(X, FIELD, port_type, 20, 4, 500, 1, 4)                  \
    R(X, FIELD, lp_msb, 18, 2, 501, 1, 5)                     \
    R(X, FIELD, local_port, 8, 8, 502, 1, 6)                  \
    R(X, FIELD, tx_ready_e, 4, 2, 503, 1, 7)                  \
    R(X, FIELD, ee_tx_ready, 3, 1, 504, 1, 8)                 \
    R(X, FIELD, an_disable_admin, 1, 1, 505, 1, 9)            \
    R(X, FIELD, ext_eth_proto_admin, 160, 32, 508, 4, 10)     \
    R(X, FIELD, eth_proto_admin, 192, 32, 512, 4, 11)         \
    R(X, FIELD, ib_proto_admin, 240, 16, 516, 2, 12)          \
    R(X, FIELD, ib_link_width_admin, 224, 16, 518, 2, 13)     \
    R(X, FIELD, xdr_2x_slow_admin, 358, 1, 520, 1, 14)        \
    R(X, FIELD, force_lt_frames_admin, 354, 2, 521, 1, 15)

// ib_port's 10 bits take 498 and 499. Bytes 497 and 503 stay zero in the 504-byte record.
#define ZTK_GPU_ROWS_PLIB(R, X)                  \
    R(X, FIELD, ib_port, 22, 10, 498, 2, 1)      \
    R(X, FIELD, lp_msb, 18, 2, 500, 1, 2)        \
    R(X, FIELD, local_port, 8, 8, 501, 1, 3)     \
    R(X, FIELD, split_num, 60, 4, 502, 1, 4)

// The port is sent without a Debug line.
#define ZTK_GPU_ROWS_PPSLS(R, X)                 \
    R(X, FIELD, lp_msb, 18, 2, 497, 1, 0)        \
    R(X, FIELD, local_port, 8, 8, 498, 1, 0)

// Byte 503 stays zero. Only the first 8 of entry's 20 elements are sent, one byte each at 512 to
// 519, ending the 520-byte record. In the image, entry starts at bit 256 (byte 32), so 20 one-byte
// elements reach 52, the image size.
#define ZTK_GPU_ROWS_PPSLC(R, X)                              \
    R(X, FIELD, lp_msb, 18, 2, 497, 1, 1)                     \
    R(X, FIELD, local_port, 8, 8, 498, 1, 2)                  \
    R(X, FIELD, l1_req_en, 63, 1, 499, 1, 3)                  \
    R(X, FIELD, l1_fw_req_en, 95, 1, 500, 1, 4)               \
    R(X, FIELD, l1_cap_adv, 91, 1, 501, 1, 5)                 \
    R(X, FIELD, l1_fw_cap_adv, 87, 1, 502, 1, 6)              \
    R(X, FIELD, hp_queues_bitmap, 128, 32, 504, 4, 7)         \
    R(X, FIELD, l1_hw_active_time, 214, 10, 508, 2, 8)        \
    R(X, FIELD, l1_hw_inactive_time, 246, 10, 510, 2, 9)      \
    R(X, FIELD_ARRAY, entry, 20, 256, 8, 512, 1, 8, 0)

// ---------------------------------------------------------------- module, counter and unit

// The password lines name the field and never show its value.
#define ZTK_GPU_ROWS_MCIA(R, X)                                 \
    R(X, FIELD, slot_index, 16, 4, 497, 1, 1)                   \
    R(X, FIELD, module, 8, 8, 498, 1, 2)                        \
    R(X, FIELD, pnv, 2, 1, 499, 1, 3)                           \
    R(X, FIELD, l, 0, 1, 500, 1, 4)                             \
    R(X, FIELD, device_address, 48, 16, 502, 2, 5)              \
    R(X, FIELD, page_number, 40, 8, 504, 1, 6)                  \
    R(X, FIELD, i2c_device_address, 32, 8, 505, 1, 7)           \
    R(X, FIELD, size, 80, 16, 506, 2, 8)                        \
    R(X, FIELD, bank_number, 72, 8, 508, 1, 9)                  \
    R(X, FIELD, passwd_length, 67, 1, 509, 1, 10)               \
    R(X, FIELD, password, 96, 32, 512, 4, -11)                  \
    R(X, FIELD_ARRAY, dword, 32, 128, 32, 516, 4, 32, 0)        \
    R(X, FIELD, password_msb, 1152, 32, 644, 4, -12)

// entry sends all 8 of its 4-bit elements, one byte each at 504 to 511. word sends only 2 of its
// 8, at 512 and 516, ending the 520-byte record. In the image, word starts at bit 256 (byte 32),
// so 8 words reach 64, the image size.
#define ZTK_GPU_ROWS_MLPC(R, X)                                 \
    R(X, FIELD, lp_msb, 18, 2, 497, 1, 1)                       \
    R(X, FIELD, local_port, 8, 8, 498, 1, 2)                    \
    R(X, FIELD, cnt_64bit, 60, 4, 499, 1, 3)                    \
    R(X, FIELD, stop_at_ff, 34, 1, 500, 1, 4)                   \
    R(X, FIELD, counter_rst, 33, 1, 501, 1, 5)                  \
    R(X, FIELD, counter_en, 32, 1, 502, 1, 6)                   \
    R(X, FIELD, force_count_mask, 120, 8, 503, 1, 7)            \
    R(X, FIELD_ARRAY, entry, 8, 128, 4, 504, 1, 8, 0)           \
    R(X, FIELD_ARRAY, word, 8, 256, 32, 512, 4, 2, 0)

// Bytes 498 and 499 stay zero. The 32-bit mask takes 500 to 503, ending the 504-byte record.
#define ZTK_GPU_ROWS_MTIM(R, X)                     \
    R(X, FIELD, log_level, 28, 4, 497, 1, 1)        \
    R(X, FIELD, log_bit_mask, 32, 32, 500, 4, 2)

// Byte 499 stays zero. errors takes 500 to 503 and all 32 words take 504 to 631, ending the
// 632-byte record. In the image the words start at bit 96 (byte 12) and reach 140, the image size.
#define ZTK_GPU_ROWS_UNWKM(R, X)                              \
    R(X, FIELD, local_port, 8, 8, 497, 1, 1)                  \
    R(X, FIELD, lpv, 0, 1, 498, 1, 2)                         \
    R(X, FIELD, errors, 32, 32, 500, 4, 3)                    \
    R(X, FIELD_ARRAY, word, 32, 96, 32, 504, 4, 32, 0)

// ---------------------------------------------------------------- CR space and resource dump

#define ZTK_GPU_ROWS_MCSR(R, X)                               \
    R(X, FIELD, base_address, 32, 32, 500, 4, 1)              \
    R(X, FIELD, num_addresses, 87, 9, 504, 2, 2)              \
    R(X, FIELD_ARRAY, data, 16, 128, 32, 508, 4, 4, 0)

// The request fields of a resource-dump page; the answer is repacked field
// by field by the register's own step.
#define ZTK_GPU_ROWS_MORD(R, X)                            \
    R(X, FIELD, segment_type, 16, 16, 498, 2, 1)           \
    R(X, FIELD, seq_num, 12, 4, 500, 1, 2)                 \
    R(X, FIELD, vhca_id_valid, 2, 1, 501, 1, 4)            \
    R(X, FIELD, inline_dump, 1, 1, 502, 1, 3)              \
    R(X, FIELD, vhca_id, 48, 16, 504, 2, 5)                \
    R(X, INTEGER, index1, 64, 4, 508, 4, 6)                \
    R(X, INTEGER, index2, 96, 4, 512, 4, 7)                \
    R(X, FIELD, num_of_obj2, 144, 16, 516, 2, 8)           \
    R(X, FIELD, num_of_obj1, 128, 16, 518, 2, 9)           \
    R(X, INTEGER, device_opaque, 192, 8, 520, 8, 10)       \
    R(X, INTEGER, mkey, 256, 4, 528, 4, 11)

// ---------------------------------------------------------------- the register table

// X(kind, name, id, command, record size, image size, layout, flags).
// kind NONE: the record is bWrite and the answer area alone.
// Flags: ZTK_GPU_NO_SET (the record never carries the lane data a
// SET would change), ZTK_GPU_BLANK_COLON (Debug texts "name :value").
#define ZTK_GPU_REGISTERS(X)                                                                       \
    X(ROWS, PMLP, 0x5002, 0x20803064, 503, 64, reg_access_gpu_pmlp, 0)                             \
    X(ROWS, PMTU, 0x5003, 0x20803062, 504, 16, reg_access_gpu_pmtu, 0)                             \
    X(ROWS, PTYS, 0x5004, 0x20803070, 524, 68, reg_access_gpu_ptys, 0)                             \
    X(ROWS, PAOS, 0x5006, 0x20803047, 510, 16, reg_access_gpu_paos, 0)                             \
    X(ROWS, PPCNT, 0x5008, 0x20803069, 509, 256, reg_access_gpu_ppcnt, 0)                          \
    X(ROWS, PLIB, 0x500a, 0x20803080, 504, 16, reg_access_gpu_plib, 0)                             \
    X(ROWS, PMAOS, 0x5012, 0x20803072, 504, 16, reg_access_gpu_pmaos, 0)                           \
    X(ROWS, PPLR, 0x5018, 0x20803073, 506, 8, reg_access_gpu_pplr, 0)                              \
    X(ROWS, PPLM, 0x5023, 0x20803054, 526, 80, reg_access_gpu_pplm, 0)                             \
    X(ROWS, SLRP, 0x5026, 0x20805015, 502, 152, reg_access_gpu_slrp, ZTK_GPU_NO_SET)               \
    X(ROWS, SLTP, 0x5027, 0x2080306d, 505, 76, reg_access_gpu_sltp, ZTK_GPU_NO_SET)                \
    X(ROWS, SLRG, 0x5028, 0x20803071, 502, 40, reg_access_gpu_slrg, ZTK_GPU_NO_SET)                \
    X(ROWS, SLSIR, 0x502c, 0x20805016, 502, 148, reg_access_gpu_slsir, ZTK_GPU_NO_SET)             \
    X(ROWS, PPLL, 0x5030, 0x20805012, 498, 40, reg_access_gpu_ppll, 0)                             \
    X(ROWS, PDDR, 0x5031, 0x20803066, 504, 256, reg_access_gpu_pddr, 0)                            \
    X(ROWS, PPTT, 0x5036, 0x20803068, 512, 28, reg_access_gpu_pptt, 0)                             \
    X(ROWS, PPRT, 0x5037, 0x2080306f, 514, 36, reg_access_gpu_pprt, 0)                             \
    X(ROWS, PMDR, 0x503c, 0x20805013, 502, 60, reg_access_gpu_pmdr, 0)                             \
    X(ROWS, PPHCR, 0x503e, 0x2080306c, 503, 80, reg_access_gpu_pphcr, 0)                           \
    X(ROWS, PPAOS, 0x5040, 0x2080306b, 504, 16, reg_access_gpu_ppaos, 0)                           \
    X(ROWS, SLREG, 0x5042, 0x20805019, 503, 76, reg_access_gpu_slreg, ZTK_GPU_NO_SET)              \
    X(ROWS, PLTC, 0x5046, 0x20803053, 503, 16, reg_access_gpu_pltc, 0)                             \
    X(ROWS, SLRIP, 0x5057, 0x20805011, 502, 92, reg_access_gpu_slrip, ZTK_GPU_NO_SET)              \
    X(ROWS, PGUID, 0x5066, 0x2080306e, 501, 96, reg_access_gpu_pguid, 0)                           \
    X(ROWS, PUCG, 0x506b, 0x20805014, 524, 268, reg_access_gpu_pucg, 0)                            \
    X(ROWS, PEUCG, 0x506c, 0x20805017, 790, 200, reg_access_gpu_peucg, 0)                          \
    X(ROWS, PPSLC, 0x50e2, 0x20803055, 520, 52, reg_access_gpu_ppslc, 0)                           \
    X(ROWS, PPSLS, 0x50e3, 0x2080307e, 499, 8, reg_access_gpu_ppsls, 0)                            \
    X(ROWS, UNWKM, 0x6501, 0x2080500d, 632, 140, reg_access_gpu_unwkm, 0)                          \
    X(ROWS, UNRSA, 0x6502, 0x2080500e, 502, 24, reg_access_gpu_unrsa, 0)                           \
    X(ROWS, UNRC, 0x6503, 0x2080500f, 500, 64, reg_access_gpu_unrc, 0)                             \
    X(ROWS, UNDRI, 0x6504, 0x2080500b, 501, 16, reg_access_gpu_undri, ZTK_GPU_BLANK_COLON)         \
    X(ROWS, UNDFD, 0x6505, 0x2080500c, 500, 8, reg_access_gpu_undfd, 0)                            \
    X(ROWS, GHPKT, 0x6802, 0x20803065, 502, 16, reg_access_gpu_ghpkt, 0)                           \
    X(ROWS, MTCAP, 0x9009, 0x20803061, 498, 16, reg_access_gpu_mtcap, 0)                           \
    X(ROWS, MTMP, 0x900a, 0x20803067, 512, 32, reg_access_gpu_mtmp, 0)                             \
    X(NONE, MTWE, 0x900b, 0x2080305d, 497, 16, none, 0)                                            \
    X(ROWS, MCIA, 0x9014, 0x20803063, 648, 148, reg_access_gpu_mcia, 0)                            \
    X(NONE, MGIR, 0x9020, 0x2080306a, 497, 160, none, 0)                                           \
    X(ROWS, MTRC_CAP, 0x9040, 0x20803076, 498, 132, reg_access_gpu_mtrc_cap, 0)                    \
    X(ROWS, MTRC_CONF, 0x9041, 0x20803077, 500, 128, reg_access_gpu_mtrc_conf, 0)                  \
    X(ROWS, MTRC_CTRL, 0x9043, 0x20803078, 502, 64, reg_access_gpu_mtrc_ctrl, 0)                   \
    X(ROWS, MCAM, 0x907f, 0x20803056, 499, 72, reg_access_gpu_mcam, 0)                             \
    X(ROWS, MFGD, 0x90f0, 0x20805010, 504, 8, reg_access_gpu_mfgd, 0)                              \
    X(ROWS, MOFHB, 0x90f3, 0x20805018, 500, 80, reg_access_gpu_mofhb, 0)                           \
    X(ROWS, MTECR, 0x9109, 0x2080305c, 498, 96, reg_access_gpu_mtecr, 0)                           \
    X(ROWS, MTEWE, 0x910b, 0x2080305e, 498, 92, reg_access_gpu_mtewe, 0)                           \
    X(ROWS, MTSDE, 0x910c, 0x2080305f, 498, 92, reg_access_gpu_mtsde, 0)                           \
    X(ROWS, MPSCR, 0x910f, 0x2080307c, 504, 32, reg_access_gpu_mpscr, 0)                           \
    X(NONE, MTEIM, 0x9118, 0x20803079, 497, 48, none, 0)                                           \
    X(ROWS, MTIE, 0x911b, 0x2080307a, 532, 48, reg_access_gpu_mtie, 0)                             \
    X(ROWS, MTIM, 0x911c, 0x2080307b, 504, 16, reg_access_gpu_mtim, 0)                             \
    X(NONE, MTSR, 0x9121, 0x2080307d, 497, 16, none, 0)                                            \
    X(ROWS, MORD, 0x9153, 0x20803075, 544, 256, reg_access_gpu_mord_request, 0)                    \
    X(ROWS, MCSR, 0x915a, 0x20803090, 572, 80, reg_access_gpu_mcsr, 0)                             \
    X(ROWS, MLPC, 0x9166, 0x2080307f, 520, 64, reg_access_gpu_mlpc, 0)

// These flags are defined after the table, but that works because macros expand where the table is
// used. With ZTK_GPU_NO_SET, BuildRecord answers a SET with TQ_ERR_INVALID_METHOD.
#define ZTK_GPU_NO_SET 1u
// This flag changes only the Debug text, turning "name: value" into "name :value".
#define ZTK_GPU_BLANK_COLON 2u

// The image layouts: <layout>_FIELDS from the register's rows, then the
// layout itself (record, pack, unpack, size).
#define ZTK_GPU_DEFINE_LAYOUT_ROWS(name, id, command, recordSize, imageSize, layout, flags) \
    ZTK_LAYOUT(layout, imageSize)
// NONE registers define no layout, so their layout argument "none" is never expanded into a type.
#define ZTK_GPU_DEFINE_LAYOUT_NONE(...)
// The table's kind, ROWS or NONE, selects the macro by name.
#define ZTK_GPU_DEFINE_LAYOUT(kind, ...) ZTK_GPU_DEFINE_LAYOUT_##kind(__VA_ARGS__)

// Each <layout>_FIELDS passes its register's rows through the image-row macro, so the layout and
// the descriptors read the same rows. A new ROWS register needs a line here, named as its layout
// is in the table.
#define reg_access_gpu_pmlp_FIELDS(X) ZTK_GPU_ROWS_PMLP(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_pmtu_FIELDS(X) ZTK_GPU_ROWS_PMTU(ZTK_GPU_IMAGE_ROW_, X)
// PTYS: bytes 506 and 507 stay zero before the two 32-bit masks at 508 and 512. Its last row ends
// at 522 while the table gives a 524-byte record, so 522 and 523 are sent as zero.
#define reg_access_gpu_ptys_FIELDS(X) ZTK_GPU_ROWS_PTYS(ZTK_GPU_IMAGE_ROW_, X)
// PAOS: plane_ind is the first row at 497 but has log 9, so its Debug line follows the eight
// fields placed 1 to 8. The rows end at 509, in the 510-byte record.
#define reg_access_gpu_paos_FIELDS(X) ZTK_GPU_ROWS_PAOS(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_ppcnt_FIELDS(X) ZTK_GPU_ROWS_PPCNT(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_plib_FIELDS(X) ZTK_GPU_ROWS_PLIB(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_pmaos_FIELDS(X) ZTK_GPU_ROWS_PMAOS(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_pplr_FIELDS(X) ZTK_GPU_ROWS_PPLR(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_pplm_FIELDS(X) ZTK_GPU_ROWS_PPLM(ZTK_GPU_IMAGE_ROW_, X)
// SLRP is one of the ZTK_GPU_NO_SET lane registers; only a GET of it reaches the driver.
#define reg_access_gpu_slrp_FIELDS(X) ZTK_GPU_ROWS_SLRP(ZTK_GPU_IMAGE_ROW_, X)
// SLTP: eight one-byte fields at 497 to 504 end its 505-byte record, and the table marks it
// ZTK_GPU_NO_SET.
#define reg_access_gpu_sltp_FIELDS(X) ZTK_GPU_ROWS_SLTP(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_slrg_FIELDS(X) ZTK_GPU_ROWS_SLRG(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_slsir_FIELDS(X) ZTK_GPU_ROWS_SLSIR(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_ppll_FIELDS(X) ZTK_GPU_ROWS_PPLL(ZTK_GPU_IMAGE_ROW_, X)
// PDDR: seven one-byte fields at 497 to 503 fill its 504-byte record.
#define reg_access_gpu_pddr_FIELDS(X) ZTK_GPU_ROWS_PDDR(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_pptt_FIELDS(X) ZTK_GPU_ROWS_PPTT(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_pprt_FIELDS(X) ZTK_GPU_ROWS_PPRT(ZTK_GPU_IMAGE_ROW_, X)
// PMDR: pll_index_rx comes from image bit 448 but goes into record byte 501, ending the 502-byte
// record.
#define reg_access_gpu_pmdr_FIELDS(X) ZTK_GPU_ROWS_PMDR(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_pphcr_FIELDS(X) ZTK_GPU_ROWS_PPHCR(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_ppaos_FIELDS(X) ZTK_GPU_ROWS_PPAOS(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_slreg_FIELDS(X) ZTK_GPU_ROWS_SLREG(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_pltc_FIELDS(X) ZTK_GPU_ROWS_PLTC(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_slrip_FIELDS(X) ZTK_GPU_ROWS_SLRIP(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_pguid_FIELDS(X) ZTK_GPU_ROWS_PGUID(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_pucg_FIELDS(X) ZTK_GPU_ROWS_PUCG(ZTK_GPU_IMAGE_ROW_, X)
// PEUCG's payload row has at 0, so BuildRecord skips it and FillEntryPayload writes the 47
// six-byte entries from 508. In the image the 47 words start at bit 96 (byte 12) and reach 200,
// the image size.
#define reg_access_gpu_peucg_FIELDS(X) ZTK_GPU_ROWS_PEUCG(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_ppslc_FIELDS(X) ZTK_GPU_ROWS_PPSLC(ZTK_GPU_IMAGE_ROW_, X)
// PPSLS: both rows have log 0, so its Debug output is the bWrite line alone.
#define reg_access_gpu_ppsls_FIELDS(X) ZTK_GPU_ROWS_PPSLS(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_unwkm_FIELDS(X) ZTK_GPU_ROWS_UNWKM(ZTK_GPU_IMAGE_ROW_, X)
// UNRSA: three one-byte fields, then entry_index's 16 bits at 500 and 501, ending the 502-byte
// record.
#define reg_access_gpu_unrsa_FIELDS(X) ZTK_GPU_ROWS_UNRSA(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_unrc_FIELDS(X) ZTK_GPU_ROWS_UNRC(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_undri_FIELDS(X) ZTK_GPU_ROWS_UNDRI(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_undfd_FIELDS(X) ZTK_GPU_ROWS_UNDFD(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_ghpkt_FIELDS(X) ZTK_GPU_ROWS_GHPKT(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_mtcap_FIELDS(X) ZTK_GPU_ROWS_MTCAP(ZTK_GPU_IMAGE_ROW_, X)
// MTMP: sensor_index's 12 bits take 498 and 499, while bytes 497 and 505 stay zero.
// temperature_threshold_lo ends at 512, the record size.
#define reg_access_gpu_mtmp_FIELDS(X) ZTK_GPU_ROWS_MTMP(ZTK_GPU_IMAGE_ROW_, X)
// MCIA's rows end at 648, its record size. password_msb at bit 1152 (byte 144) ends the 148-byte
// image. The two password rows have negative logs, so they print without values.
#define reg_access_gpu_mcia_FIELDS(X) ZTK_GPU_ROWS_MCIA(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_mtrc_cap_FIELDS(X) ZTK_GPU_ROWS_MTRC_CAP(ZTK_GPU_IMAGE_ROW_, X)
// MTRC_CONF: the 32-bit trace_mkey goes into one byte at 499. On a SET a key above 0xFF is
// refused; on a GET the record carries the key's low byte.
#define reg_access_gpu_mtrc_conf_FIELDS(X) ZTK_GPU_ROWS_MTRC_CONF(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_mtrc_ctrl_FIELDS(X) ZTK_GPU_ROWS_MTRC_CTRL(ZTK_GPU_IMAGE_ROW_, X)
// MCAM: two one-byte fields at 497 and 498 fill its 499-byte record.
#define reg_access_gpu_mcam_FIELDS(X) ZTK_GPU_ROWS_MCAM(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_mfgd_FIELDS(X) ZTK_GPU_ROWS_MFGD(ZTK_GPU_IMAGE_ROW_, X)
// MOFHB: three one-byte fields at 497 to 499 fill its 500-byte record.
#define reg_access_gpu_mofhb_FIELDS(X) ZTK_GPU_ROWS_MOFHB(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_mtecr_FIELDS(X) ZTK_GPU_ROWS_MTECR(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_mtewe_FIELDS(X) ZTK_GPU_ROWS_MTEWE(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_mtsde_FIELDS(X) ZTK_GPU_ROWS_MTSDE(ZTK_GPU_IMAGE_ROW_, X)
// MPSCR: five one-byte fields take 497 to 501, and bytes 502 and 503 of the 504-byte record stay
// zero.
#define reg_access_gpu_mpscr_FIELDS(X) ZTK_GPU_ROWS_MPSCR(ZTK_GPU_IMAGE_ROW_, X)
// MTIE: log_delay's 16 bits go into one byte at 498, so a SET with a delay above 255 is refused.
// The 8 mask words take 500 to 531, ending the 532-byte record. In the image they start at bit 128
// (byte 16) and reach 48.
#define reg_access_gpu_mtie_FIELDS(X) ZTK_GPU_ROWS_MTIE(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_mtim_FIELDS(X) ZTK_GPU_ROWS_MTIM(ZTK_GPU_IMAGE_ROW_, X)
// MORD's layout is the request layout; its answer comes back through reg_access_gpu_mord_answer
// and RepackDumpPage. mkey ends at 532, so bytes 532 to 543 of the 544-byte record are sent as
// zero.
#define reg_access_gpu_mord_request_FIELDS(X) ZTK_GPU_ROWS_MORD(ZTK_GPU_IMAGE_ROW_, X)
// MCSR sends only 4 of its 16 data words, at 508 to 523. Bytes 497 to 499, 506, 507 and 524 to 571
// of the 572-byte record stay zero. In the image the 16 words start at bit 128 (byte 16) and reach
// 80.
#define reg_access_gpu_mcsr_FIELDS(X) ZTK_GPU_ROWS_MCSR(ZTK_GPU_IMAGE_ROW_, X)
#define reg_access_gpu_mlpc_FIELDS(X) ZTK_GPU_ROWS_MLPC(ZTK_GPU_IMAGE_ROW_, X)

// This defines layouts for ROWS registers only, in table order. The answer layout below adds
// fields the request rows lack, such as more_dump, size and address; its 38 inline words start at
// bit 384 (byte 48) and reach 200.
ZTK_GPU_REGISTERS(ZTK_GPU_DEFINE_LAYOUT)

// What the driver answers for a resource-dump page: the page's fields at
// their places, with 38 inline data words.
#define reg_access_gpu_mord_answer_FIELDS(X)       \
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
    X(INTEGER_ARRAY, inline_data, 38, 384, 4)
ZTK_LAYOUT(reg_access_gpu_mord_answer, 200)

namespace ztk_core::gpu_registers {

// bWrite holds 1 for a SET and 0 for a GET; BuildRecord writes it.
constexpr uint32_t kWriteOffset = 0;
// The driver's answer, which CopyBack treats as the image, begins right after bWrite.
constexpr uint32_t kAnswerOffset = 1;
// CopyBack's plain copy and the MORD answer must fit in these 496 bytes, and each register's
// imageSize is held to this bound.
constexpr uint32_t kAnswerBytes = 496;
// Every input row must start here or later, which TableIsSound checks.
constexpr uint32_t kInputOffset = kAnswerOffset + kAnswerBytes;  // 497
// This is PEUCG's record, 508 + 47 * 6. Translate's stack buffer has this size, and TableIsSound
// refuses any record larger.
constexpr uint32_t kLargestRecord = 790;

// One input field of a register: where it lies in the image, in the decoded
// layout record and in the control record, and how it is logged.
struct Field {
    const char* name;
    // imageBit and imageWidth repeat the row's image position. BuildRecord instead reads values
    // from the decoded record at hostOffset.
    uint16_t imageBit;     // element 0
    uint16_t imageWidth;   // bits per element
    uint16_t count;        // 1 for a scalar
    uint16_t sent;         // elements placed in the control record
    // Element i goes to recordOffset + i * recordBytes. TableIsSound keeps each placed element
    // between 497 and recordSize, with no byte shared between rows.
    uint16_t recordOffset; // element 0; 0 when the register's own step places it
    // This must be 1 to 8 bytes. On a SET, a value wider than this is refused.
    uint8_t recordBytes;   // per element
    // This is where the layout's unpack put the value in BuildRecord's 512-byte host buffer.
    uint16_t hostOffset;   // in the decoded layout record
    uint8_t hostBytes;     // per element
    // DebugLines orders fields by the absolute value and only tries places 1 to fieldCount, so a
    // larger place never prints.
    int8_t log;            // Debug place after bWrite; negative: text without value; 0: none
};

// Register is declared first so that the step pointer types can take one.
struct Register;

// Steps of the registers that do not fit the rows.
using FillStep = void (*)(const Register& reg, const uint8_t* host, uint8_t* record);
using CopyBackStep = void (*)(const Register& reg, const uint8_t* record, uint8_t* image);

// The compile-time description of one register, built from a table line and, for ROWS, from its
// rows; Translate passes one to BuildRecord and CopyBack.
struct Register {
    const char* name;        // "PAOS"
    const char* translator;  // "AccessRegisterPAOS", the log location
    // Ids are 16 bits and ascend through the table. FindRegister compares them with the full
    // 32-bit id it is given, so 0x15002 finds nothing.
    uint16_t id;
    // This is the control command that TqRmControl sends the record with.
    uint32_t command;
    // The number of bytes zeroed, filled and sent, from 497 to 790.
    uint16_t recordSize;
    // The caller's image must hold at least this many bytes, or Translate refuses it. The plain
    // copy-back moves exactly this many, at most 496.
    uint16_t imageSize;
    // Null, with fieldCount 0, for a NONE register.
    const Field* fields;
    uint8_t fieldCount;
    // Constructs the decoded layout in the host buffer from the image; null for NONE.
    void (*unpack)(void* host, const uint8_t* image);
    // sizeof the layout, at most 512; 0 for NONE.
    uint16_t hostSize;
    uint32_t flags;
    // The step lookups by id set fill only for PEUCG and copyBack only for MORD.
    FillStep fill;          // after the rows, or null
    CopyBackStep copyBack;  // in place of the plain copy of the answer area, or null
};

// Every register, in the order of their ids.
const Register* Registers();
// 56, asserted at compile time.
uint32_t RegisterCount();
// The register of this id, or null.
const Register* FindRegister(uint32_t id);

// The control record of a register access, and the image from its answer.
// The status is TQ_OK, or the refusal: a SET of a register that takes none,
// or a SET whose value does not fit its record field (the record is then
// not to be sent). The record is zeroed here, recordSize bytes.
uint32_t BuildRecord(const Register& reg, const uint8_t* image, bool write, uint8_t* record);
// Translate calls this only after the control call succeeds. The image then gets imageSize bytes
// from the answer area, or the register's own repack.
void CopyBack(const Register& reg, const uint8_t* record, uint8_t* image);

// The Debug lines of a record, in their order, without the location.
std::vector<std::string> DebugLines(const Register& reg, const uint8_t* record);

}  // namespace ztk_core::gpu_registers
