#pragma once

// The test side of the platform libraries' stand-ins (platform_bus.h): the
// devices they reach and the faults of their calls. Process-wide; every call
// is safe from any thread.

#include <cstdint>
#include <functional>
#include <string>

namespace ztk_sim::platform {

// How one simulated device answers the stand-ins.
struct Endpoint {
    // 0, or -1 when the device refuses the address.
    std::function<int(uint32_t address, uint32_t& value)> read;
    std::function<int(uint32_t address, uint32_t value)> write;
    // The register status; the image is big-endian and answered in place.
    std::function<int(int method, uint16_t registerId, uint8_t* image, uint32_t size)> accessRegister;
};

void Attach(int kind, unsigned int index, Endpoint endpoint);
// Forgets every device, fault and call count.
void Reset();

// The next `times` calls of the function meet the fault: the stand-in gives
// this value (a result, or the bytes it leaves undone).
void InjectFault(const std::string& function, int value, int times = 1);
// How often the function was called since the last Reset.
int Calls(const std::string& function);

}  // namespace ztk_sim::platform
