#include "tools_layouts/reg_tlv.h"

#include <cstring>

namespace {

constexpr uint32_t kStringTlvOffset = 16;

uint32_t HeaderSize(bool with_string_tlv)
{
    uint32_t operation = operation_tlv_size();
    return operation + (with_string_tlv ? string_tlv_size() : 0) + reg_tlv_header_size();
}

}  // namespace

reg_tlv_frame reg_tlv_frame_request(uint8_t* packet, const reg_tlv_request& request, const uint8_t* image,
                                    uint32_t image_size)
{
    memset(packet, 0, REG_TLV_PACKET_SIZE);
    const uint32_t header_size = HeaderSize(request.with_string_tlv);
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
        string_tlv_pack(&text, packet + kStringTlvOffset);
    }

    reg_tlv_header reg{};
    reg.type = TLV_TYPE_REG;
    reg.len = static_cast<uint16_t>((image_size + reg_tlv_header_size()) / 4);
    reg_tlv_header_pack(&reg, packet + header_size - reg_tlv_header_size());
    if (image_size > 0) {  // an empty image may come without a buffer
        memcpy(packet + header_size, image, image_size);
    }

    return {header_size, static_cast<uint16_t>(request.with_string_tlv ? 0x9003 : 0x9001)};
}

bool reg_tlv_read_answer(const uint8_t* packet, bool with_string_tlv, uint8_t* image, uint32_t image_size,
                         reg_tlv_answer* answer)
{
    const uint32_t header_size = HeaderSize(with_string_tlv);
    if (image_size > REG_TLV_PACKET_SIZE - header_size) {
        return false;
    }

    operation_tlv operation;
    operation_tlv_unpack(&operation, packet);
    answer->status = operation.status;

    answer->string_text[0] = '\0';
    if (with_string_tlv) {
        string_tlv text;
        string_tlv_unpack(&text, packet + kStringTlvOffset);
        static_assert(sizeof(text.text) == sizeof(answer->string_text));
        memcpy(answer->string_text, text.text, sizeof(text.text));
    }

    if (image_size > 0) {
        memcpy(image, packet + header_size, image_size);
    }
    return true;
}
