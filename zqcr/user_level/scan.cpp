// The supported PCI functions as sysfs shows them, without the kernel module.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zqcr/user_level/user_level.h"
#include "zqcr/zqcr_gpu_id.h"
#include "zqcr/zqcr_internal.h"

namespace zqcr {
namespace {

// Lists the adapter and GPU functions that sysfs shows and turns them into mdev_info records. A
// function counts when its device id is in a table or answers a GPU or RMA id check, or when it
// has a network class and a supported sibling. ul_list_names writes the packed names, and
// ul_list_info builds records from them through CollectNames. The open finds a record by address
// (ul_set_dinfo) or by InfiniBand name (find_pci_by_ib_name), each from a new listing built on
// every call. Sibling searches cover functions 0 to 7 of a device.
constexpr int kFunctionsPerDevice = 8;

// Device ids matched by value through InTable.
constexpr uint16_t kSupportedPciDeviceIds[] = {
    0x1013, 0x1015, 0x1017, 0x1019, 0x101b, 0x101d, 0x101f, 0x1021, 0x1023, 0x1025, 0xcb20,
    0xcb84, 0xcf08, 0xd2f0, 0xd2f2, 0xd2f8, 0xcf6c, 0xa2d2, 0xa2d6, 0xc2d1, 0xa2dc, 0xa2de,
    0xcf70, 0xcf80, 0xcf82, 0xcf84, 0xcf86, 0x1976, 0x1979, 0x197d, 0xd2f4,
};
// A device in flash-recovery mode presents its hardware id as PCI device id.
constexpr uint16_t kRecoveryPciDeviceIds[] = {
    0x246, 0x249, 0x24b, 0x24d, 0x24e, 0x247, 0x209, 0x20b, 0x20d, 0x20f, 0x211, 0x214, 0x212, 0x216,
    0x218, 0x21e, 0x224, 0x21c, 0x220, 0x250, 0x254, 0x270, 0x274, 0x276, 0x257, 0x25b, 0x278,
};

// Compared exactly against the function's sysfs class attribute.
constexpr uint32_t kEthernetClass = 0x20000;
constexpr uint32_t kInfinibandClass = 0x20700;

// A sysfs attribute holding a number with its base prefix ("0x1017").
bool ReadNumber(const std::string& path, unsigned long& value)
{
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        return false;
    }
    char text[64] = {};
    bool read = std::fgets(text, sizeof(text), file) != nullptr;
    std::fclose(file);
    if (!read) {
        return false;
    }
    char* end = nullptr;
    value = std::strtoul(text, &end, 0);
    return end != text;
}

bool ParseAddress(const char* text, unsigned& domain, unsigned& bus, unsigned& dev, unsigned& func)
{
    // Only the full form with a domain parses, as sysfs names its entries.
    return std::sscanf(text, "%x:%x:%x.%x", &domain, &bus, &dev, &func) == 4;
}

bool EndsWith(const std::string& text, const char* suffix)
{
    size_t length = std::strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

}  // namespace

// Fails on a short read as well as on a failed open.
bool ReadConfigHeader(const std::string& address, uint8_t (&header)[kConfigHeaderSize])
{
    int fd = open(SysfsFunctionFile(address, "config").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool read = pread(fd, header, sizeof(header), 0) == static_cast<ssize_t>(sizeof(header));
    close(fd);
    return read;
}

bool is_supported_pci_device_id(uint32_t id)
{
    return is_gpu_pci_id(id) || InTable(kSupportedPciDeviceIds, id) || InTable(kRecoveryPciDeviceIds, id) ||
           is_rma_device_id(id);
}

bool pci_function_supported(const char* address)
{
    unsigned long id = 0;
    // The id comes from the sysfs device attribute, not the configuration header.
    return ReadNumber(SysfsFunctionFile(address, "device"), id) && is_supported_pci_device_id(static_cast<uint32_t>(id));
}

// Returns the function number plus 1, so 0 means none. If only function 1 of the device is
// supported, the result is 2. The function in the address is ignored.
int first_supported_function(const char* address)
{
    unsigned domain = 0, bus = 0, dev = 0, func = 0;
    if (!ParseAddress(address, domain, bus, dev, func)) {
        return 0;
    }
    for (unsigned f = 0; f < kFunctionsPerDevice; ++f) {
        if (pci_function_supported(PciAddressText(domain, bus, dev, f).c_str())) {
            return static_cast<int>(f) + 1;
        }
    }
    return 0;
}

bool is_supported_network_function(const char* address)
{
    // Requires an exact Ethernet or InfiniBand class and a supported function somewhere on the
    // same device.
    unsigned long classCode = 0;
    return ReadNumber(SysfsFunctionFile(address, "class"), classCode) &&
           (classCode == kEthernetClass || classCode == kInfinibandClass) && first_supported_function(address) != 0;
}

int ul_list_names(char* buffer, int size, uint32_t mask, int verbosity)
{
    // A mask without the PCI kind lists nothing, which is not an error.
    if ((mask & KIND_PCI) == 0) {
        return 0;
    }
    if (buffer == nullptr || size < 0) {
        errno = EINVAL;
        return -1;
    }
    DIR* dir = opendir(kSysfsPciDevices);
    if (dir == nullptr) {
        // -2 when the sysfs device directory cannot be opened.
        return -2;
    }
    size_t used = 0;
    int count = 0;
    int result = 0;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name[0] == '.') {
            continue;
        }
        // Unless asked for everything, a device is listed by its first
        // physical function only.
        if (verbosity == 0 && (!EndsWith(name, ".0") ||
                               (!EndsWith(name, "00.0") && EntryExists(SysfsFunctionFile(name, "physfn"))))) {
            continue;
        }
        unsigned long vendor = 0;
        // An unreadable vendor stops the whole listing with -2.
        if (!ReadNumber(SysfsFunctionFile(name, "vendor"), vendor)) {
            result = -2;
            break;
        }
        if (vendor != kGpuVendorId && vendor != kAdapterVendorId) {
            continue;
        }
        if (!pci_function_supported(name.c_str()) && !is_supported_network_function(name.c_str())) {
            continue;
        }
        // Each name needs its length plus a terminator: two 12-character addresses use exactly 26
        // bytes. A name that does not fit ends the listing with -1.
        if (name.size() + 1 > static_cast<size_t>(size) - used) {
            result = -1;
            break;
        }
        std::memcpy(buffer + used, name.c_str(), name.size() + 1);
        used += name.size() + 1;
        ++count;
    }
    closedir(dir);
    // On error, the names written so far stay in the buffer but the count is not returned.
    return result < 0 ? result : count;
}

