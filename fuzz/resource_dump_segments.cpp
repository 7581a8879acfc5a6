// Dump segments and references as a device's firmware may send them: the
// first byte chooses the depth of the walk, the rest is the first dump; every
// reference fetches that dump again, so references chain and cycle.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "resource_dump/resource_dump_exception.h"
#include "resource_dump/segments.h"

namespace segments = ztk::resource_dump::segments;
using ztk::resource_dump::ResourceDumpException;
using ztk::resource_dump::ResourceDumpRequest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const uint32_t depth = data[0] == 0xff ? 0xffffffff : data[0] % 4;
    const std::string dump(reinterpret_cast<const char*>(data + 1), size - 1);
    std::stringstream stream;
    stream << dump;
    try {
        segments::WalkReferences(stream, stream, depth, 16, [&](const ResourceDumpRequest&) { stream << dump; });
        const auto dataSize = static_cast<uint64_t>(static_cast<std::streamoff>(stream.tellp()));
        const auto offsets = segments::Index(stream, dataSize);
        if (!offsets.empty()) {
            segments::ErrorText(stream, offsets.back(), dataSize);
        }
    } catch (const ResourceDumpException&) {
    }
    return 0;
}
