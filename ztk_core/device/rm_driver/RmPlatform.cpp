// The operating-system chores of the resource-manager client: the kernel
// module, the driver's device files, capability files, NUMA figures and
// PCI configuration space through sysfs.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "ztk_core/device/rm_driver/RmClient.h"
#include "ztk_core/device/rm_driver/RmClientInternal.h"

namespace rm_driver {

namespace {

// Fixed names and paths of the driver's kernel module, its parameters file, the device-file
// helper, the sysfs PCI device list and the capability device directory.
constexpr const char* kModuleName = "tharvo";
constexpr const char* kParamsPath = "/proc/driver/tharvo/params";
constexpr const char* kHelperPath = "/usr/bin/tharvo-modprobe";
constexpr const char* kPciDevices = "/sys/bus/pci/devices";
constexpr const char* kCapsDirectory = "/dev/tharvo-caps";

// True only for a regular file (after following links) with the owner's execute bit set; other
// users' execute bits are not checked.
bool IsOwnerExecutableFile(const char* path)
{
    struct stat st {};
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

// Waits for a child of ours, through interruptions; its exit status or -1.
int WaitForChild(pid_t pid)
{
    // waitpid is restarted after signal interruptions; any other wait failure and a child ended by
    // a signal both give -1, so callers cannot tell them from a failing exit.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (!WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Between fork and exec: a caller that ignores SIGPIPE for its own output
// does not hand that on to the loaders it starts.
void RestoreDefaultSigpipe()
{
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &byDefault, nullptr);
}

// A child's failure to start its program, without leaving the child's
// async-signal-safe calls: the text was composed before the fork.
[[noreturn]] void ChildFailed(const char* prefix, bool verbose)
{
    // errno is saved first because the writes below may change it; the prefix already names the
    // program, so the line reads as prefix, system error text and a period.
    if (verbose) {
        int error = errno;
        const char* reason = strerrordesc_np(error);
        ssize_t ignored = write(STDERR_FILENO, prefix, strlen(prefix));
        ignored = write(STDERR_FILENO, reason != nullptr ? reason : "Unknown error", strlen(reason != nullptr ? reason : "Unknown error"));
        ignored = write(STDERR_FILENO, ".\n", 2);
        (void)ignored;
    }
    _exit(1);
}

// Takes the first line of the kernel's configured modprobe path without its newline; an unreadable
// or empty file falls back to /sbin/modprobe.
std::string ModprobePath()
{
    char line[1024] = {};
    FILE* file = fopen("/proc/sys/kernel/modprobe", "re");
    if (file != nullptr) {
        if (fgets(line, sizeof(line), file) == nullptr) {
            line[0] = '\0';
        }
        fclose(file);
    }
    line[strcspn(line, "\n")] = '\0';
    return line[0] != '\0' ? std::string(line) : std::string("/sbin/modprobe");
}

// The value of the last line "<key>: <number>" of a parameters file.
template <typename Number>
int ReadNumberKey(FILE* file, const char* key, Number* value, const char* format)
{
    // Each lookup rewinds, so several keys can be read from one open file in any order; a repeated
    // key yields its last value, and names over 31 characters before the colon never match.
    rewind(file);
    char line[256];
    int found = 0;
    while (fgets(line, sizeof(line), file) != nullptr) {
        char name[32];
        Number number {};
        if (sscanf(line, format, name, &number) == 2 && strcmp(name, key) == 0) {
            *value = number;
            found = 1;
        }
    }
    return found;
}

int ReadUnsignedKey(FILE* file, const char* key, unsigned* value)
{
    return ReadNumberKey(file, key, value, "%31[^:]: %u");
}

}  // namespace

// Compares the first word of each listing line, up to 15 characters, with name, treating '-' and
// '_' as equal so a name spelled with '-' matches the listing's '_' form; a name longer than 15
// characters can never match.
int RmModuleListed(FILE* modules, const char* name)
{
    char module[16];
    while (fscanf(modules, "%15s%*[^\n]\n", module) == 1) {
        const size_t length = strlen(module);
        if (length != strlen(name)) {
            continue;
        }
        bool same = true;
        for (size_t i = 0; i < length && same; ++i) {
            // The kernel lists '-' in module names as '_'.
            const char a = module[i] == '-' ? '_' : module[i];
            const char b = name[i] == '-' ? '_' : name[i];
            same = a == b;
        }
        if (same) {
            return 1;
        }
    }
    return 0;
}

// An unreadable /proc/modules counts as not loaded.
int RmModuleLoaded(const char* name)
{
    FILE* file = fopen("/proc/modules", "re");
    if (file == nullptr) {
        return 0;
    }
    const int loaded = RmModuleListed(file, name);
    fclose(file);
    return loaded;
}

int RmLoadKernelModule(bool verbose)
{
    return RmLoadKernelModuleNamed(verbose, kModuleName);
}

// Returns 1 only when the module ends up listed. It returns 0 without running anything when a
// successful PCI scan finds no function with vendor kRmGpuVendorId and a class word 0x03xx, when
// the process is not root, or when the modprobe path is not an owner-executable regular file. A
// scan that itself fails does not stop the load.
int RmLoadKernelModuleNamed(bool verbose, const char* name)
{
    if (RmModuleLoaded(name)) {
        return 1;
    }
    RmPciMatch match;
    match.vendor = kRmGpuVendorId;
    match.classValue = 0x0300;
    match.classMask = 0xFF00;
    if (RmCountPciDevices(match) == 0 && match.count == 0) {
        if (verbose) {
            fprintf(stderr, "THARVO: no THARVO devices found\n");
        }
        return 0;
    }
    if (geteuid() != 0) {
        return 0;
    }
    const std::string modprobe = ModprobePath();
    if (!IsOwnerExecutableFile(modprobe.c_str())) {
        return 0;
    }
    // The error text and argument arrays are built before fork, so the child only needs exec,
    // open, dup2 and write-level calls.
    const std::string failure = "THARVO: failed to execute `" + modprobe + "`: ";
    char* const argv[] = {const_cast<char*>("modprobe"), const_cast<char*>(name), nullptr};
    // The loader gets only PATH=/sbin, and its output and errors go to /dev/null when that opens.
    char* const envp[] = {const_cast<char*>("PATH=/sbin"), nullptr};
    pid_t pid = fork();
    if (pid < 0) {
        return 0;
    }
    if (pid == 0) {
        RestoreDefaultSigpipe();
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execve(modprobe.c_str(), argv, envp);
        ChildFailed(failure.c_str(), verbose);
    }
    int exitStatus = WaitForChild(pid);
    // A loader may fail after the module came in (a failing install step):
    // the module list decides.
    if (exitStatus != 0 && verbose) {
        fprintf(stderr, "THARVO: `%s` failed (exit status %d).\n", modprobe.c_str(), exitStatus);
    }
    return RmModuleLoaded(name);
}

// Returns 0 both on success and when the helper is not an owner-executable file, and -1 when
// running as root, when fork fails, or when the helper exits nonzero or abnormally. The helper
// gets up to two arguments, skipping null ones, and an empty environment.
int RmRunModprobeHelper(const char* first, const char* second, bool verbose)
{
    if (!IsOwnerExecutableFile(kHelperPath)) {
        return 0;
    }
    if (geteuid() == 0) {
        return -1;
    }
    std::string failure = std::string("THARVO: failed to execute `") + kHelperPath;
    for (const char* argument : {first, second}) {
        if (argument != nullptr) {
            failure += std::string(" ") + argument;
        }
    }
    failure += "`: ";
    char* argv[4] = {const_cast<char*>(kHelperPath), nullptr, nullptr, nullptr};
    int argc = 1;
    for (const char* argument : {first, second}) {
        if (argument != nullptr) {
            argv[argc++] = const_cast<char*>(argument);
        }
    }
    char* const envp[] = {nullptr};
    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        RestoreDefaultSigpipe();
        execve(kHelperPath, argv, envp);
        ChildFailed(failure.c_str(), verbose);
    }
    return WaitForChild(pid) == 0 ? 0 : -1;
}

// The control minor maps to /dev/tharvoctl and lower minors to /dev/tharvo<minor>, so minor 3
// gives /dev/tharvo3; a higher minor gives an empty string, which RmMakeDeviceFile refuses.
const char* RmPathForMinor(uint32_t minor, char* buffer, size_t size)
{
    if (minor == kRmControlMinor) {
        snprintf(buffer, size, "/dev/tharvoctl");
    } else if (minor < kRmControlMinor) {
        snprintf(buffer, size, "/dev/tharvo%u", minor);
    } else if (size > 0) {
        buffer[0] = '\0';
    }
    return buffer;
}

// Fields whose key is missing, or all fields when the file cannot be opened, keep
// RmDeviceFileParams' defaults.
RmDeviceFileParams RmReadParamsFile(const char* path)
{
    RmDeviceFileParams params;
    FILE* file = fopen(path, "re");
    if (file == nullptr) {
        return params;
    }
    unsigned value = 0;
    if (ReadUnsignedKey(file, "DeviceFileUID", &value)) {
        params.uid = static_cast<uid_t>(value);
    }
    if (ReadUnsignedKey(file, "DeviceFileGID", &value)) {
        params.gid = static_cast<gid_t>(value);
    }
    if (ReadUnsignedKey(file, "DeviceFileMode", &value)) {
        params.mode = static_cast<mode_t>(value);
    }
    // Either key name sets modify; the second is read only when the first is absent.
    if (ReadUnsignedKey(file, "ModifyDeviceFiles", &value) || ReadUnsignedKey(file, "DeviceFileModify", &value)) {
        params.modify = static_cast<int>(value);
    }
    fclose(file);
    return params;
}

// Returns a bit set: 1 the path exists, 2 it is a character device with this major and minor, 4
// its permission bits, owner and group equal the wanted ones; 0 when stat fails. Example: a
// regular file with the wanted mode and owners gives 1 | 4 = 5.
int RmCheckDeviceFile(const char* path, int major, int minor, uid_t uid, gid_t gid, mode_t mode)
{
    struct stat st {};
    if (stat(path, &st) != 0) {
        return 0;
    }
    int flags = 1;
    if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(major, minor)) {
        flags |= 2;
    }
    if ((st.st_mode & 07777) == mode && st.st_uid == uid && st.st_gid == gid) {
        flags |= 4;
    }
    return flags;
}

