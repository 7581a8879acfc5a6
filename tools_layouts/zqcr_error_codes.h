/*
 * Defines the status codes of the register, ICMD, tools HCR and MAD layers as one X-macro list of
 * name, number and text. The list is expanded here into the zqcr_error_code enum, and another
 * expansion of the same list can produce the texts, so adding a row adds both. A table built at
 * compile time turns the 7-bit status a device returns for a register access into one of these
 * codes. reg_status_to_error reads that table behind a range check. Both depend only on the enum
 * values, so the whole mapping is constexpr.
 */
#pragma once

// Status codes of the device access library's register, mailbox and MAD
// layers (0 is success), with their texts, and the table that turns a
// device's register status into a code. Header only: the core framework's
// device classes use these codes without linking the device access library.

#include <array>
#include <cstdint>

// X(name, code, text). Groups start at 0x100 (register access), 0x200 (ICMD),
// 0x300 (tools HCR) and 0x400 (MAD statuses); codes missing here have no text.
#define ZQCR_ERROR_CODES(X)                                                                              \
    X(ME_SUCCESS, 0, "Success")                                                                          \
    X(ME_GENERAL_ERROR, 1, "General error")                                                              \
    X(ME_BAD_PARAMETER, 3, "Bad Parameter error")                                                        \
    X(ME_CRSPACE_ACCESS_ERROR, 4, "CRSpace access error")                                                \
    X(ME_NOT_IMPLEMENTED, 5, "Interface not implemented")                                                \
    X(ME_SEMAPHORE_LOCKED, 6, "Semaphore locked")                                                        \
    X(ME_MEMORY_ERROR, 7, "Memory error")                                                                \
    X(ME_MAD_SEND_FAILED, 10, "Failed to send MAD")                                                      \
    X(ME_UNKNOWN_ACCESS_TYPE, 11, "Unknown access type")                                                 \
    X(ME_UNSUPPORTED_DEVICE, 12, "Unsupported device")                                                   \
    X(ME_OPERATION_NOT_SUPPORTED, 18, "Operation not supported")                                         \
    X(ME_UNSUPPORTED_ACCESS_TYPE, 19, "Unsupported access type")                                         \
    X(ME_GMP_SET_NOT_SUPPORTED, 20,                                                                      \
      "Sending GMP MAD supports only Get() method, and you are trying to send Set() method\n"            \
      "to a register which is not small enough to send with SMP MAD.")                                   \
                                                                                                         \
    X(ME_REG_ACCESS_BAD_STATUS, 0x100, "Register access bad status error")                               \
    X(ME_REG_ACCESS_BAD_METHOD, 257, "Bad Reg Access method")                                            \
    X(ME_REG_ACCESS_NOT_SUPPORTED, 258, "Register access is not supported by the device")                \
    X(ME_REG_ACCESS_DEVICE_BUSY, 259, "Register access failed, device is busy")                          \
    X(ME_REG_ACCESS_VERSION_NOT_SUPPORTED, 260, "Register access Version not supported")                 \
    X(ME_REG_ACCESS_UNKNOWN_TLV, 261, "Register access Unknown TLV")                                     \
    X(ME_REG_ACCESS_REG_NOT_SUPPORTED, 262, "Register not supported")                                    \
    X(ME_REG_ACCESS_CLASS_NOT_SUPPORTED, 263, "Register access class not supported")                     \
    X(ME_REG_ACCESS_METHOD_NOT_SUPPORTED, 264, "Register access Method not supported")                   \
    X(ME_REG_ACCESS_BAD_PARAMETER, 265, "Register access bad parameter")                                 \
    X(ME_REG_ACCESS_RESOURCE_UNAVAILABLE, 266, "Register access resource unavailable")                   \
    X(ME_REG_ACCESS_MSG_RECEIPT_ACK, 267, "Message receipt ack")                                         \
    X(ME_REG_ACCESS_UNKNOWN_ERROR, 268, "Unknown register error")                                        \
    X(ME_REG_ACCESS_SIZE_TOO_LARGE, 269, "Register is too large")                                        \
    X(ME_REG_ACCESS_CONFIG_CORRUPTED, 270, "Config Section Corrupted")                                   \
    X(ME_REG_ACCESS_LENGTH_TOO_SMALL, 271, "The given Register length is too small for the Tlv")         \
    X(ME_REG_ACCESS_CONFIG_REJECTED, 272, "The configuration is rejected")                               \
    X(ME_REG_ACCESS_ERASE_LIMIT, 273, "The erase count exceeds its limit")                               \
    X(ME_REG_ACCESS_FW_INTERNAL_ERROR, 274, "Firmware internal error")                                   \
    X(ME_REG_ACCESS_NOT_SUPPORTED_BY_SECONDARY, 275, "Register Access not supported by secondary")       \
                                                                                                         \
    X(ME_ICMD_CRSPACE_FAILURE, 0x200, "ICMD failed due to CRSpace access failure")                       \
    X(ME_ICMD_INVALID_OPCODE, 513,                                                                       \
      "ICMD error 0x1: Invalid ICMD opcode used, Please check icmd.ctrl.status field")                   \
    X(ME_ICMD_INVALID_COMMAND, 514,                                                                      \
      "ICMD error 0x2: Invalid ICMD command used, Please check icmd.ctrl.status field")                  \
    X(ME_ICMD_OPERATIONAL_ERROR, 515,                                                                    \
      "ICMD error 0x3: ICMD operational error, Please check icmd.ctrl.status field")                     \
    X(ME_ICMD_BAD_PARAMETER, 516,                                                                        \
      "ICMD error 0x4: ICMD bad parameter given, Please check icmd.ctrl.status field")                   \
    X(ME_ICMD_BUSY, 517, "ICMD error 0x5: ICMD busy, Please check icmd.ctrl.status field")               \
    X(ME_ICMD_NOT_SUPPORTED, 519, "ICMD interface is not supported for this device")                     \
    X(ME_ICMD_SEMAPHORE_TIMEOUT, 520, "Timed out trying to take the ICMD semaphore")                     \
    X(ME_ICMD_BUSY_BIT_TIMEOUT, 521, "Timed out trying to take the ICMD busy-bit")                       \
    X(ME_ICMD_INTERFACE_BUSY, 522, "ICMD interface busy")                                                \
    X(ME_ICMD_NOT_READY, 523, "ICMD interface not ready, please check static_config_not_done bit")       \
    X(ME_ICMD_VERSION_NOT_SUPPORTED, 524,                                                                \
      "Current ICMD version is not supported, Please check icmd_version field")                         \
    X(ME_ICMD_UNKNOWN_STATUS, 525, "ICMD unknown status")                                                \
    X(ME_ICMD_ICM_NOT_AVAILABLE, 526, "ICMD ICM not available")                                          \
    X(ME_ICMD_WRITE_PROTECT, 527, "ICMD write protect")                                                  \
    X(ME_ICMD_SIZE_EXCEEDS_LIMIT, 528, "ICMD size exceeds limit")                                        \
                                                                                                         \
    X(ME_TOOLS_HCR_BUSY, 0x300, "Tools HCR busy")                                                        \
    X(ME_TOOLS_HCR_TIMEOUT, 769, "Tools HCR time out.")                                                  \
    X(ME_TOOLS_HCR_BAD_OPERATION, 771, "Operation not supported")                                        \
    X(ME_TOOLS_HCR_NOT_SUPPORTED, 772, "Tools HCR not supported")                                        \
    X(ME_TOOLS_HCR_BAD_SYSTEM_STATUS, 773,                                                               \
      "bad system status (driver may be down or Fw does not support this operation)")                   \
    X(ME_TOOLS_HCR_UNKNOWN_TLV, 774, "Unknown TLV")                                                      \
    X(ME_TOOLS_HCR_BAD_RESET_STATE, 775, "Bad reset state")                                              \
    X(ME_TOOLS_HCR_UNKNOWN_STATUS, 776, "Unknown status")                                                \
                                                                                                         \
    X(ME_MAD_BUSY, 0x400, "Temporarily busy. MAD discarded. This is not an error")                       \
    X(ME_MAD_REDIRECT, 1025, "Redirection. This is not an error")                                        \
    X(ME_MAD_BAD_VERSION, 1026, "Bad version")                                                           \
    X(ME_MAD_METHOD_NOT_SUPPORTED, 1027, "Method not supported")                                         \
    X(ME_MAD_METHOD_ATTR_NOT_SUPPORTED, 1028, "Method and attribute combination isn't supported")        \
    X(ME_MAD_BAD_ATTRIBUTE_MODIFIER, 1029, "Bad attribute modifier or field")                            \
    X(ME_MAD_UNKNOWN_ERROR, 1030, "Unknown MAD error")

