#pragma once

// What a device name says a device is: the bits of the device access
// library's zqcr_device_kind, which the name table of DeviceNames.h gives
// the names it classes.
//
// X(name, value): name is used as KIND_<name>.
#define ZTK_DEVICE_KINDS(X)    \
    X(MAILBOX_FILE, 0x1)       \
    X(USB, 0x2)                \
    X(PCI, 0x20)               \
    X(REMOTE, 0x80)            \
    X(I2C, 0x200)              \
    X(INBAND, 0x400)           \
    X(SWITCH_OS, 0x800)        \
    X(LPC, 0x1000)             \
    X(INBAND_LINK, 0x2000)     \
    X(CABLE, 0x8000)           \
    X(RECOVERY, 0x10000)       \
    X(CABLE_CHIP, 0x200000)    \
    X(GEARBOX, 0x400000)       \
    X(JTAG, 0x800000)          \
    X(GPU, 0x1000000)          \
    X(RETIMER, 0x2000000)      \
    X(PLANARIZED, 0x4000000)   \
    X(BMC, 0x8000000)