// Points /dev/char/<major>:<minor> at the device file with a relative target; for example major
// 240, minor 0 and /dev/tharvo0 give /dev/char/240:0 pointing to ../tharvo0.
int RmLinkDevChar(int major, int minor, const char* path)
{
    char link[128];
    char target[128];
    if (snprintf(link, sizeof(link), "/dev/char/%d:%d", major, minor) >= static_cast<int>(sizeof(link))) {
        return 0;
    }
    struct stat st {};
    // Only character devices under /dev/ are linked, since the target is built by dropping the
    // "/dev/" prefix.
    if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode) || strncmp(path, "/dev/", 5) != 0) {
        return 0;
    }
    if (snprintf(target, sizeof(target), "../%s", path + 5) >= static_cast<int>(sizeof(target))) {
        return 0;
    }
    // Any old link is removed first; if symlink still fails, the call counts as done when the link
    // now resolves to the same node, as when another process made it meanwhile.
    unlink(link);
    if (symlink(target, link) == 0) {
        return 1;
    }
    struct stat linked {};
    return stat(link, &linked) == 0 && linked.st_dev == st.st_dev && linked.st_ino == st.st_ino ? 1 : 0;
}

int RmMakeDeviceFile(int major, int minor, const char* path, const char* paramsPath)
{
    if (path == nullptr || path[0] == '\0') {
        return 0;
    }
    const RmDeviceFileParams params = RmReadParamsFile(paramsPath);
    // Unless modify is 1, files are neither made nor changed: only the link is attempted, and that
    // fails when the file is missing.
    if (params.modify != 1) {
        return RmLinkDevChar(major, minor, path);
    }
    const int flags = RmCheckDeviceFile(path, major, minor, params.uid, params.gid, params.mode);
    if ((flags & 7) == 7) {
        return RmLinkDevChar(major, minor, path);
    }
    bool created = false;
    // A path that exists but is not the right device node is removed and then made again with
    // mknod; a right node with the wrong mode or owners is only corrected by chmod and chown.
    if ((flags & 1) != 0 && (flags & 2) == 0) {
        if (unlink(path) != 0) {
            return 0;
        }
    }
    if ((flags & 2) == 0) {
        // mknod's mode is reduced by the umask, so chmod follows even for a node made here.
        if (mknod(path, S_IFCHR | params.mode, makedev(major, minor)) != 0) {
            return 0;
        }
        created = true;
    }
    if (chmod(path, params.mode) == 0 && chown(path, params.uid, params.gid) == 0) {
        return RmLinkDevChar(major, minor, path);
    }
    // A node made here is removed when its mode or owners cannot be set; a node that already
    // existed is left.
    if (created) {
        unlink(path);
    }
    return 0;
}

