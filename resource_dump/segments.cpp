/*
 * Reads and checks a dump's segment stream, all in host-order words. ReadHeader enforces the
 * framing rule before any other reader moves past a segment. Index walks the whole stream,
 * recording each segment start. ErrorText reads one segment in the firmware's byte order.
 * WalkReferences reads a stream that the fetch callback keeps appending to, so the end of the data
 * moves while it reads. Every framing failure raises 769.
 */
#include "resource_dump/segments.h"

#include <endian.h>

#include <algorithm>
#include <cstring>

#include "resource_dump/resource_dump_exception.h"

namespace ztk::resource_dump::segments {

namespace {

[[noreturn]] void Malformed()
{
    throw ResourceDumpException(ResourceDumpException::kSegmentDataTooShort);
}

// A short read at the end of the stream counts as malformed data. A partly filled word is never
// returned.
uint32_t ReadWord(std::istream& in)
{
    uint32_t word = 0;
    if (!in.read(reinterpret_cast<char*>(&word), sizeof(word))) {
        Malformed();
    }
    return word;
}

}  // namespace

SegmentHeader ReadHeader(std::istream& in, uint64_t available)
{
    // The available bytes are checked before reading, so a header lying partly past the data end
    // is never read. Example: header 0x00030001 is type 1, 3 words, 12 bytes; with only 8 bytes
    // available it is refused.
    if (available < kHeaderBytes) {
        Malformed();
    }
    SegmentHeader header = SegmentHeader::FromWord(ReadWord(in));
    // A length of zero would never advance Index, so the loop would not end. A reference shorter
    // than 20 bytes would make ReadReference read past its segment and underflow its skip.
    if (header.words == 0 || header.Bytes() > available ||
        (header.type == kReferenceSegment && header.Bytes() < kReferenceBytes)) {
        Malformed();
    }
    return header;
}

// Requires that ReadHeader has just accepted this header, which guarantees at least 20 bytes. The
// fourth word holds num_of_obj1 in its high half and num_of_obj2 in its low half. A 6-word
// reference is 24 bytes, so the skip after it is 4 bytes.
ResourceDumpRequest ReadReference(std::istream& in, const SegmentHeader& header)
{
    ResourceDumpRequest request;
    request.segment_type = ReadWord(in);
    request.index1 = ReadWord(in);
    request.index2 = ReadWord(in);
    const uint32_t objects = ReadWord(in);
    request.num_of_obj2 = static_cast<uint16_t>(objects & 0xffff);
    request.num_of_obj1 = static_cast<uint16_t>(objects >> 16);
    in.seekg(static_cast<std::streamoff>(header.Bytes() - kReferenceBytes), std::ios::cur);
    return request;
}

std::vector<uint64_t> Index(std::istream& in, uint64_t dataSize)
{
    std::vector<uint64_t> offsets;
    in.clear();
    in.seekg(0);
    // Every header fits within the remaining bytes, so at lands exactly on dataSize. Example: 12
    // bytes made of a 1-word and a 2-word segment give offsets {0, 4}.
    for (uint64_t at = 0; at < dataSize;) {
        const SegmentHeader header = ReadHeader(in, dataSize - at);
        offsets.push_back(at);
        at += header.Bytes();
        in.seekg(static_cast<std::streamoff>(at));
    }
    return offsets;
}

std::optional<std::string> ErrorText(std::istream& in, uint64_t offset, uint64_t dataSize)
{
    if (offset >= dataSize) {
        return std::nullopt;
    }
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    const SegmentHeader header = ReadHeader(in, dataSize - offset);
    if (header.type != kErrorSegment) {
        return std::nullopt;
    }
    // A segment shorter than 44 bytes is read only up to its own end.
    const auto size = static_cast<size_t>(std::min<uint64_t>(kErrorSegmentBytes, header.Bytes()));
    uint8_t image[kErrorSegmentBytes] = {};
    // The stream seeks back to the header so that the image starts at the segment's first byte,
    // which is what kErrorTextOffset counts from.
    in.seekg(static_cast<std::streamoff>(offset));
    for (size_t at = 0; at < size; at += 4) {
        // The firmware's bytes: each word as the register image carried it.
        const uint32_t word = htobe32(ReadWord(in));
        std::memcpy(image + at, &word, sizeof(word));
    }
    // An error segment of 12 bytes or fewer yields an empty string, not nullopt.
    if (size <= kErrorTextOffset) {
        return std::string();
    }
    const char* text = reinterpret_cast<const char*>(image + kErrorTextOffset);
    // strnlen stops at the segment's end when there is no zero byte. A 44-byte segment gives at
    // most 32 characters.
    return std::string(text, strnlen(text, size - kErrorTextOffset));
}

void WalkReferences(std::istream& in, std::ostream& out, uint32_t depth, uint32_t maxReferences,
                    const FetchReference& fetch)
{
    // The dump that starts at the input position is level 0 and the only dump pending there.
    // Example: with depth 2, a root holding two references reaches its end segment, so pending
    // becomes 2 and level 1. The two child dumps' end segments then bring level to 2, and the loop
    // stops.
    uint32_t pending = 1;  // dumps of this level not yet closed
    uint32_t children = 0; // dumps fetched for the next level
    uint32_t level = 0;
    uint32_t references = 0;
    try {
        while (level < depth) {
            // This is the number of bytes appended but not yet read. It grows whenever fetch
            // appends a referenced dump.
            const std::streamoff unread = out.tellp() - in.tellg();
            if (unread <= 0) {
                break;
            }
            const SegmentHeader header = ReadHeader(in, static_cast<uint64_t>(unread));
            if (header.type == kReferenceSegment) {
                const ResourceDumpRequest request = ReadReference(in, header);
                // The reference is counted before fetch runs, so the one past the limit is refused
                // before its dump is requested.
                if (++references > maxReferences) {
                    throw ResourceDumpException(ResourceDumpException::kBufferTooSmall);
                }
                fetch(request);
                ++children;
                continue;
            }
            in.seekg(static_cast<std::streamoff>(header.Bytes() - kHeaderBytes), std::ios::cur);
            if (header.type == kEndSegment && pending > 0 && --pending == 0) {
                pending = children;
                children = 0;
                ++level;
            }
        }
    } catch (const std::ios_base::failure&) {
        if (in.fail()) {
            Malformed();
        }
        // The output could not take the data.
        throw ResourceDumpException(ResourceDumpException::kBufferTooSmall);
    }
}

}  // namespace ztk::resource_dump::segments
