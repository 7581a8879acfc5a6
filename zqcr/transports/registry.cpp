// The transports of the library, one row each.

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

namespace {

// A planarized device file: a name only, nothing to reach.
const Transport kPlanarizedTransport = {
    .name = "planarized device file",
    .access_type = ACCESS_PLANARIZED_FILE,
};

// A gearbox chip; its accesses go through the gearbox tunnel.
const Transport kGearboxTransport = {
    .name = "gearbox",
    .access_type = ACCESS_GEARBOX,
    .block_size = [](mfile*) { return 256; },
};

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
    &kGearboxTransport,
};

}  // namespace

const Transport* TransportForAccessType(uint32_t access_type)
{
    for (const Transport* transport : kTransports) {
        if (transport->access_type == access_type) {
            return transport;
        }
    }
    return nullptr;
}

const Transport* TransportOf(const mfile* mf)
{
    return TransportForAccessType(mf->remote.connected ? uint32_t{ACCESS_REMOTE} : mf->access_type);
}

}  // namespace zqcr
