// Built against the header alone: the codes must stand without any library.
#include "tools_layouts/zqcr_error_codes.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Compiling this line shows that reg_status_to_error can run in a constant expression and that it
// maps 0x70 to the internal-error code.
static_assert(reg_status_to_error(0x70) == ME_REG_ACCESS_FW_INTERNAL_ERROR, "usable in constant expressions");

struct StatusCase {
    int status;
    int code;
};

TEST(RegStatusToError, MapsEachDeviceStatusAndEverythingElseToUnknown)
{
    // Statuses 1 to 9 map to 259 to 267 in order. 0x0e, 0x20, 0x21, 0x22, 0x24 and 0x70 have codes
    // of their own. Every other value here gives 268, including 0, -1, 113 and a value wider than
    // 16 bits.
    const StatusCase cases[] = {
        {1, 259},   {2, 260},   {3, 261},   {4, 262},   {5, 263},   {6, 264},    {7, 265},   {8, 266},
        {9, 267},   {0x0a, 268}, {0x0d, 268}, {0x0e, 275}, {0x0f, 268}, {0x1f, 268}, {0x20, 272}, {0x21, 273},
        {0x22, 270}, {0x23, 268}, {0x24, 271}, {0x25, 268}, {0x6f, 268}, {0x70, 274}, {0x71, 268}, {0x7f, 268},
        {0, 268},   {-1, 268},  {113, 268}, {0x10004, 268},
    };
    for (const StatusCase& c : cases) {
        EXPECT_EQ(reg_status_to_error(c.status), c.code) << "status " << c.status;
    }
}

TEST(RegStatusToError, TableHoldsOneEntryPerStatusUpTo112)
{
    ASSERT_EQ(reg_status_error_table.size(), 112u);
    // The 15 entries that are not the unknown code are the statuses given codes of their own
    // above: nine for 1 to 9, and six more.
    auto known = std::count_if(reg_status_error_table.begin(), reg_status_error_table.end(),
                               [](int16_t code) { return code != ME_REG_ACCESS_UNKNOWN_ERROR; });
    EXPECT_EQ(known, 15);
}

TEST(ZqcrErrorCodes, NumbersThatCallersTestDirectly)
{
    struct NumberCase {
        zqcr_error_code name;
        int number;
    };
    // Each enumerator is pinned to its number, so renumbering the enum fails here instead of in
    // callers that compare raw values.
    const NumberCase cases[] = {
        {ME_SUCCESS, 0},
        {ME_NOT_IMPLEMENTED, 5},
        {ME_MEMORY_ERROR, 7},
        {ME_UNSUPPORTED_DEVICE, 12},
        {ME_VSEC_READ_FAILED, 14},
        {ME_VSEC_FLAG_TIMEOUT, 17},
        {ME_REG_ACCESS_BAD_METHOD, 257},
        {ME_REG_ACCESS_NOT_SUPPORTED, 258},
        {ME_REG_ACCESS_REG_NOT_SUPPORTED, 262},
        {ME_REG_ACCESS_SIZE_TOO_LARGE, 269},
        {ME_REG_ACCESS_FW_INTERNAL_ERROR, 274},
        {ME_ICMD_NOT_SUPPORTED, 519},
        {ME_ICMD_SIZE_EXCEEDS_LIMIT, 528},
        {ME_TOOLS_HCR_BAD_OPERATION, 771},
        {ME_MAD_METHOD_NOT_SUPPORTED, 1027},
        {ME_MAD_UNKNOWN_ERROR, 1030},
    };
    for (const NumberCase& c : cases) {
        EXPECT_EQ(static_cast<int>(c.name), c.number);
    }
}

}  // namespace
