// The lifecycle contract over the rows whose devices this program reaches:
// the kernel module, the sysfs functions, the remote server, the cables
// plug-in, and the framework's device kinds through the tests' own device class.

#include "tests/sim/mad/InbandRig.h"
#include "tests/sim/platform/ModelEndpoint.h"
#include "tests/sim/platform/platform_bus.h"
#include "zqcr/tests/TransportContract.h"
#include "zqcr/tests/test_device/SimulatedFrameworkDevice.h"

namespace {

using zqcr_test::FrameworkDevice;

void FrameworkDeviceOnly(Rig& rig)
{
    Fill(*rig.device);
    FrameworkDevice() = {};
    FrameworkDevice().device = rig.device;
}

int LiveDeviceObjects()
{
    return FrameworkDevice().instances;
}

std::vector<ContractRow> Rows()
{
    return {
        {"kernel configuration node", "/dev/dvk/zq4123_pciconf0", KernelAdapter, 256, 0,
         [](Rig& rig) { rig.machine.module().faults().shortBlockBytes = 8; }},
        {"mapped BAR window", "/dev/dvk/zq4123_pci_cr0", KernelAdapter, 256},
        {"BAR gateway", "/dev/dvk/zq4123_pci_cr0",
         [](Rig& rig) {
             ztk_sim::KernelModuleFs::Function options;
             options.barGatewayOffset = 0x100;
             rig.device = rig.machine.AddAdapter({0, 3, 0, 0}, kIdWord, "zq4123", options);
             Fill(*rig.device);
         },
         256},
        {"flash-recovery node", "/dev/dvk/zq4123_dormel0",
         [](Rig& rig) {
             Fill(*rig.device);
             rig.machine.module().AddRecoveryNode("zq4123_dormel0", rig.device);
         },
         4},
        {"planarized device file", "/dev/dvk/planarized_device_pci",
         [](Rig& rig) { rig.machine.module().AddFile("planarized_device_pci", "[]\n"); }, 0},
        {"cables plug-in", "zq4123_pci_cr0_cable_2",
         [](Rig& rig) {
             KernelAdapter(rig);
             rig.machine.module().AddFile("zq4123_pci_cr0_cable_2", "");
             // The module on the cable's port: words of its own.
             auto module = std::make_shared<DeviceModel>(0);
             Fill(*module);
             ztk_sim::platform::Attach(ZTK_SIM_CABLE, 2, ztk_sim::platform::ModelEndpoint(module));
         },
         48, 0, [](Rig& rig) { rig.cables->missing_bytes = 8; }},
        {"cables plug-in, chip", "/dev/dvk/zq4123_pci_cr0_lx2_1",
         [](Rig& rig) {
             KernelAdapter(rig);
             auto chip = std::make_shared<DeviceModel>(0);
             Fill(*chip);
             ztk_sim::platform::Attach(ZTK_SIM_CABLE_CHIP, 2, ztk_sim::platform::ModelEndpoint(chip));
         },
         64, 0,
         [](Rig& rig) { rig.cables->missing_bytes = 8; }},
        {"remote device server", "",
         [](Rig& rig) {
             Fill(*rig.device);
             rig.remote = std::make_unique<ztk_sim::RemoteServer>();
             rig.remote->AddDevice("zq4123_pci_cr0", rig.device);
             rig.remote->Start();
             rig.name = rig.remote->Name("zq4123_pci_cr0");
         },
         512, 0,
         [](Rig& rig) { rig.remote->Inject('B', ztk_sim::RemoteServer::Fault::kReply, 1, "O 0x1"); }},
        {"switch operating system", "dstxsw-1", FrameworkDeviceOnly, 4},
        {"JTAG adapter", "tqjtag0", FrameworkDeviceOnly, 0},
        {"in-band", "lid-5",
         [](Rig& rig) {
             Fill(*rig.device);
             auto inband = std::make_shared<ztk_sim::InbandRig>(rig.machine.sandbox(), rig.device);
             rig.held.push_back(inband);
             rig.afterClose = [inband] { EXPECT_EQ(inband->fabric.OpenPorts(), 0) << "the close closes the MAD port"; };
         },
         224, 0,
         [](Rig& rig) { static_cast<ztk_sim::InbandRig*>(rig.held.front().get())->node->DropNext(3); }},
        {"shared-file mailbox", "/ztk_vorla_com", FrameworkDeviceOnly, 4},
        {"GPU driver", "/dev/dvk/varel12545_03.0.00_gpu0", FrameworkDeviceOnly, 4},
        {"i2c-dev master", "dev-i2c-3", FrameworkDeviceOnly, 32},
        {"I2C target behind a USB master", "zqusb-1",
         [](Rig& rig) {
             FrameworkDeviceOnly(rig);
             FrameworkDevice().described = true;
             FrameworkDevice().describedHwId = 0x21e;
             FrameworkDevice().describedSecondary = 0x52;
         },
         4},
        {"USB-to-I2C adapter", "zqusb-1", FrameworkDeviceOnly, 120},
        {"USB bridge", "upb-0.1", FrameworkDeviceOnly, 120},
        // A gearbox lane on the adapter's bus: the adapter's row, in the gearbox's pieces.
        {"gearbox behind a USB adapter", "/dev/dvk/zqusb-1_gbox_ln3", FrameworkDeviceOnly, 256},
        // The user-level open's rows.
        {"VSEC window", "/sys/bus/pci/devices/0000:03:00.0/config", UserLevelFunction, 256},
        {"BAR window", "/sys/bus/pci/devices/0000:03:00.0/resource0", UserLevelFunction, 256},
        {"second driver's CR node", "0000:03:00.0",
         [](Rig& rig) {
             UserLevelFunction(rig);
             rig.machine.AddSecondDriverFunction({0, 3, 0, 0}, rig.device);
         },
         256},
        {"second driver's configuration node", "0000:03:00.0",
         [](Rig& rig) {
             UserLevelFunction(rig);
             rig.machine.AddSecondDriverFunction({0, 3, 0, 0}, rig.device, 0, true, false);
         },
         256},
    };
}

INSTANTIATE_TEST_SUITE_P(Transports, TransportContractTest, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return "Row" + std::to_string(info.index); });

}  // namespace
