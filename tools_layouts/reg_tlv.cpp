/*
 * Frames one register request into a mailbox packet and reads the status, firmware text and
 * register image back out of the answer. Both sides compute the same header size, so an answer
 * must be read with the with_string_tlv flag that its request used.
 */
#include "tools_layouts/reg_tlv.h"

#include <cstring>

reg_tlv_frame reg_tlv_frame_request(uint8_t* packet, const reg_tlv_request& request, const uint8_t* image,
                                    uint32_t image_size)
{
    memset(packet, 0, REG_TLV_PACKET_SIZE);
    const uint32_t header_size = reg_tlv_headers_size(request.with_string_tlv);
    // The packet is zeroed before this check, so a rejected image still leaves an all-zero packet.
    if (image_size > REG_TLV_PACKET_SIZE - header_size) {
        return {0, 0};
    }

    operation_tlv operation{};
    operation.type = TLV_TYPE_OPERATION;
    operation.len = static_cast<uint16_t>(operation_tlv_size() / 4);
    operation.register_id = request.register_id;
    operation.method = request.method;
    operation.op_class = request.op_class;
    operation_tlv_pack(&operation, packet);

    if (request.with_string_tlv) {
        string_tlv text{};
        text.type = TLV_TYPE_STRING;
        text.len = static_cast<uint16_t>(string_tlv_size() / 4);
        string_tlv_pack(&text, packet + operation_tlv_size());
    }

    reg_tlv_header reg{};
    reg.type = TLV_TYPE_REG;
    // The length counts 32-bit words and includes the 4-byte header, so a 16-byte image gives (16
    // + 4) / 4 = 5.
    reg.len = static_cast<uint16_t>((image_size + reg_tlv_header_size()) / 4);
    // The Reg TLV header sits directly before the image, at header_size minus its own size.
    reg_tlv_header_pack(&reg, packet + header_size - reg_tlv_header_size());
    if (image_size > 0) {  // an empty image may come without a buffer
        memcpy(packet + header_size, image, image_size);
    }

    return {header_size, request.with_string_tlv ? REG_ACCESS_ICMD_OPCODE_STRING_TLV : REG_ACCESS_ICMD_OPCODE};
}

bool reg_tlv_read_answer(const uint8_t* packet, bool with_string_tlv, uint8_t* image, uint32_t image_size,
                         reg_tlv_answer* answer)
{
    const uint32_t header_size = reg_tlv_headers_size(with_string_tlv);
    // This is the same bound the framing uses, so the copy below stays within the
    // REG_TLV_PACKET_SIZE bytes of the packet.
    if (image_size > REG_TLV_PACKET_SIZE - header_size) {
        return false;
    }

    operation_tlv operation;
    operation_tlv_unpack(&operation, packet);
    answer->status = operation.status;

    answer->string_text[0] = '\0';
    if (with_string_tlv) {
        string_tlv text;
        string_tlv_unpack(&text, packet + operation_tlv_size());
        static_assert(sizeof(text.text) == sizeof(answer->string_text));
        memcpy(answer->string_text, text.text, sizeof(text.text));
    }

    if (image_size > 0) {
        memcpy(image, packet + header_size, image_size);
    }
    return true;
}
