/*
 * Checks the helpers that read and write bit fields and whole-byte integers in a big-endian byte
 * image, and the calculation of array element positions. Bit positions count from the most
 * significant bit of byte 0, so position 0 with width 1 is 0x80 in byte 0. Each bit case is
 * checked three ways: written into zeros, written into all ones to show that neighbouring bits
 * survive, and read back from an image whose other bits are all ones. Integer cases use bit
 * positions on byte boundaries. Array cases compare computed element positions against a fixed
 * table.
 */
#include "tools_layouts/adb_to_c_utils.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

using Image = std::array<uint8_t, 8>;

// One field: its position and width in bits, the value to write and the expected bytes. Only the
// leading bytes are listed, so the rest of the eight-byte image stays zero.
struct BitsCase {
    uint32_t position;
    uint32_t width;
    uint32_t value;
    Image image;  // the field written into a zeroed image
    Image mask;   // the bits the field occupies
};

// Expected images written out byte by byte, not through the helpers.
const BitsCase kBitsCases[] = {
    {20, 4, 0xA, {0, 0, 0x0A}, {0, 0, 0x0F}},
    {0, 1, 1, {0x80}, {0x80}},
    {22, 10, 0x29A, {0, 0, 0x02, 0x9A}, {0, 0, 0x03, 0xFF}},               // two bits of byte 2, all of byte 3
    {28, 8, 0xA5, {0, 0, 0, 0x0A, 0x50}, {0, 0, 0, 0x0F, 0xF0}},            // across a word boundary
    {4, 32, 0x12345678, {0x01, 0x23, 0x45, 0x67, 0x80}, {0x0F, 0xFF, 0xFF, 0xFF, 0xF0}},  // five bytes
    {0, 32, 0xDEADBEEF, {0xDE, 0xAD, 0xBE, 0xEF}, {0xFF, 0xFF, 0xFF, 0xFF}},
    {5, 11, 0x421, {0x04, 0x21}, {0x07, 0xFF}},
    {45, 3, 0x5, {0, 0, 0, 0, 0, 0x05}, {0, 0, 0, 0, 0, 0x07}},
    {20, 4, 0x1A, {0, 0, 0x0A}, {0, 0, 0x0F}},  // a wider value keeps its low bits
};

TEST(AdbBits, PutBitsWritesTheFieldMostSignificantBitFirst)
{
    for (const BitsCase& c : kBitsCases) {
        Image image{};
        adb2c_put_bits(image.data(), c.position, c.width, c.value);
        // The message carries position and width because one test runs every case.
        EXPECT_EQ(image, c.image) << "position " << c.position << " width " << c.width;
    }
}

TEST(AdbBits, PutBitsKeepsEveryOtherBit)
{
    for (const BitsCase& c : kBitsCases) {
        Image image;
        // Starting from all ones makes any bit cleared outside the field visible.
        image.fill(0xFF);
        adb2c_put_bits(image.data(), c.position, c.width, c.value);
        for (size_t i = 0; i < image.size(); ++i) {
            // Outside the mask each byte must still be 0xFF, and inside it must match the result
            // from a zeroed image. For position 20 width 4, byte 2 is ~0x0F | 0x0A = 0xFA.
            EXPECT_EQ(image[i], static_cast<uint8_t>(~c.mask[i] | c.image[i]))
                << "byte " << i << " of position " << c.position << " width " << c.width;
        }
    }
}

TEST(AdbBits, GetBitsReadsOnlyTheField)
{
    for (const BitsCase& c : kBitsCases) {
        Image image;
        // The field bits sit among all-one neighbours, so a read that strays past the field picks
        // up extra ones.
        for (size_t i = 0; i < image.size(); ++i) {
            image[i] = static_cast<uint8_t>(~c.mask[i] | c.image[i]);  // neighbours all ones
        }
        // Width 32 is handled apart because 1u << 32 is undefined. Otherwise the value is cut to
        // its width, so the 0x1A case expects 0xA.
        uint32_t field = c.width == 32 ? c.value : c.value & ((1u << c.width) - 1);
        EXPECT_EQ(adb2c_get_bits(image.data(), c.position, c.width), field)
            << "position " << c.position << " width " << c.width;
    }
}

