/*
 * Formats printf-style arguments into a std::string. It first tries a 1024-byte stack buffer, and
 * only when the output does not fit does it format again into a heap buffer sized from the length
 * that the first pass reported.
 */
#include "ztk_core/ztk_core_utils/OperatingSystemAPI.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace ztk_core {

std::string FormatString(const char* format, ...)
{
    char stackBuffer[1024];
    va_list args;
    va_start(args, format);
    va_list retry;
    // The first vsnprintf consumes args, so the second pass needs its own copy taken beforehand.
    va_copy(retry, args);
    int length = vsnprintf(stackBuffer, sizeof(stackBuffer), format, args);
    va_end(args);

    std::string result;
    if (length < 0) {
        result = std::string("encoding error formatting string :") + format;
    } else if (static_cast<size_t>(length) < sizeof(stackBuffer)) {
        result.assign(stackBuffer, static_cast<size_t>(length));
    } else {
        std::vector<char> heapBuffer(static_cast<size_t>(length) + 1);
        int second = vsnprintf(heapBuffer.data(), heapBuffer.size(), format, retry);
        // On an encoding error the caller gets a message with the format text appended, not an
        // exception.
        if (second < 0) {
            result = std::string("encoding error formatting string") + format;
        } else {
            result.assign(heapBuffer.data(), static_cast<size_t>(second));
        }
    }
    va_end(retry);
    return result;
}

}  // namespace ztk_core