TqStatus RmCreateDeviceFile(uint32_t minor)
{
    char path[64];
    RmPathForMinor(minor, path, sizeof(path));
    if (RmMakeDeviceFile(kRmDriverMajor, static_cast<int>(minor), path, kParamsPath)) {
        return TQ_OK;
    }
    // errno from the first attempt is saved before the helper and checks below can change it; it
    // is what gets reported if the file is still unusable.
    const int error = errno;
    char argument[32];
    // The helper is asked for this minor as "-c=<minor>", for example "-c=3".
    snprintf(argument, sizeof(argument), "-c=%u", minor);
    RmRunModprobeHelper(argument, nullptr, RmVerboseEnabled());
    const RmDeviceFileParams params = RmReadParamsFile(kParamsPath);
    const int flags = RmCheckDeviceFile(path, kRmDriverMajor, static_cast<int>(minor), params.uid, params.gid,
                                        params.mode);
    // After the helper, a character device with the right number is enough; its mode and owners
    // need not match.
    if ((flags & 3) == 3) {
        return TQ_OK;
    }
    return RmErrnoToStatus(error);
}

// Returns the major listed for name in the "Character devices:" section of /proc/devices, or -1.
// Lines before that heading are skipped, and the blank line ending the section stops the search.
// The name must end its line, so looking up "tharvo" does not stop on a line ending "tharvo-caps";
// the number is read from the line's start. A read error also gives -1.
int RmCharMajorOf(const char* name)
{
    FILE* file = fopen("/proc/devices", "re");
    if (file == nullptr) {
        return -1;
    }
    char line[256];
    bool characters = false;
    int major = -1;
    const size_t nameLength = strlen(name);
    while (fgets(line, 255, file) != nullptr) {
        if (!characters) {
            characters = strcmp(line, "Character devices:\n") == 0;
            continue;
        }
        if (line[0] == '\n') {
            break;
        }
        const char* at = strstr(line, name);
        while (at != nullptr && strcmp(at + nameLength, "\n") != 0) {
            at = strstr(at + 1, name);
        }
        if (at != nullptr && sscanf(line, " %d %*s", &major) == 1) {
            break;
        }
        // Non-matching lines reset major, so only a matched line's number survives the loop.
        major = -1;
    }
    if (ferror(file)) {
        major = -1;
    }
    fclose(file);
    return major;
}

