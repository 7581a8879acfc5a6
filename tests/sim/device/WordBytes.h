#pragma once

// Bytes of a space that is read a 32-bit word at a time.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ztk_sim {

// The bytes at offset of a space of limit bytes (fewer at its end), each
// taken from the word fetchWord(address) gives at its aligned address, in
// host byte order.
template <typename FetchWord>
std::vector<uint8_t> ReadBytesByWord(uint64_t offset, size_t size, uint64_t limit, FetchWord fetchWord)
{
    if (offset >= limit) {
        return {};
    }
    size = static_cast<size_t>(std::min<uint64_t>(size, limit - offset));
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size;) {
        uint64_t address = (offset + i) & ~uint64_t{3};
        uint32_t word = fetchWord(address);
        size_t from = static_cast<size_t>(offset + i - address);
        size_t take = std::min<size_t>(4 - from, size - i);
        std::memcpy(bytes.data() + i, reinterpret_cast<const uint8_t*>(&word) + from, take);
        i += take;
    }
    return bytes;
}

}  // namespace ztk_sim
