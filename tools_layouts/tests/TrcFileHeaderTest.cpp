/*
 * Packs and unpacks the 16448-byte trace-file header and checks the image byte by byte.
 * WrittenHeader fills a zeroed header with fixed words and the two mode values. Packed turns that
 * header into a byte vector through trc_file_header_pack. The tests then read offsets in the
 * vector, or turn it back into a struct with trc_file_header_unpack. The image is 64 fixed bytes
 * followed by 256 name slots of 64 bytes each.
 */
#include "tools_layouts/trc_file_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The header is 16 KiB; keep it off the stack.
std::unique_ptr<TrcFileHeader> WrittenHeader(uint8_t collect_mode, uint8_t mem_access)
{
    auto header = std::make_unique<TrcFileHeader>();
    // Zeroing first makes every word, nibble and name slot not set below pack as zero bytes.
    memset(header.get(), 0, sizeof(TrcFileHeader));
    strcpy(header->magic, "Krx");
    header->words[TRC_WORD_VERSION] = 2;
    header->words[TRC_WORD_FORMAT] = 8080;
    header->words[TRC_WORD_HW_DEVICE_ID] = 0x21C;
    header->words[TRC_WORD_EVENT_COUNT] = 1000;
    header->words[TRC_WORD_PTR_CHUNK_SIZE] = 0x40;
    header->words[TRC_WORD_TIMESTAMP_EVENT_ID] = 0x1FF;
    // The struct keeps each mode less one, so mode 1 is stored as 0; the cast wraps a mode of 0 to
    // 255.
    header->collect_mode_minus_1 = static_cast<uint8_t>(collect_mode - 1);
    header->mem_access_minus_1 = static_cast<uint8_t>(mem_access - 1);
    header->flag = 1;
    return header;
}

Bytes Packed(const TrcFileHeader& header)
{
    Bytes image(trc_file_header_size());
    trc_file_header_pack(&header, image.data());
    return image;
}

TEST(TrcFileHeader, FixedPartOfAFifoCollection)
{
    // 64 fixed bytes plus 256 names of 64 bytes: 64 + 16384 = 16448.
    ASSERT_EQ(trc_file_header_size(), 16448u);
    Bytes image = Packed(*WrittenHeader(1 /* FIFO */, 1 /* OB_GW */));

    EXPECT_EQ(Bytes(image.begin(), image.begin() + 16), (Bytes{'K', 'r', 'x', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The eight words sit at bytes 16 to 48, four big-endian bytes each: 8080 is 0x1F90, 1000 is
    // 0x03E8, and the unset words 2 and 7 are zero.
    EXPECT_EQ(Bytes(image.begin() + 16, image.begin() + 48),
              (Bytes{0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x1F, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x1C,
                     0x00, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00, 0x00}));
    // Byte 50 holds the flag; byte 51 holds both modes less one, which are 0 for FIFO and OB_GW.
    EXPECT_EQ(Bytes(image.begin() + 48, image.begin() + 64),
              (Bytes{0, 0, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(image.begin() + 64, image.end()), Bytes(16384, 0)) << "no names configured";
}

TEST(TrcFileHeader, ModeNibblesOfAPerformanceMonitorCollection)
{
    Bytes image = Packed(*WrittenHeader(2 /* MEM */, 4 /* PERFMON */));
    EXPECT_EQ(image[50], 0x01);
    // Mode 2 and access 4 are stored as 1 and 3: the access value goes in the high nibble and the
    // collect mode in the low one, giving 0x31.
    EXPECT_EQ(image[51], 0x31);

    auto back = std::make_unique<TrcFileHeader>();
    trc_file_header_unpack(back.get(), image.data());
    EXPECT_EQ(back->collect_mode_minus_1, 1);
    EXPECT_EQ(back->mem_access_minus_1, 3);
    EXPECT_EQ(back->flag, 1);
}

TEST(TrcFileHeader, EventNamesFillSixtyFourByteSlots)
{
    auto header = WrittenHeader(1, 1);
    const std::string longest(64, 'L');
    strcpy(header->event_names[0], "FW_EVENT_A");
    // 65 bytes copy the 64 letters and their terminator.
    memcpy(header->event_names[1], longest.c_str(), 65);
    strcpy(header->event_names[255], "last");
    strcpy(header->event_names[2], "ab");
    memcpy(header->event_names[2] + 3, "stale", 5);  // behind the NUL: not part of the name

    Bytes image = Packed(*header);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[64])), "FW_EVENT_A");
    // Slot 1 spans bytes 128 to 192 and is filled completely, so in the image its name carries no
    // terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[128]), 64), longest);
    EXPECT_EQ(image[192], 'a') << "no NUL between a full slot and the next";
    // Pack copies a name only up to its NUL and zero-fills the rest of the slot, so the stale
    // bytes behind "ab" never reach the image.
    EXPECT_EQ(Bytes(image.begin() + 194, image.begin() + 256), Bytes(62, 0));
    // Slot 255 starts at 64 + 64 * 255 = 16384, the last 64 bytes of the image.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[64 + 64 * 255]), 4), "last");

    auto back = std::make_unique<TrcFileHeader>();
    // Filling the target with 0x5A makes the checks below pass only if unpack writes each
    // terminator and clears empty slots itself.
    memset(back.get(), 0x5A, sizeof(TrcFileHeader));
    trc_file_header_unpack(back.get(), image.data());
    EXPECT_STREQ(back->magic, "Krx");
    EXPECT_EQ(back->words[TRC_WORD_EVENT_COUNT], 1000u);
    EXPECT_STREQ(back->event_names[0], "FW_EVENT_A");
    EXPECT_EQ(std::string(back->event_names[1]), longest);
    EXPECT_STREQ(back->event_names[2], "ab");
    EXPECT_STREQ(back->event_names[3], "");
    EXPECT_STREQ(back->event_names[255], "last");
}

TEST(TrcFileHeader, AnyTagUnpacksToFourCharacters)
{
    Bytes image(trc_file_header_size());
    // Only the four tag bytes are set and nothing follows them, yet unpack still ends magic after
    // four characters.
    memcpy(image.data(), "ABCD", 4);
    auto back = std::make_unique<TrcFileHeader>();
    trc_file_header_unpack(back.get(), image.data());
    EXPECT_STREQ(back->magic, "ABCD");
}

}  // namespace
