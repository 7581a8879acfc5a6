/*
 * Builds a device's firmware: the device id picks the tools HCR or the ICMD engine, the register
 * store is hooked to it, and the resource dumps and tracer are served from that store.
 */
#include "tests/sim/firmware/SimulatedFirmware.h"

#include "tests/sim/firmware/DeviceDatabase.h"

namespace ztk_sim {

SimulatedFirmware::SimulatedFirmware(std::shared_ptr<DeviceModel> device, IcmdOptions icmdOptions,
                                     ToolsHcrOptions hcrOptions)
{
    auto id = static_cast<uint16_t>(device->Peek(DeviceModel::kCrSpace, DeviceModel::kHwIdAddress) & 0xffff);
    if (id == 0x1f5 || id == 0x1f7) {
        hcr_ = std::make_unique<ToolsHcrEngine>(device, hcrOptions);
        registers_.Serve(*hcr_);
    } else {
        icmd_ = std::make_unique<IcmdEngine>(device, icmdOptions);
        registers_.Serve(*icmd_);
    }
    // An id whose type is "NIC" gets register 0xC000, and every other id gets MORD 0x9153.
    dumpRegister_ = DeviceTypeOf(id) == "NIC" ? ResourceDumpFirmware::kResourceDumpRegister
                                               : ResourceDumpFirmware::kMordRegister;
    dumps_.Serve(registers_, dumpRegister_);
    tracer_.Serve(registers_);
}

}  // namespace ztk_sim
