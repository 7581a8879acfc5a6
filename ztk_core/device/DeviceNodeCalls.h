#pragma once

// The system calls through which a device class reaches its device node.
//
// Some transports pass the kernel pointers to further data in their ioctls
// (i2c-dev's combined transfers, usbfs's control and bulk transfers), which
// no file served from user space can follow. Such a class makes every call on
// its node through one of these tables, holding the real calls unless a test
// has put a simulated bus or adapter in their place. A table is replaced only
// while no device of its class exists.

#include <string>

namespace ztk_core {

struct DeviceNodeCalls {
    int (*open)(const char* path, int flags);
    int (*ioctl)(int fd, unsigned long request, void* argument);
    int (*close)(int fd);
};

// open(2), ioctl(2) and close(2).
DeviceNodeCalls SystemDeviceNodeCalls();

// The node of an I2C master's device name: the name up to its first '_'
// when what follows names the target (a device file that was read, or a
// gearbox's lane or manager on the master's bus), else the whole name.
std::string MasterNodePath(const std::string& deviceName, bool describedByFile);

}  // namespace ztk_core
