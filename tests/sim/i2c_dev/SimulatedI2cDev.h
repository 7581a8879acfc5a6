#pragma once

// Linux i2c-dev nodes of simulated I2C masters. The combined-transfer
// request passes the kernel pointers to its messages, which no file served
// from user space can follow, so the device classes reach these nodes
// through their table of node calls (Calls()). Each node is a real
// descriptor (of /dev/null) while open. The masters answer as the kernel's
// do: the number of messages on success, ENXIO when the target does not
// acknowledge, ETIMEDOUT when it holds the bus, EINVAL for a malformed
// request and ENOTTY for any other request.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tests/sim/device/I2cBus.h"
#include "ztk_core/device/DeviceNodeCalls.h"

namespace ztk_sim {

class SimulatedI2cDev {
public:
    SimulatedI2cDev();
    ~SimulatedI2cDev();
    SimulatedI2cDev(const SimulatedI2cDev&) = delete;
    SimulatedI2cDev& operator=(const SimulatedI2cDev&) = delete;

    // A master's node; its bus.
    I2cBus& AddMaster(const std::string& path);

    // The node calls that reach these masters (other paths: ENOENT).
    static ztk_core::DeviceNodeCalls Calls();
    int OpenDescriptors() const;
    int Requests() const;

private:
    static int Open(const char* path, int flags);
    static int Ioctl(int fd, unsigned long request, void* argument);
    static int Close(int fd);

    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<I2cBus>> masters_;
    std::map<int, I2cBus*> open_;
    int requests_ = 0;
};

}  // namespace ztk_sim
