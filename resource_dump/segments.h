#pragma once

// Reading a dump's stream of segments. The stream holds 32-bit words in host
// byte order; a segment is a header word (type in bits 0-15, length in
// words, header included, in bits 16-31) and the rest of its words. One
// framing rule holds for every reader: a segment takes the words its length
// says, a length of 0 is refused, a reference takes at least its 20 bytes,
// and no segment runs past the data. A segment that breaks it raises
// ResourceDumpException 769.

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "resource_dump/resource_dump_types.h"

namespace ztk::resource_dump::segments {

inline constexpr uint32_t kHeaderBytes = 4;
inline constexpr uint32_t kReferenceBytes = 20;
inline constexpr uint32_t kErrorSegmentBytes = 44;
inline constexpr uint32_t kErrorTextOffset = 12;

struct SegmentHeader {
    uint16_t type = 0;
    uint16_t words = 0;

    static SegmentHeader FromWord(uint32_t word)
    {
        return {static_cast<uint16_t>(word & 0xffff), static_cast<uint16_t>(word >> 16)};
    }
    uint64_t Bytes() const { return uint64_t{words} * 4; }
};

// Reads the header at the stream's position, with `available` bytes of data
// from there on, and checks the segment's framing.
SegmentHeader ReadHeader(std::istream& in, uint64_t available);

// Reads a reference's request from the segment whose header was just read,
// and moves past the segment.
ResourceDumpRequest ReadReference(std::istream& in, const SegmentHeader& header);

// The start of each segment of the first dataSize bytes.
std::vector<uint64_t> Index(std::istream& in, uint64_t dataSize);

// The text of the error segment at offset (bytes 12 to 43, up to the first
// zero byte), read in the firmware's byte order; nothing when the segment
// there is not an error segment. Reads nothing past the segment.
std::optional<std::string> ErrorText(std::istream& in, uint64_t offset, uint64_t dataSize);

// Walks the dumps level by level from the input's position: each reference
// met is handed to fetch, which appends the dump it names to the output, the
// same data the input reads. An end-of-dump segment closes one dump of the
// level; depth counts the levels looked into (0: none). Stops when nothing
// is left to read; more than maxReferences references raise 1025.
using FetchReference = std::function<void(const ResourceDumpRequest&)>;
void WalkReferences(std::istream& in, std::ostream& out, uint32_t depth, uint32_t maxReferences,
                    const FetchReference& fetch);

}  // namespace ztk::resource_dump::segments
