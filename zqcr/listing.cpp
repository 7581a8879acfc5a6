// Listing of the devices under /dev/dvk (and, without the kernel module, of
// the PCI functions in sysfs).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zqcr/user_level/user_level.h"
#include "zqcr/zqcr_internal.h"

namespace zqcr {

// Formats an address the way sysfs names function directories. For example, domain 0, bus 0x3b,
// dev 0, func 1 gives 0000:3b:00.1.
std::string PciAddressText(unsigned domain, unsigned bus, unsigned dev, unsigned func)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%04x:%02x:%02x.%x", domain, bus, dev, func);
    return text;
}

// The path of one file in a function's sysfs directory, joined from kSysfsPciDevices and
// PciAddressText.
std::string SysfsFunctionFile(const std::string& address, const char* file)
{
    return std::string(kSysfsPciDevices) + "/" + address + "/" + file;
}

bool EntryExists(const std::string& path)
{
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link still counts as present.
    return lstat(path.c_str(), &st) == 0;
}

// The identity fields of the configuration header are little-endian. Vendor is at byte 0, device
// at 2, the 24-bit class code in bytes 9 to 11, subsystem vendor at 44 and subsystem at 46. For
// example, bytes 0x34 0x12 at offset 0 give vendor 0x1234.
void SetIdentityFromHeader(mdev_info& record, const uint8_t (&header)[kConfigHeaderSize])
{
    auto word16 = [&](size_t at) { return static_cast<uint16_t>(header[at] | header[at + 1] << 8); };
    record.vendor_id = word16(0);
    record.device_id = word16(2);
    record.class_code = static_cast<uint32_t>(header[9] | header[10] << 8 | header[11] << 16);
    record.subsystem_vendor_id = word16(44);
    record.subsystem_id = word16(46);
}

// The directory is opened once, and its descriptor and listing are kept, so later Has, Open and
// Entries calls do no path lookup. If the open fails, its errno is saved for Open to report and
// the listing stays empty.
FunctionDirectory::FunctionDirectory(unsigned domain, unsigned bus, unsigned dev, unsigned func)
    : path_(std::string(kSysfsPciDevices) + "/" + PciAddressText(domain, bus, dev, func))
{
    fd_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
        openError_ = errno;
        return;
    }
    for (auto& entry : ReadEntries(fd_)) {
        // ReadEntries already drops "." and ".."; this test also drops every other name that
        // begins with a dot.
        if (entry[0] != '.') {
            entries_.push_back(std::move(entry));
        }
    }
}

// The names in an open directory, "." and ".." left out. Read straight from
// the descriptor: a directory stream would first look at its attributes.
std::vector<std::string> ReadEntries(int fd)
{
    std::vector<std::string> names;
    alignas(dirent64) char buffer[8192];
    for (;;) {
        // getdents64 returns 0 at the end and -1 on error. Both end the loop with the names read
        // so far, so an error partway through gives a partial list.
        ssize_t got = getdents64(fd, buffer, sizeof(buffer));
        if (got <= 0) {
            return names;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                names.emplace_back(entry->d_name);
            }
            // Records vary in length; d_reclen steps to the next one within the filled part of the
            // buffer.
            at += entry->d_reclen;
        }
    }
}

FunctionDirectory::~FunctionDirectory()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

// A linear search of the listing read in the constructor, with no filesystem access.
bool FunctionDirectory::Has(const char* name) const
{
    for (const auto& entry : entries_) {
        if (entry == name) {
            return true;
        }
    }
    return false;
}

// Opens relative to the held directory descriptor. If the constructor failed, this returns -1 and
// restores the constructor's errno, so callers see why.
int FunctionDirectory::Open(const char* name) const
{
    if (fd_ < 0) {
        errno = openError_;
        return -1;
    }
    return openat(fd_, name, O_RDONLY | O_CLOEXEC);
}

}  // namespace zqcr

