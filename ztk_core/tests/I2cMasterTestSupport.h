#pragma once

// A sandbox for the device classes behind I2C masters: their log directory
// and the named semaphores on tmpfs of their own (so that runs side by side
// never share "zqusb_semaphore"), and the simulated i2c-dev masters and USB
// adapters plugged into the classes' node calls.

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/sim/i2c_dev/SimulatedI2cDev.h"
#include "tests/sim/usb/SimulatedZqusbAdapter.h"
#include "tests/support/MountSandbox.h"
#include "ztk_core/device/i2c_dev/I2CDevice.h"
#include "ztk_core/device/usb_devices/zqusb/ZQUSBCom.h"
#include "ztk_core/ztk_core_utils/Logger.h"

namespace ztk_test {

class I2cMasterTest : public testing::Test {
protected:
    void SetUp() override
    {
        sandbox_.Tmpfs("/var/log");
        sandbox_.Tmpfs("/dev/shm");
        sandbox_.Tmpfs("/dev/dvk");
        ztk_core::I2CDevice::NodeCalls() = ztk_sim::SimulatedI2cDev::Calls();
        ztk_core::ZQUSBCom::NodeCalls() = ztk_sim::SimulatedUsbfs::Calls();
    }
    void TearDown() override
    {
        ztk_core::I2CDevice::NodeCalls() = ztk_core::SystemDeviceNodeCalls();
        ztk_core::ZQUSBCom::NodeCalls() = ztk_core::SystemDeviceNodeCalls();
        unsetenv("ZTK_PRINT_LOG");
        ztk_core::Logger::DestroyInstance();
    }

    MountSandbox sandbox_;
    ztk_sim::SimulatedI2cDev i2cDev_;
    ztk_sim::SimulatedUsbfs usbfs_;
};

}  // namespace ztk_test
