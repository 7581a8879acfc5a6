#pragma once

// A device's firmware on its device model, as register accesses reach it:
// the ICMD mailbox, or the tools HCR on the two device ids without ICMD,
// answering from one register store, in which the resource-dump register of
// the device's kind (0xC000 on adapters, MORD elsewhere) serves its dumps.

#include <memory>

#include "tests/sim/device/DeviceModel.h"
#include "tests/sim/firmware/IcmdEngine.h"
#include "tests/sim/firmware/ResourceDumpFirmware.h"
#include "tests/sim/firmware/TlvFirmware.h"
#include "tests/sim/firmware/TracerFirmware.h"
#include "tests/sim/firmware/ToolsHcrEngine.h"

namespace ztk_sim {

class SimulatedFirmware {
public:
    explicit SimulatedFirmware(std::shared_ptr<DeviceModel> device, IcmdOptions icmdOptions = {},
                               ToolsHcrOptions hcrOptions = {});

    bool HasIcmd() const { return icmd_ != nullptr; }
    TlvFirmware& registers() { return registers_; }
    IcmdEngine& icmd() { return *icmd_; }
    ToolsHcrEngine& hcr() { return *hcr_; }
    ResourceDumpFirmware& dumps() { return dumps_; }
    TracerFirmware& tracer() { return tracer_; }
    // 0xC000 or 0x9153.
    uint16_t DumpRegister() const { return dumpRegister_; }

private:
    ResourceDumpFirmware dumps_;  // outlives the store that calls it
    TracerFirmware tracer_;       // likewise
    TlvFirmware registers_;       // outlives the engines that call it
    std::unique_ptr<IcmdEngine> icmd_;
    std::unique_ptr<ToolsHcrEngine> hcr_;
    uint16_t dumpRegister_ = 0;
};

}  // namespace ztk_sim
