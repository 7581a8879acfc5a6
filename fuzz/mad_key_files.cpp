// The management-key lookups over whatever /etc/ztk/ztk.conf and the subnet
// manager's cache files hold. The input is the configuration file, the LID
// file and the key file, separated by NUL bytes; both keys are looked up for
// LID 16.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/support/MountSandbox.h"
#include "ztk_core/device/ib/ManagementKeys.h"
#include "ztk_core/ztk_core_utils/ZtkGeneralException.h"

namespace {

struct Rig {
    ztk_test::MountSandbox sandbox;
    Rig()
    {
        sandbox.Tmpfs("/etc/ztk");
        sandbox.Tmpfs("/var/cache/opensm");
        sandbox.Tmpfs("/var/log");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Rig rig;
    std::string parts[3];
    size_t part = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && part < 2) {
            ++part;
        } else {
            parts[part] += static_cast<char>(data[i]);
        }
    }
    rig.sandbox.WriteFile("/etc/ztk/ztk.conf", parts[0]);
    rig.sandbox.WriteFile("/var/cache/opensm/guid2lid", parts[1]);
    rig.sandbox.WriteFile("/var/cache/opensm/guid2mkey", parts[2]);
    rig.sandbox.WriteFile("/var/cache/opensm/guid2vskey", parts[2]);
    for (int which = 0; which < 2; ++which) {
        try {
            if (which == 0) {
                ztk_core::MKey().GetKey("16");
            } else {
                ztk_core::VSKey().GetKey("16");
            }
        } catch (const ztk_core::ZtkGeneralException&) {
            // A file that does not hold the destination's entry.
        }
    }
    return 0;
}
