#pragma once

// The files dvk_tool writes as root, in /dev/dvk: only a file of root's own
// in a directory nobody else can write to (the shared-place rule of
// ztk_core/ztk_core_utils/SharedPlaceFile.h), and always written through the
// JSON library.

#include <json/json.h>

#include <string>

namespace dvk_tool {

constexpr const char* kDeviceDirectory = "/dev/dvk";

// Makes the device directory (0755) when it is missing; an existing one is
// left as it is (a file opened in it checks it).
void EnsureDeviceDirectory();

// A file open for writing, truncated (created with mode when absent).
// With ownerOnly an existing file is set to mode before anything is written.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile() { Close(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // False (errno set) when the path cannot be opened under the shared-place
    // rule; the path and the reason are then printed on standard error.
    bool Open(const std::string& path, mode_t mode, bool ownerOnly = false);
    bool IsOpen() const { return fd_ >= 0; }
    // The whole text, or false.
    bool Write(const std::string& text);
    void Close();

private:
    int fd_ = -1;
};

// The document as the JSON library's stream writer gives it at its default
// settings (tab indentation, members in ascending order of their keys).
std::string StyledText(const Json::Value& document);

}  // namespace dvk_tool
