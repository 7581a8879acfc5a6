// The simulated USB bridge as a program: the bridge's firmware on a
// pseudo-terminal bound over /dev/dvk/upb-0.1 inside a private mount
// namespace of its own, with an EEPROM at 0x50 on I2C port 1 and a login
// prompt waiting on its UART; runs the given command there and ends with the
// command's exit status.
//
//   ztk_sim_usb_bridge -- <program> [arguments...]


#include <cstdio>
#include <cstring>
#include <iostream>

#include "tests/sim/usb/SimulatedUsbBridge.h"
#include "tests/support/MountSandbox.h"
#include "tests/support/RunCommand.h"

int main(int argc, char** argv)
{
    char** command = ztk_test::CommandAfterOptions(argc, argv, 1);
    if (command == nullptr) {
        return 2;
    }
    try {
        ztk_test::MountSandbox sandbox;
        // The terminal is made before /dev is covered for the mounts.
        ztk_sim::SimulatedUsbBridge bridge;
        sandbox.Tmpfs("/dev/dvk");
        sandbox.Bind(bridge.SlavePath(), "/dev/dvk/upb-0.1");
        std::vector<uint8_t> eeprom(256);
        for (size_t i = 0; i < eeprom.size(); ++i) {
            eeprom[i] = static_cast<uint8_t>(i);
        }
        bridge.Port(1).AddTarget(0x50, eeprom, 1);
        bridge.With([](ztk_sim::SimulatedUsbBridge::State& state) { state.uartPending = "\r\nlogin: "; });

        return ztk_test::RunCommand(command);
    } catch (const std::exception& error) {
        std::cerr << "ztk_sim_usb_bridge: " << error.what() << "\n";
        return 1;
    }
}
