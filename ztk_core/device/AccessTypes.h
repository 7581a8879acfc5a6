#pragma once

// The numbers that say how an open device is reached. The device access
// library's zqcr_access_type and the core framework's eCommunicationType are
// both made from this one list, so the two can never drift apart.
//
// X(name, value): name is used as ACCESS_<name> and COMM_<name>.
#define ZTK_ACCESS_TYPES(X)        \
    X(SWITCH_OS, 0x2)              \
    X(JTAG, 0x3)                   \
    X(LPC, 0x4)                    \
    X(PCI_MEMORY, 0x8)             \
    X(PCI_CONFIG, 0x10)            \
    X(PLANARIZED_FILE, 0x20)       \
    X(INBAND, 0x40)                \
    X(USB_ADAPTER, 0x200)          \
    X(MAILBOX_FILE, 0x400)         \
    X(REMOTE, 0x800)               \
    X(I2C, 0x1000)                 \
    X(CABLE, 0x8000)               \
    X(RECOVERY_PCI, 0x20000)       \
    X(CABLE_CHIP, 0x100000)        \
    X(PCI_RESOURCE, 0x200000)      \
    X(GEARBOX, 0x400000)           \
    X(GPU_RM, 0x800000)            \
    X(USB_BRIDGE, 0x1000000)       \
    X(USB_I2C_TARGET, 0x4000000)

// Only the core framework names a USB-to-I2C adapter by its USB bus path.
#define ZTK_COMM_USB_PATH_VALUE 513
