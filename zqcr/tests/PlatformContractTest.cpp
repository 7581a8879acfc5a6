// The lifecycle contract over the rows whose devices the platform's own
// libraries reach, with the real device classes against the libraries'
// stand-ins.

#include "tests/sim/firmware/SimulatedFirmware.h"
#include "tests/sim/platform/MailboxPeer.h"
#include "tests/sim/platform/ModelEndpoint.h"
#include "tests/sim/platform/StandIns.h"
#include "tests/sim/platform/TunnelledGearbox.h"
#include "tests/sim/platform/platform_bus.h"
#include "zqcr/tests/TransportContract.h"

namespace {

namespace platform = ztk_sim::platform;

// The row's device answers as the platform device of the kind and index.
void PlatformDevice(Rig& rig, int kind, unsigned int index)
{
    rig.machine.sandbox().Tmpfs("/var/log/ztk");
    Fill(*rig.device);
    platform::Attach(kind, index, platform::ModelEndpoint(rig.device));
}

// Libraries still initialised for a device object.
int LiveDeviceObjects()
{
    return platform::Calls("TQJTAGInit") - platform::Calls("TQJTAGDelete") + platform::Calls("tn_cr_access_init") -
           platform::Calls("tn_cr_access_deinit");
}

std::vector<ContractRow> Rows()
{
    return {
        {"switch operating system", "dstxsw-1",
         [](Rig& rig) {
             PlatformDevice(rig, ZTK_SIM_SWITCH, 1);
             platform::InstallSwitchLibraries(rig.machine.sandbox());
         },
         4, 0, [](Rig&) { platform::InjectFault("tn_cr_access_read", 1); }},
        // JTAG moves words only.
        {"JTAG adapter", "tqjtag_1",
         [](Rig& rig) {
             PlatformDevice(rig, ZTK_SIM_JTAG, 1);
             platform::InstallJtagSdk(rig.machine.sandbox());
         },
         0},
        // A peer process serves the mailbox in a root of the test's own.
        {"shared-file mailbox", "/ztk_vorla_com",
         [](Rig& rig) {
             Fill(*rig.device);
             rig.machine.sandbox().PrivateRoot();
             rig.machine.sandbox().Tmpfs("/var/log/ztk");
             auto peer = std::make_shared<platform::MailboxPeer>(rig.device);
             peer->Start();
             rig.held.push_back(peer);
         },
         4, 0,
         [](Rig& rig) { std::static_pointer_cast<platform::MailboxPeer>(rig.held.front())->Stall(true); }},
        // Lane 3 of a gearbox behind a switch, through the tunnel plug-in and
        // the switch's firmware.
        {"gearbox tunnel", "switch_zq4123_pciconf0_gbox_ln3",
         [](Rig& rig) {
             rig.machine.sandbox().Tmpfs("/var/log/ztk");
             // Found in the plug-in directory, not as the cables plug-in.
             unsetenv("QCABLES_PATH");
             platform::InstallTunnelPlugin(rig.machine.sandbox());
             auto firmware =
                 std::make_shared<ztk_sim::SimulatedFirmware>(rig.machine.AddAdapter({0, 3, 0, 0}, 0x20b));
             auto gearbox = std::make_shared<platform::TunnelledGearbox>(firmware->registers());
             Fill(*rig.device);
             gearbox->AddChip(3, rig.device, nullptr);
             rig.held.push_back(firmware);
             rig.held.push_back(gearbox);
         },
         256, 0, [](Rig&) { platform::InjectFault("reg_access_mddt", 5); }},
    };
}

INSTANTIATE_TEST_SUITE_P(PlatformTransports, TransportContractTest, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return "Row" + std::to_string(info.index); });

}  // namespace