namespace {

using zqcr::EntryExists;
using zqcr::SysfsFunctionFile;

constexpr const char* kDeviceDirectory = "/dev/dvk";
// Kinds that are listed by their bare entry name, not by a /dev/dvk path. The main pass of
// mdev_list_names skips them.
constexpr uint32_t kBareNameKinds = KIND_CABLE | KIND_CABLE_CHIP | KIND_RETIMER;
constexpr int kInitialBuffer = 4096;
// CollectNames doubles the buffer from 4096 up to 1 << 26 bytes, which is at most fifteen tries.
constexpr int kMaxBuffer = 1 << 26;

// -1 means not yet decided; otherwise it holds the cached 0 or 1. Being atomic, racing first calls
// may each compute an answer, but each stores a whole value.
std::atomic<int> userLevelMode{-1};

// Entries not beginning with '.'; subdirectories (such as gbox/) are no
// devices and are left out unless asked for.
std::vector<std::string> DirectoryEntries(const std::string& path, bool withDirectories = true)
{
    std::vector<std::string> entries;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            if (!withDirectories) {
                struct stat st {};
                // d_type can be DT_UNKNOWN on some filesystems. Then fstatat on the open directory
                // decides, following links, and a failed stat counts as not a directory.
                bool directory = entry->d_type == DT_DIR ||
                                 (entry->d_type == DT_UNKNOWN && fstatat(dirfd(dir), entry->d_name, &st, 0) == 0 &&
                                  S_ISDIR(st.st_mode));
                if (directory) {
                    continue;
                }
            }
            entries.emplace_back(entry->d_name);
        }
        closedir(dir);
    }
    return entries;
}

// A node of a secondary function ("zq4123_pciconf0.1") of the old naming.
bool IsLegacySecondaryFunctionNode(const char* entry)
{
    int device = 0, index = 0, function = 0;
    // All three numbers must parse and the function must be nonzero. So zq4123_pciconf0 and
    // zq4123_pciconf0.0 are both kept.
    return (std::sscanf(entry, "zq%d_pciconf%d.%d", &device, &index, &function) == 3 ||
            std::sscanf(entry, "zq%d_pci_cr%d.%d", &device, &index, &function) == 3) &&
           function != 0;
}

// Picks one type bit by priority: remote, then recovery, then PCI. Any other kind comes back
// unchanged, so a kind carrying both the remote and PCI bits becomes a remote record.
uint32_t RecordType(uint32_t kind)
{
    if (kind & KIND_REMOTE) {
        return KIND_REMOTE;
    }
    if (kind & KIND_RECOVERY) {
        return KIND_RECOVERY;
    }
    if (kind & KIND_PCI) {
        return KIND_PCI;
    }
    return kind;
}

// Appends NUL-terminated names to a caller's buffer.
class NameWriter {
public:
    // A negative size is treated as no room at all, so every Append fails.
    NameWriter(char* buffer, int size) : buffer_(buffer), size_(size > 0 ? size : 0) {}

    bool Append(const std::string& name)
    {
        // Nothing is ever written partly. With 10 bytes left, a 9-character name needs 10 bytes
        // and fits, while a 10-character name is refused.
        if (name.size() + 1 > size_ - used_) {
            return false;
        }
        std::memcpy(buffer_ + used_, name.c_str(), name.size() + 1);
        used_ += name.size() + 1;
        ++count_;
        return true;
    }

    // Takes over names already written at the start of the buffer.
    void Adopt(int count)
    {
        // Steps over count names already in the buffer by their NUL terminators, so later Appends
        // land after them. Those names must really be there and be NUL-terminated.
        for (int i = 0; i < count; ++i) {
            used_ += std::strlen(buffer_ + used_) + 1;
        }
        count_ += count;
    }

    int count() const { return count_; }

private:
    char* buffer_;
    size_t size_;
    size_t used_ = 0;
    int count_ = 0;
};

// Frees each string of a null-terminated array, then the array itself; a null array is allowed.
void FreeNames(char** names)
{
    if (names == nullptr) {
        return;
    }
    for (char** name = names; *name != nullptr; ++name) {
        std::free(*name);
    }
    std::free(names);
}

