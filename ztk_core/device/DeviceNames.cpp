#include "ztk_core/device/DeviceNames.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <string>

#include "ztk_core/device/CommunicationType.h"

namespace ztk_core {
namespace {

using enum Where;
using enum KindRule;

constexpr uint8_t kBothOpens = kOpen | kUserLevelOpen;

// The open reads the access types top down, the user-level open likewise
// (the first matching row it reads wins), so the rows of each stand in that
// reader's order. The kind lookup and the factory do not depend on row order
// beyond what KindRule says.
constexpr NameForm kNameForms[] = {
    // marker               where        kind rule  kind bits              access type                  opens           device class
    // Files and paths of a PCI function, opened as they are by the user-level open.
    {"/config",             kSuffix,     kNone,     0,                     access::PCI_CONFIG,          kUserLevelOpen, 0},
    {"/resource0",          kSuffix,     kNone,     0,                     access::PCI_MEMORY,          kUserLevelOpen, 0},
    {"/proc/bus/pci/",      kPrefix,     kNone,     0,                     access::PCI_CONFIG,          kUserLevelOpen, 0},
    // Device files that describe a device and open nothing.
    {"planarized_device",   kAnywhere,   kAdd,      kinds::PLANARIZED,     access::PLANARIZED_FILE,     kOpen,          0},
    {"redfish",             kAnywhere,   kAdd,      kinds::BMC,            0,                           0,              0},
    // host:port,device
    {":",                   kAnywhere,   kRemote,   kinds::REMOTE,         access::REMOTE,              kOpen,          0},
    // Gearbox chips behind another device. The open reaches one through what
    // carries it (a USB adapter, an I2C master, or a switch whose path the
    // gearbox name holds); a gearbox name that names no carrier opens nothing.
    {"_gbox",               kAnywhere,   kNone,     0,                     access::GEARBOX,             kOpen,          0},
    {"gbox",                kAnywhere,   kAdd,      kinds::GEARBOX,        0,                           0,              0},
    // In-band addresses: a LID ("lid-", "iblid-", or "tql-" over the GPU
    // link) or a directed route ("ibdr-"), then a number. The markers are
    // whole words, so a path such as /dev/dvk/invalid-5 is none of them.
    {"lid-",                kWordStart,  kAddress,  kinds::INBAND,         access::INBAND,              kBothOpens,     COMM_INBAND, ","},
    {"iblid-",              kWordStart,  kAddress,  kinds::INBAND,         access::INBAND,              kBothOpens,     COMM_INBAND, ","},
    {"tql-",                kWordStart,  kAddress,  kinds::INBAND_LINK,    access::INBAND,              kBothOpens,     COMM_INBAND, ","},
    {"ibdr-",               kWordStart,  kAddLate,  kinds::INBAND,         access::INBAND,              kBothOpens,     COMM_INBAND, ",."},
    // Kernel-module nodes of a PCI function, and a function in flash recovery.
    {"dormel",              kAnywhere,   kAdd,      kinds::RECOVERY,       access::RECOVERY_PCI,        kOpen,          0},
    {"_pciconf",            kAnywhere,   kAdd,      kinds::PCI,            0,                           0,              0},
    {"pciconf",             kAnywhere,   kNone,     0,                     access::PCI_CONFIG,          kOpen,          0},
    {"pci_cr",              kAnywhere,   kAdd,      kinds::PCI,            0,                           0,              0},
    {"pci",                 kAnywhere,   kNone,     0,                     access::PCI_MEMORY,          kOpen,          0},
    // I2C masters and the devices behind them.
    {"zqusb",               kAnywhere,   kAdd,      kinds::USB,            access::USB_ADAPTER,         kOpen,          0},
    {"zqusb-",              kAnywhere,   kNone,     0,                     0,                           0,              COMM_USB_ADAPTER},
    {"/dev/bus/usb/",       kAnywhere,   kNone,     0,                     0,                           0,              COMM_USB_PATH},
    {"upb",                 kAnywhere,   kAdd,      kinds::USB,            access::USB_BRIDGE,          kOpen,          0},
    {"upb-",                kAnywhere,   kNone,     0,                     0,                           0,              COMM_USB_BRIDGE},
    {"lpc",                 kAnywhere,   kAddLate,  kinds::LPC,            access::LPC,                 kOpen,          0},
    {"dev-i2c",             kAnywhere,   kAdd,      kinds::I2C,            access::I2C,                 kOpen,          COMM_I2C},
    // Devices of the framework's platform classes.
    {"dstxsw-",             kAnywhere,   kAddLate,  kinds::SWITCH_OS,      0,                           0,              COMM_SWITCH_OS},
    {"tqjtag",              kAnywhere,   kAdd,      kinds::JTAG,           0,                           0,              COMM_JTAG},
    {"vorla",               kAnywhere,   kAdd,      kinds::MAILBOX_FILE,   0,                           0,              COMM_MAILBOX_FILE},
    {"gpu",                 kAnywhere,   kAdd,      kinds::GPU,            0,                           0,              COMM_GPU_RM},
    // Cables, their transceiver chips and retimers: the kind of the last
    // that matches replaces everything else.
    {"cable",               kAnywhere,   kReplace,  kinds::CABLE,          0,                           0,              0},
    {"_module_",            kAnywhere,   kReplace,  kinds::CABLE,          0,                           0,              0},
    {"_lx",                 kAnywhere,   kReplace,  kinds::CABLE_CHIP,     0,                           0,              0},
    {"_rt",                 kAnywhere,   kReplace,  kinds::RETIMER,        0,                           0,              0},
};

static_assert(std::size(kNameForms) <= kMaxNameForms);

bool WordCharacter(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

std::span<const NameForm> NameForms()
{
    return kNameForms;
}

size_t FindMarker(const NameForm& form, std::string_view name)
{
    switch (form.where) {
    case kAnywhere:
        return name.find(form.marker);
    case kWordStart:
        for (size_t at = name.find(form.marker); at != std::string_view::npos; at = name.find(form.marker, at + 1)) {
            if (at == 0 || !WordCharacter(name[at - 1])) {
                return at;
            }
        }
        return std::string_view::npos;
    case kPrefix:
        return name.starts_with(form.marker) ? 0 : std::string_view::npos;
    case kSuffix:
        return name.size() > form.marker.size() && name.ends_with(form.marker) ? name.size() - form.marker.size()
                                                                               : std::string_view::npos;
    }
    return std::string_view::npos;
}

bool AddressFollows(const NameForm& form, std::string_view name)
{
    size_t at = FindMarker(form, name);
    if (at == std::string_view::npos) {
        return false;
    }
    std::string number(name.substr(at + form.marker.size()));
    if (number.empty() || !std::isdigit(static_cast<unsigned char>(number[0]))) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    std::strtoul(number.c_str(), &end, 0);
    return errno == 0 && (*end == '\0' || form.addressEnds.find(*end) != std::string_view::npos);
}

uint32_t KindOfName(std::string_view name, bool (*userLevelMode)())
{
    auto holds = [name](const NameForm& form) { return FindMarker(form, name) != std::string_view::npos; };
    uint32_t kind = 0;
    for (const NameForm& form : kNameForms) {
        if (form.kindRule == kAdd && holds(form)) {
            kind |= form.kind;
        }
    }
    for (const NameForm& form : kNameForms) {
        if (form.kindRule == kRemote && holds(form)) {
            bool pciAddress = kind == 0 && name.find(',') == std::string_view::npos && userLevelMode != nullptr &&
                              userLevelMode();
            kind = pciAddress ? kinds::PCI : form.kind;
        }
    }
    for (const NameForm& form : kNameForms) {
        if (form.kindRule == kAddLate && holds(form)) {
            kind |= form.kind;
        }
    }
    for (const NameForm& form : kNameForms) {
        if (form.kindRule == kAddress && holds(form)) {
            if (AddressFollows(form, name)) {
                kind |= form.kind;
            }
            break;
        }
    }
    for (const NameForm& form : kNameForms) {
        if (form.kindRule == kReplace && holds(form)) {
            kind = form.kind;
        }
    }
    return kind;
}

const NameForm* OpenFormOf(std::string_view name, uint8_t reader)
{
    for (const NameForm& form : kNameForms) {
        if ((form.opens & reader) != 0 && form.accessType != 0 && FindMarker(form, name) != std::string_view::npos) {
            return &form;
        }
    }
    return nullptr;
}

int32_t DeviceClassOfName(std::string_view name)
{
    int32_t found = 0;
    for (const NameForm& form : kNameForms) {
        if (form.deviceClass != 0 && (found == 0 || form.deviceClass < found) &&
            FindMarker(form, name) != std::string_view::npos) {
            found = form.deviceClass;
        }
    }
    return found;
}

}  // namespace ztk_core
