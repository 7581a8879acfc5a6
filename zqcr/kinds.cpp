// The device kind a name stands for.

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zqcr/zqcr_internal.h"

namespace {

struct NameMarker {
    const char* text;
    uint32_t kind;
};

// Markers that add their kind, tested in this order.
constexpr NameMarker kAddedMarkers[] = {
    {"_pciconf", KIND_PCI},    {"gbox", KIND_GEARBOX},          {"zqusb", KIND_USB},
    {"upb", KIND_USB},         {"tqjtag", KIND_JTAG},           {"planarized_device", KIND_PLANARIZED},
    {"redfish", KIND_BMC},     {"gpu", KIND_GPU},               {"vorla", KIND_MAILBOX_FILE},
    {"dev-i2c", KIND_I2C},     {"dormel", KIND_RECOVERY},
};

constexpr NameMarker kLateAddedMarkers[] = {
    {"ibdr-", KIND_INBAND}, {"dstxsw-", KIND_SWITCH_OS}, {"lpc", KIND_LPC},
};

// Markers that replace everything gathered so far; the last that matches wins.
constexpr NameMarker kReplacingMarkers[] = {
    {"cable", KIND_CABLE}, {"_module_", KIND_CABLE}, {"_lx", KIND_CABLE_CHIP}, {"_rt", KIND_RETIMER},
};

// "lid-" or "tql-" followed by a number that ends at ',' or at the end.
bool AddressFollows(const char* prefixAt)
{
    const char* number = prefixAt + 4;
    if (!std::isdigit(static_cast<unsigned char>(*number))) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    std::strtoul(number, &end, 0);
    return end != number && (*end == ',' || *end == '\0');
}

}  // namespace

extern "C" {

uint32_t mdev_kind_from_name(const char* name)
{
    if (name == nullptr) {
        return 0;
    }
    uint32_t kind = std::strstr(name, "pci_cr") ? KIND_PCI : 0;
    for (const auto& marker : kAddedMarkers) {
        if (std::strstr(name, marker.text)) {
            kind |= marker.kind;
        }
    }
    if (std::strchr(name, ':')) {
        if (kind != 0 || !mdev_user_level_mode()) {
            kind = KIND_REMOTE;
        } else {
            // In user-level mode a bare PCI address names a PCI function.
            kind = std::strchr(name, ',') ? KIND_REMOTE : KIND_PCI;
        }
    }
    for (const auto& marker : kLateAddedMarkers) {
        if (std::strstr(name, marker.text)) {
            kind |= marker.kind;
        }
    }
    if (const char* lid = std::strstr(name, "lid-")) {
        if (AddressFollows(lid)) {
            kind |= KIND_INBAND;
        }
    } else if (const char* tql = std::strstr(name, "tql-")) {
        if (AddressFollows(tql)) {
            kind |= KIND_INBAND_LINK;
        }
    }
    for (const auto& marker : kReplacingMarkers) {
        if (std::strstr(name, marker.text)) {
            kind = marker.kind;
        }
    }
    return kind;
}

int mdev_get_kind_flags(mfile* mf, uint32_t* kind)
{
    if (mf == nullptr || kind == nullptr) {
        errno = EINVAL;
        return 1;
    }
    *kind = mf->kind;
    return 0;
}

int is_planarized_name(const char* name, mfile* mf)
{
    if (name == nullptr || std::strstr(name, "planarized_device") == nullptr) {
        return 0;
    }
    if (mf != nullptr) {
        mf->access_type = ACCESS_PLANARIZED_FILE;
    }
    return 1;
}

}  // extern "C"
