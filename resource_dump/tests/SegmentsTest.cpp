// The framing of a dump's segments, on streams made here: what no simulated
// firmware sends (short error segments, torn words) and the walk's bounds.

#include <gtest/gtest.h>

#include <endian.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "resource_dump/resource_dump_exception.h"
#include "resource_dump/segments.h"

namespace {

using ztk::resource_dump::ResourceDumpException;
using ztk::resource_dump::ResourceDumpRequest;
namespace segments = ztk::resource_dump::segments;

// The type fills the low 16 bits and the length in words the high 16: Header(0xfffd, 5) is
// 0x0005fffd.
uint32_t Header(uint16_t type, uint16_t words)
{
    return uint32_t{words} << 16 | type;
}

// The words' bytes in host order, as a command stores them.
std::string Bytes(const std::vector<uint32_t>& words)
{
    return std::string(reinterpret_cast<const char*>(words.data()), 4 * words.size());
}

// Text bytes as the firmware's image holds them, in host-order words.
std::vector<uint32_t> TextWords(const char (&text)[33])
{
    // Each group of four characters becomes one word whose big-endian bytes are those characters,
    // in order.
    std::vector<uint32_t> words(8);
    for (size_t i = 0; i < 8; ++i) {
        uint32_t bigEndian = 0;
        std::memcpy(&bigEndian, text + 4 * i, 4);
        words[i] = be32toh(bigEndian);
    }
    return words;
}

// Indexes the whole string and returns the code raised, or 0 for none.
int IndexCode(const std::string& data)
{
    std::istringstream in(data);
    try {
        segments::Index(in, data.size());
    } catch (const ResourceDumpException& error) {
        return error.Code();
    }
    return 0;
}

TEST(SegmentsTest, OneFramingRule)
{
    const struct {
        const char* name;
        std::string data;
        int code;
    } cases[] = {
        {"whole segments", Bytes({Header(0x10, 2), 7, Header(0xfffd, 5), 1, 2, 3, 4, Header(0xfffb, 1)}), 0},
        {"longer reference", Bytes({Header(0xfffd, 6), 1, 2, 3, 4, 5}), 0},
        {"zero length", Bytes({Header(0x10, 0), 7}), 769},
        {"reference of 16 bytes", Bytes({Header(0xfffd, 4), 1, 2, 3}), 769},
        {"reference of 4 bytes", Bytes({Header(0xfffd, 1)}), 769},
        {"segment past the data", Bytes({Header(0x10, 3), 7}), 769},
        {"torn header", Bytes({Header(0x10, 1)}) + "ab", 769},
        {"nothing", "", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IndexCode(c.data), c.code) << c.name;
    }
    const std::string data = Bytes({Header(0x10, 2), 7, Header(0xfffd, 6), 1, 2, 3, 4, 5, Header(0xfffb, 1)});
    std::istringstream in(data);
    // The offsets move on by each length: 2 words is 8 bytes, then the 6-word reference adds 24 to
    // reach 32.
    EXPECT_EQ(segments::Index(in, data.size()), (std::vector<uint64_t>{0, 8, 32}));
}

TEST(SegmentsTest, ErrorTextInTheFirmwaresByteOrderWithinItsSegment)
{
    const char full[33] = "0123456789abcdefghijklmnopqrstuv";
    // An error segment of 11 words: its header, two words before the text, then 8 words holding 32
    // characters.
    std::vector<uint32_t> words = {Header(0xfffc, 11), 1, 0};
    for (uint32_t word : TextWords(full)) {
        words.push_back(word);
    }
    std::string data = Bytes(words);
    std::istringstream in(data);
    EXPECT_EQ(segments::ErrorText(in, 0, data.size()), std::string(full, 32)) << "no zero byte: all 32";

    const char shortText[33] = "oops";
    // The length of 4 words ends the segment after one text word, so the next word, taken from the
    // full text, is never read.
    std::vector<uint32_t> shortSegment = {Header(0xfffc, 4), 1, 0, TextWords(shortText)[0], TextWords(full)[1]};
    data = Bytes(shortSegment);
    std::istringstream shortIn(data);
    EXPECT_EQ(segments::ErrorText(shortIn, 0, data.size()), "oops") << "nothing past the segment";

    // A 2-word error segment holds no text at all, so the result is an empty string, not nullopt.
    data = Bytes({Header(0xfffc, 2), 1});
    std::istringstream tiny(data);
    EXPECT_EQ(segments::ErrorText(tiny, 0, data.size()), "");

    data = Bytes({Header(0xfffb, 1)});
    std::istringstream other(data);
    // Only an error segment has text to give; any other type gives nullopt.
    EXPECT_EQ(segments::ErrorText(other, 0, data.size()), std::nullopt);
}

// A walk over a stream that a fake fetch appends to.
TEST(SegmentsTest, WalkFollowsReferencesWithinItsBound)
{
    std::stringstream stream;
    // A reference to type 0x42 with index1 1 and index2 2, a word that holds object counts 3 in
    // the high half and 4 in the low half, then an end segment.
    const std::string self = Bytes({Header(0xfffd, 5), 0x42, 1, 2, 0x00030004, Header(0xfffb, 1)});
    stream << self;
    std::vector<ResourceDumpRequest> fetched;
    // Each fetch appends the same dump again, so every level holds a new reference and the chain
    // never ends.
    auto fetch = [&](const ResourceDumpRequest& request) {
        fetched.push_back(request);
        stream << self;
    };
    try {
        // With depth unbounded, the limit of 10 references is what ends the walk.
        segments::WalkReferences(stream, stream, 0xffffffff, 10, fetch);
        ADD_FAILURE() << "a cycle ran to its end";
    } catch (const ResourceDumpException& error) {
        EXPECT_EQ(error.Code(), ResourceDumpException::kBufferTooSmall);
    }
    ASSERT_EQ(fetched.size(), 10u);
    EXPECT_EQ(fetched[0].segment_type, 0x42u);
    EXPECT_EQ(fetched[0].index1, 1u);
    EXPECT_EQ(fetched[0].index2, 2u);
    EXPECT_EQ(fetched[0].num_of_obj1, 3);
    EXPECT_EQ(fetched[0].num_of_obj2, 4);

    std::stringstream once;
    once << self;
    fetched.clear();
    // With depth 3 the walk stops after three levels, long before the limit of 10.
    segments::WalkReferences(once, once, 3, 10, [&](const ResourceDumpRequest& request) {
        fetched.push_back(request);
        once << self;
    });
    EXPECT_EQ(fetched.size(), 3u) << "one dump per level";
}

}  // namespace