// A null-terminated array of copies, or null for none; errno ENOMEM when
// memory runs out.
char** CopyNames(const std::vector<std::string>& names)
{
    // No names gives null with errno untouched. InterfaceNames relies on this to tell an empty
    // list from ENOMEM.
    if (names.empty()) {
        return nullptr;
    }
    // calloc leaves every slot null. That terminates the array and lets FreeNames stop at the
    // first unfilled slot when strdup fails partway.
    auto** copy = static_cast<char**>(std::calloc(names.size() + 1, sizeof(char*)));
    if (copy == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        copy[i] = strdup(names[i].c_str());
        if (copy[i] == nullptr) {
            FreeNames(copy);
            errno = ENOMEM;
            return nullptr;
        }
    }
    return copy;
}

// Deep-copies through a vector; a null list or an empty one gives null.
char** CopyNameList(char** names)
{
    std::vector<std::string> list;
    for (char** name = names; name != nullptr && *name != nullptr; ++name) {
        list.emplace_back(*name);
    }
    return CopyNames(list);
}

// Frees everything the record owns and nulls the pointers, so the record can be freed again
// without harm. The fixed fields are left as they are.
void FreeRecordContents(mdev_info& record)
{
    FreeNames(record.net_names);
    FreeNames(record.ib_names);
    record.net_names = record.ib_names = nullptr;
    // vf_count bounds this loop, so it must match the number of filled vfs entries.
    for (uint16_t i = 0; record.vfs != nullptr && i < record.vf_count; ++i) {
        FreeNames(record.vfs[i].net_names);
        FreeNames(record.vfs[i].ib_names);
    }
    std::free(record.vfs);
    record.vfs = nullptr;
    record.vf_count = 0;
}

// A PCI address as the user-level open parses it: domain:bus:dev.fn or bus:dev.fn.
bool ParsePciAddress(const char* text, unsigned& domain, unsigned& bus, unsigned& dev, unsigned& func)
{
    // The four-field form is tried first; otherwise the three-field form with domain 0. For
    // example, 3b:00.2 gives 0, 0x3b, 0, 2.
    if (std::sscanf(text, "%x:%x:%x.%x", &domain, &bus, &dev, &func) == 4) {
        return true;
    }
    domain = 0;
    return std::sscanf(text, "%x:%x.%x", &bus, &dev, &func) == 3;
}

void ReadVirtualFunctions(mdev_info& record, const zqcr::FunctionDirectory& directory)
{
    std::vector<std::string> vfs;
    for (const auto& entry : directory.Entries()) {
        // Only entries beginning with virtfn are taken. More than 0xffff of them could not be
        // counted in the 16-bit vf_count, so then none are read.
        if (entry.compare(0, 6, "virtfn") == 0) {
            vfs.push_back(entry);
        }
    }
    if (vfs.empty() || vfs.size() > 0xffff) {
        return;
    }
    // A failed allocation leaves the record with no VFs instead of reporting an error.
    record.vfs = static_cast<mdev_vf_info*>(std::calloc(vfs.size(), sizeof(mdev_vf_info)));
    if (record.vfs == nullptr) {
        return;
    }
    for (const auto& entry : vfs) {
        char target[ZQCR_NAME_SIZE] = {};
        // The link's last path component is taken as the VF's PCI address.
        ssize_t length = readlinkat(directory.fd(), entry.c_str(), target, sizeof(target) - 1);
        if (length <= 0) {
            // An unreadable link is skipped without being counted, so vf_count can end below the
            // number of virtfn entries.
            continue;
        }
        target[length] = '\0';
        const char* slash = std::strrchr(target, '/');
        mdev_vf_info& vf = record.vfs[record.vf_count];
        zqcr::CopyText(vf.name, sizeof(vf.name), slash ? slash + 1 : target);
        unsigned domain = 0, bus = 0, dev = 0, func = 0;
        // A VF's interface names are read from its own directory. InterfaceNames gives null there
        // when that directory has physfn.
        if (ParsePciAddress(vf.name, domain, bus, dev, func)) {
            vf.domain = static_cast<uint16_t>(domain);
            vf.bus = static_cast<uint8_t>(bus);
            vf.dev = static_cast<uint8_t>(dev);
            vf.func = static_cast<uint8_t>(func);
            zqcr::FunctionDirectory function(domain, bus, dev, func);
            vf.ib_names = zqcr::InterfaceNames(function, true);
            vf.net_names = zqcr::InterfaceNames(function, false);
        }
        // A target that does not parse as an address still takes a slot, with only its name filled
        // in.
        ++record.vf_count;
    }
}