namespace {

// Reads the capability proc file's DeviceFileMinor as a signed number; a missing file or key gives
// -1.
int RmReadCapMinor(const char* procPath)
{
    FILE* file = fopen(procPath, "re");
    if (file == nullptr) {
        return -1;
    }
    int minor = -1;
    if (!ReadNumberKey(file, "DeviceFileMinor", &minor, "%31[^:]: %d")) {
        minor = -1;
    }
    fclose(file);
    return minor;
}

void CapFilePath(int minor, char* buffer, size_t size)
{
    snprintf(buffer, size, "%s/tharvo-cap%d", kCapsDirectory, minor);
}

// Makes tharvo-cap<minor> in the capability directory from the major registered as "tharvo-caps",
// taking mode, owners and the modify switch from the capability proc file itself. The directory is
// created when missing and always reset to 0755 owned by root.
int RmMakeCapFile(const char* procPath)
{
    const int major = RmCharMajorOf("tharvo-caps");
    const int minor = RmReadCapMinor(procPath);
    if (major < 0 || minor < 0) {
        return 0;
    }
    if (mkdir(kCapsDirectory, 0755) != 0 && errno != EEXIST) {
        return 0;
    }
    if (chmod(kCapsDirectory, 0755) != 0 || chown(kCapsDirectory, 0, 0) != 0) {
        return 0;
    }
    char path[128];
    CapFilePath(minor, path, sizeof(path));
    return RmMakeDeviceFile(major, minor, path, procPath);
}

// The capability file of a class, or an empty path for a class without one.
TqStatus CapabilityProcPath(uint32_t client, uint32_t parent, uint32_t classId, const uint8_t* params, char* path,
                            size_t size)
{
    // The path starts empty, so a class with no case, or class 0xC637 with the word 0xFFFFFFFE,
    // returns TQ_OK with no capability file.
    path[0] = '\0';
    // Only the GPU-instance classes' parameters hold the instance word:
    // other classes' parameters may be shorter.
    auto instanceWord = [params] {
        // memcpy reads the 32-bit word at byte 8 of params whatever its alignment.
        uint32_t word;
        std::memcpy(&word, params + 8, sizeof(word));
        return word;
    };
    switch (classId) {
    case 0xF:
        snprintf(path, size, "/proc/driver/tharvo-tqlink/capabilities/fabric-mgmt");
        return TQ_OK;
    case 0xF1:
        snprintf(path, size, "/proc/driver/tharvo/capabilities/fabric-pruna-mgmt");
        return TQ_OK;
    case 0xC639:
        snprintf(path, size, "/proc/driver/tharvo/capabilities/zarn/config");
        return TQ_OK;
    case 0xC640:
        snprintf(path, size, "/proc/driver/tharvo/capabilities/zarn/monitor");
        return TQ_OK;
    case 0xC637: {
        const uint32_t word8 = instanceWord();
        if (word8 == 0xFFFFFFFE) {
            return TQ_OK;
        }
        // The entry is looked up from parent and must belong to a card; the card's minor and the
        // word from params fill the path.
        RmDeviceEntryRef entry = RmFindDeviceEntry(client, parent);
        if (entry == nullptr || entry->card == nullptr) {
            return TQ_ERR_INVALID_STATE;
        }
        snprintf(path, size, "/proc/driver/tharvo/capabilities/gpu%u/zarn/gi%u/access", entry->card->minor, word8);
        return TQ_OK;
    }
    case 0xC638: {
        const uint32_t word8 = instanceWord();
        // Control command 0xD02 on the client, with parent in the first word, returns another
        // object in the third word; that object must be a device entry with a card.
        uint32_t query[4] = {parent, 1, 0, 0};
        TqStatus status = TqRmControl(client, client, 0xD02, query, sizeof(query));
        if (status != TQ_OK) {
            return status;
        }
        RmDeviceEntryRef entry = RmFindDeviceEntry(client, query[2]);
        if (entry == nullptr || entry->card == nullptr) {
            return TQ_ERR_INVALID_STATE;
        }
        // Command 0x20800175 on that object must leave 1 in the word at byte 1856; its first word
        // is the first instance number in the path, and the word from params is the second. Only
        // the first word of info is preset.
        uint32_t info[1864 / 4] = {0xFFFFFFFF};
        status = TqRmControl(client, query[2], 0x20800175, info, sizeof(info));
        if (status != TQ_OK) {
            return status;
        }
        if (info[1856 / 4] != 1) {
            return TQ_ERR_INVALID_STATE;
        }
        snprintf(path, size, "/proc/driver/tharvo/capabilities/gpu%u/zarn/gi%u/ci%u/access", entry->card->minor,
                 info[0], word8);
        return TQ_OK;
    }
    default:
        return TQ_OK;
    }
}

}  // namespace

