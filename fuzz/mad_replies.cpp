// Whatever an in-band destination answers. The first input byte chooses what
// the in-band device asks (a CR block over class 0x0A or SMP config-space
// MADs, a register over SMP, class 0x0A or GMP, the capability query, a raw
// SMP); the rest is the whole answer MAD, from byte 4 on, that the simulated
// fabric returns in place of the device's own (bytes 0-3 stay those of the
// request, as the MAD library matches answers by them).
//
// Build with ZTK_SIM_IBMAD_DIR naming the stand-in MAD library's directory;
// the target restarts itself once with that directory on LD_LIBRARY_PATH.

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/sim/mad/InbandRig.h"
#include "tests/support/MountSandbox.h"
#include "ztk_core/device/DeviceFactory.h"
#include "ztk_core/device/ib/IBDevice.h"
#include "ztk_core/device/ib/LibIBMadWrapper.h"
#include "ztk_core/ztk_core_utils/ZtkGeneralException.h"

namespace {

struct Rig {
    ztk_test::MountSandbox sandbox;
    std::shared_ptr<ztk_sim::DeviceModel> model = std::make_shared<ztk_sim::DeviceModel>(0x0001021e, 0x2000000);
    ztk_sim::InbandRig rig{sandbox, model};
    std::vector<uint8_t> answer;

    Rig()
    {
        // Held for the whole run: each device's own load and unload of the
        // library then only counts references, instead of mapping and
        // unmapping it for every input.
        if (dlopen(ztk_core::LibIBMadWrapper::kLibraryNames[0], RTLD_NOW) == nullptr) {
            std::abort();
        }
        sandbox.Tmpfs("/var/log");
        rig.registers->SetRegister(0x9020, std::vector<uint8_t>(600, 0x5a));
        rig.node->rewriteAnswer = [this](uint8_t* mad) {
            if (!answer.empty()) {
                std::memcpy(mad + 4, answer.data(), std::min<size_t>(answer.size(), ZTK_SIM_MAD_SIZE - 4));
            }
        };
    }
};

Rig& TheRig()
{
    static Rig rig;
    return rig;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    if (!ztk_sim::InbandRig::StandInOnLibraryPath(ZTK_SIM_IBMAD_DIR)) {
        setenv("LD_LIBRARY_PATH", ZTK_SIM_IBMAD_DIR, 1);
        execv("/proc/self/exe", *argv);
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    Rig& rig = TheRig();
    const uint8_t choice = data[0];
    rig.answer.clear();
    rig.rig.node->answersGmpConfigSpace = (choice & 1) == 0;
    try {
        // Opened with the device's own answers; the fuzzed answer goes to what follows.
        auto device = ztk_core::CreateDevice("lid-5");
        auto* inband = dynamic_cast<ztk_core::IBDevice*>(device.get());
        if (inband == nullptr) {
            return 0;
        }
        rig.answer.assign(data + 1, data + size);
        std::vector<uint32_t> words(160, 0);
        int32_t status = 0;
        switch ((choice >> 1) % 6) {
        case 0:
            inband->Read(0xFFFF00, 320, words.data());
            break;
        case 1:
            inband->AccessRegisterGet(words.data(), 40, 0x9020, status);
            break;
        case 2:
            inband->AccessRegisterGet(words.data(), 200, 0x9020, status);
            break;
        case 3:
            inband->AccessRegisterGet(words.data(), 600, 0x9020, status);
            break;
        case 4:
            inband->IsGmpSupported(1);
            break;
        default: {
            uint8_t smp[64] = {};
            inband->SendSmpMad(smp, 0xFF53, 0, 1);
            break;
        }
        }
    } catch (const ztk_core::ZtkGeneralException&) {
        // A refused open or request is an answer too.
    }
    rig.answer.clear();
    return 0;
}
