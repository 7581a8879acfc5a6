/*
 * Opens, writes and closes the tool's output files through ztk_core's shared-place open, and
 * renders JSON documents as text for them. An OutputFile holds one descriptor at a time: Open
 * releases any earlier one, and the destructor closes the last.
 */
#include "dvk_tool/OutputFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>

#include "ztk_core/ztk_core_utils/SharedPlaceFile.h"

namespace dvk_tool {

void EnsureDeviceDirectory()
{
    // A directory that fails the checks is reported by the open that follows.
    ztk_core::EnsureSharedDirectory(kDeviceDirectory, nullptr);
}

bool OutputFile::Open(const std::string& path, mode_t mode, bool ownerOnly)
{
    Close();
    std::string error;
    int fd = ztk_core::OpenFileInSharedPlace(path, O_WRONLY | O_CREAT | O_TRUNC, mode, &error);
    // The create mode applies only to a new file, so fchmod sets it on a file that already
    // existed; if that fails, the descriptor is closed and Open reports false.
    if (fd >= 0 && ownerOnly && fchmod(fd, mode) != 0) {
        error = path + ": cannot set the mode: " + std::strerror(errno);
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        // errno is saved because printing the error may change it before the caller reads it.
        int code = errno;
        std::cerr << error << std::endl;
        errno = code;
        return false;
    }
    fd_ = fd;
    return true;
}

bool OutputFile::Write(const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t written = ::write(fd_, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

void OutputFile::Close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::string StyledText(const Json::Value& document)
{
    Json::StreamWriterBuilder builder;
    std::ostringstream text;
    std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    writer->write(document, &text);
    return text.str();
}

}  // namespace dvk_tool
