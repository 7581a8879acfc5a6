#pragma once

// An in-band destination for the tests: the simulated fabric with one device
// behind a LID, the configuration file every in-band device reads, and the
// check that the stand-in MAD library comes first on the library path.

#include <cstdlib>
#include <memory>
#include <string>

#include "tests/sim/device/DeviceModel.h"
#include "tests/sim/firmware/TlvFirmware.h"
#include "tests/sim/mad/MadFabric.h"
#include "tests/support/MountSandbox.h"

namespace ztk_sim {

struct InbandRig {
    // The configuration file goes onto a fresh tmpfs over /etc/ztk; the log
    // directory every device makes stays off the host.
    InbandRig(ztk_test::MountSandbox& sandbox, std::shared_ptr<DeviceModel> model, int lid = 5,
              const std::string& configuration = "")
        : device(std::move(model)),
          registers(std::make_shared<TlvFirmware>()),
          node(std::make_shared<MadNode>(device, registers))
    {
        sandbox.Tmpfs("/var/log");
        sandbox.Tmpfs("/etc/ztk");
        sandbox.WriteFile("/etc/ztk/ztk.conf", configuration);
        fabric.AddLid(lid, node);
    }

    // True when the process runs with the stand-in's directory first on
    // LD_LIBRARY_PATH (as CTest starts it), which the loader reads only at
    // start-up.
    static bool StandInOnLibraryPath(const std::string& directory)
    {
        const char* path = std::getenv("LD_LIBRARY_PATH");
        return path != nullptr && std::string(path).rfind(directory, 0) == 0;
    }

    MadFabric fabric;
    std::shared_ptr<DeviceModel> device;
    std::shared_ptr<TlvFirmware> registers;
    std::shared_ptr<MadNode> node;
};

}  // namespace ztk_sim
