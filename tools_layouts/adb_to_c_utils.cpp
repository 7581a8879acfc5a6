#include "tools_layouts/adb_to_c_utils.h"

#include <cstdlib>

uint32_t adb2c_calc_array_field_address(uint32_t start_bit_offset, uint32_t arr_elemnt_size, uint32_t arr_idx,
                                        uint32_t parent_node_size, int is_big_endian_arr)
{
    if (arr_elemnt_size > 32) {
        // A malformed layout description, not a run-time condition: stop even
        // in builds that compile assert() away.
        if (arr_elemnt_size % 32 != 0) {
            fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", __FILE__, __LINE__, __func__,
                    "!(arr_elemnt_size % 32)");
            abort();
        }
        return start_bit_offset + arr_elemnt_size * arr_idx;
    }

    // Unsigned 32-bit arithmetic throughout: an element that falls before its
    // word's start wraps and is moved on to the following word.
    uint32_t offset;
    if (is_big_endian_arr) {
        offset = start_bit_offset - arr_elemnt_size * arr_idx;
        if (start_bit_offset / 32 != offset / 32) {
            offset += (start_bit_offset / 32 - offset / 32) * 64;
        }
    } else {
        offset = start_bit_offset + arr_elemnt_size * arr_idx;
    }
    uint32_t word_width = parent_node_size < 32 ? parent_node_size : 32;
    return word_width - arr_elemnt_size + (offset / 32) * 32 - offset % 32;
}

void adb2c_print_tabs(FILE* fd, int count)
{
    for (int i = 0; i < count; ++i) {
        fputc('\t', fd);
    }
}
