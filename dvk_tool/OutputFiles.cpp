#include "dvk_tool/OutputFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

namespace dvk_tool {

void EnsureDeviceDirectory()
{
    if (mkdir(kDeviceDirectory, 0755) != 0 && errno != EEXIST) {
        return; // the open that follows reports the failure
    }
}

bool OutputFile::Open(const std::string& path, mode_t mode, bool ownerOnly)
{
    Close();
    // Non-blocking only so that a FIFO at the path cannot stall the open;
    // regular files ignore it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) {
        return false;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || (ownerOnly && fchmod(fd, mode) != 0)) {
        int error = S_ISREG(status.st_mode) ? errno : EINVAL;
        ::close(fd);
        errno = error;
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