// Opens the capability file a class needs and returns its descriptor both in *fd and as a 64-bit
// value at the start of params. Classes without a capability file return TQ_OK with *fd at -1 and
// params untouched, as does any failure to build the path, with its status.
TqStatus RmOpenCapabilityFile(uint32_t client, uint32_t parent, uint32_t classId, void* params, int* fd)
{
    *fd = -1;
    char procPath[256];
    TqStatus status =
        CapabilityProcPath(client, parent, classId, static_cast<const uint8_t*>(params), procPath, sizeof(procPath));
    if (status != TQ_OK || procPath[0] == '\0') {
        return status;
    }
    // When the file cannot be made here, the helper is run with "-s" and "-f=<proc path>", and the
    // call goes on only if a character device with the right number then exists.
    if (!RmMakeCapFile(procPath)) {
        char argument[300];
        snprintf(argument, sizeof(argument), "-f=%s", procPath);
        RmRunModprobeHelper("-s", argument, false);
        const int major = RmCharMajorOf("tharvo-caps");
        const int minor = RmReadCapMinor(procPath);
        char path[128];
        CapFilePath(minor, path, sizeof(path));
        struct stat st {};
        if (major < 0 || minor < 0 || stat(path, &st) != 0 || !S_ISCHR(st.st_mode) ||
            st.st_rdev != makedev(major, minor)) {
            return TQ_ERR_INSUFFICIENT_PERMISSIONS;
        }
    }
    char path[128];
    // The minor is read from the proc file again because the fallback branch's path was local to
    // it.
    CapFilePath(RmReadCapMinor(procPath), path, sizeof(path));
    if (access(path, R_OK) != 0) {
        return TQ_ERR_INSUFFICIENT_PERMISSIONS;
    }
    // RmOpenCloexec reports failure as a negative errno, turned back into a positive one for the
    // status.
    int opened = RmOpenCloexec(path, O_RDONLY);
    if (opened < 0) {
        return RmErrnoToStatus(-opened);
    }
    *fd = opened;
    const uint64_t value = static_cast<uint64_t>(opened);
    std::memcpy(params, &value, sizeof(value));
    return TQ_OK;
}