// Identity, interface names, NUMA node and virtual functions of a PCI record,
// from one reading of the function's directory.
void ReadFunctionDetails(mdev_info& record)
{
    // One open of the function's directory serves the config header, interface names, NUMA node
    // and VFs.
    zqcr::FunctionDirectory directory(record.domain, record.bus, record.dev, record.func);
    std::string config = directory.Path() + "/config";
    int fd = directory.Open("config");
    if (fd < 0) {
        std::fprintf(stderr, "Failed to open (%s) for reading: %s\n", config.c_str(), std::strerror(errno));
        return;
    }
    uint8_t header[zqcr::kConfigHeaderSize];
    ssize_t got = read(fd, header, sizeof(header));
    // A short read does not set errno, so EIO is chosen for the message. A failed read's errno is
    // saved before close can change it.
    int readError = got < 0 ? errno : EIO;
    close(fd);
    // Only a full header is used. With less, the record keeps a zero identity and gets no
    // interface, NUMA or VF data.
    if (got != static_cast<ssize_t>(sizeof(header))) {
        std::fprintf(stderr, "Failed to read from (%s): %s\n", config.c_str(), std::strerror(readError));
        return;
    }
    zqcr::SetIdentityFromHeader(record, header);
    zqcr::ReadInterfacesAndVirtualFunctions(record, directory);
}

}  // namespace

namespace zqcr {

// Calls list with a growing buffer for as long as it returns -1. Any other result is returned at
// once, and names are appended only when it is 0 or more. Past the largest size, the call gives -1
// with errno ENOMEM.
int CollectNames(int (*list)(char*, int, uint32_t, int), uint32_t mask, int verbosity,
                 std::vector<std::string>& names)
{
    for (int size = kInitialBuffer; size <= kMaxBuffer; size *= 2) {
        std::vector<char> buffer(static_cast<size_t>(size));
        int count = list(buffer.data(), size, mask, verbosity);
        if (count >= 0) {
            const char* name = buffer.data();
            for (int i = 0; i < count; ++i, name += std::strlen(name) + 1) {
                names.emplace_back(name);
            }
        }
        if (count != -1) {
            return count;
        }
    }
    errno = ENOMEM;
    return -1;
}

bool NameInList(char** names, const char* name)
{
    // A null list counts as empty.
    for (char** entry = names; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strcmp(*entry, name) == 0) {
            return true;
        }
    }
    return false;
}

// An overload for callers that have no open directory; it opens one and delegates.
void ReadInterfacesAndVirtualFunctions(mdev_info& record)
{
    FunctionDirectory directory(record.domain, record.bus, record.dev, record.func);
    ReadInterfacesAndVirtualFunctions(record, directory);
}

void ReadInterfacesAndVirtualFunctions(mdev_info& record, const FunctionDirectory& directory)
{
    record.ib_names = InterfaceNames(directory, true);
    record.net_names = InterfaceNames(directory, false);
    ReadNumaNode(directory, record.numa_node);
    ReadVirtualFunctions(record, directory);
}

