/*
 * Checks the packed register layouts. Each record is unpacked from a hand-built big-endian byte
 * image, its fields are compared with the values placed there, and it is packed back and compared
 * byte for byte. The PACKED and UNPACKED helpers wrap each layout's size, pack and unpack
 * functions: they pack into a zeroed image of the layout's size and unpack into a
 * value-initialised record. Because both images start from zeros, a round trip succeeds only if
 * pack writes exactly the field bits that unpack read. Further tests cover the text printers, the
 * cutting of values wider than their field, and a locally defined layout of integer arrays.
 */
#include "tools_layouts/reg_access_hca_layouts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Image = std::vector<uint8_t>;

// Packs a record into a zeroed image of the layout's size.
#define PACKED(layout, record)                  \
    [&] {                                       \
        Image image_(layout##_size());          \
        layout##_pack(&(record), image_.data()); \
        return image_;                          \
    }()

// The record is value-initialised, so fields the image leaves alone read as zero.
#define UNPACKED(layout, image) \
    [&] {                       \
        layout record_{};       \
        layout##_unpack(&record_, (image).data()); \
        return record_;         \
    }()

TEST(Layouts, ImageSizes)
{
    // Each pair is the size a layout reports and the expected image size in bytes.
    const std::pair<uint32_t, uint32_t> sizes[] = {
        {reg_access_hca_pmaos_reg_ext_size(), 16},
        {reg_access_hca_msgi_ext_size(), 128},
        {reg_access_hca_pllp_reg_ext_size(), 24},
        {reg_access_hca_ppcr_reg_ext_size(), 16},
        {reg_access_hca_pmlp_reg_ext_size(), 64},
        {reg_access_hca_pmdr_reg_ext_size(), 72},
        {reg_access_hca_resource_dump_ext_size(), 256},
        {reg_access_hca_mteim_reg_ext_size(), 48},
        {reg_access_hca_mtie_ext_size(), 48},
        {reg_access_hca_mtdc_ext_size(), 32},
        {reg_access_hca_mgir_ext_size(), 160},
        {reg_access_hca_mcam_reg_ext_size(), 72},
        {reg_access_hca_mtrc_cap_reg_ext_size(), 132},
        {reg_access_hca_mtrc_conf_reg_ext_size(), 128},
        {reg_access_hca_mtrc_ctrl_reg_ext_size(), 64},
    };
    for (const auto& [actual, expected] : sizes) {
        EXPECT_EQ(actual, expected);
    }
}

// A resource-dump page written byte by byte: every field a distinct value,
// the bits between fields zero.
Image ResourceDumpImage()
{
    // The image has 256 bytes, the layout's full size. Bytes 4 and 5 and bytes 20 to 23 stay zero
    // because no field covers them.
    Image image(256);
    image[0] = 0xA0;  // more_dump 1, inline_dump 0, vhca_id_valid 1
    image[1] = 0x0C;  // seq_num 12
    image[2] = 0x12;  // segment_type 0x1234
    image[3] = 0x34;
    image[6] = 0xBE;  // vhca_id 0xbeef
    image[7] = 0xEF;
    const uint8_t words[] = {
        0x01, 0x02, 0x03, 0x04,                          // index1
        0xFF, 0xFF, 0xFF, 0xFE,                          // index2
        0x00, 0x01, 0x80, 0x00,                          // num_of_obj1 1, num_of_obj2 0x8000
        0x00, 0x00, 0x00, 0x00,                          //
        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // device_opaque
        0xCA, 0xFE, 0xF0, 0x0D,                          // mkey
        0x00, 0x00, 0x01, 0x00,                          // size
        0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10,  // address
    };
    // The words fill bytes 8 to 47 and end where inline_data starts.
    memcpy(&image[8], words, sizeof(words));
    // 52 words from byte 48 reach exactly byte 256. Word i holds the bytes i, 0x10, 0x20 and 0xFF
    // - i, so every word differs.
    for (int i = 0; i < 52; ++i) {
        image[48 + 4 * i] = static_cast<uint8_t>(i);
        image[49 + 4 * i] = 0x10;
        image[50 + 4 * i] = 0x20;
        image[51 + 4 * i] = static_cast<uint8_t>(0xFF - i);
    }
    return image;
}

TEST(ResourceDumpLayout, ReadsAHandBuiltImageAndWritesItBackExactly)
{
    const Image image = ResourceDumpImage();
    auto dump = UNPACKED(reg_access_hca_resource_dump_ext, image);

    EXPECT_EQ(dump.more_dump, 1);
    EXPECT_EQ(dump.inline_dump, 0);
    EXPECT_EQ(dump.vhca_id_valid, 1);
    EXPECT_EQ(dump.seq_num, 12);
    EXPECT_EQ(dump.segment_type, 0x1234);
    EXPECT_EQ(dump.vhca_id, 0xBEEF);
    EXPECT_EQ(dump.index1, 0x01020304u);
    EXPECT_EQ(dump.index2, 0xFFFFFFFEu);
    EXPECT_EQ(dump.num_of_obj1, 1);
    EXPECT_EQ(dump.num_of_obj2, 0x8000);
    EXPECT_EQ(dump.device_opaque, 0x8877665544332211ull);
    EXPECT_EQ(dump.mkey, 0xCAFEF00Du);
    EXPECT_EQ(dump.size, 0x100u);
    EXPECT_EQ(dump.address, 0xFEDCBA9876543210ull);
    for (uint32_t i = 0; i < 52; ++i) {
        // Word 2, for example, reads 0x021020FD.
        EXPECT_EQ(dump.inline_data[i], (i << 24) | 0x102000u | (0xFF - i)) << "inline_data " << i;
    }

    // Packing must reproduce every byte, including the zero gaps, because PACKED starts from
    // zeros.
    EXPECT_EQ(PACKED(reg_access_hca_resource_dump_ext, dump), image);
}

TEST(ResourceDumpLayout, PackWritesOnlyTheBitsOfItsFields)
{
    // Starting from 0xFF shows which bytes pack touches: the zero record clears field bits and
    // leaves every other bit set.
    Image image(256, 0xFF);
    reg_access_hca_resource_dump_ext zero{};
    reg_access_hca_resource_dump_ext_pack(&zero, image.data());

    EXPECT_EQ(image[0], 0x1F);  // bits 0-2 are fields, 3-7 are not
    EXPECT_EQ(image[1], 0xF0);  // seq_num is the low nibble
    EXPECT_EQ(image[2], 0x00);
    // Bytes 4 and 5 belong to no field and keep 0xFF.
    EXPECT_EQ(image[4], 0xFF);
    EXPECT_EQ(image[5], 0xFF);
    // Bytes 20 to 23, the gap after num_of_obj1, also keep 0xFF.
    for (int i = 20; i < 24; ++i) {
        EXPECT_EQ(image[i], 0xFF) << "byte " << i;
    }
    // From device_opaque onward every byte is made of field bits, so all are cleared.
    for (int i = 24; i < 256; ++i) {
        EXPECT_EQ(image[i], 0x00) << "byte " << i;
    }
}

// Captures a printer's output as a string. A negative indent selects the dump function, and any
// other value selects the print function with that indent.
std::string Printed(const reg_access_hca_resource_dump_ext& dump, int indent)
{
    char* text = nullptr;
    size_t length = 0;
    // open_memstream gives a stream over a growing buffer. The text and length are final only
    // after fclose, and the buffer must then be freed by the caller.
    FILE* stream = open_memstream(&text, &length);
    if (indent < 0) {
        reg_access_hca_resource_dump_ext_dump(&dump, stream);
    } else {
        reg_access_hca_resource_dump_ext_print(&dump, stream, indent);
    }
    fclose(stream);
    std::string printed(text, length);
    free(text);
    return printed;
}

TEST(ResourceDumpLayout, PrintsOneLinePerFieldInLayoutOrder)
{
    const Image image = ResourceDumpImage();
    auto dump = UNPACKED(reg_access_hca_resource_dump_ext, image);

    // Each value is printed in hex. 32-bit fields are padded to eight digits (size 0x00000100) and
    // narrower ones are not (seq_num 0xc). segment_type is listed first even though more_dump
    // holds the top bit of byte 0.
    std::string expected =
        "\t\t======== reg_access_hca_resource_dump_ext ========\n"
        "\t\tsegment_type         : 0x1234\n"
        "\t\tseq_num              : 0xc\n"
        "\t\tvhca_id_valid        : 0x1\n"
        "\t\tinline_dump          : 0x0\n"
        "\t\tmore_dump            : 0x1\n"
        "\t\tvhca_id              : 0xbeef\n"
        "\t\tindex1               : 0x01020304\n"
        "\t\tindex2               : 0xfffffffe\n"
        "\t\tnum_of_obj2          : 0x8000\n"
        "\t\tnum_of_obj1          : 0x1\n"
        "\t\tdevice_opaque        : 0x8877665544332211\n"
        "\t\tmkey                 : 0xcafef00d\n"
        "\t\tsize                 : 0x00000100\n"
        "\t\taddress              : 0xfedcba9876543210\n";
    for (int i = 0; i < 52; ++i) {
        char line[64];
        // Array elements print one per line, with a three-digit index suffix on the name.
        snprintf(line, sizeof(line), "\t\tinline_data_%03d     : 0x%08x\n", i, dump.inline_data[i]);
        expected += line;
    }
    // An indent of 2 puts two tabs before every line.
    EXPECT_EQ(Printed(dump, 2), expected);
}

TEST(ResourceDumpLayout, DumpPrintsWithoutIndent)
{
    reg_access_hca_resource_dump_ext dump{};
    dump.mkey = 0xF00D;
    std::string printed = Printed(dump, -1);
    // rfind from position 0 can match only at the start, so this checks that the output begins
    // with the header and the first field.
    EXPECT_EQ(printed.rfind("======== reg_access_hca_resource_dump_ext ========\nsegment_type         : 0x0\n", 0), 0u);
    EXPECT_NE(printed.find("\nmkey                 : 0x0000f00d\n"), std::string::npos);
    // Without an indent no tab appears anywhere in the output.
    EXPECT_EQ(printed.find('\t'), std::string::npos);
}

// The positions the device-node helper tool relies on: dword n is bytes 4n
// to 4n + 3, bit 31 the most significant.
TEST(PortLayouts, FieldsSitWhereTheHelperToolReadsThem)
{
    // Each image is zero except for the bytes set, so the other fields read 0 and pack back to the
    // same bytes.
    Image pllp(24);
    pllp[1] = 0x07;  // dword 0 bits 23..16
    pllp[2] = 0x02;  // dword 0 bits 9..0 cross into byte 3
    pllp[3] = 0x9A;
    pllp[6] = 0x03;  // dword 1 bits 11..8
    pllp[7] = 0x0F;  // dword 1 bits 3..0
    auto port = UNPACKED(reg_access_hca_pllp_reg_ext, pllp);
    EXPECT_EQ(port.local_port, 7);
    // 0x02 in byte 2 and 0x9A in byte 3 make the 10-bit value 0x29A.
    EXPECT_EQ(port.label_port, 0x29A);
    EXPECT_EQ(port.ipil, 3);
    EXPECT_EQ(port.split, 0xF);
    EXPECT_EQ(PACKED(reg_access_hca_pllp_reg_ext, port), pllp);

    Image ppcr(16);
    // local_port 1 is in byte 1.
    ppcr[1] = 0x01;
    ppcr[9] = 0x05;  // dword 2 bits 18..16
    auto plane = UNPACKED(reg_access_hca_ppcr_reg_ext, ppcr);
    EXPECT_EQ(plane.local_port, 1);
    EXPECT_EQ(plane.plane, 5);
    EXPECT_EQ(PACKED(reg_access_hca_ppcr_reg_ext, plane), ppcr);

    Image pmaos(16);
    pmaos[1] = 0x21;  // module
    pmaos[4] = 0x20;  // dword 1 bit 29
    auto module = UNPACKED(reg_access_hca_pmaos_reg_ext, pmaos);
    EXPECT_EQ(module.module, 0x21);
    EXPECT_EQ(module.secondary, 1);
    EXPECT_EQ(module.ee, 0);
    EXPECT_EQ(module.rev_incompatible, 0);
    EXPECT_EQ(PACKED(reg_access_hca_pmaos_reg_ext, module), pmaos);

    Image pmdr(72);
    pmdr[68] = 0x80;  // dword 17 bit 31
    auto system = UNPACKED(reg_access_hca_pmdr_reg_ext, pmdr);
    EXPECT_EQ(system.system_type, 1);
    EXPECT_EQ(system.unnamed_545, 0);
    EXPECT_EQ(PACKED(reg_access_hca_pmdr_reg_ext, system), pmdr);
}

TEST(PortLayouts, LaneMappingsAreNestedRecordsOfOneWordEach)
{
    Image pmlp(64);
    pmlp[0] = 0x90;  // rxtx 1 (bit 0), m_lane_m 1 (bit 3)
    pmlp[1] = 0x01;  // local_port
    pmlp[3] = 0x04;  // width
    pmlp[7] = 0x11;  // lane 0 module
    // Lane n's word starts at byte 4 + 4n, so lane 5 occupies bytes 24 to 27 and lane 7 starts at
    // byte 32.
    pmlp[4 + 4 * 5 + 2] = 0x70;  // lane 5 sub_module 7, bits 16..19 of its word
    pmlp[4 + 4 * 5 + 1] = 0x03;  // lane 5 tx_lane 3, bits 12..15
    pmlp[4 + 4 * 7 + 0] = 0x40;  // lane 7 bidi_map
    auto ports = UNPACKED(reg_access_hca_pmlp_reg_ext, pmlp);
    EXPECT_EQ(ports.rxtx, 1);
    EXPECT_EQ(ports.m_lane_m, 1);
    EXPECT_EQ(ports.local_port, 1);
    EXPECT_EQ(ports.width, 4);
    EXPECT_EQ(ports.lane_module_mapping[0].module, 0x11);
    EXPECT_EQ(ports.lane_module_mapping[5].sub_module, 7);
    EXPECT_EQ(ports.lane_module_mapping[5].tx_lane, 3);
    EXPECT_EQ(ports.lane_module_mapping[7].bidi_map, 1);
    // Lane 6 was left zero, which shows that neighbouring lane records do not spill into it.
    EXPECT_EQ(ports.lane_module_mapping[6].module, 0);
    EXPECT_EQ(PACKED(reg_access_hca_pmlp_reg_ext, ports), pmlp);
}

TEST(PortLayouts, PartNumberIsTwentyBytesFromByte32)
{
    Image msgi(128);
    const char part[] = "ZK-PART-NUMBER-00123";  // 20 characters
    // Only the 20 characters are copied, not the terminating zero.
    memcpy(&msgi[32], part, 20);
    msgi[23] = 'x';  // last byte of the array before
    msgi[52] = 'y';  // between two arrays
    auto info = UNPACKED(reg_access_hca_msgi_ext, msgi);
    // part_number has no terminator, so exactly 20 bytes are compared.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.part_number), 20), part);
    EXPECT_EQ(info.unnamed_0[23], 'x');
    // The y at byte 52 does not reach unnamed_448[0], so that gap is not part of the next array.
    EXPECT_EQ(info.unnamed_448[0], 0);
    msgi[52] = 0;  // between the arrays: not a field, so not packed back
    EXPECT_EQ(PACKED(reg_access_hca_msgi_ext, info), msgi);
}

TEST(TracerLayouts, ByteArraysAndWordArraysSitAtTheirBytes)
{
    Image mteim(48);
    // Eight one-byte elements fill bytes 12 to 19, each with its own value.
    for (int i = 0; i < 8; ++i) {
        mteim[12 + i] = static_cast<uint8_t>(0xE0 + i);
    }
    mteim[9] = 0x40;  // first_dpa_core_event_id
    auto events = UNPACKED(reg_access_hca_mteim_reg_ext, mteim);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(events.first_tile_core_event_id[i], 0xE0 + i);
    }
    EXPECT_EQ(events.first_dpa_core_event_id, 0x40);
    EXPECT_EQ(PACKED(reg_access_hca_mteim_reg_ext, events), mteim);

    Image mtie(48);
    mtie[3] = 0x03;   // enable_all
    mtie[6] = 0x12;   // log_delay
    mtie[7] = 0x34;
    // Bitmask words run from byte 16, four bytes each, most significant byte first. Byte 19 is the
    // low byte of word 0, and byte 44 is the top byte of word 7.
    mtie[19] = 0x01;  // source_id_bitmask[0] = 1
    mtie[44] = 0x80;  // source_id_bitmask[7] top bit
    auto enables = UNPACKED(reg_access_hca_mtie_ext, mtie);
    EXPECT_EQ(enables.enable_all, 3);
    EXPECT_EQ(enables.log_delay, 0x1234);
    EXPECT_EQ(enables.source_id_bitmask[0], 1u);
    EXPECT_EQ(enables.source_id_bitmask[7], 0x80000000u);
    EXPECT_EQ(PACKED(reg_access_hca_mtie_ext, enables), mtie);

    Image mcam(72);
    mcam[3] = 0x02;   // access_reg_group
    mcam[1] = 0x05;   // feature_group
    // The mask words are big-endian. mng_feature_cap_mask[3] ends at byte 55, so that array starts
    // at byte 40.
    mcam[8] = 0x81;   // mng_access_reg_cap_mask[0]
    mcam[55] = 0x42;  // mng_feature_cap_mask[3]
    auto caps = UNPACKED(reg_access_hca_mcam_reg_ext, mcam);
    EXPECT_EQ(caps.access_reg_group, 2);
    EXPECT_EQ(caps.feature_group, 5);
    EXPECT_EQ(caps.mng_access_reg_cap_mask[0], 0x81000000u);
    EXPECT_EQ(caps.mng_feature_cap_mask[3], 0x42u);
    EXPECT_EQ(PACKED(reg_access_hca_mcam_reg_ext, caps), mcam);
}