// Parses the hexadecimal memory block size from sysfs, returning 0 or a negative errno. Example:
// "8000000\n" gives 0x8000000. Trailing newlines are stripped, and the first character must be a
// hex digit, so leading spaces or a sign that strtoull would accept are rejected.
int RmMemoryBlockSize(uint64_t* size)
{
    int fd = open("/sys/devices/system/memory/block_size_bytes", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    char text[100] = {};
    ssize_t got = read(fd, text, 99);
    int error = errno;
    close(fd);
    if (got < 0) {
        return -error;
    }
    size_t length = static_cast<size_t>(got);
    while (length > 0 && text[length - 1] == '\n') {
        text[--length] = '\0';
    }
    if (length == 0) {
        return -EINVAL;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(text, &end, 16);
    if (end == text || *end != '\0' || errno == ERANGE || !isxdigit(static_cast<unsigned char>(text[0]))) {
        return -EINVAL;
    }
    *size = value;
    return 0;
}

// Reads MemTotal and MemFree of one NUMA node from lines like "Node 0 MemTotal: 123 kB", stopping
// once both are seen. A missing figure gives -EOPNOTSUPP, other failures a negative errno, and a
// free figure above the total is lowered to it. An output may already be written when an error
// comes back.
int RmNodeMeminfo(int node, uint32_t* totalKb, uint32_t* freeKb)
{
    if (node < 0) {
        return -EINVAL;
    }
    char path[96];
    snprintf(path, sizeof(path), "/sys/devices/system/node/node%d/meminfo", node);
    FILE* file = fopen(path, "re");
    if (file == nullptr) {
        return -errno;
    }
    bool haveTotal = false;
    bool haveFree = false;
    char key[64];
    unsigned long value = 0;
    while (!(haveTotal && haveFree) && fscanf(file, "Node %*d %63s %lu kB\n", key, &value) == 2) {
        size_t length = strlen(key);
        if (length > 0 && key[length - 1] == ':') {
            key[length - 1] = '\0';
        }
        // Values that do not fit the 32-bit figures are held at their largest.
        const uint32_t kb = value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
        if (strcmp(key, "MemTotal") == 0) {
            *totalKb = kb;
            haveTotal = true;
        } else if (strcmp(key, "MemFree") == 0) {
            *freeKb = kb;
            haveFree = true;
        }
    }
    fclose(file);
    if (!(haveTotal && haveFree)) {
        return -EOPNOTSUPP;
    }
    if (*freeKb > *totalKb) {
        *freeKb = *totalKb;
    }
    return 0;
}

// The node is asked for once per card record: success or an EINVAL reply marks it known, the
// latter with node -1, while other failures leave it unknown so a later call asks again. A
// positive RmIoctl result counts as success.
TqStatus RmReadNumaNode(int fd, RmCardFileRecord* record)
{
    if (record->numaKnown) {
        return TQ_OK;
    }
    record->numaNode = -1;
    RmNumaInfoParams info {};
    if (RmIoctl(fd, kRmNumberNumaInfo, sizeof(info), RmRequest(kRmNumberNumaInfo, sizeof(info)), &info) > 0) {
        record->numaKnown = 1;
        record->numaNode = info.node;
        return TQ_OK;
    }
    if (errno == EINVAL) {
        record->numaKnown = 1;
        return TQ_OK;
    }
    return TQ_ERR_OPERATING_SYSTEM;
}

// TQ_ERR_NOT_SUPPORTED covers no entry, no card, an unread node and node -1; a node whose sysfs
// figures cannot be read gives TQ_ERR_OPERATING_SYSTEM.
TqStatus RmNumaMemory(uint32_t client, uint32_t object, uint32_t* totalKb, uint32_t* freeKb)
{
    RmDeviceEntryRef entry = RmFindDeviceEntry(client, object);
    if (entry == nullptr || entry->card == nullptr || !entry->card->numaKnown || entry->card->numaNode == -1) {
        return TQ_ERR_NOT_SUPPORTED;
    }
    return RmNodeMeminfo(entry->card->numaNode, totalKb, freeKb) == 0 ? TQ_OK : TQ_ERR_OPERATING_SYSTEM;
}

// Rewrites the key/value pairs of a completed NUMA info control with the card's node figures;
// other commands, cards without a known node, null params and records too small for their header
// are left alone.
TqStatus RmAdjustNumaMemoryInfo(const RmControlParams& control)
{
    constexpr uint32_t kTotalKey = 9;
    constexpr uint32_t kLimitKey = 10;
    constexpr uint32_t kFreeKey = 22;
    constexpr uint32_t kReservedKey = 39;
    constexpr uint32_t kMaxInlinePairs = 55;
    if (control.command != kRmCommandNumaInfoV1 && control.command != kRmCommandNumaInfoV3) {
        return TQ_OK;
    }
    uint32_t total = 0;
    uint32_t free = 0;
    TqStatus status = RmNumaMemory(control.client, control.object, &total, &free);
    if (status == TQ_ERR_NOT_SUPPORTED) {
        return TQ_OK;
    }
    if (status != TQ_OK) {
        return status;
    }
    uint8_t* params = reinterpret_cast<uint8_t*>(control.params);
    if (params == nullptr || control.paramsSize < 4) {
        return TQ_OK;
    }
    uint32_t count;
    std::memcpy(&count, params, sizeof(count));
    uint8_t* pairs = nullptr;
    // Version 3 holds a count word followed by inline 8-byte pairs, so paramsSize 84 allows (84 -
    // 4) / 8 = 10 pairs; version 1 holds the count at byte 0 and a pointer to the pairs at byte 8.
    if (control.command == kRmCommandNumaInfoV3) {
        // Only the pairs the record holds.
        const uint32_t fits = (control.paramsSize - 4) / 8;
        count = std::min({count, kMaxInlinePairs, fits});
        pairs = params + 4;
    } else {
        if (control.paramsSize < 16) {
            return TQ_OK;
        }
        uint64_t pointer;
        std::memcpy(&pointer, params + 8, sizeof(pointer));
        pairs = reinterpret_cast<uint8_t*>(pointer);
        if (pairs == nullptr) {
            return TQ_OK;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t pair[2];
        std::memcpy(pair, pairs + 8 * i, sizeof(pair));
        if (pair[0] == kTotalKey) {
            pair[1] = total;
        } else if (pair[0] == kLimitKey) {
            // A limit is lowered to the node total but never raised.
            pair[1] = std::min(pair[1], total);
        } else if (pair[0] == kFreeKey) {
            // The reserved figure is asked for with a one-pair version 3 record: word 0 is the
            // count 1, word 1 the key, and word 2 receives the value. The request goes straight to
            // the control descriptor.
            uint32_t query[444 / 4] = {1, kReservedKey};
            RmControlParams request {};
            request.client = control.client;
            request.object = control.object;
            request.command = kRmCommandNumaInfoV3;
            request.params = reinterpret_cast<uint64_t>(query);
            request.paramsSize = sizeof(query);
            status = RmIoctlBusyRetry(RmState().controlFd.load(), kRmNumberControl, sizeof(request),
                                      RmRequest(kRmNumberControl, sizeof(request)), &request, &request.status);
            if (status != TQ_OK) {
                return status;
            }
            // Memory the driver holds back cannot make free memory negative.
            const uint32_t reserved = query[2];
            // Example: node free 1000 and reserved 200 give 800; reserved 1200 gives 0.
            pair[1] = free > reserved ? free - reserved : 0;
        }
        std::memcpy(pairs + 8 * i, pair, sizeof(pair));
    }
    return TQ_OK;
}

// Reads up to size bytes of a PCI function's configuration space from its sysfs file starting at
// offset, retrying interrupted reads and stopping early at end of file. Returns 0 or a positive
// errno, with *count holding the bytes read even on error. Example: domain 0, bus 3, device 0,
// function 1 reads .../0000:03:00.1/config.
int RmPciConfigRead(uint32_t domain, uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, void* buffer,
                    uint32_t size, uint32_t* count)
{
    char path[128];
    snprintf(path, sizeof(path), "%s/%04x:%02x:%02x.%1u/config", kPciDevices, domain, bus, device, function);
    *count = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    if (offset != 0 && lseek(fd, offset, SEEK_SET) < 0) {
        int error = errno;
        close(fd);
        return error;
    }
    uint32_t done = 0;
    while (done < size) {
        ssize_t got = read(fd, static_cast<uint8_t*>(buffer) + done, size - done);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            int error = errno;
            close(fd);
            *count = done;
            return error;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<uint32_t>(got);
    }
    *count = done;
    close(fd);
    return 0;
}

// Counts PCI functions whose vendor, device and subsystem words equal the filters (-1 matches
// anything) and whose class word masked by classMask equals classValue; mask 0xFF00 with value
// 0x0300 accepts every 0x03xx. Names that are not PCI addresses and functions whose first 48 bytes
// cannot all be read are skipped. A read error stops the scan and returns its errno, with the
// count so far.
int RmCountPciDevices(RmPciMatch& match)
{
    match.count = 0;
    struct stat st {};
    if (stat(kPciDevices, &st) != 0) {
        return errno;
    }
    DIR* directory = opendir(kPciDevices);
    if (directory == nullptr) {
        return errno;
    }
    int result = 0;
    while (dirent* entry = readdir(directory)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        unsigned domain, bus, device, function;
        if (sscanf(entry->d_name, "%04x:%02x:%02x.%1u", &domain, &bus, &device, &function) != 4) {
            continue;
        }
        uint8_t config[48] = {};
        uint32_t got = 0;
        result = RmPciConfigRead(domain, bus, device, function, 0, config, sizeof(config), &got);
        if (result != 0) {
            break;
        }
        if (got < sizeof(config)) {
            continue;
        }
        auto word = [&](int at) { return static_cast<int32_t>(config[at] | (config[at + 1] << 8)); };
        auto matches = [](int32_t filter, int32_t value) { return filter == -1 || filter == value; };
        // Bytes 10 and 11 hold the class word; the vendor, device and subsystem words sit at 0, 2,
        // 44 and 46, all little-endian.
        const uint16_t classWord = static_cast<uint16_t>((config[11] << 8) | config[10]);
        if (matches(match.vendor, word(0)) && matches(match.device, word(2)) &&
            matches(match.subsystemVendor, word(44)) && matches(match.subsystemDevice, word(46)) &&
            (classWord & match.classMask) == match.classValue) {
            ++match.count;
        }
    }
    closedir(directory);
    return result;
}

// An all-zero address always selects the rescan of every bus; writing fewer than two bytes gives
// EIO.
int RmPciRescan(uint32_t domain, uint32_t bus, uint32_t device, uint32_t function)
{
    char path[128];
    if (domain == 0 && bus == 0 && device == 0 && function == 0) {
        snprintf(path, sizeof(path), "/sys/bus/pci/rescan");
    } else {
        snprintf(path, sizeof(path), "%s/%04x:%02x:%02x.%1u/rescan", kPciDevices, domain, bus, device, function);
    }
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    ssize_t written = write(fd, "1\n", 2);
    close(fd);
    return written < 2 ? EIO : 0;
}

// Resolves the function's sysfs parent directory and parses its last component as the bridge
// address. The trailing %c makes any name with text after the function number fail, and a parent
// that is not a PCI function, such as a root bus directory, gives ENOENT.
int RmPciUpstreamBridge(uint32_t domain, uint32_t bus, uint32_t device, uint32_t function, RmPciAddress* bridge)
{
    char path[128];
    snprintf(path, sizeof(path), "%s/%04x:%02x:%02x.%1u/..", kPciDevices, domain, bus, device, function);
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr) {
        return errno;
    }
    const char* last = strrchr(resolved, '/');
    last = last != nullptr ? last + 1 : resolved;
    unsigned parts[4];
    char extra;
    if (sscanf(last, "%04x:%02x:%02x.%1u%c", &parts[0], &parts[1], &parts[2], &parts[3], &extra) != 4) {
        return ENOENT;
    }
    *bridge = {parts[0], parts[1], parts[2], parts[3]};
    return 0;
}

int RmPciSetLinkDisable(uint32_t domain, uint32_t bus, uint32_t device, uint32_t function, bool enable)
{
    constexpr uint8_t kExpressCapability = 0x10;
    constexpr uint16_t kLinkDisable = 1u << 4;
    constexpr uint32_t kLinkActiveReporting = 1u << 20;
    constexpr uint16_t kLinkActive = 1u << 13;
    auto read = [&](uint32_t offset, void* buffer, uint32_t size) {
        uint32_t got = 0;
        int error = RmPciConfigRead(domain, bus, device, function, offset, buffer, size, &got);
        return error != 0 ? error : (got < size ? EIO : 0);
    };
    uint8_t pointer = 0;
    int error = read(0x34, &pointer, 1);
    if (error != 0) {
        return error;
    }
    uint32_t capability = 0;
    // The capability list starts from the pointer at byte 0x34 and is followed at most 20 steps. A
    // pointer below 0x40 or above 0xFE ends it, as does an ID of 0xFF; the low two bits of each
    // pointer are cleared.
    for (int visited = 0; visited < 20 && pointer >= 0x40 && pointer <= 0xFE; ++visited) {
        pointer &= 0xFC;
        uint8_t header[2] = {};
        if ((error = read(pointer, header, 2)) != 0) {
            return error;
        }
        if (header[0] == 0xFF) {
            break;
        }
        if (header[0] == kExpressCapability) {
            capability = pointer;
            break;
        }
        pointer = header[1];
    }
    if (capability == 0) {
        return ENODEV;  // no link to touch: configuration space stays as it is
    }
    uint16_t control = 0;
    if ((error = read(capability + 0x10, &control, 2)) != 0) {
        return error;
    }
    // The link control word sits at capability offset 0x10: enabling clears kLinkDisable and
    // disabling sets it, and the other bits are written back as read.
    control = enable ? static_cast<uint16_t>(control & ~kLinkDisable) : static_cast<uint16_t>(control | kLinkDisable);
    char path[128];
    snprintf(path, sizeof(path), "%s/%04x:%02x:%02x.%1u/config", kPciDevices, domain, bus, device, function);
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    ssize_t written = pwrite(fd, &control, 2, capability + 0x10);
    int writeError = errno;
    close(fd);
    if (written < 0) {
        return writeError;
    }
    if (written < 2) {
        return EIO;
    }
    // Disabling returns once the word is written; only enabling waits for the link.
    if (!enable) {
        return 0;
    }
    uint32_t linkCapabilities = 0;
    if ((error = read(capability + 0x0C, &linkCapabilities, 4)) != 0) {
        return error;
    }
    // With active reporting, the link status word is polled every millisecond until kLinkActive is
    // set; ETIME comes once waited passes 199999 microseconds, after about 200 polls. Without it a
    // fixed 30 ms wait is used, and both paths end with a further 100 ms sleep.
    if ((linkCapabilities & kLinkActiveReporting) != 0) {
        for (int waited = 0;; waited += 1000) {
            uint16_t status = 0;
            if ((error = read(capability + 0x12, &status, 2)) != 0) {
                return error;
            }
            if ((status & kLinkActive) != 0) {
                break;
            }
            if (waited > 199999) {
                return ETIME;
            }
            usleep(1000);
        }
    } else {
        usleep(30000);
    }
    usleep(100000);
    return 0;
}

}  // namespace rm_driver
