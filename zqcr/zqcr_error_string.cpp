/*
 * Maps a library status code to its message by expanding the shared code list into one switch case
 * per code.
 */
#include "zqcr/zqcr_error_string.h"

#include "tools_layouts/zqcr_error_codes.h"

const char* zqcr_error_string(uint32_t code)
{
    switch (code) {
#define ZQCR_ERROR_TEXT_CASE_(name, value, text) \
    case name:                                   \
        return text;
        ZQCR_ERROR_CODES(ZQCR_ERROR_TEXT_CASE_)
#undef ZQCR_ERROR_TEXT_CASE_
    default:
        return "Unknown error code";
    }
}
