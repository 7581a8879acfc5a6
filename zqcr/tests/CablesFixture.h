#pragma once

// A PCI function with a cable on port 2, whose modules and chips the stand-in
// cables plug-in (STAND_IN_QCABLES) opens; the plug-in's record says what it
// was asked and sets how it answers.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>

#include "tests/sim/SimulatedMachine.h"
#include "zqcr/tests/stand_in/stand_in_qcables.h"

namespace zqcr_test {

class CablesPluginFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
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
    }

    ztk_sim::SimulatedMachine machine;
    void* library = nullptr;
    stand_in_record* record = nullptr;
};

}  // namespace zqcr_test
