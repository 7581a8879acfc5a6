// The package configuration file /etc/ztk/ztk.conf, read by the
// configuration reader (the database's location) and by the plug-in loader
// (the plug-in directory). Runs in a private mount namespace with its own
// /etc/ztk.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>

#include "tests/support/MountSandbox.h"
#include "zqcr/zqcr_plugin.h"
#include "ztk_core/ztk_core_utils/ztk_config_parser/ZtkConfigParser.h"

namespace {

ztk_test::MountSandbox& Sandbox()
{
    static ztk_test::MountSandbox* sandbox = [] {
        unsetenv("QCABLES_PATH");
        auto* made = new ztk_test::MountSandbox;
        made->Tmpfs("/etc/ztk");
        return made;
    }();
    return *sandbox;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Sandbox();
    {
        std::ofstream file(ztk_core::kZtkConfigFilePath, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    for (const char* key : {"ztk_prefix_location", "device_info", "ztk_lib_location", ""}) {
        try {
            ztk_core::ZtkConfigParser(ztk_core::kZtkConfigFilePath, '=').GetFieldValue(key);
        } catch (const std::exception&) {
            // A missing key is refused.
        }
    }
    for (int index : {ZQCR_PLUGIN_CABLES, ZQCR_PLUGIN_REG_ACCESS, ZQCR_PLUGIN_SSH}) {
        char path[512];
        std::memset(path, 'x', sizeof(path));
        if (zqcr_plugin_path(index, path, sizeof(path)) == 0 && std::memchr(path, '\0', sizeof(path)) == nullptr) {
            __builtin_trap();  // a path without its end
        }
    }
    return 0;
}
