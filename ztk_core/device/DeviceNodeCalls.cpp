/*
 * Supplies the real open, ioctl and close for a device node's call table, and derives an I2C
 * master's node path from a device name.
 */
#include "ztk_core/device/DeviceNodeCalls.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace ztk_core {

DeviceNodeCalls SystemDeviceNodeCalls()
{
    return {
        [](const char* path, int flags) { return ::open(path, flags); },
        [](int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); },
        [](int fd) { return ::close(fd); },
    };
}

std::string MasterNodePath(const std::string& deviceName, bool describedByFile)
{
    const size_t end = deviceName.find('_');
    // The "_gbox" search starts at the first '_', so "/dev/i2c-3_gbox0" gives "/dev/i2c-3"; with
    // no '_' end is npos, nothing is found, and even a file-described name keeps its whole text
    // through substr(0, npos).
    if (describedByFile || deviceName.find("_gbox", end) != std::string::npos) {
        return deviceName.substr(0, end);
    }
    return deviceName;
}

}  // namespace ztk_core
