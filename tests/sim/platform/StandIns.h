#pragma once

// Puts the stand-ins of the platform's libraries where the product looks for
// them, inside a test's mount sandbox.
//
// The switch operating system's libraries are found through the library
// search path: a program that links this file runs with kLibraryDirectory
// first in LD_LIBRARY_PATH (it starts itself again with it when it is
// missing, since the loader reads the variable only at start). The directory
// is one of the build tree's, empty but for what a test puts there: the
// loader skips for good a directory that did not exist when it started.

#include "tests/support/MountSandbox.h"

namespace ztk_sim::platform {

constexpr const char* kLibraryDirectory = ZTK_SIM_LIBRARY_DIRECTORY;

// The JTAG SDK at its fixed path.
void InstallJtagSdk(ztk_test::MountSandbox& sandbox);

// The switch operating system's register and CR-space libraries in the
// library search path; the register library with or without its optional
// size function.
void InstallSwitchLibraries(ztk_test::MountSandbox& sandbox, bool withMaxSize = true);

// The plug-in directory (a tmpfs named by ztk_lib_location in a fresh
// /etc/ztk/ztk.conf) with the register-access tunnel plug-in in it.
void InstallTunnelPlugin(ztk_test::MountSandbox& sandbox);

}  // namespace ztk_sim::platform
