#include "tests/sim/platform/StandIns.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ztk_sim::platform {
namespace {

constexpr const char* kJtagSdkDirectory = "/usr/lib64/ztk/python_tools/tqjtag";

void CopyInto(const std::string& file, const std::string& directory, const std::string& name)
{
    std::filesystem::create_directories(directory);
    // Missing directories are created, and an existing file is overwritten, so installing twice
    // replaces the first copy.
    std::filesystem::copy_file(file, directory + "/" + name, std::filesystem::copy_options::overwrite_existing);
}

// Starts the program again with the stand-ins' directory in the library
// search path, before anything else runs.
__attribute__((constructor)) void SearchStandIns()
{
    const char* path = std::getenv("LD_LIBRARY_PATH");
    std::string current = path != nullptr ? path : "";
    // This prefix check ends the restart loop: after execv the variable starts with the directory,
    // so the second run returns here.
    if (current.compare(0, std::strlen(kLibraryDirectory), kLibraryDirectory) == 0) {
        return;
    }
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    // Splits the NUL-separated command line. For "a\0b\0", the trailing NUL sets at to the size,
    // so no empty argument is added.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\0', at);
        arguments.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    // Any existing value is kept behind a colon: "/x" becomes the directory followed by ":/x".
    std::string value = std::string(kLibraryDirectory) + (current.empty() ? "" : ":" + current);
    setenv("LD_LIBRARY_PATH", value.c_str(), 1);
    // execv returns only when it fails, and the program then goes on with the old search path.
    execv("/proc/self/exe", argv.data());
    // Without the restart the switch libraries are not found; the tests say so.
}

}  // namespace

void InstallJtagSdk(ztk_test::MountSandbox& sandbox)
{
    sandbox.Tmpfs("/usr/lib64/ztk");
    // The copy lands inside the tmpfs mounted just above; create_directories makes the
    // python_tools/tqjtag levels under it.
    CopyInto(ZTK_SIM_TQJTAG_SDK, kJtagSdkDirectory, "TQJTAGSDK.so");
}

void InstallSwitchLibraries(ztk_test::MountSandbox& sandbox, bool withMaxSize)
{
    sandbox.Tmpfs(kLibraryDirectory);
    // Both builds of the register library are installed under the same file name, so the loader
    // finds whichever one the test picked.
    CopyInto(withMaxSize ? ZTK_SIM_TNDREG_ACCESS : ZTK_SIM_TNDREG_ACCESS_NO_MAX_SIZE, kLibraryDirectory,
             "libtndreg_access.so.1");
    CopyInto(ZTK_SIM_CRACCESS, kLibraryDirectory, "libcraccess.so.1");
}

void InstallTunnelPlugin(ztk_test::MountSandbox& sandbox)
{
    const std::string root = sandbox.Tmpfs("/opt/ztk-sim-plugins");
    CopyInto(ZTK_SIM_RREG_ACCESS, root + "/ztk/python_tools", "rreg_access.so");
    sandbox.Tmpfs("/etc/ztk");
    // The config names the path that Tmpfs returned, so the plug-in is looked up inside the
    // sandbox's tmpfs.
    sandbox.WriteFile("/etc/ztk/ztk.conf", "ztk_lib_location=" + root + "\n");
}

}  // namespace ztk_sim::platform