char** InterfaceNames(const FunctionDirectory& directory, bool infiniband)
{
    // A virtual function's interfaces are its physical function's.
    if (directory.Has("physfn")) {
        return nullptr;
    }
    const char* kind = infiniband ? "infiniband" : "net";
    std::vector<std::string> names;
    // The <kind> subdirectory is preferred when the listing has it and the directory descriptor is
    // valid.
    int fd = directory.Has(kind) && directory.fd() >= 0
                 ? openat(directory.fd(), kind, O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                 : -1;
    if (fd >= 0) {
        names = ReadEntries(fd);
        close(fd);
    } else {
        // Older kernels name the interfaces in the function's own directory.
        const std::string prefix = std::string(kind) + ":";
        for (const auto& entry : directory.Entries()) {
            // Matches anywhere in the name, not only as a prefix; for example, net:eth0 gives
            // eth0.
            size_t at = entry.find(prefix);
            if (at != std::string::npos) {
                names.push_back(entry.substr(at + prefix.size()));
            }
        }
    }
    // errno is cleared so that only an ENOMEM from CopyNames is reported, not one left over from
    // openat or the directory reads.
    errno = 0;
    char** copy = CopyNames(names);
    if (copy == nullptr && errno == ENOMEM) {
        std::fprintf(stderr, "Memory allocation failure for ib/net devices\n");
    }
    return copy;
}

void ReadNumaNode(const FunctionDirectory& directory, char* numa_node)
{
    // A missing numa_node entry or a failed open gives the text NA.
    int fd = directory.Has("numa_node") ? directory.Open("numa_node") : -1;
    if (fd < 0) {
        CopyText(numa_node, ZQCR_NUMA_NODE_SIZE, "NA");
        return;
    }
    // The first line, as much of it as fits.
    ssize_t got = read(fd, numa_node, ZQCR_NUMA_NODE_SIZE - 1);
    close(fd);
    // A failed read (-1) or an empty file gives an empty string. Text such as "0\n" is cut at the
    // newline to "0".
    numa_node[got > 0 ? got : 0] = '\0';
    numa_node[std::strcspn(numa_node, "\n")] = '\0';
}

// Copies the fixed fields and deep-copies both name lists. The VF array is dropped, not copied, so
// the copy has vf_count 0 and owns nothing of the source.
mdev_info* CopyInfo(const mdev_info& record)
{
    auto* copy = static_cast<mdev_info*>(std::malloc(sizeof(mdev_info)));
    if (copy == nullptr) {
        return nullptr;
    }
    *copy = record;
    copy->vfs = nullptr;
    copy->vf_count = 0;
    copy->net_names = CopyNameList(record.net_names);
    copy->ib_names = CopyNameList(record.ib_names);
    if ((record.net_names && !copy->net_names) || (record.ib_names && !copy->ib_names)) {
        FreeInfo(copy);
        return nullptr;
    }
    return copy;
}

void FreeInfo(mdev_info* record)
{
    if (record != nullptr) {
        FreeRecordContents(*record);
        std::free(record);
    }
}

// The next mdev_user_level_mode call will look at /dev/dvk again.
void ResetUserLevelMode()
{
    userLevelMode.store(-1);
}

}  // namespace zqcr