// Integer arrays of every element size, at byte offsets of any alignment and
// with counts that leave a remainder after whole 16-byte blocks.
#define integer_arrays_FIELDS(X)            \
    X(INTEGER_ARRAY, bytes, 5, 0, 1)        \
    X(INTEGER_ARRAY, halves, 9, 40, 2)      \
    X(INTEGER_ARRAY, triples, 3, 184, 3)    \
    X(INTEGER_ARRAY, words, 7, 256, 4)      \
    X(INTEGER_ARRAY, doubles, 3, 480, 8)    \
    X(INTEGER_ARRAY, sextets, 2, 672, 6)
// The field offsets are in bits: 40 is byte 5, 184 is byte 23, 256 is byte 32, 480 is byte 60 and
// 672 is byte 84. Each array starts where the previous one ends. The last array, two 6-byte
// elements from byte 84, ends at byte 96, the size given here.
ZTK_LAYOUT(integer_arrays, 96)

// The big-endian number in count bytes from byte at.
uint64_t BigEndianAt(const Image& image, size_t at, size_t count)
{
    // Bytes are read most significant first. count must be at most 8 for the result to fit.
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        value = value << 8 | image[at + i];
    }
    return value;
}

TEST(IntegerArrays, EveryElementSizeReadsAndWritesItsBigEndianBytes)
{
    Image image(integer_arrays_size());
    for (size_t i = 0; i < image.size(); ++i) {
        // 0x11 * (i % 15) + i / 15 + 1 is non-zero and different for each of the 96 bytes, because
        // i / 15 stays under 17. A shifted or missed byte therefore changes the result. Byte 16,
        // for example, is 0x11 + 1 + 1 = 0x13.
        image[i] = static_cast<uint8_t>(0x11 * (i % 15) + i / 15 + 1);
    }
    auto arrays = UNPACKED(integer_arrays, image);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(arrays.bytes[i], BigEndianAt(image, i, 1)) << i;
    }
    for (size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(arrays.halves[i], BigEndianAt(image, 5 + 2 * i, 2)) << i;
    }
    for (size_t i = 0; i < 3; ++i) {
        // triples begin at byte 23, right after the nine halves end at byte 22.
        EXPECT_EQ(arrays.triples[i], BigEndianAt(image, 23 + 3 * i, 3)) << i;
    }
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(arrays.words[i], BigEndianAt(image, 32 + 4 * i, 4)) << i;
    }
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(arrays.doubles[i], BigEndianAt(image, 60 + 8 * i, 8)) << i;
    }
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(arrays.sextets[i], BigEndianAt(image, 84 + 6 * i, 6)) << i;
    }
    EXPECT_EQ(PACKED(integer_arrays, arrays), image);

    // Only the low six bytes of a wider value are stored, so bytes 90 to 95 hold 0xCCDDEEFF0011.
    arrays.sextets[1] = 0xAABBCCDDEEFF0011;
    Image wide = PACKED(integer_arrays, arrays);
    EXPECT_EQ(BigEndianAt(wide, 90, 6), 0xCCDDEEFF0011u) << "the low bytes of a value wider than its element";
}

