/*
 * Checks how register-access packets are framed. The request builder places an operation header,
 * an optional String header and a register header before the image. The answer reader takes the
 * status, the String text and the image back from the same offsets. Each test fills or clears a
 * packet of REG_TLV_PACKET_SIZE bytes and compares slices of it with bytes written out by hand.
 */
#include "tools_layouts/reg_tlv.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Packet = std::array<uint8_t, REG_TLV_PACKET_SIZE>;
using Bytes = std::vector<uint8_t>;

// Copies the bytes from index from up to, but not including, index to.
Bytes Slice(const Packet& packet, size_t from, size_t to)
{
    return Bytes(packet.begin() + from, packet.begin() + to);
}

Bytes Pattern(size_t size)
{
    Bytes image(size);
    for (size_t i = 0; i < size; ++i) {
        // 0xA0 ^ i gives each of the first 256 bytes a different value, so a copy from the wrong
        // offset shows up.
        image[i] = static_cast<uint8_t>(0xA0 ^ i);
    }
    return image;
}

// Returns true when every byte from index from to the end is zero.
bool AllZero(const Packet& packet, size_t from)
{
    for (size_t i = from; i < packet.size(); ++i) {
        if (packet[i] != 0) {
            return false;
        }
    }
    return true;
}

TEST(RegTlvFrame, GetOfTheIdentityRegisterWithoutStringTlv)
{
    Packet packet;
    // Filling with 0xAA first shows that the builder clears the whole packet, because bytes past
    // 180 must end up zero.
    packet.fill(0xAA);
    const Bytes image = Pattern(160);
    reg_tlv_frame frame = reg_tlv_frame_request(
        packet.data(), {.register_id = 0x9020, .method = REG_ACCESS_METHOD_GET, .op_class = 1, .with_string_tlv = false},
        image.data(), 160);

    // The 16-byte operation header plus the 4-byte register header make 20.
    EXPECT_EQ(frame.header_size, 20u);
    EXPECT_EQ(frame.header_size + 160, 180u);
    EXPECT_EQ(frame.icmd_opcode, 0x9001);
    EXPECT_EQ(Slice(packet, 0, 16), (Bytes{0x08, 0x04, 0x00, 0x00, 0x90, 0x20, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The register header length 41 is 160 / 4 = 40 image words plus one for the header word
    // itself.
    EXPECT_EQ(Slice(packet, 16, 20), (Bytes{0x18, 41, 0x00, 0x00}));
    EXPECT_EQ(Slice(packet, 20, 180), image);
    EXPECT_TRUE(AllZero(packet, 180));
}

TEST(RegTlvFrame, GetOfTheIdentityRegisterWithStringTlv)
{
    Packet packet{};
    const Bytes image = Pattern(160);
    reg_tlv_frame frame = reg_tlv_frame_request(
        packet.data(), {.register_id = 0x9020, .method = REG_ACCESS_METHOD_GET, .op_class = 1, .with_string_tlv = true},
        image.data(), 160);

    // With the String header, 16 + 132 + 4 = 152 bytes come before the image, and the ICMD opcode
    // changes from 0x9001 to 0x9003.
    EXPECT_EQ(frame.header_size, 152u);
    EXPECT_EQ(frame.header_size + 160, 312u);
    EXPECT_EQ(frame.icmd_opcode, 0x9003);
    EXPECT_EQ(Slice(packet, 0, 8), (Bytes{0x08, 0x04, 0x00, 0x00, 0x90, 0x20, 0x01, 0x01}));
    EXPECT_EQ(Slice(packet, 16, 18), (Bytes{0x10, 0x21}));
    // The body of the String header stays zero in a request.
    EXPECT_EQ(Slice(packet, 18, 148), Bytes(130, 0));
    EXPECT_EQ(Slice(packet, 148, 152), (Bytes{0x18, 41, 0x00, 0x00}));
    EXPECT_EQ(Slice(packet, 152, 312), image);
    EXPECT_TRUE(AllZero(packet, 312));
}

TEST(RegTlvFrame, OperationTlvCarriesMethodClassAndRegister)
{
    Packet packet{};
    uint8_t image[4] = {};
    reg_tlv_frame_request(packet.data(),
                          {.register_id = 0xC000, .method = REG_ACCESS_METHOD_SET, .op_class = 0x0A,
                           .with_string_tlv = false},
                          image, sizeof(image));
    // The register id goes big-endian into bytes 4 and 5, the method into byte 6 and the class
    // into byte 7.
    EXPECT_EQ(Slice(packet, 0, 8), (Bytes{0x08, 0x04, 0x00, 0x00, 0xC0, 0x00, 0x02, 0x0A}));
}

TEST(RegTlvFrame, RegTlvLengthCountsWordsRoundedDown)
{
    // The length is size / 4 rounded down, plus one. So 7 bytes give 1 + 1 = 2 and 1004 bytes give
    // 251 + 1 = 252, while the copy still takes every byte.
    const std::pair<uint32_t, uint8_t> cases[] = {{0, 1}, {3, 1}, {4, 2}, {7, 2}, {160, 41}, {1004, 252}};
    for (const auto& [size, words] : cases) {
        Packet packet{};
        const Bytes image = Pattern(size);
        reg_tlv_frame frame = reg_tlv_frame_request(
            packet.data(), {.register_id = 1, .method = 1, .op_class = 1, .with_string_tlv = false}, image.data(), size);
        ASSERT_EQ(frame.header_size, 20u) << "size " << size;
        EXPECT_EQ(Slice(packet, 16, 18), (Bytes{0x18, words})) << "size " << size;
        EXPECT_EQ(Slice(packet, 20, 20 + size), image) << "the whole image is copied";
    }
}

TEST(RegTlvFrame, AnImageThatDoesNotFitIsRefusedAndNothingIsFramed)
{
    // Each tuple is the String flag, the image size and the expected header size. 1004 and 872 are
    // the largest sizes accepted, and both put the end of the image at byte 1024. One byte more is
    // refused with header size 0. 0xFFFFFFFF must be refused too, instead of wrapping around to a
    // small total.
    const std::tuple<bool, uint32_t, uint32_t> cases[] = {
        {false, 1004, 20}, {false, 1005, 0}, {true, 872, 152}, {true, 873, 0}, {true, 0xFFFFFFFF, 0}};
    const Bytes image = Pattern(1024);
    for (const auto& [with_string, size, header] : cases) {
        Packet packet;
        packet.fill(0xAA);
        reg_tlv_frame frame = reg_tlv_frame_request(
            packet.data(), {.register_id = 1, .method = 1, .op_class = 1, .with_string_tlv = with_string},
            image.data(), size);
        EXPECT_EQ(frame.header_size, header) << "size " << size;
        // A refused request leaves the 0xAA-filled packet entirely zero.
        if (header == 0) {
            EXPECT_TRUE(AllZero(packet, 0));
        }
    }
}

TEST(RegTlvAnswer, StatusIsTheSevenBitFieldBesideTheDrBit)
{
    // The status is byte 2 without its top bit, so 0x80 reads 0 and 0xFF reads 0x7F. Byte 3 is set
    // to 0xFF to show that it is ignored.
    const std::pair<uint8_t, uint8_t> cases[] = {{0x00, 0}, {0x04, 4}, {0x70, 0x70}, {0x80, 0}, {0xFF, 0x7F}};
    for (const auto& [byte2, status] : cases) {
        Packet packet{};
        packet[2] = byte2;
        packet[3] = 0xFF;
        uint8_t image[8];
        reg_tlv_answer answer;
        ASSERT_TRUE(reg_tlv_read_answer(packet.data(), false, image, sizeof(image), &answer));
        EXPECT_EQ(answer.status, status) << "byte 2 = " << int(byte2);
        // Without a String header, the text comes back empty.
        EXPECT_STREQ(answer.string_text, "");
    }
}

TEST(RegTlvAnswer, ImageComesFromBehindTheHeaders)
{
    for (bool with_string : {false, true}) {
        // These offsets match the header sizes the request builder produces.
        const size_t header = with_string ? 152 : 20;
        Packet packet{};
        const Bytes reply = Pattern(160);
        memcpy(&packet[header], reply.data(), reply.size());
        // The 0xEE fill shows that all 160 bytes were overwritten.
        Bytes image(160, 0xEE);
        reg_tlv_answer answer;
        ASSERT_TRUE(reg_tlv_read_answer(packet.data(), with_string, image.data(), 160, &answer));
        EXPECT_EQ(image, reply) << "with String TLV: " << with_string;
    }

    Packet packet{};
    Bytes image(1005);
    reg_tlv_answer answer;
    // Sizes one past the request limits, 1005 and 873, are refused for answers too.
    EXPECT_FALSE(reg_tlv_read_answer(packet.data(), false, image.data(), 1005, &answer));
    EXPECT_FALSE(reg_tlv_read_answer(packet.data(), true, image.data(), 873, &answer));
}

TEST(RegTlvAnswer, StringTextIsAtMost127Characters)
{
    Packet packet{};
    memset(&packet[20], 'x', 127);  // String TLV text, bytes 4 to 130
    packet[147] = 'y';               // its last byte, never read
    uint8_t image[4];
    reg_tlv_answer answer;
    ASSERT_TRUE(reg_tlv_read_answer(packet.data(), true, image, sizeof(image), &answer));
    // Exactly 127 characters come back, even though no zero byte follows them in the packet.
    EXPECT_EQ(std::string(answer.string_text), std::string(127, 'x'));

    const char text[] = "register 0x9020 not ready";
    Packet short_text{};
    memcpy(&short_text[20], text, sizeof(text) - 1);
    // A shorter text stops at the packet's first zero byte.
    ASSERT_TRUE(reg_tlv_read_answer(short_text.data(), true, image, sizeof(image), &answer));
    EXPECT_STREQ(answer.string_text, text);
}

TEST(TlvRecords, TransactionIdIsABigEndianSixtyFourBitField)
{
    operation_tlv operation{};
    operation.tid = 0x0102030405060708;
    operation.status = 0x7F;
    Packet packet{};
    operation_tlv_pack(&operation, packet.data());
    // Status 0x7F lands in byte 2, and tid fills bytes 8 to 15, most significant byte first.
    EXPECT_EQ(Slice(packet, 0, 16), (Bytes{0, 0, 0x7F, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
    operation_tlv back;
    operation_tlv_unpack(&back, packet.data());
    EXPECT_EQ(back.tid, 0x0102030405060708u);
    EXPECT_EQ(back.status, 0x7F);
}

}  // namespace