mdev_info* ul_list_info(uint32_t mask, int* count, int verbosity)
{
    if (count == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    *count = 0;
    std::vector<std::string> names;
    // An error or an empty list returns null with *count left at 0.
    if (CollectNames(ul_list_names, mask, verbosity, names) <= 0) {
        return nullptr;
    }
    auto* records = static_cast<mdev_info*>(std::calloc(names.size(), sizeof(mdev_info)));
    if (records == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        mdev_info& record = records[i];
        const char* address = names[i].c_str();
        unsigned domain = 0, bus = 0, dev = 0, func = 0;
        // The records built so far are freed.
        if (!ParseAddress(address, domain, bus, dev, func)) {
            mdev_info_free(records, static_cast<int>(i));
            errno = EINVAL;
            return nullptr;
        }
        record.type = KIND_PCI;
        record.user_level = 1;
        CopyText(record.name, sizeof(record.name), address);
        CopyText(record.cr_dev_name, sizeof(record.cr_dev_name), address);
        CopyText(record.conf_dev_name, sizeof(record.conf_dev_name),
                 SysfsFunctionFile(PciAddressText(domain, bus, dev, func), "config").c_str());
        record.domain = static_cast<uint16_t>(domain);
        record.bus = static_cast<uint8_t>(bus);
        record.dev = static_cast<uint8_t>(dev);
        record.func = static_cast<uint8_t>(func);
        ReadInterfacesAndVirtualFunctions(record);
        // Identity only for a supported function, or for a function of a
        // device whose supported function answers too.
        uint8_t header[kConfigHeaderSize];
        // A record whose header does not read stays in the list without identity.
        if (!ReadConfigHeader(address, header)) {
            continue;
        }
        // Identity always comes from this function's own header. A sibling's header is only
        // checked for readability.
        bool identified = is_supported_pci_device_id(static_cast<uint16_t>(header[2] | header[3] << 8));
        if (!identified) {
            int first = first_supported_function(address);
            uint8_t other[kConfigHeaderSize];
            identified = first != 0 &&
                         ReadConfigHeader(PciAddressText(domain, bus, dev, static_cast<unsigned>(first - 1)), other);
        }
        if (identified) {
            SetIdentityFromHeader(record, header);
        }
    }
    *count = static_cast<int>(names.size());
    return records;
}

bool find_pci_by_ib_name(const char* name, unsigned& domain, unsigned& bus, unsigned& dev, unsigned& func)
{
    // The first listed record whose InfiniBand names include the name wins.
    Listing listing(ul_list_info, 255);
    for (const mdev_info& record : listing) {
        if (NameInList(record.ib_names, name)) {
            domain = record.domain;
            bus = record.bus;
            dev = record.dev;
            func = record.func;
            return true;
        }
    }
    return false;
}

// Returns 0 when the record is copied onto the handle, 1 when no listed record has this address,
// and 2 with ENOMEM when the copy fails. The copy carries the caller's name, replaces the handle's
// old record, and is in place before mdev_set_cr_base runs.
int ul_set_dinfo(mfile* mf, const char* name, unsigned domain, unsigned bus, unsigned dev, unsigned func)
{
    Listing listing(ul_list_info, 255);
    for (const mdev_info& record : listing) {
        if (record.domain != domain || record.bus != bus || record.dev != dev || record.func != func) {
            continue;
        }
        mdev_info* copy = CopyInfo(record);
        if (copy == nullptr) {
            errno = ENOMEM;
            return 2;
        }
        CopyText(copy->name, sizeof(copy->name), name);
        FreeInfo(mf->dinfo);
        mf->dinfo = copy;
        mdev_set_cr_base(mf);
        return 0;
    }
    return 1;
}

}  // namespace zqcr
