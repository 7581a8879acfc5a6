#pragma once

// A PCI function with a cable on port 2, whose modules and chips the stand-in
// cables plug-in (STAND_IN_QCABLES) opens: the module on port 2 and the chip
// of index 2 are simulated devices whose first 4 KiB of words tell their own
// address (address ^ 0xc0ffee00); the chip's registers are its firmware's
// store. The plug-in's record says what it was asked.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <memory>

#include "tests/sim/SimulatedMachine.h"
#include "tests/sim/device/DeviceModel.h"
#include "tests/sim/firmware/TlvFirmware.h"
#include "tests/sim/platform/ModelEndpoint.h"
#include "tests/sim/platform/platform_bus.h"
#include "tests/sim/platform/stand_in_qcables.h"

namespace zqcr_test {

// A cable module or chip whose words tell their address.
inline std::shared_ptr<ztk_sim::DeviceModel> AddressWords()
{
    auto device = std::make_shared<ztk_sim::DeviceModel>(0);
    for (uint32_t address = 0; address < 0x1000; address += 4) {
        device->Poke(ztk_sim::DeviceModel::kCrSpace, address, address ^ 0xc0ffee00u);
    }
    return device;
}

class CablesPluginFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ztk_sim::platform::Reset();
        ztk_sim::platform::Attach(ZTK_SIM_CABLE, 2, ztk_sim::platform::ModelEndpoint(cable));
        ztk_sim::platform::Attach(ZTK_SIM_CABLE_CHIP, 2, ztk_sim::platform::ModelEndpoint(chip, &chipRegisters));
        machine.AddAdapter({0, 3, 0, 0}, 0x21e);
        machine.module().AddFile("zq4123_pci_cr0_cable_2", "");
        machine.Start();
        // Held open here too, so the record outlives the library's unload.
        library = dlopen(STAND_IN_QCABLES, RTLD_NOW);
        ASSERT_NE(library, nullptr);
        record = static_cast<stand_in_record*>(dlsym(library, "stand_in_record"));
        *record = {};
        setenv("QCABLES_PATH", STAND_IN_QCABLES, 1);
    }
    void TearDown() override
    {
        unsetenv("QCABLES_PATH");
        dlclose(library);
        ztk_sim::platform::Reset();
    }

    ztk_sim::SimulatedMachine machine;
    std::shared_ptr<ztk_sim::DeviceModel> cable = AddressWords();
    std::shared_ptr<ztk_sim::DeviceModel> chip = AddressWords();
    ztk_sim::TlvFirmware chipRegisters;
    void* library = nullptr;
    stand_in_record* record = nullptr;
};

}  // namespace zqcr_test
