#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace ztk_test {

// Moves the calling process into a mount namespace of its own, with every
// mount private, so that the mounts a test makes are seen by it and by the
// programs it starts, and by nobody else. Needs root. Done once per process.
void EnterPrivateMountNamespace();

// Mounts over the system's real paths for the length of one test.
//
// Product code keeps its real paths (/etc/ztk, /dev/dvk, /var/log/ztk,
// /sys/bus/pci/devices, /tmp/dvkkestrun_lockfiles, ...); a test covers them
// with fresh tmpfs or bind mounts here. Whatever the host holds, a sandbox
// starts with a /tmp, /var/log and /dev/shm of its own (empty tmpfs; a
// source or build tree under /tmp is bound back into its /tmp) and without
// /dev/dvk and /etc/ztk: the host's are never shown, nor bound back. A
// mount point that does not exist is made without touching the host: unless
// its parent is on a tmpfs of the sandbox, the parent is covered by a tmpfs
// into which the parent's entries are bound back. Everything is unmounted,
// newest first, when the sandbox goes away.
class MountSandbox {
public:
    MountSandbox();
    ~MountSandbox();
    MountSandbox(const MountSandbox&) = delete;
    MountSandbox& operator=(const MountSandbox&) = delete;

    // An empty tmpfs over path, of at most bytes when given (a disk that
    // fills); returns path.
    const std::string& Tmpfs(const std::string& path, size_t bytes = 0);
    // source bound over target (file or directory).
    void Bind(const std::string& source, const std::string& target);
    // Writes a file (creating the directories above it); for use under a Tmpfs.
    void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
    // Covers an existing directory with a tmpfs into which its entries are
    // bound back, the product's own paths left out: what the product
    // creates there stays in the sandbox.
    void Shadow(const std::string& directory);
    // Makes path a directory that can be mounted on, as Tmpfs does.
    void EnsureMountPoint(const std::string& path, bool directory = true);
    // Takes over the unmounting of a mount made elsewhere (a FUSE server, say).
    void Adopt(const std::string& mountPoint);
    // Makes a mount point this sandbox mounted read-only.
    void ReadOnly(const std::string& mountPoint);
    // Gives the process a root of its own, for files that live directly in
    // "/", which no mount over a parent can cover: a tmpfs holding the real
    // root's entries bound back, entered with chroot. The real root returns
    // when the sandbox goes away (mounts made meanwhile go first). Once per
    // sandbox.
    void PrivateRoot();

private:
    void ShadowDirectory(const std::string& directory);
    void BindEntriesBack(const std::string& from, const std::string& to);
    void Mount(const char* source, const std::string& target, const char* type, unsigned long flags,
               const char* data = nullptr);

    // Scratch space on a tmpfs no path leads to.
    int scratchFd_ = -1;
    std::vector<std::string> mounts_;
    // The tmpfs mounts made here: what lies on them is the sandbox's own.
    std::set<dev_t> ownDevices_;
    int shadowCount_ = 0;
    // While in the private root: the real root and working directory, and
    // how many mounts were made before it.
    int realRootFd_ = -1;
    int realCwdFd_ = -1;
    size_t mountsBeforeRoot_ = 0;
};

// Copies library to <libLocation>/ztk/zqcr_plugins/<file>, where the product
// looks for its plug-ins, and makes /etc/ztk/ztk.conf (on a fresh tmpfs)
// configuration followed by a ztk_lib_location line naming libLocation.
// libLocation is a directory the caller can write to (a Tmpfs, say).
void InstallPlugin(MountSandbox& sandbox, const std::string& libLocation, const std::string& library,
                   const std::string& file, const std::string& configuration = "");

struct ProgramResult {
    int exitStatus = -1;   // exit code, or 128 + signal number
    std::string out;
    std::string err;
};

// Runs a program in the caller's namespace and collects what it prints.
// extraEnvironment entries ("NAME=value", or "NAME" to remove it) adjust the
// caller's environment. The program is killed after the timeout.
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnvironment = {},
                         const std::string& input = "",
                         std::chrono::seconds timeout = std::chrono::seconds(60));

// argv as a shell runs it: in directory, with the shell's redirections
// given (such as ">&-", or "3>&1 >&2"), the shell then becoming the program.
std::vector<std::string> ThroughShell(const std::string& directory, const std::string& redirections,
                                      const std::vector<std::string>& argv);

// Runs body in a forked child and returns its exit status (128 + signal when
// it was killed). For tests that must see process-wide effects (signals,
// exits, a second process) without disturbing the test process.
int RunInChild(const std::function<int()>& body, std::chrono::seconds timeout = std::chrono::seconds(60));

}  // namespace ztk_test
