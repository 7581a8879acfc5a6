#pragma once

// The port instructions of the LPC transport. The default table runs the
// real instructions; a test installs its own, so no test touches real ports.

#include <cstdint>

namespace zqcr {

struct PortIo {
    int (*iopl)(int level);
    uint8_t (*inb)(uint16_t port);
    uint16_t (*inw)(uint16_t port);
    uint32_t (*inl)(uint16_t port);
    void (*outb)(uint8_t value, uint16_t port);
    void (*outw)(uint16_t value, uint16_t port);
    void (*outl)(uint32_t value, uint16_t port);
};

// Installs a table; returns the one it replaces.
PortIo SetPortIo(const PortIo& portIo);

}  // namespace zqcr
