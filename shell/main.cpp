// ztk-shell: an interactive shell over the package's command-line tools.
// The one optional argument is the device to select at start.

#include <string>

#include "shell/Main.h"
#include "ztk_core/ztk_core_utils/OperatingSystemAPI.h"

int main(int argc, char** argv)
{
    if (!ztk_core::OpenDevNullOnClosedStandardDescriptors()) {
        return ztk_core::FinishStandardOutput(1, 1);
    }
    std::string device;
    if (argc == 2) {
        device = argv[1];
    }
    {
        vrk::ztk::shell::Main shell(device);
        shell.Run();
    }
    return ztk_core::FinishStandardOutput(0, 1);
}
