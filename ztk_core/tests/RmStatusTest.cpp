/*
 * Checks tqstatusToString, which turns a status code into "description [NAME]". The first test
 * pins the exact text of chosen codes. The second shows that codes next to named ones, but not
 * named themselves, get "Unknown error code!". The third expands the RM_STATUS_ROWS list and
 * checks three things for every row: the text is built from that row, warnings start with "WARNING
 * ", and no two rows share a text.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>

#include "ztk_core/device/rm_driver/RmStatus.h"

namespace {

TEST(RmStatusTest, TextsOfTheStatusesTheSystemProducesOrTreatsSpecially)
{
    const struct {
        TqStatus status;
        const char* text;
    } cases[] = {
        {0x0, "Success [TQ_OK]"},
        {0xFFFF, "Failure: Generic Error [TQ_ERR_GENERIC]"},
        {0x3, "System is busy, retry later [TQ_ERR_BUSY_RETRY]"},
        {0x17, "Generic busy error [TQ_ERR_IN_USE]"},
        {0x1A, "Ran out of a critical resource, other than memory [TQ_ERR_INSUFFICIENT_RESOURCES]"},
        {0x1B, "The requester does not have sufficient permissions [TQ_ERR_INSUFFICIENT_PERMISSIONS]"},
        {0x1F, "Invalid argument to call [TQ_ERR_INVALID_ARGUMENT]"},
        {0x22, "Given class-id not valid [TQ_ERR_INVALID_CLASS]"},
        {0x26, "Current device is not valid [TQ_ERR_INVALID_DEVICE]"},
        {0x2A, "Called function is not valid [TQ_ERR_INVALID_FUNCTION]"},
        {0x30, "Requested method not valid [TQ_ERR_INVALID_METHOD]"},
        {0x36, "Object parent is not valid [TQ_ERR_INVALID_OBJECT_PARENT]"},
        {0x37, "The offset passed is not valid [TQ_ERR_INVALID_OFFSET]"},
        {0x3A, "Invalid structure parameter [TQ_ERR_INVALID_PARAM_STRUCT]"},
        {0x3B, "At least one of the parameters passed is not valid [TQ_ERR_INVALID_PARAMETER]"},
        {0x3D, "Pointer not valid [TQ_ERR_INVALID_POINTER]"},
        {0x40, "Generic Error: Invalid state [TQ_ERR_INVALID_STATE]"},
        {0x4D, "More processing required for the given call [TQ_ERR_MORE_PROCESSING_REQUIRED]"},
        {0x51, "Out of memory [TQ_ERR_NO_MEMORY]"},
        {0x56, "Call not supported [TQ_ERR_NOT_SUPPORTED]"},
        {0x59, "Generic operating system error [TQ_ERR_OPERATING_SYSTEM]"},
        {0x65, "Call timed out [TQ_ERR_TIMEOUT]"},
        {0x66, "Call timed out, please retry later [TQ_ERR_TIMEOUT_RETRY]"},
        {0x74, "Tqlink Init Error [TQ_ERR_TQLINK_INIT_ERROR]"},
        {0x10001, "WARNING Hot switch [TQ_WARN_HOT_SWITCH]"},
        {0x10008, "WARNING value out of range [TQ_WARN_OUT_OF_RANGE]"},
    };
    for (const auto& c : cases) {
        // std::hex makes a failure print the code in hex, in the same form as the table.
        EXPECT_STREQ(tqstatusToString(c.status), c.text) << std::hex << c.status;
    }
}

TEST(RmStatusTest, CodesWithoutARowAreUnknown)
{
    // Each code sits next to named ones, such as 0x10000 and 0x10009 on either side of the
    // warnings and 0xFFFE just below 0xFFFF. Their failing shows the lookup is exact, not by
    // range.
    for (TqStatus status : {0x73u, 0x7Eu, 0x10000u, 0x10009u, 0xFFFEu, 0xFFFFFFFFu}) {
        EXPECT_STREQ(tqstatusToString(status), "Unknown error code!") << std::hex << status;
    }
}

TEST(RmStatusTest, EveryNamedStatusHasItsOwnTextEndingInItsName)
{
    // STATUS_ROW makes each row's status the named constant itself and its name the constant's
    // spelling, so this table follows RM_STATUS_ROWS without retyping any code.
    const struct {
        TqStatus status;
        const char* name;
        const char* description;
    } rows[] = {
#define STATUS_ROW(code, name, description) {name, #name, description},
        RM_STATUS_ROWS(STATUS_ROW)
#undef STATUS_ROW
    };
    // The set keeps only distinct texts; its size equalling the row count below proves no two
    // statuses share a text.
    std::set<std::string> texts;
    for (const auto& row : rows) {
        const std::string text = tqstatusToString(row.status);
        EXPECT_EQ(text, std::string(row.description) + " [" + row.name + "]");
        // A name starting with TQ_WARN_ and a text starting with "WARNING " must go together, in
        // both directions.
        EXPECT_EQ(std::string(row.name).rfind("TQ_WARN_", 0) == 0, text.rfind("WARNING ", 0) == 0) << text;
        texts.insert(text);
    }
    // Pins the row count at 134, so adding or removing a status means changing both numbers here.
    EXPECT_EQ(std::size(rows), 134u);
    EXPECT_EQ(texts.size(), 134u);
}

}  // namespace