TEST(TracerLayouts, StringDatabasesAreEightByteRecordsFromByte16)
{
    Image cap(132);
    cap[0] = 0xC0;  // trace_owner, trace_to_memory
    cap[11] = 0x1A;  // log_max_trace_buffer_size
    // Record n starts at byte 16 + 8n. Its base address is the record's bytes 0 to 3, so 0xAB and
    // 0xCD make 0xAB0000CD.
    cap[16 + 8 * 2 + 0] = 0xAB;  // string_db_param[2] base address
    cap[16 + 8 * 2 + 3] = 0xCD;
    // The record's size bytes 5 to 7 are 01 00 02, which gives 0x010002.
    cap[16 + 8 * 2 + 5] = 0x01;  // size, 24 bits from byte 5
    cap[16 + 8 * 2 + 7] = 0x02;
    cap[16 + 8 * 7 + 7] = 0x09;
    auto tracer = UNPACKED(reg_access_hca_mtrc_cap_reg_ext, cap);
    EXPECT_EQ(tracer.trace_owner, 1);
    EXPECT_EQ(tracer.trace_to_memory, 1);
    EXPECT_EQ(tracer.log_max_trace_buffer_size, 0x1A);
    EXPECT_EQ(tracer.string_db_param[2].string_db_base_address, 0xAB0000CDu);
    EXPECT_EQ(tracer.string_db_param[2].string_db_size, 0x010002u);
    EXPECT_EQ(tracer.string_db_param[7].string_db_size, 9u);
    EXPECT_EQ(PACKED(reg_access_hca_mtrc_cap_reg_ext, tracer), cap);
}

