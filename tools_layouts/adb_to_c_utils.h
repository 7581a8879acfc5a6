#pragma once

// Bit helpers under every register layout. A register image is a big-endian
// bit string: bit position p is bit 7 - p % 8 of byte p / 8, so position 0 is
// the most significant bit of byte 0 and a field's most significant bit sits
// at its position. The put/get helpers are inline so that the constant
// positions of a generated layout fold into a few loads, shifts and stores.

#include <cstdint>
#include <cstdio>
#include <cstring>

// The bytes a field touches (at most five) as one number, their first byte
// most significant. Only those bytes are read or written, so a field at the
// end of an image never reaches past it.
struct adb2c_field_window {
    uint32_t first_byte;
    uint32_t byte_count;
    uint32_t shift;  // bits of the window below the field
};

inline adb2c_field_window adb2c_window_of(uint32_t bit_offset, uint32_t field_size)
{
    uint32_t first = bit_offset / 8;
    uint32_t count = (bit_offset + field_size - 1) / 8 - first + 1;
    return {first, count, count * 8 - bit_offset % 8 - field_size};
}

// Writes the low field_size bits (1 to 32) of field_value into the field at
// bit_offset and leaves every other bit of the image as it was.
inline void adb2c_put_bits(uint8_t* buff, uint32_t bit_offset, uint32_t field_size, uint32_t field_value)
{
    const adb2c_field_window w = adb2c_window_of(bit_offset, field_size);
    uint64_t window = 0;
    for (uint32_t i = 0; i < w.byte_count; ++i) {
        window = (window << 8) | buff[w.first_byte + i];
    }
    const uint64_t mask = ((uint64_t{1} << field_size) - 1) << w.shift;
    window = (window & ~mask) | ((uint64_t{field_value} << w.shift) & mask);
    for (uint32_t i = w.byte_count; i-- > 0;) {
        buff[w.first_byte + i] = static_cast<uint8_t>(window);
        window >>= 8;
    }
}

// Reads the field of field_size bits (1 to 32) at bit_offset.
inline uint32_t adb2c_get_bits(const uint8_t* buff, uint32_t bit_offset, uint32_t field_size)
{
    const adb2c_field_window w = adb2c_window_of(bit_offset, field_size);
    uint64_t window = 0;
    for (uint32_t i = 0; i < w.byte_count; ++i) {
        window = (window << 8) | buff[w.first_byte + i];
    }
    return static_cast<uint32_t>((window >> w.shift) & ((uint64_t{1} << field_size) - 1));
}

// Writes the low byte_size bytes (1 to 8) of value, most significant first,
// from byte bit_offset / 8 on.
inline void adb2c_put_integer(uint8_t* buff, uint32_t bit_offset, uint32_t byte_size, uint64_t value)
{
    uint8_t* out = buff + bit_offset / 8;
    // Whole words and double words, the common case, as one swapped store.
    if (byte_size == 4) {
        uint32_t big = __builtin_bswap32(static_cast<uint32_t>(value));
        memcpy(out, &big, 4);
        return;
    }
    if (byte_size == 8) {
        uint64_t big = __builtin_bswap64(value);
        memcpy(out, &big, 8);
        return;
    }
    for (uint32_t i = 0; i < byte_size; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * (byte_size - 1 - i)));
    }
}

// Reads byte_size bytes (1 to 8) from byte bit_offset / 8 on as a big-endian number.
inline uint64_t adb2c_get_integer(const uint8_t* buff, uint32_t bit_offset, uint32_t byte_size)
{
    const uint8_t* in = buff + bit_offset / 8;
    if (byte_size == 4) {
        uint32_t big;
        memcpy(&big, in, 4);
        return __builtin_bswap32(big);
    }
    if (byte_size == 8) {
        uint64_t big;
        memcpy(&big, in, 8);
        return __builtin_bswap64(big);
    }
    uint64_t value = 0;
    for (uint32_t i = 0; i < byte_size; ++i) {
        value = (value << 8) | in[i];
    }
    return value;
}

// Bit position of element arr_idx of an array whose element 0 is described
// the way the layout descriptions count it: for elements of up to 32 bits in
// a big-endian array, start_bit_offset counts from the least significant end
// of the element's 32-bit word (a byte array starts at 24). Elements wider
// than 32 bits must be whole words; anything else ends the program.
uint32_t adb2c_calc_array_field_address(uint32_t start_bit_offset, uint32_t arr_elemnt_size, uint32_t arr_idx,
                                        uint32_t parent_node_size, int is_big_endian_arr);

// Writes count tab characters; the indentation of the generated print functions.
void adb2c_print_tabs(FILE* fd, int count);
