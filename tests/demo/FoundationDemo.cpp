// Shows the core services at work inside a private mount namespace: the
// configuration file at its real path, logging, and run-time loading.
#include <cstdlib>
#include <iostream>

#include "tests/support/MountSandbox.h"
#include "ztk_core/ztk_core_utils/Logger.h"
#include "ztk_core/ztk_core_utils/load_shared_library/DynamicLinking.h"
#include "ztk_core/ztk_core_utils/ztk_config_parser/ZtkConfigParser.h"

// Inside a mount sandbox with a tmpfs on /etc/ztk, writes a configuration file, prints a path
// built from two of its fields, loads the library named by the first argument and calls one
// function from it, then asks for a field the file lacks.
int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " <stand-in library>\n";
        return 2;
    }
    try {
        ztk_test::MountSandbox sandbox;
        sandbox.Tmpfs("/etc/ztk");
        sandbox.WriteFile(ztk_core::kZtkConfigFilePath,
                          "ztk_prefix_location=/usr\ndevice_info=/share/ztk/device_info\n");
        setenv("ZTK_PRINT_LOG", "1", 1);

        ztk_core::ZtkConfigParser config(ztk_core::kZtkConfigFilePath, '=');
        std::cout << "device database: " << config.GetFieldValue("ztk_prefix_location")
                  << config.GetFieldValue("device_info") << "/json\n";

        std::unique_ptr<ztk_core::DynamicLinking> linking;
        ztk_core::CreateDynamicLinking(linking);
        linking->LoadDynamicLibrary(argv[1]);
        // The symbol is taken to be a function with no arguments returning int; the cast relies on
        // that.
        auto answer = reinterpret_cast<int (*)()>(linking->GetFunctionAddress("ztk_stand_in_answer", false));
        std::cout << "stand-in library answers " << answer() << "\n";

        // The written file holds no sm_config_dir; the catch reports the exception this lookup is
        // expected to raise, and main returns 0 either way.
        config.GetFieldValue("sm_config_dir");
    } catch (const std::exception& error) {
        std::cout << "lookup failed as expected: " << error.what();
    }
    return 0;
}
