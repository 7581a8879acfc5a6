#pragma once

// Tagged records of a register access through a command mailbox, and the
// framing of one request into the mailbox buffer. Lengths count 32-bit words
// and include the record's own header. Sending is the transport's business;
// these functions only lay out and read back the bytes.

#include <cstdint>

#include "tools_layouts/layout_fields.h"

// Names the register and the method; the answer carries the register status.
#define operation_tlv_FIELDS(X)    \
    X(FIELD, type, 0, 5)           \
    X(FIELD, len, 5, 11)           \
    X(FIELD, dr, 16, 1)            \
    X(FIELD, status, 17, 7)        \
    X(FIELD, unnamed_24, 24, 8)    \
    X(FIELD, register_id, 32, 16)  \
    X(FIELD, r, 48, 1)             \
    X(FIELD, method, 49, 7)        \
    X(FIELD, op_class, 56, 8)      \
    X(INTEGER, tid, 64, 8)
ZTK_LAYOUT(operation_tlv, 16)

// A text the firmware may return; the record keeps it NUL-terminated.
#define string_tlv_FIELDS(X)       \
    X(FIELD, type, 0, 5)           \
    X(FIELD, len, 5, 11)           \
    X(FIELD, unnamed_16, 16, 16)   \
    X(TEXT, text, 4, 127)          \
    X(FIELD, unnamed_1048, 1048, 8)
ZTK_LAYOUT(string_tlv, 132)

// Header of the record that carries the register image behind it.
#define reg_tlv_header_FIELDS(X) \
    X(FIELD, type, 0, 5)         \
    X(FIELD, len, 5, 11)         \
    X(FIELD, unnamed_16, 16, 16)
ZTK_LAYOUT(reg_tlv_header, 4)

enum reg_tlv_type : uint8_t {
    TLV_TYPE_OPERATION = 1,
    TLV_TYPE_STRING = 2,
    TLV_TYPE_REG = 3,
};

enum reg_tlv_method : uint8_t {
    REG_ACCESS_METHOD_GET = 1,
    REG_ACCESS_METHOD_SET = 2,
};

// The mailbox buffer a request is framed into and answered in.
constexpr uint32_t REG_TLV_PACKET_SIZE = 1024;

// The ICMD opcodes of a register access, without and with the String TLV.
constexpr uint16_t REG_ACCESS_ICMD_OPCODE = 0x9001;
constexpr uint16_t REG_ACCESS_ICMD_OPCODE_STRING_TLV = 0x9003;

// The framing in front of the image: Operation TLV, the String TLV when
// asked for, and the Reg TLV header.
constexpr uint32_t reg_tlv_headers_size(bool with_string_tlv)
{
    return operation_tlv_size() + (with_string_tlv ? string_tlv_size() : 0) + reg_tlv_header_size();
}

struct reg_tlv_request {
    uint16_t register_id;
    uint8_t method;        // REG_ACCESS_METHOD_GET or _SET
    uint8_t op_class;      // 1 through the mailboxes
    bool with_string_tlv;  // ask the firmware for a text with its answer
};

struct reg_tlv_frame {
    uint32_t header_size;  // offset of the image: reg_tlv_headers_size(); 0 when it does not fit
    uint16_t icmd_opcode;  // REG_ACCESS_ICMD_OPCODE, or _STRING_TLV with the String TLV
};

// Zeroes the REG_TLV_PACKET_SIZE bytes of packet and frames the request:
// Operation TLV, the String TLV when asked for, the Reg TLV header and the
// image. An image that does not fit behind the headers gives header_size 0.
reg_tlv_frame reg_tlv_frame_request(uint8_t* packet, const reg_tlv_request& request, const uint8_t* image,
                                    uint32_t image_size);

struct reg_tlv_answer {
    uint8_t status;         // the register status, 0 on success
    char string_text[128];  // the firmware's text; empty without the String TLV
};

// Reads an answer framed like its request: the register status, the String
// TLV's text, and image_size bytes of image. False, with nothing read, when
// the image cannot lie inside the packet.
bool reg_tlv_read_answer(const uint8_t* packet, bool with_string_tlv, uint8_t* image, uint32_t image_size,
                         reg_tlv_answer* answer);
