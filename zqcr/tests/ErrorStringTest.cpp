/*
 * Checks that zqcr_error_string returns the exact text for each code that has one, and one shared
 * fallback text for every other number in the table. Both kinds of row sit in one table, and a
 * single loop compares each row by content with EXPECT_STREQ, so the returned pointer may point
 * anywhere as long as its text matches. The fallback rows sit just below and above each numbered
 * group, in the gaps inside groups, and at values with high bits set. A lookup that answered by
 * range, or by a truncated code, would fail here.
 */
#include "zqcr/zqcr_error_string.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// One row: the number passed in and the exact text expected back, fallback rows included.
struct TextCase {
    uint32_t code;
    const char* text;
};

// The fallback text expected for every number without its own entry; the rows below share it, so
// it is spelled out only once.
constexpr const char* kUnknown = "Unknown error code";

// Every code with a text, and the numbers around and between them that have none.
TEST(ZqcrErrorString, EveryCodeHasItsTextAndEveryOtherNumberIsUnknown)
{
    // Known codes come in groups starting at 0, 256, 512, 768 and 1024. For example, 275 ends the
    // 256 group, so 276 must fall back, and 0x10000 + 259 shares its low 16 bits with code 259 yet
    // must still fall back.
    const TextCase cases[] = {
        {0, "Success"},
        {1, "General error"},
        {3, "Bad Parameter error"},
        {4, "CRSpace access error"},
        {5, "Interface not implemented"},
        {6, "Semaphore locked"},
        {7, "Memory error"},
        {10, "Failed to send MAD"},
        {11, "Unknown access type"},
        {12, "Unsupported device"},
        {18, "Operation not supported"},
        {19, "Unsupported access type"},
        {20, "Sending GMP MAD supports only Get() method, and you are trying to send Set() method\nto a register which is not small enough to send with SMP MAD."},
        {256, "Register access bad status error"},
        {257, "Bad Reg Access method"},
        {258, "Register access is not supported by the device"},
        {259, "Register access failed, device is busy"},
        {260, "Register access Version not supported"},
        {261, "Register access Unknown TLV"},
        {262, "Register not supported"},
        {263, "Register access class not supported"},
        {264, "Register access Method not supported"},
        {265, "Register access bad parameter"},
        {266, "Register access resource unavailable"},
        {267, "Message receipt ack"},
        {268, "Unknown register error"},
        {269, "Register is too large"},
        {270, "Config Section Corrupted"},
        {271, "The given Register length is too small for the Tlv"},
        {272, "The configuration is rejected"},
        {273, "The erase count exceeds its limit"},
        {274, "Firmware internal error"},
        {275, "Register Access not supported by secondary"},
        {512, "ICMD failed due to CRSpace access failure"},
        {513, "ICMD error 0x1: Invalid ICMD opcode used, Please check icmd.ctrl.status field"},
        {514, "ICMD error 0x2: Invalid ICMD command used, Please check icmd.ctrl.status field"},
        {515, "ICMD error 0x3: ICMD operational error, Please check icmd.ctrl.status field"},
        {516, "ICMD error 0x4: ICMD bad parameter given, Please check icmd.ctrl.status field"},
        {517, "ICMD error 0x5: ICMD busy, Please check icmd.ctrl.status field"},
        {519, "ICMD interface is not supported for this device"},
        {520, "Timed out trying to take the ICMD semaphore"},
        {521, "Timed out trying to take the ICMD busy-bit"},
        {522, "ICMD interface busy"},
        {523, "ICMD interface not ready, please check static_config_not_done bit"},
        {524, "Current ICMD version is not supported, Please check icmd_version field"},
        {525, "ICMD unknown status"},
        {526, "ICMD ICM not available"},
        {527, "ICMD write protect"},
        {528, "ICMD size exceeds limit"},
        {768, "Tools HCR busy"},
        {769, "Tools HCR time out."},
        {771, "Operation not supported"},
        {772, "Tools HCR not supported"},
        {773, "bad system status (driver may be down or Fw does not support this operation)"},
        {774, "Unknown TLV"},
        {775, "Bad reset state"},
        {776, "Unknown status"},
        {1024, "Temporarily busy. MAD discarded. This is not an error"},
        {1025, "Redirection. This is not an error"},
        {1026, "Bad version"},
        {1027, "Method not supported"},
        {1028, "Method and attribute combination isn't supported"},
        {1029, "Bad attribute modifier or field"},
        {1030, "Unknown MAD error"},
        {2, kUnknown},
        {8, kUnknown},
        {9, kUnknown},
        {13, kUnknown},
        {14, kUnknown},
        {17, kUnknown},
        {21, kUnknown},
        {255, kUnknown},
        {276, kUnknown},
        {511, kUnknown},
        {518, kUnknown},
        {529, kUnknown},
        {767, kUnknown},
        {770, kUnknown},
        {777, kUnknown},
        {1023, kUnknown},
        {1031, kUnknown},
        {0x10000 + 259, kUnknown},
        {0xFFFFFFFF, kUnknown},
    };
    for (const TextCase& c : cases) {
        // EXPECT rather than ASSERT reports every mismatching row in one run, and the streamed
        // code names the row that failed.
        EXPECT_STREQ(zqcr_error_string(c.code), c.text) << "code " << c.code;
    }
}

}  // namespace
