#pragma once

// Raw trace events laid out as the simulated adapters' tracers lay them out
// ("tracers_info" of the device-information database): the id in bits 0-7,
// the low 7 bits of the time in bits 8-14, the data from bit 16; timestamp
// events (id 255) carry the time's low 8 bits in bits 8-15 and the rest from
// bit 16.

#include <cstdint>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace krxptrace_test {

constexpr uint8_t kTimestampId = 255;

inline uint64_t TimestampEvent(uint64_t time)
{
    return kTimestampId | (time & 0xff) << 8 | (time >> 8) << 16;
}

struct Field {
    unsigned offset;
    unsigned size;
    uint64_t value;
};

inline uint64_t TraceEvent(uint8_t id, uint64_t time, std::initializer_list<Field> fields = {})
{
    uint64_t event = id | (time & 0x7f) << 8;
    for (const Field& field : fields) {
        event |= (field.value & ((uint64_t{1} << field.size) - 1)) << field.offset;
    }
    return event;
}

struct Output {
    std::string out;
    std::string err;
};

inline Output Captured(const std::function<void()>& action)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    action();
    Output output;
    output.out = testing::internal::GetCapturedStdout();
    output.err = testing::internal::GetCapturedStderr();
    return output;
}

// The bytes of a whole file.
inline std::string FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace krxptrace_test
