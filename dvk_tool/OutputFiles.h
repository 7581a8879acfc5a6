#pragma once

// The files dvk_tool writes as root: created without following a link
// planted at their path, under a directory that is never wider than 0755,
// and always written through the JSON library.

#include <json/json.h>

#include <string>

namespace dvk_tool {

constexpr const char* kDeviceDirectory = "/dev/dvk";

// Makes the device directory (0755) when it is missing; an existing one is
// left as it is.
void EnsureDeviceDirectory();

// A file open for writing, truncated (created with mode when absent).
// With ownerOnly an existing file is set to mode before anything is written.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile() { Close(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // False (errno set) when the path cannot be opened as a regular file.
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
