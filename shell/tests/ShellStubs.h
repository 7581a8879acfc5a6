#pragma once

// The tools ztk-shell starts, as stubs: a stub sudo and stub tools on PATH
// record the argv they get, one line each, in a file of the test's.

#include <string>
#include <vector>

#include "tests/support/MountSandbox.h"

namespace ztk_shell_test {

inline const char* const kSudoStub = R"(#!/bin/bash
{ printf 'sudo'; for a in "$@"; do printf ' [%s]' "$a"; done; printf '\n'; } >> "$ZTK_TEST_RECORD"
exec "$@"
)";

inline const char* const kToolStub = R"(#!/bin/bash
{ printf '%s' "${0##*/}"; for a in "$@"; do printf ' [%s]' "$a"; done; printf '\n'; } >> "$ZTK_TEST_RECORD"
echo "link up"
echo "link down"
if [ -e "${ZTK_TEST_RECORD%/*}/hold" ]; then echo "tool started"; sleep 30; fi
)";

// The stub sudo and tools in dir/bin, the record dir/record and a working
// directory dir/work, under dir on a fresh tmpfs; returns dir.
inline std::string WriteStubs(ztk_test::MountSandbox& sandbox)
{
    const std::string dir = sandbox.Tmpfs("/run/ztk-shell-e2e");
    sandbox.WriteFile(dir + "/bin/sudo", kSudoStub, 0755);
    for (const char* tool : {"kestrun", "krxconfig", "dvkdump", "krxfwreset", "krxfwmanager", "krxlink", "ztk_shell_balsa"}) {
        sandbox.WriteFile(dir + "/bin/" + tool, kToolStub, 0755);
    }
    sandbox.WriteFile(dir + "/work/images/fw.bin", "");
    sandbox.WriteFile(dir + "/record", "");
    return dir;
}

// The shell's environment with the stubs of dir: they come first on PATH.
inline std::vector<std::string> StubEnvironment(const std::string& dir)
{
    return {"PATH=" + dir + "/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + dir, "TERM=xterm", "LANG=C.UTF-8",
            "ZTK_TEST_RECORD=" + dir + "/record"};
}

}  // namespace ztk_shell_test
