// Opening a PCI function from user level: through the second kernel
// driver's nodes, a BAR window (sysfs, procfs or /dev/mem), or the
// configuration file (sysfs or procfs) with its vendor-specific capability.

#include <fcntl.h>
#include <linux/pci.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "zqcr/transports/access_methods.h"
#include "zqcr/transports/kernel_module_ioctl.h"
#include "zqcr/transports/pci_node.h"
#include "zqcr/transports/pciconf_window.h"
#include "zqcr/user_level/user_level.h"
#include "zqcr/zqcr_gpu_id.h"
#include "zqcr/zqcr_internal.h"
#include "zqcr/zqcr_lock_file.h"

namespace zqcr {
namespace {

// Turns a device name into a PCI address and an access kind, then opens the function by trying, in
// order, the second kernel driver's nodes, a mapped BAR window and the configuration file.
// parse_pci_device_name picks the kind and OpenFunction dispatches on it. pci_memory_open and
// pciconf_open each place a transport row on the handle through UseTransport and fill its window
// fields. A configuration file opened beside a forced resource0 window becomes the handle's paired
// node, swapped in and out by SwitchPairedNode. A failing step sets errno and returns null, and
// mdev_open_pci then closes the handle. The constant bounds the printed sysfs link path.
constexpr size_t kMaxInfinibandLinkPath = 4046;
// Address spaces the open probes, in this order.
constexpr int kProbedSpaces[] = {3, 4, 5, 6, 7, 15, 1, 10, 2, 257, 258, 259, 263, 266, 12};

// printf-style formatting into a std::string; vsnprintf writes at most 128 bytes with the
// terminator, so longer text is cut to 127 characters rather than failing.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    char text[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

std::string SysfsFile(const PciDeviceName& n, const char* file)
{
    // The path of one attribute file in the function's sysfs directory, with the address text
    // built from the four parsed parts.
    return SysfsFunctionFile(PciAddressText(n.domain, n.bus, n.dev, n.func), file);
}

std::string DriverNode(const PciDeviceName& n, const char* suffix)
{
    // The device node is /dev/DDDD:BB:DD.F plus the suffix: domain 0, bus 3, dev 0, func 1 with
    // "_dvkcr" gives "/dev/0000:03:00.1_dvkcr".
    return Format("/dev/%4.4x:%2.2x:%2.2x.%1.1x", n.domain, n.bus, n.dev, n.func) + suffix;
}

bool Exists(const std::string& path)
{
    // True for any entry stat can see, including one the caller could not open.
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool EndsWith(const char* text, const char* suffix)
{
    // Checking the lengths first keeps text + length - tail from pointing before the string.
    size_t length = std::strlen(text), tail = std::strlen(suffix);
    return length >= tail && std::strcmp(text + length - tail, suffix) == 0;
}

bool Unparsable(const char* name)
{
    // Returns false so that callers can return its result directly, with errno already set to
    // EINVAL.
    std::fprintf(stderr, "Unable to parse device name %s\n", name);
    errno = EINVAL;
    return false;
}

// "zqhca<n>", "krx4_<n>" and "krx5_<n>": the function their InfiniBand
// device's sysfs link leads to.
bool ParseInfinibandDevice(const char* name, PciDeviceName& parsed)
{
    // The buffer has 64 bytes beyond the limit, so a path longer than the limit still prints whole
    // and is then rejected by the length check.
    char path[kMaxInfinibandLinkPath + 64];
    int length = std::snprintf(path, sizeof(path), "/sys/class/infiniband/%s/device", name);
    if (length < 0 || static_cast<size_t>(length) > kMaxInfinibandLinkPath) {
        std::fprintf(stderr, "Unable to print device name %s\n", name);
        return Unparsable(name);
    }
    // readlink does not add a terminator, so one byte is held back and set at the end of what it
    // returned. On failure errno stays as readlink left it.
    char target[4096];
    ssize_t got = readlink(path, target, sizeof(target) - 1);
    if (got < 0) {
        std::perror("read link");
        std::fprintf(stderr, "Unable to read link %s\n", path);
        return false;
    }
    target[got] = '\0';
    // Only the last path component is parsed: a target ending in /0000:03:00.0 gives domain 0, bus
    // 3, dev 0, func 0.
    const char* slash = std::strrchr(target, '/');
    const char* address = slash != nullptr ? slash + 1 : target;
    if (std::sscanf(address, "%x:%x:%x.%x", &parsed.domain, &parsed.bus, &parsed.dev, &parsed.func) != 4) {
        return Unparsable(name);
    }
    return true;
}

// The first line of a GPU function's sysfs resource file gives BAR0.
uint64_t GpuBarSize(const PciDeviceName& n)
{
    // Returns 0 on any failure. pci_memory_open treats a size of 0 as "not a GPU window", so such
    // a function falls back to the fixed-size BAR path.
    std::string path = SysfsFile(n, "resource");
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        std::fprintf(stderr, "Failed to open resource file for device %s\n",
                     PciAddressText(n.domain, n.bus, n.dev, n.func).c_str());
        return 0;
    }
    char line[256];
    bool read = std::fgets(line, sizeof(line), file) != nullptr;
    std::fclose(file);
    if (!read) {
        std::fprintf(stderr, "Failed to read from resource file\n");
        return 0;
    }
    unsigned long start = 0, end = 0;
    // end < start is rejected so the subtraction below cannot wrap. Start 0xf0000000 and end
    // 0xf0ffffff give 0x1000000.
    if (std::sscanf(line, "%lx %lx", &start, &end) != 2 || end < start) {
        std::fprintf(stderr, "Failed to parse BAR0 size\n");
        return 0;
    }
    return end - start + 1;
}

// A PCI address: configuration space, or the BAR when the configuration
// header does not read or the function is a GPU.
uint32_t AddressKind(PciDeviceName& parsed)
{
    // Bytes 2 and 3 of the header hold the device id, low byte first: 0x17 and 0x10 give 0x1017.
    // An unreadable header gives the memory kind, a readable non-GPU id gives configuration space,
    // and a GPU id gives the memory kind with its BAR0 size recorded.
    uint8_t header[kConfigHeaderSize];
    if (!ReadConfigHeader(PciAddressText(parsed.domain, parsed.bus, parsed.dev, parsed.func), header)) {
        return ACCESS_PCI_MEMORY;
    }
    if (!is_gpu_pci_id(static_cast<uint32_t>(header[2] | header[3] << 8))) {
        return ACCESS_PCI_CONFIG;
    }
    parsed.gpuBarSize = GpuBarSize(parsed);
    return ACCESS_PCI_MEMORY;
}

// A path name must also name its function in one of these forms.
bool ParseFunctionPath(const char* name, PciDeviceName& parsed)
{
    // %n stores how many characters were consumed and is not counted in sscanf's return. Requiring
    // it to equal the name's length rejects trailing text. "/proc/bus/pci/03/00.0" fails the third
    // form at the '/' after "03" and matches the last one, with domain left at 0.
    static constexpr struct {
        const char* format;
        bool domain;
    } kForms[] = {
        {"/sys/bus/pci/devices/%4x:%2x:%2x.%d/resource0%n", true},
        {"/sys/bus/pci/devices/%4x:%2x:%2x.%d/config%n", true},
        {"/proc/bus/pci/%4x:%2x/%2x.%d%n", true},
        {"/proc/bus/pci/%2x/%2x.%d%n", false},
    };
    size_t length = std::strlen(name);
    for (const auto& form : kForms) {
        unsigned domain = 0, bus = 0, dev = 0;
        int func = 0, end = -1;
        int fields = form.domain ? std::sscanf(name, form.format, &domain, &bus, &dev, &func, &end)
                                 : std::sscanf(name, form.format, &bus, &dev, &func, &end);
        if (fields == (form.domain ? 4 : 3) && end >= 0 && static_cast<size_t>(end) == length && func >= 0) {
            parsed.domain = domain;
            parsed.bus = bus;
            parsed.dev = dev;
            parsed.func = static_cast<unsigned>(func);
            return true;
        }
    }
    return false;
}

// The start of a 1 MiB BAR0: from sysfs, else (domain 0) from procfs.
bool BarOffset(const PciDeviceName& n, uint64_t& offset)
{
    // sysfs is accepted only when BAR0 spans exactly kBarWindowSize bytes. Any other size, or an
    // unreadable file, falls through to procfs.
    if (FILE* file = std::fopen(SysfsFile(n, "resource").c_str(), "re")) {
        unsigned long long start = 0, end = 0, flags = 0;
        int fields = std::fscanf(file, "0x%llx 0x%llx 0x%llx", &start, &end, &flags);
        std::fclose(file);
        if (fields == 3 && end == start + kBarWindowSize - 1) {
            offset = start;
            return true;
        }
    }
    // The procfs devices list has no domain field, so only domain 0 can be searched there.
    if (n.domain != 0) {
        errno = ENXIO;
        return false;
    }
    FILE* devices = std::fopen("/proc/bus/pci/devices", "re");
    if (devices == nullptr) {
        return false;
    }
    // The list keys a function by bus << 8 | devfn, and dev 2 func 1 gives devfn 0x11.
    const unsigned devfn = n.dev << 3 | n.func;
    char line[1024];
    bool found = false;
    // Preset so that a search ending without a match reports ENXIO. A malformed line replaces it
    // with EINVAL.
    errno = ENXIO;
    while (!found && std::fgets(line, sizeof(line), devices) != nullptr) {
        unsigned busDevfn = 0, ids = 0, irq = 0;
        unsigned long long base[7] = {}, size[7] = {};
        int fields = std::sscanf(line,
                                 "%x %x %x %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx %llx",
                                 &busDevfn, &ids, &irq, &base[0], &base[1], &base[2], &base[3], &base[4], &base[5],
                                 &base[6], &size[0], &size[1], &size[2], &size[3], &size[4], &size[5], &size[6]);
        // Lines with 9, 10 or 17 fields pass this check, and only 17-field lines, which carry
        // sizes, can match.
        if (fields < 9 || (fields >= 11 && fields <= 16)) {
            std::fprintf(stderr, "proc: parse error (read only %d items)\n", fields);
            std::fprintf(stderr, "the offending line in /proc/bus/pci/devices is \"%.*s\"\n",
                         static_cast<int>(std::strcspn(line, "\n")), line);
            errno = EINVAL;
            break;
        }
        if (fields == 17 && busDevfn >> 8 == n.bus && (busDevfn & 0xff) == devfn && size[0] == kBarWindowSize &&
            size[1] == 0) {
            // The low flag bits of base[0] are masked off and base[1] is added as the high 32
            // bits, so 0xf0100004 with base[1] 0 gives 0xf0100000. The match also requires size[1]
            // to be 0.
            offset = (base[0] & ~(kBarWindowSize - 1)) + (base[1] << 32);
            found = true;
        }
    }
    std::fclose(devices);
    return found;
}

// A failed step: the caller closes the handle.
mfile* Fail(mfile*, int error)
{
    // Ignores the handle and only sets errno. Returning null lets a step write return Fail(mf,
    // error).
    errno = error;
    return nullptr;
}

int ErrnoOr(int fallback)
{
    // Keeps an error already reported and supplies the fallback only when errno is 0.
    return errno != 0 ? errno : fallback;
}

// The second driver's CR node (kind 0x80000) with its configuration node as
// the pair; null when the CR node is not usable, so that the configuration
// node is tried alone.
mfile* OpenDriverCrNode(mfile* mf, const PciDeviceName& n, bool& failed)
{
    // If this node does not open, failed stays false and the caller moves on to the configuration
    // node.
    mf->fd = open(DriverNode(n, "_dvkcr").c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
    if (mf->fd < 0) {
        return nullptr;
    }
    UseTransport(mf, &kDriverCrNodeTransport);
    kmod::FunctionNumber function{};
    // The descriptor is closed and reset here so that the configuration node can take mf->fd next.
    if (ioctl(mf->fd, kmod::kDriverFunctionNumber, &function) < 0) {
        close(mf->fd);
        mf->fd = -1;
        return nullptr;
    }
    // From here on, any failure is final: failed makes OpenDriverNodes return null instead of
    // trying the configuration node.
    failed = true;
    // Each function has its own 4-byte flush slot: index 2 gives kFlushBase + 8.
    mf->flush_addr = kFlushBase + 4 * function.index;
    // A probe result of 1 maps to ENODEV. Any other nonzero result keeps errno, or EIO when errno
    // is 0.
    if (int probe = user_flush_workaround(mf)) {
        Fail(mf, probe == 1 ? ENODEV : ErrnoOr(EIO));
        return nullptr;
    }
    ul_set_dinfo(mf, mf->ul_name, n.domain, n.bus, n.dev, n.func);
    // The configuration node is opened as the paired node in the alt slots, so SwitchPairedNode
    // can trade it with the CR node.
    mf->alt_fd = open(DriverNode(n, "_dvkconf").c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
    if (mf->alt_fd < 0) {
        Fail(mf, errno);
        return nullptr;
    }
    mf->alt_access_type = ACCESS_PCI_CONFIG;
    mf->alt_transport = &kDriverConfigNodeTransport;
    failed = false;
    return mf;
}

mfile* OpenDriverNodes(mfile* mf, uint32_t kind, const PciDeviceName& n)
{
    zqcr_access_methods& m = *mf->methods;
    // The flush state is cleared before either node is opened.
    m.flush_enabled = 0;
    m.methods_flush_pending = 0;
    // Only the CR kind tries the CR node first. The configuration kind starts at the configuration
    // node.
    if (kind == kDriverCrNodeKind) {
        bool failed = false;
        if (mfile* opened = OpenDriverCrNode(mf, n, failed)) {
            return opened;
        }
        if (failed) {
            return nullptr;
        }
    }
    mf->fd = open(DriverNode(n, "_dvkconf").c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
    if (mf->fd < 0) {
        return Fail(mf, errno);
    }
    kmod::DriverDeviceParams params{};
    if (ioctl(mf->fd, kmod::kDriverDeviceParams, &params) < 0) {
        int error = errno;
        std::fprintf(stderr, "-E- Failed to get Device PARAMS!\n");
        return Fail(mf, error);
    }
    mf->vsec_supported = params.vsec_usable;
    // 0x10f sets spaces 0 to 3 and 8, which covers the 0x107 that mdev_vsec_usable requires.
    if (mf->vsec_supported) {
        mf->vsec_spaces |= 0x10f;
        mf->address_space = 2;
    }
    UseTransport(mf, &kDriverConfigNodeTransport);
    ul_set_dinfo(mf, mf->ul_name, n.domain, n.bus, n.dev, n.func);
    return mf;
}

// The BAR windows, in order: sysfs, then procfs and /dev/mem at the BAR's
// address. True when one opened.
bool OpenBarWindow(mfile* mf, const PciDeviceName& n)
{
    // sysfs resource0 maps from offset 0. A result of 0 succeeds, 1 (the flush probe's answer)
    // stops the search, and -1 or any other code moves on.
    std::string sysfs = SysfsFile(n, "resource0");
    int answer = pci_memory_open(mf, sysfs.c_str(), 0, false, n.gpuBarSize);
    if (answer == 0) {
        return true;
    }
    uint64_t offset = 0;
    // The procfs and /dev/mem windows map at the BAR's own address, so that address must be found
    // first.
    if (answer == 1 || !BarOffset(n, offset)) {
        return false;
    }
    struct Attempt {
        std::string path;
        bool procfs;
    };
    // The domain-qualified procfs node comes first, then the short domain-0 form, then /dev/mem.
    std::vector<Attempt> attempts = {{Format("/proc/bus/pci/%4.4x:%2.2x/%2.2x.%1.1x", n.domain, n.bus, n.dev, n.func),
                                      true}};
    if (n.domain == 0) {
        attempts.push_back({Format("/proc/bus/pci/%2.2x/%2.2x.%1.1x", n.bus, n.dev, n.func), true});
    }
    attempts.push_back({"/dev/mem", false});
    for (const Attempt& attempt : attempts) {
        answer = pci_memory_open(mf, attempt.path.c_str(), offset, attempt.procfs, n.gpuBarSize);
        if (answer == 0) {
            return true;
        }
        if (answer == 1) {
            return false; // a window that is there but not usable
        }
    }
    return false;
}

bool OpenConfigSpace(mfile* mf, const PciDeviceName& n, int mode)
{
    // sysfs config comes first, then the domain-qualified procfs node, then the short form for
    // domain 0 only.
    std::vector<std::string> paths = {SysfsFile(n, "config"),
                                      Format("/proc/bus/pci/%4.4x:%2.2x/%2.2x.%1.1x", n.domain, n.bus, n.dev, n.func)};
    if (n.domain == 0) {
        paths.push_back(Format("/proc/bus/pci/%2.2x/%2.2x.%1.1x", n.bus, n.dev, n.func));
    }
    for (const auto& path : paths) {
        int answer = pciconf_open(mf, path.c_str(), mode);
        if (answer == 0) {
            return true;
        }
        // An errno of 0 here would let the caller's ErrnoOr(ENODEV) hide a read failure. A later
        // path can still overwrite it.
        if (answer == kPciconfReadFailed && errno == 0) {
            errno = EIO;
        }
    }
    return false;
}

}  // namespace

uint32_t parse_pci_device_name(const char* name, PciDeviceName& parsed)
{
    // force marks a name that is a path to be opened as given. It is reset here along with the
    // address.
    parsed = {};
    size_t length = std::strlen(name);
    // length > 7 requires more than the bare "/config". Any name under /proc/bus/pci/ is a
    // configuration file too.
    if ((length > 7 && EndsWith(name, "/config")) || StartsWith(name, "/proc/bus/pci/")) {
        parsed.force = true;
        return ACCESS_PCI_CONFIG;
    }
    if (length > 10 && EndsWith(name, "/resource0")) {
        parsed.force = true;
        return ACCESS_PCI_MEMORY;
    }
    // "lid-" or "ibdr-" anywhere in the name selects in-band access.
    if (Contains(name, "lid-") || Contains(name, "ibdr-")) {
        parsed.force = true;
        return ACCESS_INBAND;
    }
    unsigned number = 0;
    uint32_t kind = 0;
    // The prefix must be followed by at least one hex digit. krx5_ names get configuration space
    // and the others get the memory kind.
    if (std::sscanf(name, "zqhca%x", &number) == 1 || std::sscanf(name, "krx4_%x", &number) == 1 ||
        std::sscanf(name, "krx5_%x", &number) == 1) {
        if (!ParseInfinibandDevice(name, parsed)) {
            return 0;
        }
        kind = StartsWith(name, "krx5_") ? ACCESS_PCI_CONFIG : ACCESS_PCI_MEMORY;
    } else if (std::sscanf(name, "%x:%x.%x", &parsed.bus, &parsed.dev, &parsed.func) == 3 ||
               std::sscanf(name, "%x:%x:%x.%x", &parsed.domain, &parsed.bus, &parsed.dev, &parsed.func) == 4) {
        kind = AddressKind(parsed);
    } else if (std::sscanf(name, "pciconf-%x:%x.%x", &parsed.bus, &parsed.dev, &parsed.func) == 3 ||
               std::sscanf(name, "pciconf-%x:%x:%x.%x", &parsed.domain, &parsed.bus, &parsed.dev, &parsed.func) ==
                   4) {
        kind = ACCESS_PCI_CONFIG;
    } else {
        // Returns 0 with EINVAL, and OpenFunction then searches the InfiniBand names.
        Unparsable(name);
        return 0;
    }
    // The second driver's nodes, when it is loaded, serve the function.
    if (Exists(DriverNode(parsed, "_dvkcr"))) {
        return kDriverCrNodeKind;
    }
    if (Exists(DriverNode(parsed, "_dvkconf"))) {
        return kDriverConfigNodeKind;
    }
    return kind;
}

int pciconf_open(mfile* mf, const char* path, int mode)
{
    // Returns -1 when the file does not open or the semaphore is busy, kPciconfReadFailed when the
    // capability header cannot be read, and 0 otherwise.
    mf->fd = open(path, O_RDWR | O_SYNC | O_CLOEXEC);
    if (mf->fd < 0) {
        return -1;
    }
    zqcr_access_methods& m = *mf->methods;
    // Until the window is known the file is only a file.
    UseTransport(mf, &kConfigFileTransport);
    // A previous attempt on the same handle leaves no capability state behind.
    mf->vsec_supported = mf->vsec_spaces = mf->pxir_vsec_supp = 0;
    mf->vsec_type = 0;
    m.write_only_address = 0;
    // Closing keeps the errno that caused the failure, so the caller reports that error and not
    // one from close.
    auto closeFile = [mf] {
        int saved = errno;
        close(mf->fd);
        mf->fd = -1;
        errno = saved;
    };

    // Capability id 9 is the PCI vendor-specific capability. An offset of 0 sends the open to the
    // legacy window.
    mf->vsec_offset = find_pci_capability(mf, 9);
    bool functional = false;
    if (mf->vsec_offset != 0) {
        uint8_t header[4];
        // Byte 3 of the capability's first four bytes is its type, and type 0 is taken as the
        // functional one.
        ssize_t got = pread(mf->fd, header, sizeof(header), mf->vsec_offset);
        if (got != static_cast<ssize_t>(sizeof(header))) {
            if (got < 0) {
                std::perror("read vsc type");
            } else {
                errno = EIO;
            }
            closeFile();
            return kPciconfReadFailed;
        }
        mf->vsec_type = header[3];
        functional = mf->vsec_type == 0;
    }
    if (functional) {
        Debug("FUNCTIONAL VSC Supported\n");
        mf->vsec_supported = 1;
        // With mode bit 0 set, the semaphore is released once before it is taken.
        if (mode & 1) {
            pciconf_semaphore(mf, false);
        }
        if (pciconf_semaphore(mf, true) != 0) {
            closeFile();
            errno = EBUSY;
            return -1;
        }
        // The spaces are probed in kProbedSpaces order while the semaphore is held, and it is
        // released after space bit 0 is set.
        for (int space : kProbedSpaces) {
            pciconf_probe_space(mf, space);
        }
        mf->vsec_spaces |= 1;
        pciconf_semaphore(mf, false);
        // The window row replaces the file row only when the required spaces answered. Otherwise
        // the handle keeps the plain file row.
        if (mdev_vsec_usable(mf)) {
            mf->address_space = 2;
            UseTransport(mf, &kVsecWindowTransport);
        }
        // pxir_vsec_supp requires all three of spaces 258, 259 and 266. mdev_vsec_usable later
        // accepts it in place of the 0, 1, 2, 8 set.
        uint32_t alternate = 1u << pciconf_space_cap_bit(258) | 1u << pciconf_space_cap_bit(259) |
                             1u << pciconf_space_cap_bit(266);
        mf->pxir_vsec_supp = (mf->vsec_spaces & alternate) == alternate;
        Debug("mf->pxir_vsec_supp: %d\n", mf->pxir_vsec_supp);
    } else {
        // Without a functional capability, the legacy window is probed and its row is used.
        legacy_window_probe(mf);
        Debug("Write Only Address: %d\n", m.write_only_address);
        UseTransport(mf, &kLegacyWindowTransport);
    }
    return 0;
}

// Returns 0 on success and -1 when the window fails. A nonzero flush probe result is returned as
// is, and 1 stops OpenBarWindow's search.
int pci_memory_open(mfile* mf, const char* window, uint64_t offset, bool procfs, uint64_t gpuBarSize)
{
    zqcr_access_methods& m = *mf->methods;
    // Cleared first, so a failed open leaves no mapping pointer from an earlier attempt.
    mf->bar = nullptr;
    mf->fd = open(window, O_RDWR | O_SYNC | O_CLOEXEC);
    if (mf->fd < 0) {
        return -1;
    }
    // UserLevelClose may change errno, so the error that caused the failure is restored after it.
    auto fail = [mf] {
        int saved = errno;
        UserLevelClose(mf);
        errno = saved;
        return -1;
    };
    if (gpuBarSize != 0) {
        // The handle describes its window in 32 bits.
        if (gpuBarSize > std::numeric_limits<uint32_t>::max()) {
            errno = EINVAL;
            return fail();
        }
        UseTransport(mf, &kGpuWindowTransport);
        mf->bar_little_endian = 1;
        mf->bar_size = static_cast<uint32_t>(gpuBarSize);
        void* bar = mmap(nullptr, gpuBarSize, PROT_READ | PROT_WRITE, MAP_SHARED, mf->fd, static_cast<off_t>(offset));
        if (bar == MAP_FAILED) {
            return fail();
        }
        mf->bar = bar;
        return 0;
    }
    // A non-GPU window is a fixed kBarWindowSize mapping at the given offset, with the flush state
    // cleared.
    m.flush_enabled = 0;
    m.methods_flush_pending = 0;
    UseTransport(mf, &kBarWindowTransport);
    // procfs nodes need PCIIOC_MMAP_IS_MEM so that mmap maps memory space rather than I/O space.
    if (procfs && ioctl(mf->fd, PCIIOC_MMAP_IS_MEM, 0) != 0) {
        return fail();
    }
    void* bar = mmap(nullptr, kBarWindowSize, PROT_READ | PROT_WRITE, MAP_SHARED, mf->fd, static_cast<off_t>(offset));
    if (bar == MAP_FAILED) {
        return fail();
    }
    mf->bar = bar;
    mf->bar_size = kBarWindowSize;
    // The handle is closed on a nonzero probe, but the probe's own code is returned so callers can
    // tell 1 apart.
    if (int probe = user_flush_workaround(mf)) {
        fail();
        return probe;
    }
    return 0;
}

}  // namespace zqcr

namespace zqcr {
namespace {

// The function's lock file of one of its nodes ("config" or "mem"); a lock
// that cannot be made leaves the handle without (descriptor 0).
int FunctionLock(const PciDeviceName& n, const char* node)
{
    // The lock is named by the address text plus "_config" or "_mem", so the two nodes of one
    // function lock separately.
    std::string lock = PciAddressText(n.domain, n.bus, n.dev, n.func) + "_" + node;
    int lockFd = create_lock(lock.c_str(), 0);
    if (lockFd < 0) {
        std::fprintf(stderr, "Warrning: Failed to create lockfile: %s/%s (parallel access not supported)\n",
                     ZQCR_LOCK_DIRECTORY, lock.c_str());
        // A descriptor of 0 means no lock. Callers close it only when it is above 0.
        return 0;
    }
    return lockFd;
}

// The function's configuration file becomes the paired node of its window:
// it is set up in the handle's place as its own node would be, and the
// handle switches back to the window. Without it the handle has no pair.
void OpenPairedConfigFile(mfile* mf, const PciDeviceName& n, int mode)
{
    zqcr_access_methods& m = *mf->methods;
    // The window's row, access type, descriptor and lock move to the alt slots, so pciconf_open
    // fills the main slots as in a standalone open.
    mf->alt_transport = mf->transport;
    mf->alt_access_type = mf->access_type;
    std::swap(mf->fd, mf->alt_fd);
    std::swap(m.lock_fd_table, m.alt_lock_fd);
    m.lock_fd_table = FunctionLock(n, "config");
    // On success the swap puts the window back in front and leaves the configuration file as its
    // pair.
    if (pciconf_open(mf, SysfsFile(n, "config").c_str(), mode) == 0) {
        SwitchPairedNode(mf);
        return;
    }
    if (m.lock_fd_table > 0) {
        close(m.lock_fd_table);
    }
    m.lock_fd_table = 0;
    // The configuration row is dropped, so after the swap the alt slot holds nothing. The window
    // then stays in front and its pair fields are cleared.
    mf->transport = nullptr;
    SwitchPairedNode(mf);
    mf->alt_transport = nullptr;
    mf->alt_access_type = 0;
    mf->alt_fd = -1;
}

// The user-level open of a name into a handle: null with errno on failure
// (the caller closes the handle).
mfile* OpenFunction(mfile* mf, const char* name, int mode)
{
    PciDeviceName n;
    uint32_t kind = parse_pci_device_name(name, n);
    if (kind == 0) {
        // Saved because the listing search below can change errno.
        int error = errno;
        // Any InfiniBand device name that a listed function carries.
        if (!find_pci_by_ib_name(name, n.domain, n.bus, n.dev, n.func)) {
            return Fail(mf, error);
        }
    }
    // The driver nodes take no lock file and skip the support and listing checks.
    if (kind == kDriverCrNodeKind || kind == kDriverConfigNodeKind) {
        return OpenDriverNodes(mf, kind, n);
    }
    mf->access_type = kind;
    mf->kind = KIND_PCI;
    if (kind == ACCESS_PCI_MEMORY || kind == ACCESS_PCI_CONFIG) {
        // A forced path must also name its function: "/dev/x/config" passes the name parser but
        // fails here with EINVAL.
        if (n.force && !ParseFunctionPath(name, n)) {
            return Fail(mf, EINVAL);
        }
        std::string address = PciAddressText(n.domain, n.bus, n.dev, n.func);
        mf->methods->lock_fd_table = FunctionLock(n, kind == ACCESS_PCI_CONFIG ? "config" : "mem");
        if (!pci_function_supported(address.c_str())) {
            return Fail(mf, EOPNOTSUPP);
        }
        // ul_set_dinfo returns 1 when no listed record has this address, which becomes ENOENT, and
        // 2 when its copy fails, which becomes ENOMEM.
        if (int code = ul_set_dinfo(mf, name, n.domain, n.bus, n.dev, n.func)) {
            return Fail(mf, code == 1 ? ENOENT : ENOMEM);
        }
    }
    if (n.force) {
        int answer = -1;
        // Cleared so ErrnoOr sees only errors set by the open below.
        errno = 0;
        if (kind == ACCESS_PCI_CONFIG) {
            answer = pciconf_open(mf, name, mode);
        } else if (kind == ACCESS_INBAND) {
            answer = inband_open(mf, name);
        } else {
            answer = pci_memory_open(mf, name, 0, false, 0);
            if (answer == 0) {
                OpenPairedConfigFile(mf, n, mode);
            }
        }
        if (answer != 0) {
            // A result of 1 gives ENODEV. Otherwise errno is kept, or EIO for a configuration read
            // failure, or ENODEV.
            return Fail(mf, answer == 1 ? ENODEV : ErrnoOr(answer == kPciconfReadFailed ? EIO : ENODEV));
        }
        return mf;
    }
    // Memory and unresolved kinds try the BAR windows first and fall through to configuration
    // space. The configuration kind goes straight there.
    if ((kind == ACCESS_PCI_MEMORY || kind == 0) && OpenBarWindow(mf, n)) {
        return mf;
    }
    if (OpenConfigSpace(mf, n, mode)) {
        return mf;
    }
    return Fail(mf, ErrnoOr(ENODEV));
}

}  // namespace

int OpenUserLevel(mfile* mf, const char* name, int mode)
{
    // Descriptors start at -1 so the close can tell that nothing opened. The calloc'd methods
    // start with every field zero.
    mf->bar_gw_offset = -1;
    mf->address_space = 2;
    mf->fd = mf->alt_fd = -1;
    mf->methods = static_cast<zqcr_access_methods*>(std::calloc(1, sizeof(zqcr_access_methods)));
    mf->ul_name = strdup(name);
    // Either allocation failing fails the open with ENOMEM, and the caller's close releases what
    // was made.
    if (mf->methods == nullptr || mf->ul_name == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    return OpenFunction(mf, name, mode) != nullptr ? 0 : -1;
}

}  // namespace zqcr

extern "C" {

int mdev_vsec_usable(mfile* mf)
{
    // kRequiredSpaces is 0x107. Spaces 0x10f pass, while 0x10b lacks space 2 and passes only with
    // pxir_vsec_supp.
    constexpr uint32_t kRequiredSpaces = 1u << 0 | 1u << 1 | 1u << 2 | 1u << 8;
    return mf != nullptr && mf->vsec_supported &&
           ((mf->vsec_spaces & kRequiredSpaces) == kRequiredSpaces || mf->pxir_vsec_supp);
}

int mdev_vsec_or_resource(mfile* mf)
{
    if (mf == nullptr) {
        return 0;
    }
    // A resource handle counts as 1 whatever its capability state.
    return mf->access_type == ACCESS_PCI_RESOURCE ? 1 : static_cast<int>(mf->vsec_supported);
}

mfile* mdev_open_pci(const char* name, int mode)
{
    if (name == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // Only a root caller may open a function; others get EACCES.
    if (!zqcr::CallerIsRoot()) {
        errno = EACCES;
        return nullptr;
    }
    mfile* mf = zqcr::NewHandle();
    if (mf == nullptr) {
        return nullptr;
    }
    if (zqcr::OpenUserLevel(mf, name, mode) != 0) {
        // errno is saved across mdev_close so the caller sees the open's error.
        int error = errno;
        mdev_close(mf);
        errno = error;
        return nullptr;
    }
    return mf;
}

int mdev_close_pci(mfile* mf)
{
    // Always reports success.
    mdev_close(mf);
    return 0;
}

}  // extern "C"
