#include "ztk_core/ztk_core_utils/OperatingSystemAPI.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace ztk_core {

int OperatingSystemAPI::SuppressStderr()
{
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    if (freopen("/dev/null", "w", stderr) == nullptr) {
        // stderr stays as it was; the caller restores from the duplicate anyway.
    }
    return saved;
}

int OperatingSystemAPI::RestoreStderr(int savedDescriptor)
{
    fflush(stderr);
    dup2(savedDescriptor, STDERR_FILENO);
    return close(savedDescriptor);
}

bool OperatingSystemAPI::FileExists(const std::string& path)
{
    std::ifstream stream(path);
    return stream.good();
}

bool OpenDevNullOnClosedStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lowest free number, as those below are open by now.
        const int opened = open("/dev/null", O_RDWR);
        if (opened == fd) {
            continue;
        }
        // Any other number means that another thread took this one
        // meanwhile, for a file not meant to receive the program's messages.
        const int error = opened < 0 ? errno : EBUSY;
        if (opened >= 0) {
            close(opened);
        }
        // Nothing goes to standard error when it is the one left closed, or
        // taken meanwhile.
        if (fd != STDERR_FILENO) {
            const std::string message = std::string(program_invocation_short_name) +
                                        ": cannot open /dev/null on the closed descriptor " + std::to_string(fd) +
                                        ": " + std::strerror(error) + "\n";
            (void)!write(STDERR_FILENO, message.data(), message.size());
        }
        return false;
    }
    return true;
}

void CreateOperatingSystemAPI(std::unique_ptr<OperatingSystemAPI>& api)
{
    api = std::make_unique<Linux>();
}

}  // namespace ztk_core
