// dvk_tool's walk with its I2C masters simulated (make demo): an i2c-dev
// master /dev/dvk/dev-i2c-3 holding a switch's CR space at 0x50, a cable
// chip at 0x20 and a retimer at 0x48, and a USB-to-I2C adapter
// /dev/dvk/zqusb-1 holding a network adapter's CR space at 0x51. The
// masters' requests carry pointers no file served from user space can
// follow, so the walk runs in this process, as the tests run it. Prints
// each device file the walk made.
//
//   dvk_tool_i2c_demo [dvk_tool arguments...]

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <vector>

#include "dvk_tool/DVKTool.h"
#include "tests/sim/device/DeviceModel.h"
#include "tests/sim/device/I2cBus.h"
#include "tests/sim/i2c_dev/SimulatedI2cDev.h"
#include "tests/sim/usb/SimulatedZqusbAdapter.h"
#include "tests/support/FileContent.h"
#include "tests/support/MountSandbox.h"
#include "ztk_core/device/i2c_dev/I2CDevice.h"
#include "ztk_core/device/usb_devices/zqusb/ZQUSBCom.h"

int main(int argc, char** argv)
{
    try {
        ztk_test::MountSandbox sandbox;
        sandbox.Tmpfs("/var/log");
        sandbox.Tmpfs("/dev/shm");
        sandbox.Tmpfs("/dev/dvk");
        ztk_sim::SimulatedI2cDev i2cDev;
        ztk_sim::SimulatedUsbfs usbfs;
        ztk_core::I2CDevice::NodeCalls() = ztk_sim::SimulatedI2cDev::Calls();
        ztk_core::ZQUSBCom::NodeCalls() = ztk_sim::SimulatedUsbfs::Calls();
        auto& bus = i2cDev.AddMaster("/dev/dvk/dev-i2c-3");
        auto& usb = usbfs.AddAdapter("/dev/dvk/zqusb-1").Bus();
        sandbox.WriteFile("/dev/dvk/dev-i2c-3", "");
        sandbox.WriteFile("/dev/dvk/zqusb-1", "");
        bus.AddDevice(0x50, std::make_shared<ztk_sim::I2cCrSpaceTarget>(std::make_shared<ztk_sim::DeviceModel>(0x250)));
        std::vector<uint8_t> cableChip(0x100);
        cableChip[0x17] = 0x6b;
        bus.AddTarget(0x20, cableChip, 2);
        bus.AddDevice(0x48, std::make_shared<ztk_sim::I2cCrSpaceTarget>(std::make_shared<ztk_sim::DeviceModel>(0x282)));
        usb.AddDevice(0x51, std::make_shared<ztk_sim::I2cCrSpaceTarget>(std::make_shared<ztk_sim::DeviceModel>(0x25b)));

        std::vector<char*> args(argv, argv + argc);
        args.push_back(nullptr);
        const int status = DvkToolMain(argc, args.data());

        std::vector<std::filesystem::path> made;
        for (const auto& entry : std::filesystem::directory_iterator("/dev/dvk")) {
            if (entry.path().filename() != "dev-i2c-3" && entry.path().filename() != "zqusb-1") {
                made.push_back(entry.path());
            }
        }
        std::sort(made.begin(), made.end());
        for (const auto& path : made) {
            std::cout << path.string() << ":\n" << ztk_test::FileContent(path) << "\n";
        }
        return status;
    } catch (const std::exception& error) {
        std::cerr << "dvk_tool_i2c_demo: " << error.what() << "\n";
        return 1;
    }
}