TEST(TracerLayouts, PackKeepsTheLowBitsOfValuesWiderThanTheirField)
{
    reg_access_hca_mtrc_ctrl_reg_ext ctrl{};
    // 7 does not fit the two-bit trace_status field, so 3 is stored.
    ctrl.trace_status = 7;
    ctrl.arm_event = 1;
    ctrl.current_timestamp_52_32 = 0xFFFFFFFF;
    Image image = PACKED(reg_access_hca_mtrc_ctrl_reg_ext, ctrl);
    EXPECT_EQ(image[0], 0xC8);  // trace_status 3, arm_event at bit 4
    // Byte 8 holds no part of the timestamp, which starts at bit 75 in byte 9. The 21 bits are the
    // low five bits of byte 9 followed by bytes 10 and 11: 5 + 8 + 8.
    EXPECT_EQ(image[8], 0x00);
    EXPECT_EQ(image[9], 0x1F);  // 21 bits from bit 75
    EXPECT_EQ(image[10], 0xFF);
    EXPECT_EQ(image[11], 0xFF);
    auto back = UNPACKED(reg_access_hca_mtrc_ctrl_reg_ext, image);
    EXPECT_EQ(back.trace_status, 3);
    EXPECT_EQ(back.current_timestamp_52_32, 0x1FFFFFu);

    reg_access_hca_mtdc_ext mtdc{};
    // tlb_addr_lsb takes the top 20 bits of bytes 12 to 15, so those bytes read FF FF F0 00.
    // hw_pointer follows in bytes 16 to 19.
    mtdc.tlb_addr_lsb = 0xFFFFFFFF;
    mtdc.hw_pointer = 0x11223344;
    Image pointers = PACKED(reg_access_hca_mtdc_ext, mtdc);
    const uint8_t expected[] = {0xFF, 0xFF, 0xF0, 0x00, 0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(Image(pointers.begin() + 12, pointers.begin() + 20), Image(std::begin(expected), std::end(expected)));
    EXPECT_EQ(UNPACKED(reg_access_hca_mtdc_ext, pointers).tlb_addr_lsb, 0xFFFFFu);
}

TEST(IdentityLayout, SectionsAreNestedAtTheirByteOffsets)
{
    Image mgir(160);
    // hw_info starts at byte 0, fw_info at byte 32, sw_info at byte 96 and dev_info at byte 128,
    // as the offsets below use them.
    mgir[0] = 0x00;  // device_hw_revision 0x00a0
    mgir[1] = 0xA0;
    mgir[10] = 0x02;  // hw_dev_id 0x021c
    mgir[11] = 0x1C;
    mgir[4] = 0x70;   // ib_mad_gen 7; num_ports 0x0ff runs on from the low nibble
    mgir[5] = 0xFF;
    mgir[32 + 1] = 0x16;  // fw major
    mgir[32 + 0] = 0x10;  // string_tlv
    // The 16 psid characters 'A' to 'P' fill fw_info bytes 16 to 31.
    for (int i = 0; i < 16; ++i) {
        mgir[32 + 16 + i] = static_cast<uint8_t>('A' + i);  // psid
    }
    mgir[32 + 55] = 0x4A;  // life_cycle_msb 4, encryption 1, life_cycle 2
    mgir[96 + 16] = 0x03;  // rom2 major
    mgir[96 + 18] = 0x12;  // rom2 build
    mgir[96 + 19] = 0x34;
    // dev_branch_tag is 28 bytes from byte 128. Index 27 holds 'a' + 27 % 26, which is 'b'.
    for (int i = 0; i < 28; ++i) {
        mgir[128 + i] = static_cast<uint8_t>('a' + i % 26);  // dev_branch_tag
    }
    auto id = UNPACKED(reg_access_hca_mgir_ext, mgir);
    EXPECT_EQ(id.hw_info.device_hw_revision, 0xA0);
    EXPECT_EQ(id.hw_info.hw_dev_id, 0x21C);
    EXPECT_EQ(id.hw_info.num_ports, 0xFF);
    EXPECT_EQ(id.hw_info.ib_mad_gen, 7);
    EXPECT_EQ(id.fw_info.major, 0x16);
    EXPECT_EQ(id.fw_info.string_tlv, 1);
    EXPECT_EQ(id.fw_info.psid[0], 'A');
    EXPECT_EQ(id.fw_info.psid[15], 'P');
    // Fields left unset in the image must read 0, even in the byte that carries the 0x4A pattern.
    EXPECT_EQ(id.fw_info.issu_able, 0);
    EXPECT_EQ(id.fw_info.pds, 0);
    EXPECT_EQ(id.fw_info.life_cycle_msb, 4);
    EXPECT_EQ(id.fw_info.sec_boot, 0);
    EXPECT_EQ(id.fw_info.encryption, 1);
    EXPECT_EQ(id.fw_info.life_cycle, 2);
    EXPECT_EQ(id.sw_info.rom2_version.major, 3);
    EXPECT_EQ(id.sw_info.rom2_version.build, 0x1234);
    EXPECT_EQ(id.dev_info.dev_branch_tag[27], 'b');
    EXPECT_EQ(PACKED(reg_access_hca_mgir_ext, id), mgir);
}

}  // namespace
