#pragma once

// What the transports of the kernel module's two nodes of a PCI function
// (the mapped CR node, its BAR gateway, the configuration node) share.

#include "zqcr/zqcr.h"

namespace zqcr {

// Maps the BAR of a CR node and runs the device-id and flush set-up.
int SetUpBarWindow(mfile* mf);
// Word access of the mapped window; the address must lie inside it.
int ReadWindowWord(mfile* mf, unsigned int offset, uint32_t* value);
int WriteWindowWord(mfile* mf, unsigned int offset, uint32_t value);
// Unmaps the window and closes the paired node.
int ClosePciNodes(mfile* mf);
// The node switch of kernel-module and remote handles: the access type
// before the switch.
int KernelSwitchNode(mfile* mf);

}  // namespace zqcr
