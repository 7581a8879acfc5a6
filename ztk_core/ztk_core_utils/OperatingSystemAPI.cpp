#include "ztk_core/ztk_core_utils/OperatingSystemAPI.h"

#include <cstdio>
#include <fstream>
#include <unistd.h>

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

void CreateOperatingSystemAPI(std::unique_ptr<OperatingSystemAPI>& api)
{
    api = std::make_unique<Linux>();
}

}  // namespace ztk_core
