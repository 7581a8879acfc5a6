#pragma once

// Where a PCI function sits: domain, bus, device and function.

#include <cstdint>
#include <cstdio>
#include <string>

namespace ztk_sim {

struct PciAddress {
    uint16_t domain = 0;
    uint8_t bus = 0;
    uint8_t device = 0;
    uint8_t function = 0;

    bool operator==(const PciAddress&) const = default;

    // "0000:03:00.0"
    std::string Text() const
    {
        char text[32];
        std::snprintf(text, sizeof(text), "%04x:%02x:%02x.%x", domain, bus, device, function);
        return text;
    }
};

}  // namespace ztk_sim