// Position is in bits on a byte boundary, so 32 means byte 4. Bytes is the number of bytes stored.
struct IntegerCase {
    uint32_t position;
    uint32_t bytes;
    uint64_t value;
    Image image;  // the integer written over an image of 0xEE
};

TEST(AdbInteger, StoresBigEndianAtTheBytePosition)
{
    const IntegerCase cases[] = {
        {0, 8, 0x0102030405060708, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
        {32, 4, 0xFFFFFFFE, {0xEE, 0xEE, 0xEE, 0xEE, 0xFF, 0xFF, 0xFF, 0xFE}},
        {16, 2, 0xBEEF, {0xEE, 0xEE, 0xBE, 0xEF, 0xEE, 0xEE, 0xEE, 0xEE}},
        {8, 3, 0xABCDEF, {0xEE, 0xAB, 0xCD, 0xEF, 0xEE, 0xEE, 0xEE, 0xEE}},
        {56, 1, 0x1FF, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xFF}},  // low byte only
    };
    for (const IntegerCase& c : cases) {
        Image image;
        image.fill(0xEE);
        adb2c_put_integer(image.data(), c.position, c.bytes, c.value);
        EXPECT_EQ(image, c.image) << "position " << c.position;
        // Eight bytes is handled apart to avoid a shift by 64. A read returns only the stored
        // bytes, so 0x1FF stored in one byte reads back as 0xFF.
        uint64_t mask = c.bytes == 8 ? ~0ull : (1ull << (8 * c.bytes)) - 1;
        EXPECT_EQ(adb2c_get_integer(c.image.data(), c.position, c.bytes), c.value & mask);
    }
}

// Start offset, element size in bits, element index, parent size, endianness flag and expected bit
// position.
struct ArrayCase {
    uint32_t start;
    uint32_t element;
    uint32_t index;
    uint32_t parent;
    int big_endian;
    uint32_t position;
};

TEST(AdbArrayAddress, PlacesElementsAsTheLayoutDescriptionsCountThem)
{
    // For big-endian elements under 32 bits, the expected position is index times element size
    // whatever the start. Start 24 with 8-bit elements puts index 63 at 504, and start 28 with
    // 4-bit elements puts index 9 at 36. Elements of 32 bits or more add to the start: 32 + 5 * 32
    // = 192 and 128 + 3 * 64 = 320.
    const ArrayCase cases[] = {
        {24, 8, 0, 512, 1, 0},   {24, 8, 1, 512, 1, 8},      {24, 8, 2, 512, 1, 16},   {24, 8, 3, 512, 1, 24},
        {24, 8, 4, 512, 1, 32},  {24, 8, 63, 512, 1, 504},   {32, 32, 0, 512, 1, 32},  {32, 32, 5, 512, 1, 192},
        {0, 8, 1, 32, 0, 16},    {128, 64, 3, 1024, 1, 320}, {28, 4, 1, 32, 1, 4},     {28, 4, 9, 64, 1, 36},
    };
    for (const ArrayCase& c : cases) {
        EXPECT_EQ(adb2c_calc_array_field_address(c.start, c.element, c.index, c.parent, c.big_endian), c.position)
            << "start " << c.start << " element " << c.element << " index " << c.index;
    }
}

TEST(AdbArrayAddress, ByteArraysOfEveryParentWidthRunByteByByte)
{
    // Every index of a byte array that fits each parent width lands at 8 * i, for example indexes
    // 0 to 19 for 160 bits.
    for (uint32_t parent : {192u, 160u, 32u, 512u}) {
        for (uint32_t i = 0; i < parent / 8; ++i) {
            EXPECT_EQ(adb2c_calc_array_field_address(24, 8, i, parent, 1), 8 * i)
                << "parent " << parent << " element " << i;
        }
    }
}

TEST(AdbArrayAddressDeathTest, WideElementsMustBeWholeWords)
{
    // A 48-bit element is not a whole number of 32-bit words, so the call must end the process
    // with a message naming that check.
    EXPECT_DEATH(adb2c_calc_array_field_address(0, 48, 1, 512, 1), "arr_elemnt_size % 32");
}

}  // namespace
