// The transport table: how the open finds the row that serves a handle.
//
// How a transport joins:
//  1. Write the row in a file of its own under zqcr/transports/ (a
//     zqcr_transport: the access type it serves, its set-up and close, its
//     word and block operations and its block size; state of its own behind
//     the handle's transport_state).
//  2. Add it to kTransports below.
//  3. Give its name forms their row in ztk_core/device/DeviceNames.cpp (the
//     access type the open gives them, the kind bits, the framework device
//     class when the row reaches the device through one).
//  4. Add its names to the two tables of the tests: the name readers
//     (ztk_core/tests/DeviceNamesTest.cpp) and the lifecycle contract
//     (zqcr/tests/TransportContract.h), whose rows stand in the test program
//     that links the row's device class (TransportContractTest.cpp, or
//     PlatformContractTest.cpp for the platform libraries' devices).
// Nothing else changes: the open, the close and the operations dispatch
// through the row. An access type without a row fails its open with
// EOPNOTSUPP.

#include <cerrno>
#include <utility>

#include "zqcr/zqcr_internal.h"

namespace zqcr {

extern const Transport kKernelConfigNodeTransport;
extern const Transport kMappedWindowTransport;
extern const Transport kBarGatewayTransport;
extern const Transport kRecoveryNodeTransport;
extern const Transport kLpcTransport;
extern const Transport kCableTransport;
extern const Transport kCableChipTransport;
extern const Transport kSwitchOsTransport;
extern const Transport kJtagTransport;
extern const Transport kInbandTransport;
extern const Transport kMailboxFileTransport;
extern const Transport kGpuTransport;
extern const Transport kI2cDevTransport;
extern const Transport kUsbAdapterTransport;
extern const Transport kUsbBridgeTransport;
extern const Transport kUsbI2cTargetTransport;
extern const Transport kRemoteTransport;
extern const Transport kGearboxTunnelTransport;

namespace {

// A planarized device file: a name only, nothing to reach.
const Transport kPlanarizedTransport = {
    .name = "planarized device file",
    .access_type = ACCESS_PLANARIZED_FILE,
};

// One row per access type. The user-level rows (zqcr/user_level/) are not
// here: the user-level open tries them in its own order.
const Transport* const kTransports[] = {
    &kKernelConfigNodeTransport,
    &kMappedWindowTransport,
    &kBarGatewayTransport,
    &kRecoveryNodeTransport,
    &kLpcTransport,
    &kCableTransport,
    &kCableChipTransport,
    &kSwitchOsTransport,
    &kJtagTransport,
    &kInbandTransport,
    &kMailboxFileTransport,
    &kGpuTransport,
    &kI2cDevTransport,
    &kUsbAdapterTransport,
    &kUsbBridgeTransport,
    &kUsbI2cTargetTransport,
    &kPlanarizedTransport,
    &kRemoteTransport,
    &kGearboxTunnelTransport,
};

}  // namespace

const Transport* TransportFor(uint32_t access_type)
{
    for (const Transport* transport : kTransports) {
        if (transport->access_type == access_type) {
            return transport;
        }
    }
    return nullptr;
}

namespace {

// The handle's row becomes row; state the two do not share goes.
void MoveTo(mfile* mf, const Transport* row)
{
    const Transport* old = mf->transport;
    if (old != nullptr && old->free_state != nullptr && old->free_state != row->free_state) {
        old->free_state(mf);
    }
    mf->transport = row;
}

}  // namespace

void UseTransport(mfile* mf, const Transport* row)
{
    MoveTo(mf, row);
    mf->access_type = row->access_type;
    // The handle's own switch, for plug-ins that call it.
    mf->switch_node = mdev_switch_node;
}

int FollowAccessType(mfile* mf)
{
    if (mf->transport == nullptr || mf->transport->access_type == ACCESS_REMOTE ||
        mf->transport->access_type == mf->access_type) {
        return 0;
    }
    const Transport* row = TransportFor(mf->access_type);
    if (row == nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    MoveTo(mf, row);
    return 0;
}

int SwitchPairedNode(mfile* mf)
{
    int before = static_cast<int>(mf->access_type);
    if (mf->alt_transport == nullptr) {
        return before;
    }
    std::swap(mf->transport, mf->alt_transport);
    std::swap(mf->access_type, mf->alt_access_type);
    std::swap(mf->fd, mf->alt_fd);
    if (mf->methods != nullptr) {
        std::swap(mf->methods->lock_fd_table, mf->methods->alt_lock_fd);
    }
    return before;
}

}  // namespace zqcr
