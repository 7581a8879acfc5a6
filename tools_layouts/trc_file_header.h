#pragma once

// Header of a trace file: 16448 bytes, then the raw 64-bit events. Its
// integers are big-endian like every register image; readers use only the
// device id, the event count and the names, and check nothing else.

#include "tools_layouts/layout_fields.h"

#define trc_file_header_FIELDS(X)                \
    X(TEXT, magic, 0, 4)                         \
    X(INTEGER_ARRAY, words, 8, 128, 4)           \
    X(FIELD, collect_mode_minus_1, 412, 4)       \
    X(FIELD, mem_access_minus_1, 408, 4)         \
    X(FIELD, flag, 407, 1)                       \
    X(TEXT_ARRAY, event_names, 256, 64, 64)
ZTK_LAYOUT(trc_file_header, 16448)

using TrcFileHeader = trc_file_header;

// What each of the eight header words holds.
enum trc_file_header_word {
    TRC_WORD_VERSION = 0,           // 2
    TRC_WORD_FORMAT = 1,            // 8080
    TRC_WORD_HW_DEVICE_ID = 3,
    TRC_WORD_EVENT_COUNT = 4,       // events that follow the header
    TRC_WORD_PTR_CHUNK_SIZE = 5,
    TRC_WORD_TIMESTAMP_EVENT_ID = 6,
};
