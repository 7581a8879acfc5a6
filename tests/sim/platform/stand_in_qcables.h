#pragma once

/* What the stand-in cables plug-in was asked, for the tests to look at, and
 * the few answers that are the plug-in's own rather than the device's. */

#include <stdint.h>

struct stand_in_record {
    int opens;
    int closes;
    int chip_opens;
    int port;
    int chip_index;
    int chip_sub_index;
    int missing_bytes; /* what block transfers leave undone */
    unsigned int last_write_address;
    uint32_t last_write_value;
    uint32_t chip_id_word; /* a chip's id word when not 0 */
    /* register accesses through cdb_maccess_reg */
    int cdb_accesses;
    uint16_t cdb_register_id;
    int cdb_method;
    uint32_t cdb_size;
    uint32_t chip_id; /* what a chip open reports in the handle */
};
