#pragma once

// Times the programs wait by design (a server's answer, a pause
// between tries) are long enough to slow a test suite down or, where an
// answer is awaited, short enough to be raced by a loaded machine. A test
// setting replaces such a time: an environment variable named ZTK_TEST_...,
// documented as a setting for tests, holding a decimal number of
// milliseconds. Anything else leaves the specified time.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace ztk_core {

inline std::chrono::milliseconds TestSettingOr(const char* name, std::chrono::milliseconds specified)
{
    const char* text = std::getenv(name);
    if (text == nullptr) {
        return specified;
    }
    const char* end = text + std::strlen(text);
    uint32_t milliseconds = 0;
    auto [stop, error] = std::from_chars(text, end, milliseconds);
    if (error != std::errc() || stop != end || stop == text) {
        return specified;
    }
    return std::chrono::milliseconds(milliseconds);
}

}  // namespace ztk_core