extern "C" {

// User-level mode is off when /dev/dvk holds any pci_cr or _pciconf node without a ':'. Otherwise
// it is on only if the user-level lister reports at least one name. The answer is cached until
// ResetUserLevelMode.
int mdev_user_level_mode(void)
{
    int cached = userLevelMode.load();
    if (cached >= 0) {
        return cached;
    }
    int answer = 1;
    for (const auto& entry : DirectoryEntries(kDeviceDirectory)) {
        if (entry.find(':') == std::string::npos &&
            (entry.find("pci_cr") != std::string::npos || entry.find("_pciconf") != std::string::npos)) {
            answer = 0;
            break;
        }
    }
    if (answer == 1) {
        std::vector<std::string> names;
        // The names themselves are thrown away; only a positive count matters.
        answer = zqcr::CollectNames(zqcr::ul_list_names, 255, 1, names) > 0;
    }
    userLevelMode.store(answer);
    return answer;
}

// User-level names come first: ul_list_names writes them straight into the buffer and they are
// then adopted. The /dev/dvk nodes, bare-named kinds, gearboxes and retimers follow. A name that
// does not fit makes the whole call return -1, which CollectNames treats as a request for a bigger
// buffer.
int mdev_list_names(char* buffer, int size, uint32_t mask, int verbosity)
{
    if (buffer == nullptr || size <= 0) {
        errno = EINVAL;
        return -1;
    }
    NameWriter writer(buffer, size);
    if (mdev_user_level_mode()) {
        int count = zqcr::ul_list_names(buffer, size, mask, verbosity);
        if (count == -1) {
            return -1;
        }
        // A negative count other than -1 is treated as no names.
        writer.Adopt(count > 0 ? count : 0);
    }
    // Directories are left out here; gbox and retimer are read by their own passes below.
    std::vector<std::string> entries = DirectoryEntries(kDeviceDirectory, false);
    for (const auto& entry : entries) {
        // At verbosity 0, secondary-function nodes of the old naming are hidden.
        if (verbosity == 0 && IsLegacySecondaryFunctionNode(entry.c_str())) {
            continue;
        }
        uint32_t kind = mdev_kind_from_name(entry.c_str());
        // Bare-named kinds are skipped here and appended in the next pass without the directory
        // prefix.
        if ((kind & mask) == 0 || (kind & kBareNameKinds) != 0) {
            continue;
        }
        if (!writer.Append(std::string(kDeviceDirectory) + "/" + entry)) {
            return -1;
        }
    }
    // This scans the same /dev/dvk entries again, so these bare names come after every full path.
    if (mask & kBareNameKinds) {
        for (const auto& entry : entries) {
            uint32_t kind = mdev_kind_from_name(entry.c_str());
            if ((kind & mask) && (kind & kBareNameKinds) && !writer.Append(entry)) {
                return -1;
            }
        }
    }
    if (mask & KIND_GEARBOX) {
        std::string gearboxes = std::string(kDeviceDirectory) + "/gbox";
        for (const auto& entry : DirectoryEntries(gearboxes)) {
            uint32_t kind = mdev_kind_from_name(entry.c_str());
            if ((kind & mask) && (kind & KIND_GEARBOX) && !writer.Append(gearboxes + "/" + entry)) {
                return -1;
            }
        }
    }
    if (mask & KIND_RETIMER) {
        for (const auto& entry : DirectoryEntries(std::string(kDeviceDirectory) + "/retimer")) {
            uint32_t kind = mdev_kind_from_name(entry.c_str());
            // Retimer entries are also appended bare, without the retimer/ directory.
            if ((kind & mask) && (kind & KIND_RETIMER) && !writer.Append(entry)) {
                return -1;
            }
        }
    }
    return writer.count();
}

// User-level records are fetched first. When any exist, PCI is dropped from the mask. The /dev/dvk
// names are then merged into one record per PCI address, and the user-level records are appended
// to the end of the same array.
mdev_info* mdev_list_info(uint32_t mask, int* count, int verbosity)
{
    if (count == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    *count = 0;
    mdev_info* userLevel = nullptr;
    int userLevelCount = 0;
    if (mdev_user_level_mode()) {
        userLevel = zqcr::ul_list_info(mask, &userLevelCount, verbosity);
        if (userLevel != nullptr) {
            for (int i = 0; i < userLevelCount; ++i) {
                // User-level records have no separate conf and cr nodes, so the name serves as the
                // conf name and the cr name is left empty.
                zqcr::CopyText(userLevel[i].conf_dev_name, ZQCR_NAME_SIZE, userLevel[i].name);
                userLevel[i].cr_dev_name[0] = '\0';
            }
            mask &= ~static_cast<uint32_t>(KIND_PCI);
            if (mask == 0) {
                *count = userLevelCount;
                return userLevel;
            }
        } else {
            userLevelCount = 0;
        }
    }
    std::vector<std::string> names;
    if (zqcr::CollectNames(mdev_list_names, mask, verbosity, names) < 0) {
        mdev_info_free(userLevel, userLevelCount);
        return nullptr;
    }
    // When nothing is found, the result is null with *count still 0.
    if (names.empty() && userLevelCount == 0) {
        return nullptr;
    }
    // Sized for one record per name. Merging the nodes of one PCI function into one record can
    // leave the tail slots unused.
    auto* records = static_cast<mdev_info*>(std::calloc(names.size() + userLevelCount, sizeof(mdev_info)));
    if (records == nullptr) {
        mdev_info_free(userLevel, userLevelCount);
        errno = ENOMEM;
        return nullptr;
    }
    std::vector<bool> detailsRead(names.size(), false);
    int filled = 0;
    for (const auto& name : names) {
        // Each non-PCI kind gets a record of its own, holding only its type and name.
        uint32_t type = RecordType(mdev_kind_from_name(name.c_str()));
        if (type != KIND_PCI) {
            records[filled].type = type;
            zqcr::CopyText(records[filled].name, ZQCR_NAME_SIZE, name.c_str());
            ++filled;
            continue;
        }
        unsigned domain = 0, bus = 0, dev = 0, func = 0;
        // PCI names whose node gives no address are dropped.
        if (read_node_pci_address(name.c_str(), &domain, &bus, &dev, &func) != 0) {
            continue;
        }
        int at = 0;
        // A linear search for a record with the same address, so the conf and cr nodes of one
        // function share a record. Reaching at == filled means none was found, and the next free
        // slot is taken.
        while (at < filled && !(records[at].type == KIND_PCI && records[at].domain == domain &&
                                records[at].bus == bus && records[at].dev == dev && records[at].func == func)) {
            ++at;
        }
        mdev_info& record = records[at];
        if (at == filled) {
            ++filled;
            record.type = KIND_PCI;
        }
        // A _cr node's name wins as the record name; otherwise the first name seen stays. For
        // example, conf then cr leaves the cr node as the name.
        if (record.name[0] == '\0' || name.find("_cr") != std::string::npos) {
            zqcr::CopyText(record.name, ZQCR_NAME_SIZE, name.c_str());
        }
        // conf is tested first, so a name containing both conf and _cr is stored as the conf node
        // only.
        if (name.find("conf") != std::string::npos) {
            zqcr::CopyText(record.conf_dev_name, ZQCR_NAME_SIZE, name.c_str());
        } else if (name.find("_cr") != std::string::npos) {
            zqcr::CopyText(record.cr_dev_name, ZQCR_NAME_SIZE, name.c_str());
        }
        // Sysfs details are tried once per record. device_id stays 0 when the header could not be
        // read, and detailsRead stops the function's other node from trying again.
        if (record.device_id == 0 && !detailsRead[at]) {
            detailsRead[at] = true;
            record.domain = static_cast<uint16_t>(domain);
            record.bus = static_cast<uint8_t>(bus);
            record.dev = static_cast<uint8_t>(dev);
            record.func = static_cast<uint8_t>(func);
            ReadFunctionDetails(record);
        }
    }
    if (userLevelCount > 0) {
        // A whole-struct copy, so the combined array takes over the user-level name lists and VFs.
        // Only the old outer array is freed.
        std::memcpy(records + filled, userLevel, sizeof(mdev_info) * userLevelCount);
        records[filled].user_level = 1;
        std::free(userLevel);
    }
    *count = filled + userLevelCount;
    return records;
}

// Frees each record's lists and VFs, then the array; count must be the number of records the array
// holds.
void mdev_info_free(mdev_info* devices, int count)
{
    if (devices == nullptr) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        FreeRecordContents(devices[i]);
    }
    std::free(devices);
}

// With KIND_CABLE in the mask, the listing is returned unfiltered. Otherwise each device is
// opened, and a record is dropped when its function lacks VSEC support and its sysfs device id is
// one of the three listed. Any failed open fails the whole call.
mdev_info* mdev_list_info_accessible(uint32_t mask, int* count)
{
    if (count == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (mask & KIND_CABLE) {
        return mdev_list_info(mask, count, 0);
    }
    int listed = 0;
    mdev_info* devices = mdev_list_info(mask, &listed, 0);
    *count = 0;
    if (devices == nullptr) {
        return nullptr;
    }
    std::vector<bool> keep(static_cast<size_t>(listed), true);
    for (int i = 0; i < listed; ++i) {
        mfile* mf = mdev_open(devices[i].name);
        if (mf == nullptr) {
            mdev_info_free(devices, listed);
            return nullptr;
        }
        if (mf->dinfo != nullptr && !mf->vsec_supported) {
            // Functions of these ids are usable only through their VSEC.
            std::string path = SysfsFunctionFile(
                zqcr::PciAddressText(mf->dinfo->domain, mf->dinfo->bus, mf->dinfo->dev, mf->dinfo->func), "device");
            if (FILE* file = std::fopen(path.c_str(), "re")) {
                unsigned id = 0;
                if (std::fscanf(file, "%x", &id) == 1 && (id == 0x1976 || id == 0x1979 || id == 0x197d)) {
                    keep[i] = false;
                }
                std::fclose(file);
            }
        }
        mdev_close(mf);
    }
    int kept = 0;
    // Compacts in place. Dropped records are freed first, and kept ones slide down by struct copy,
    // so each owned pointer stays with exactly one slot below the new count.
    for (int i = 0; i < listed; ++i) {
        if (!keep[i]) {
            FreeRecordContents(devices[i]);
            continue;
        }
        if (kept != i) {
            devices[kept] = devices[i];
        }
        ++kept;
    }
    *count = kept;
    return devices;
}

// Scans the node's lines for a domain:bus:dev.fn= or bus:dev.fn= value and stops at the first one
// that parses. It returns 0 with the parts, or 1; a null or unopenable node gives 1 with errno
// ENOENT. The function is read as decimal and the rest as hex, and the older key may omit the
// domain: bus:dev.fn=3b:00.1 gives 0, 0x3b, 0, 1.
int read_node_pci_address(const char* node, unsigned int* domain, unsigned int* bus, unsigned int* dev,
                          unsigned int* func)
{
    // A buffer of our own spares the stream its look at the file's size.
    char buffer[4096];
    FILE* file = node ? std::fopen(node, "re") : nullptr;
    if (file == nullptr) {
        errno = ENOENT;
        return 1;
    }
    std::setvbuf(file, buffer, _IOFBF, sizeof(buffer));
    char line[1025];
    int result = 1;
    // A line longer than 1024 characters is read in pieces, and each piece is searched on its own.
    while (result != 0 && std::fgets(line, sizeof(line), file)) {
        unsigned d = 0, b = 0, s = 0, f = 0;
        if (const char* value = std::strstr(line, "domain:bus:dev.fn=")) {
            if (std::sscanf(value + std::strlen("domain:bus:dev.fn="), "%x:%x:%x.%u", &d, &b, &s, &f) == 4) {
                result = 0;
            }
        } else if (const char* legacy = std::strstr(line, "bus:dev.fn=")) {
            const char* text = legacy + std::strlen("bus:dev.fn=");
            if (std::sscanf(text, "%x:%x:%x.%u", &d, &b, &s, &f) == 4) {
                result = 0;
            } else if (std::sscanf(text, "%x:%x.%u", &b, &s, &f) == 3) {
                d = 0;
                result = 0;
            }
        }
        if (result == 0) {
            // Each output pointer may be null.
            if (domain) *domain = d;
            if (bus) *bus = b;
            if (dev) *dev = s;
            if (func) *func = f;
        }
    }
    std::fclose(file);
    return result;
}

char** get_pci_iface_names(unsigned int domain, unsigned int bus, unsigned int dev, unsigned int func, int infiniband)
{
    // Each call opens and lists the function's directory afresh.
    return zqcr::InterfaceNames(zqcr::FunctionDirectory(domain, bus, dev, func), infiniband != 0);
}

void read_numa_node(unsigned int domain, unsigned int bus, unsigned int dev, unsigned int func,
                    char numa_node[ZQCR_NUMA_NODE_SIZE])
{
    zqcr::ReadNumaNode(zqcr::FunctionDirectory(domain, bus, dev, func), numa_node);
}

}  // extern "C"
