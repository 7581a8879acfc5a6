/*
 * Turns a status code into text by scanning, in order, a table built from RM_STATUS_ROWS; each
 * text is the row's description followed by its bracketed name.
 */
#include "ztk_core/device/rm_driver/RmStatus.h"

namespace {

struct StatusRow {
    TqStatus code;
    const char* text;
};

// For example, the TQ_OK row becomes {0x0, "Success [TQ_OK]"} by string-literal concatenation.
#define RM_STATUS_TEXT(code, name, text) {code, text " [" #name "]"},
constexpr StatusRow kStatusRows[] = {
    RM_STATUS_ROWS(RM_STATUS_TEXT)
    {0xFFFFFFFF, "Unknown error code!"},
};
#undef RM_STATUS_TEXT

}  // namespace

const char* tqstatusToString(TqStatus status)
{
    // The first matching row wins, so a code listed twice always gets its earlier text.
    for (const StatusRow& row : kStatusRows) {
        if (row.code == status) {
            return row.text;
        }
    }
    return "Unknown error code!";
}
