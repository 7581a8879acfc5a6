#pragma once

// Discovery of devices behind the host's I2C masters: each answering
// secondary address is identified through the requested discovery
// interfaces, and a recognised device gets an I2C device file beside its
// master, which later opens of that name read back.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "dvk_tool/i2c_device/I2CDiscoveryInterface.h"

namespace ztk_core {
class DeviceInfo;
}

class I2CDiscoveryFactory {
public:
    I2CDiscoveryFactory() = default;
    virtual ~I2CDiscoveryFactory() = default;

    void Run(std::vector<int> kinds, std::vector<std::string> masterFilter, bool ignoreDevI2c);

    void FindI2CDevices(std::vector<std::string> masterFilter, std::vector<std::string>& masters);
    void CreateI2CDiscoveryInterfaces(std::vector<int> kinds);
    void Discovery(std::vector<std::string> masters, bool ignoreDevI2c);
    void CreateJsonDeviceFile(const std::string& master, const ztk_core::DeviceInfo& info,
                              const I2CDiscoveryInterface& interface, int secondary);
    static void WriteDeviceJson(int hwDeviceId, const I2CDiscoveryInterface& interface, int secondary,
                                std::ostream& out, const std::string& hwDeviceIdText);

    size_t InterfaceCount() const { return interfaces_.size(); }

private:
    // Tried in the order requested; a kind asked twice is tried twice.
    std::vector<std::unique_ptr<I2CDiscoveryInterface>> interfaces_;
};
