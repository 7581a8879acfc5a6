#include "tests/sim/platform/PlatformBus.h"

#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "tests/sim/platform/platform_bus.h"

namespace ztk_sim::platform {
namespace {

struct Bus {
    std::mutex mutex;
    std::map<std::pair<int, unsigned int>, Endpoint> devices;
    std::map<std::string, std::deque<int>> faults;
    std::map<std::string, int> calls;
};

Bus& TheBus()
{
    static Bus bus;
    return bus;
}

// The device's endpoint, copied so that it runs outside the bus's lock (a
// device may call back into the bus).
bool Find(int kind, unsigned int index, Endpoint& endpoint)
{
    Bus& bus = TheBus();
    std::lock_guard lock(bus.mutex);
    auto found = bus.devices.find({kind, index});
    if (found == bus.devices.end()) {
        return false;
    }
    endpoint = found->second;
    return true;
}

}  // namespace

void Attach(int kind, unsigned int index, Endpoint endpoint)
{
    Bus& bus = TheBus();
    std::lock_guard lock(bus.mutex);
    // Attaching to the same kind and index again replaces the earlier endpoint.
    bus.devices[{kind, index}] = std::move(endpoint);
}

void Reset()
{
    Bus& bus = TheBus();
    std::lock_guard lock(bus.mutex);
    bus.devices.clear();
    bus.faults.clear();
    bus.calls.clear();
}

void InjectFault(const std::string& function, int value, int times)
{
    Bus& bus = TheBus();
    std::lock_guard lock(bus.mutex);
    // A times of zero or less queues nothing; values go behind any still pending for the function,
    // and calls meet them in order.
    for (int i = 0; i < times; ++i) {
        bus.faults[function].push_back(value);
    }
}

int Calls(const std::string& function)
{
    Bus& bus = TheBus();
    std::lock_guard lock(bus.mutex);
    auto found = bus.calls.find(function);
    return found == bus.calls.end() ? 0 : found->second;
}

}  // namespace ztk_sim::platform

using ztk_sim::platform::Endpoint;

extern "C" {

int ztk_sim_platform_read(int kind, unsigned int index, uint32_t address, uint32_t* value)
{
    Endpoint endpoint;
    // Gives -1 for a null out-pointer, an unknown device or an endpoint without read; otherwise
    // gives the device's own result.
    if (value == nullptr || !ztk_sim::platform::Find(kind, index, endpoint) || !endpoint.read) {
        return -1;
    }
    return endpoint.read(address, *value);
}

int ztk_sim_platform_write(int kind, unsigned int index, uint32_t address, uint32_t value)
{
    Endpoint endpoint;
    if (!ztk_sim::platform::Find(kind, index, endpoint) || !endpoint.write) {
        return -1;
    }
    return endpoint.write(address, value);
}

int ztk_sim_platform_register(int kind, unsigned int index, int method, uint16_t register_id, uint8_t* image,
                              uint32_t size)
{
    Endpoint endpoint;
    if (image == nullptr || !ztk_sim::platform::Find(kind, index, endpoint) || !endpoint.accessRegister) {
        return -1;
    }
    return endpoint.accessRegister(method, register_id, image, size);
}

int ztk_sim_platform_call(const char* function, int* injected)
{
    auto& bus = ztk_sim::platform::TheBus();
    std::lock_guard lock(bus.mutex);
    // Every call is counted, faulted or not, and operator[] creates the count on first use. After
    // InjectFault("f", 5, 2), the next two calls give 1 and 5, and the third gives 0.
    ++bus.calls[function];
    auto found = bus.faults.find(function);
    if (found == bus.faults.end() || found->second.empty()) {
        return 0;
    }
    if (injected != nullptr) {
        *injected = found->second.front();
    }
    // The value is used up even when the caller passed no pointer for it.
    found->second.pop_front();
    return 1;
}

}  // extern "C"
