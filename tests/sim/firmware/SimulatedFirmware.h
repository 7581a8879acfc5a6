#pragma once

// A device's firmware on its device model, as register accesses reach it:
// the ICMD mailbox, or the tools HCR on the two device ids without ICMD,
// answering from one register store.

#include <memory>

#include "tests/sim/device/DeviceModel.h"
#include "tests/sim/firmware/IcmdEngine.h"
#include "tests/sim/firmware/TlvFirmware.h"
#include "tests/sim/firmware/ToolsHcrEngine.h"

namespace ztk_sim {

class SimulatedFirmware {
public:
    explicit SimulatedFirmware(std::shared_ptr<DeviceModel> device, IcmdOptions icmdOptions = {},
                               ToolsHcrOptions hcrOptions = {})
    {
        auto id = device->Peek(DeviceModel::kCrSpace, DeviceModel::kHwIdAddress) & 0xffff;
        if (id == 0x1f5 || id == 0x1f7) {
            hcr_ = std::make_unique<ToolsHcrEngine>(device, hcrOptions);
            registers_.Serve(*hcr_);
        } else {
            icmd_ = std::make_unique<IcmdEngine>(device, icmdOptions);
            registers_.Serve(*icmd_);
        }
    }

    bool HasIcmd() const { return icmd_ != nullptr; }
    TlvFirmware& registers() { return registers_; }
    IcmdEngine& icmd() { return *icmd_; }
    ToolsHcrEngine& hcr() { return *hcr_; }

private:
    TlvFirmware registers_; // outlives the engines that call it
    std::unique_ptr<IcmdEngine> icmd_;
    std::unique_ptr<ToolsHcrEngine> hcr_;
};

}  // namespace ztk_sim
