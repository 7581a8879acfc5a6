// Register answers in the mailbox buffer as the firmware leaves them. The
// first byte chooses the String TLV, the next two the image size asked for;
// the rest is the buffer. A request framed here must read back as itself.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tools_layouts/reg_tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) {
        return 0;
    }
    const bool withString = (data[0] & 1) != 0;
    const uint32_t imageSize = ((static_cast<uint32_t>(data[1]) << 8) | data[2]) % (REG_TLV_PACKET_SIZE + 64);
    data += 3;
    size -= 3;

    std::vector<uint8_t> packet(REG_TLV_PACKET_SIZE, 0);
    std::memcpy(packet.data(), data, std::min<size_t>(size, packet.size()));
    std::vector<uint8_t> image(imageSize + 1, 0);
    reg_tlv_answer answer;
    std::memset(&answer, 'x', sizeof(answer));
    if (reg_tlv_read_answer(packet.data(), withString, image.data(), imageSize, &answer) &&
        std::memchr(answer.string_text, '\0', sizeof(answer.string_text)) == nullptr) {
        __builtin_trap();  // a text without its end
    }

    // The input's own bytes as an image, framed and read back.
    std::vector<uint8_t> sent(data, data + std::min<size_t>(size, imageSize));
    sent.resize(imageSize);
    const reg_tlv_request request{static_cast<uint16_t>(imageSize), REG_ACCESS_METHOD_GET, 1, withString};
    const reg_tlv_frame frame = reg_tlv_frame_request(packet.data(), request, sent.data(), imageSize);
    if (frame.header_size != 0) {
        std::vector<uint8_t> back(imageSize + 1, 0);
        if (!reg_tlv_read_answer(packet.data(), withString, back.data(), imageSize, &answer) ||
            (imageSize != 0 && std::memcmp(back.data(), sent.data(), imageSize) != 0)) {
            __builtin_trap();  // a framed request that does not read back
        }
    }
    return 0;
}
