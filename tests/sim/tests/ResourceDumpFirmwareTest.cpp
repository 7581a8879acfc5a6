// The resource dumps of the simulated firmware, as the register images a
// tool exchanges with it show them.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/sim/device/DeviceModel.h"
#include "tests/sim/firmware/MailboxWords.h"
#include "tests/sim/firmware/ResourceDumpFirmware.h"
#include "tests/sim/firmware/SimulatedFirmware.h"

namespace {

using ztk_sim::BigEndianWord;
using ztk_sim::PutBigEndianWord;
using ztk_sim::ResourceDumpFirmware;
using Segment = ResourceDumpFirmware::Segment;

// Every exchange in these tests goes to this register id, passed to Answer with method 1 and a
// 256-byte image.
constexpr uint16_t kRegister = ResourceDumpFirmware::kResourceDumpRegister;

// A 256-byte register image read as big-endian 32-bit words. Word 0 holds the more flag in bit 31,
// the sequence number in bits 16 to 19 and the object type in its low half. Words 6 and 7 hold the
// 64-bit token and word 9 the data's byte count. The data starts at word 12, which leaves 256 - 48
// = 208 bytes for each reply.
struct Image {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(256);

    uint32_t Word(size_t index) const { return BigEndianWord(&bytes[4 * index]); }
    void SetWord(size_t index, uint32_t value) { PutBigEndianWord(&bytes[4 * index], value); }
    bool More() const { return (Word(0) >> 31) != 0; }
    uint8_t SeqNum() const { return (Word(0) >> 16) & 0xf; }
    uint64_t Opaque() const { return uint64_t{Word(6)} << 32 | Word(7); }
    uint32_t Size() const { return Word(9); }
};

// A first request: inline, with the sequence number and the object's name.
Image Request(uint16_t type, uint8_t seqNum, uint32_t index1 = 0)
{
    Image image;
    // Bit 30 is the inline flag; RefusedRequests shows a request without it refused. Word 2
    // carries index1, and the token words stay zero, as for a dump not yet under way.
    image.SetWord(0, 1u << 30 | uint32_t{seqNum} << 16 | type);
    image.SetWord(2, index1);
    return image;
}

// Runs a whole dump as a tool does, echoing each reply; the words received.
std::vector<uint32_t> Dump(ResourceDumpFirmware& firmware, Image image, int* exchanges = nullptr)
{
    std::vector<uint32_t> words;
    int count = 0;
    // The same image goes back each time, so the token and sequence number the firmware wrote into
    // a reply become the next request. The 1000-exchange cap stops a reply whose more flag never
    // clears from hanging the test.
    do {
        EXPECT_EQ(firmware.Answer(kRegister, 1, image.bytes.data(), image.bytes.size()), 0);
        for (uint32_t i = 0; i < image.Size() / 4; ++i) {
            words.push_back(image.Word(12 + i));
        }
        ++count;
    } while (image.More() && count < 1000);
    if (exchanges != nullptr) {
        *exchanges = count;
    }
    return words;
}

// The segments of a stream of words: (type, length) of each.
std::vector<std::pair<uint16_t, uint16_t>> Headers(const std::vector<uint32_t>& words)
{
    std::vector<std::pair<uint16_t, uint16_t>> headers;
    // Each segment starts with a word holding its length in words in the high half and its type in
    // the low half. The walk jumps by that length and stops at the end of the words or at a zero
    // length, which would otherwise never advance.
    for (size_t at = 0; at < words.size() && (words[at] >> 16) != 0; at += words[at] >> 16) {
        headers.emplace_back(static_cast<uint16_t>(words[at]), static_cast<uint16_t>(words[at] >> 16));
    }
    return headers;
}

TEST(ResourceDumpFirmwareTest, DumpArrivesInPiecesWithAdvancingSequenceNumbers)
{
    ResourceDumpFirmware firmware;
    // 120 data words make segments of 2 + 5 + 121 + 1 = 129 words, or 516 bytes. The 208-byte data
    // area splits that into 208, 208 and 100: three replies.
    firmware.AddObject(0x1234, 7, 0, {ResourceDumpFirmware::Data(0x4000, 120, 0x100)});
    // Sequence number 15 is the top of the 4-bit field, so the first reply's number wraps to 0.
    Image image = Request(0x1234, 15, 7);
    std::vector<uint32_t> words;
    std::vector<uint8_t> seqNums;
    uint64_t token = 0;
    do {
        ASSERT_EQ(firmware.Answer(kRegister, 1, image.bytes.data(), 256), 0);
        seqNums.push_back(image.SeqNum());
        EXPECT_LE(image.Size(), 208u);
        if (image.More()) {
            EXPECT_NE(image.Opaque(), 0u) << "the token of the dump under way";
            EXPECT_TRUE(token == 0 || token == image.Opaque());
            token = image.Opaque();
        }
        EXPECT_EQ(image.Word(0) & 0xffff, 0x1234u) << "the request's fields come back";
        for (uint32_t i = 0; i < image.Size() / 4; ++i) {
            words.push_back(image.Word(12 + i));
        }
    } while (image.More());
    // The final reply clears the token, and the firmware keeps no dump under way.
    EXPECT_EQ(image.Opaque(), 0u);
    EXPECT_EQ(seqNums, (std::vector<uint8_t>{0, 1, 2}));
    EXPECT_EQ(firmware.DumpsUnderWay(), 0u);

    const std::vector<std::pair<uint16_t, uint16_t>> expected = {
        {0xfffe, 2}, {0xfffa, 5}, {0x4000, 121}, {0xfffb, 1}};
    EXPECT_EQ(Headers(words), expected);
    EXPECT_EQ(words.size(), 129u);
    // Words 0-1 are the first segment and 2-6 the command segment, so words 3 and 4 are its type
    // and index1. Word 7 is the data segment's header, which makes word 8 its first data word,
    // 0x100.
    EXPECT_EQ(words[3], 0x1234u) << "the command segment names the object";
    EXPECT_EQ(words[4], 7u);
    EXPECT_EQ(words[8], 0x100u);
    EXPECT_EQ(firmware.Requests().size(), 3u);
    // The second request is the first reply echoed, so it hands the token back.
    EXPECT_EQ(firmware.Requests()[1].deviceOpaque, token);
}

TEST(ResourceDumpFirmwareTest, UnknownObjectEndsInAnErrorSegmentWithItsText)
{
    ResourceDumpFirmware firmware;
    // Type 0x777 was never added, so the answer ends in an error segment after the two opening
    // ones.
    std::vector<uint32_t> words = Dump(firmware, Request(0x777, 0));
    ASSERT_EQ(Headers(words).size(), 3u);
    EXPECT_EQ(Headers(words).back(), (std::pair<uint16_t, uint16_t>{0xfffc, 11}));
    std::string text;
    // The error segment starts at word 7, after 2 + 5 words. Its words 3 to 10 hold the text, four
    // characters a word, and zero bytes are dropped as padding.
    for (size_t i = 3; i < 11; ++i) {
        uint32_t word = words[7 + i];
        for (int shift = 24; shift >= 0; shift -= 8) {
            if (char c = static_cast<char>(word >> shift)) {
                text += c;
            }
        }
    }
    EXPECT_EQ(text, "Unknown segment or index") << "first character in the most significant byte";
}

TEST(ResourceDumpFirmwareTest, FifoSegmentCarriesTheSourcesEvents)
{
    ResourceDumpFirmware firmware;
    std::vector<uint32_t> words = Dump(firmware, Request(0x502c, 0));
    ASSERT_EQ(Headers(words).size(), 4u);
    EXPECT_EQ(Headers(words)[2], (std::pair<uint16_t, uint16_t>{0x502c, 4})) << "no source: no events";

    auto events = std::make_shared<ztk_sim::QueuedTraceEvents>();
    // At most 30 events go into one dump, so the 40 pushed leave 10 waiting.
    firmware.SetTraceEventSource(events, 30);
    std::vector<uint64_t> pushed;
    for (uint64_t i = 0; i < 40; ++i) {
        pushed.push_back(0x1122334400000000 | i);
    }
    events->Push(pushed);
    words = Dump(firmware, Request(0x502c, 0));
    // 64 words = the 4 words the segment has with no source + 30 events of two words each.
    EXPECT_EQ(Headers(words)[2], (std::pair<uint16_t, uint16_t>{0x502c, 64}));
    EXPECT_EQ(words[7 + 1], 30u) << "the number of events";
    EXPECT_EQ(words[7 + 4], 0x11223344u) << "the first event, high word first";
    EXPECT_EQ(words[7 + 5], 0u);
    // The 30th event (index 29) starts at word 4 + 2 * 29 of the segment, and its low word holds i
    // = 29.
    EXPECT_EQ(words[7 + 4 + 2 * 29 + 1], 29u);
    EXPECT_EQ(events->Pending(), 10u) << "the rest waits for the next dump";

    firmware.RefuseTraceFifo("Tracer is not in FIFO mode");
    words = Dump(firmware, Request(0x502c, 0));
    ASSERT_EQ(Headers(words).size(), 3u);
    EXPECT_EQ(Headers(words)[2].first, ResourceDumpFirmware::kErrorSegment);
    EXPECT_EQ(events->Pending(), 10u) << "a refused dump takes no event";
    // An empty text ends the refusal; the next dump takes the 10 events left, 4 + 2 * 10 = 24
    // words.
    firmware.RefuseTraceFifo("");
    words = Dump(firmware, Request(0x502c, 0));
    EXPECT_EQ(Headers(words)[2], (std::pair<uint16_t, uint16_t>{0x502c, 24}));
}

TEST(ResourceDumpFirmwareTest, RefusedRequests)
{
    ResourceDumpFirmware firmware;
    Image image = Request(0x502c, 0);
    // Each refusal comes back as Answer's status: method 2 instead of 1, a 252-byte image where
    // 256 are needed, word 0 without the inline bit 30, and a nonzero token (word 7) that names no
    // dump under way.
    EXPECT_EQ(firmware.Answer(kRegister, 2, image.bytes.data(), 256), ResourceDumpFirmware::kStatusBadMethod);
    EXPECT_EQ(firmware.Answer(kRegister, 1, image.bytes.data(), 252), ResourceDumpFirmware::kStatusLengthTooSmall);
    Image notInline = image;
    notInline.SetWord(0, 0x502c);
    EXPECT_EQ(firmware.Answer(kRegister, 1, notInline.bytes.data(), 256), ResourceDumpFirmware::kStatusBadParameter);
    Image unknownToken = image;
    unknownToken.SetWord(7, 0x99);
    EXPECT_EQ(firmware.Answer(kRegister, 1, unknownToken.bytes.data(), 256),
              ResourceDumpFirmware::kStatusBadParameter);
}

TEST(ResourceDumpFirmwareTest, InjectedFaultsHitTheChosenReply)
{
    ResourceDumpFirmware firmware;
    firmware.AddObject(0x1234, {ResourceDumpFirmware::Data(0x4000, 100)});
    // Faults are set by reply index from 0: reply 1 gets a skewed sequence number and reply 2 an
    // oversized data count.
    firmware.InjectFault(ResourceDumpFirmware::Fault::kSequenceSkew, 1);
    firmware.InjectFault(ResourceDumpFirmware::Fault::kOversizedReply, 2);
    Image image = Request(0x1234, 4);
    std::vector<std::pair<uint8_t, uint32_t>> replies;
    do {
        ASSERT_EQ(firmware.Answer(kRegister, 1, image.bytes.data(), 256), 0);
        replies.emplace_back(image.SeqNum(), image.Size());
    } while (image.More());
    // Starting from request number 4, the replies would read 5, 6 and 7. The skew makes reply 1
    // read 7, and the next reply continues from it at 8. The last reply would carry 436 - 416 = 20
    // bytes, but it reports 212, one word more than the data area holds.
    const std::vector<std::pair<uint8_t, uint32_t>> expected = {{5, 208}, {7, 208}, {8, 212}};
    EXPECT_EQ(replies, expected);
}

TEST(ResourceDumpFirmwareTest, ServedOnTheRegisterOfTheDevicesKind)
{
    const struct {
        uint32_t hwId;
        uint16_t served;
        uint16_t absent;
    } cases[] = {
        {0x20b, 0xc000, 0x9153}, // adapter (ICMD)
        {0x1f5, 0xc000, 0x9153}, // adapter (tools HCR)
        {0x24d, 0x9153, 0xc000}, // switch
        {0x252, 0x9153, 0xc000}, // gearbox
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hwId);
        ztk_sim::SimulatedFirmware firmware(std::make_shared<ztk_sim::DeviceModel>(c.hwId));
        EXPECT_EQ(firmware.DumpRegister(), c.served);
        for (uint16_t id : {c.served, c.absent}) {
            // An Operation TLV of 16 bytes (type byte 0x08, length 4 words) is followed by a Reg
            // TLV. The Reg TLV has type byte 0x18 and a length of 65 words: its 4-byte header plus
            // the 256-byte image. Bytes 4 and 5 carry the register id and byte 6 method 1.
            std::vector<uint8_t> packet(16 + 4 + 256);
            packet[0] = 0x08;
            packet[1] = 4;
            packet[4] = static_cast<uint8_t>(id >> 8);
            packet[5] = static_cast<uint8_t>(id);
            packet[6] = 1;
            packet[7] = 1;
            packet[16] = 0x18;
            packet[17] = 65;
            std::memcpy(&packet[20], Request(0x502c, 0).bytes.data(), 256);
            firmware.registers().Answer(packet);
            // The low seven bits of byte 2 hold the status: 0 where the dump register is served, 4
            // on the other register id.
            EXPECT_EQ(packet[2] & 0x7f, id == c.served ? 0 : 4) << id;
        }
    }
}

}  // namespace
