// Whatever the USB-to-I2C adapter answers to each of its commands. The first
// input byte chooses the command (and a read's length), the rest is the
// answer the simulated adapter gives in place of its own.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tests/sim/usb/SimulatedZqusbAdapter.h"
#include "tests/support/MountSandbox.h"
#include "ztk_core/device/usb_devices/zqusb/ZQUSBDevice.h"
#include "ztk_core/ztk_core_utils/ZtkGeneralException.h"

namespace {

constexpr const char* kNode = "/dev/dvk/zqusb-1";

struct Rig {
    ztk_test::MountSandbox sandbox;
    ztk_sim::SimulatedUsbfs usbfs;
    ztk_sim::SimulatedZqusbAdapter* adapter = nullptr;
    std::unique_ptr<ztk_core::ZQUSBDevice> device;
    std::vector<uint8_t> answer;

    Rig()
    {
        // The log directory and the named semaphore stay inside the sandbox.
        sandbox.Tmpfs("/var/log");
        sandbox.Tmpfs("/dev/shm");
        ztk_core::ZQUSBCom::NodeCalls() = ztk_sim::SimulatedUsbfs::Calls();
        adapter = &usbfs.AddAdapter(kNode);
        adapter->onAnswer = [this](std::vector<uint8_t>& reply) { reply = answer; };
        device = std::make_unique<ztk_core::ZQUSBDevice>(kNode, ztk_core::COMM_USB_ADAPTER);
        device->SetSecondaryAddress(0x50);
        device->SetAddressWidth(2);
    }
};

Rig& TheRig()
{
    static Rig* rig = new Rig;
    return *rig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    Rig& rig = TheRig();
    rig.answer.assign(data + 1, data + size);
    uint8_t buffer[256] = {};
    int32_t major = 0;
    int32_t minor = 0;
    uint32_t serial = 0;
    try {
        switch (data[0] % 6) {
        case 0: rig.device->Read(0x1234, data[0], reinterpret_cast<uint32_t*>(buffer)); break;
        case 1: rig.device->Write(0x1234, 4, reinterpret_cast<const uint32_t*>(buffer)); break;
        case 2: rig.device->ScanI2CSecondary(buffer); break;
        case 3: rig.device->GetFWVersion(major, minor); break;
        case 4: rig.device->GetSerialNumber(serial); break;
        default: rig.device->GetI2CFrequency(); break;
        }
    } catch (const ztk_core::ZtkGeneralException&) {
        // A refused answer is an outcome, not a finding.
    }
    return 0;
}