// Every enumerator's value comes from the list, so the numbers are the ones written there; codes
// 2, 8, 9 and 13 have no enumerator.
enum zqcr_error_code {
// Each X(name, code, text) becomes "name = code," with the text dropped; the trailing comma is
// allowed, so the VSEC values can follow.
#define ZQCR_ERROR_CODE_ENUMERATOR_(name, code, text) name = code,
    ZQCR_ERROR_CODES(ZQCR_ERROR_CODE_ENUMERATOR_)
#undef ZQCR_ERROR_CODE_ENUMERATOR_

    // Met only inside the PCI VSEC window; they never leave it and have no text.
    ME_VSEC_READ_FAILED = 14,
    // Together with ME_VSEC_READ_FAILED these take 14 to 17, the gap between 12 and 18 in the
    // list, so no two enumerators share a value.
    ME_VSEC_WRITE_FAILED = 15,
    ME_VSEC_SPACE_NOT_SUPPORTED = 16,
    ME_VSEC_FLAG_TIMEOUT = 17,
};

// The device answers a register access with a 7-bit status; entry s - 1 is
// the code of status s, for statuses 1 to 112. Status 0 is success and never
// looked up.
inline constexpr std::array<int16_t, 112> reg_status_error_table = [] {
    // Pairs one status byte with its code; it is used only while the table is built.
    struct Row {
        uint8_t status;
        zqcr_error_code code;
    };
    // Statuses missing here, such as 0x0a to 0x0d or 0x23, end up as ME_REG_ACCESS_UNKNOWN_ERROR.
    constexpr Row rows[] = {
        {0x01, ME_REG_ACCESS_DEVICE_BUSY},
        {0x02, ME_REG_ACCESS_VERSION_NOT_SUPPORTED},
        {0x03, ME_REG_ACCESS_UNKNOWN_TLV},
        {0x04, ME_REG_ACCESS_REG_NOT_SUPPORTED},
        {0x05, ME_REG_ACCESS_CLASS_NOT_SUPPORTED},
        {0x06, ME_REG_ACCESS_METHOD_NOT_SUPPORTED},
        {0x07, ME_REG_ACCESS_BAD_PARAMETER},
        {0x08, ME_REG_ACCESS_RESOURCE_UNAVAILABLE},
        {0x09, ME_REG_ACCESS_MSG_RECEIPT_ACK},
        {0x0e, ME_REG_ACCESS_NOT_SUPPORTED_BY_SECONDARY},
        {0x20, ME_REG_ACCESS_CONFIG_REJECTED},
        {0x21, ME_REG_ACCESS_ERASE_LIMIT},
        {0x22, ME_REG_ACCESS_CONFIG_CORRUPTED},
        {0x24, ME_REG_ACCESS_LENGTH_TOO_SMALL},
        {0x70, ME_REG_ACCESS_FW_INTERNAL_ERROR},
    };
    // Value-initialised, so every element is set before any is read, as a constant expression
    // requires.
    std::array<int16_t, 112> table{};
    // The default for every status the rows do not name is 268, ME_REG_ACCESS_UNKNOWN_ERROR.
    table.fill(ME_REG_ACCESS_UNKNOWN_ERROR);
    for (const Row& row : rows) {
        // Statuses start at 1, so status s lands at index s - 1: 0x70, the highest, is 112 and
        // takes index 111, the last of the 112 elements. int16_t holds every code, the largest
        // being 1030.
        table[row.status - 1] = static_cast<int16_t>(row.code);
    }
    return table;
}();

// The code of a register status; ME_REG_ACCESS_UNKNOWN_ERROR outside 1 to 112.
constexpr int reg_status_to_error(int status)
{
    // Status 0, negatives and anything above 112 fall outside the table and return 268 instead of
    // indexing out of range; for example, 113 or -1 both give ME_REG_ACCESS_UNKNOWN_ERROR.
    if (status < 1 || status > static_cast<int>(reg_status_error_table.size())) {
        return ME_REG_ACCESS_UNKNOWN_ERROR;
    }
    // Status 0x04 reads index 3 and returns 262, ME_REG_ACCESS_REG_NOT_SUPPORTED; an unlisted 0x0a
    // reads the default 268.
    return reg_status_error_table[status - 1];
}
